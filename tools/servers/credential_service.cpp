#include "tools/servers/credential_service.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "p2p/wire/message.h"
#include "tools/servers/server_common.h"

namespace servers {

namespace {

// Waits for the socket, the server's stop or the service's own stop: 1 ready, 0 time-out,
// -1 stop.
int WaitFor(int fd, short events, int stopFd, int ownStopFd, int timeoutMs) {
  pollfd fds[3] = {{fd, events, 0}, {ownStopFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const nfds_t count = stopFd >= 0 ? 3 : 2;
  int r;
  // A stop signal interrupts poll; the next round sees the stop pipe.
  while ((r = poll(fds, count, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return 0;
  if (fds[1].revents || (count == 3 && fds[2].revents)) return -1;
  return 1;
}

// Runs one non-blocking TLS step to completion: >0 done, 0 failed or timed out, -1 stop. The
// whole step shares one deadline, so a client trickling bytes cannot stretch it.
template <typename Op>
int Drive(SSL* ssl, int fd, int stopFd, int ownStopFd, int timeoutMs, Op op) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int r = op();
    if (r > 0) return r;
    int error = SSL_get_error(ssl, r);
    short events;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeoutMs) return 0;
    int w = WaitFor(fd, events, stopFd, ownStopFd, static_cast<int>(timeoutMs - spent));
    if (w <= 0) return w;
  }
}

struct SslFree {
  void operator()(SSL* p) const {
    SSL_shutdown(p);
    SSL_free(p);
  }
};

// Written once at start-up, before any client thread runs.
char g_sharedKey[p2p::wire::kSharedKeyLength + 1] = {};

}  // namespace

bool UseSharedKey(const char* hex128) {
  if (std::strlen(hex128) != p2p::wire::kSharedKeyLength ||
      std::strspn(hex128, "0123456789abcdefABCDEF") != p2p::wire::kSharedKeyLength)
    return false;
  for (size_t i = 0; i < p2p::wire::kSharedKeyLength; ++i)
    g_sharedKey[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(hex128[i])));
  return true;
}

bool PasswordMatchesUserName(const uint8_t* userName40, const uint8_t* password40) {
  char text[40 + p2p::wire::kSharedKeyLength];
  std::memcpy(text, userName40, 40);
  std::memcpy(text + 40, g_sharedKey[0] ? g_sharedKey : p2p::wire::kSharedKey,
              p2p::wire::kSharedKeyLength);
  uint8_t digest[20];
  p2p::wire::Sha1(text, sizeof text, digest);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::memcmp(hex, password40, 40) == 0;
}

CCredentialService::CCredentialService(SSL_CTX* context, CredentialMode mode, int stopFd,
                                       AcceptedFn onAccepted)
    : m_context(context), m_mode(mode), m_stopFd(stopFd), m_onAccepted(std::move(onAccepted)) {
  if (pipe2(m_ownStop, O_CLOEXEC | O_NONBLOCK) != 0) m_ownStop[0] = m_ownStop[1] = -1;
}

CCredentialService::~CCredentialService() {
  if (m_ownStop[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(m_ownStop[1], &byte, 1);
    (void)ignored;
  }
  std::vector<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    clients.swap(m_clients);
  }
  for (auto& c : clients) c->thread.join();
  for (int fd : m_ownStop) {
    if (fd >= 0) close(fd);
  }
}

void CCredentialService::JoinFinished() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto i = m_clients.begin(); i != m_clients.end();) {
    if ((*i)->done.load()) {
      (*i)->thread.join();
      i = m_clients.erase(i);
    } else {
      ++i;
    }
  }
}

bool CCredentialService::Serve(platform::Socket client, const char* where) {
  JoinFinished();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ownStop[0] < 0 || m_clients.size() >= kMaxClients) {
    Log("busy at=%s", where);
    return false;
  }
  std::unique_ptr<Client> entry(new Client);
  Client* raw = entry.get();
  std::string at(where);
  entry->thread = std::thread(
      [this, raw, at](platform::Socket s) {
        Run(std::move(s), at);
        raw->done.store(true);
      },
      std::move(client));
  m_clients.push_back(std::move(entry));
  return true;
}

void CCredentialService::Run(platform::Socket client, std::string where) {
  const int fd = client.Get();
  const int ownStop = m_ownStop[0];
  platform::SetNonBlocking(fd, true);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(m_context));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  int r =
      Drive(ssl.get(), fd, m_stopFd, ownStop, kClientWaitMs, [&] { return SSL_accept(ssl.get()); });
  if (r <= 0) {
    if (r == 0) Log("handshake failed at=%s", where.c_str());
    ERR_clear_error();
    return;
  }
  uint8_t request[4096];
  r = Drive(ssl.get(), fd, m_stopFd, ownStop, kClientWaitMs,
            [&] { return SSL_read(ssl.get(), request, sizeof request); });
  if (r <= 0) {
    if (r == 0) Log("no request at=%s", where.c_str());
    ERR_clear_error();
    return;
  }
  std::unique_ptr<p2p::wire::Message> message(new p2p::wire::Message);
  if (!p2p::wire::ParseMessage(request, static_cast<size_t>(r), message.get()) ||
      (message->kind != p2p::wire::kKindFamily1 && message->kind != p2p::wire::kKindFamily2)) {
    Log("not a message at=%s", where.c_str());
    return;
  }
  const p2p::wire::Attribute* user = p2p::wire::FindAttribute(*message, p2p::wire::kUserName);
  const p2p::wire::Attribute* pass = p2p::wire::FindAttribute(*message, p2p::wire::kPassword);
  const bool accepted = message->type == p2p::wire::kSharedSecretRequest && user && pass &&
                        user->length == 40 && pass->length == 40 &&
                        PasswordMatchesUserName(user->value, pass->value);
  char userText[41] = {};
  if (user && user->length >= 40) std::memcpy(userText, user->value, 40);
  Log("request id=%s type=%u family=%d user=%s accepted=%d at=%s", message->transactionId,
      message->type, message->kind, userText, accepted ? 1 : 0, where.c_str());
  if (m_mode == CredentialMode::kSilent) {
    // Hold the connection without a word until the client gives up.
    uint8_t scratch[256];
    for (;;) {
      int w = WaitFor(fd, POLLIN, m_stopFd, ownStop, kSilentHoldMs);
      if (w <= 0) break;
      int n = SSL_read(ssl.get(), scratch, sizeof scratch);
      if (n > 0 || SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    ERR_clear_error();
    return;
  }
  const bool answerAccepted = accepted && m_mode == CredentialMode::kNormal;
  if (answerAccepted && m_onAccepted) m_onAccepted(userText, message->kind);
  const uint16_t type =
      answerAccepted ? p2p::wire::kSharedSecretResponse : p2p::wire::kSharedSecretResponse + 0x10;
  uint8_t answer[p2p::wire::kMaxMessageSize];
  size_t length = p2p::wire::BuildMessage(message->kind, type, message->transactionId, nullptr, 0,
                                          answer, sizeof answer);
  Drive(ssl.get(), fd, m_stopFd, ownStop, kClientWaitMs,
        [&] { return SSL_write(ssl.get(), answer, static_cast<int>(length)); });
  ERR_clear_error();
}

}  // namespace servers
