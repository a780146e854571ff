// Reference credential server: accepts a user name over TLS.
//
//   credential_server --listen IP:PORT --cert FILE --key FILE
//                     [--silent | --wrong-type | --refuse-tls]
//
// A shared-secret request (type 2, either family) whose PASSWORD is the SHA-1 of its USERNAME and
// the shared key is answered with type 0x102 and the request's transaction id; any other request
// gets 0x112. One client at a time.
// Failure switches: --silent completes the handshake and reads the request but never answers;
// --wrong-type answers 0x112 to everything; --refuse-tls accepts the TCP connection and closes it
// before any TLS.
// Prints "ready" once listening; stops cleanly on SIGTERM or SIGINT.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/socket.h"
#include "p2p/wire/message.h"
#include "tools/servers/server_common.h"

namespace {

enum class Mode { kNormal, kSilent, kWrongType, kRefuseTls };

struct Options {
  servers::Endpoint listen;
  const char* cert = nullptr;
  const char* key = nullptr;
  Mode mode = Mode::kNormal;
};

// How long one client may take for its handshake and request before it is dropped, and how long a
// silent server holds a connection.
constexpr int kClientWaitMs = 10000;
constexpr int kSilentHoldMs = 120000;

bool ParseOptions(int argc, char** argv, Options* o) {
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--listen") && i + 1 < argc) {
      haveListen = servers::ParseEndpoint(argv[++i], &o->listen);
    } else if (!std::strcmp(a, "--cert") && i + 1 < argc) {
      o->cert = argv[++i];
    } else if (!std::strcmp(a, "--key") && i + 1 < argc) {
      o->key = argv[++i];
    } else if (!std::strcmp(a, "--silent")) {
      o->mode = Mode::kSilent;
    } else if (!std::strcmp(a, "--wrong-type")) {
      o->mode = Mode::kWrongType;
    } else if (!std::strcmp(a, "--refuse-tls")) {
      o->mode = Mode::kRefuseTls;
    } else {
      return false;
    }
  }
  return haveListen && o->cert && o->key;
}

// Waits for the socket or the stop pipe: 1 socket ready, 0 time-out, -1 stop requested.
int WaitFor(int fd, short events, int stopFd, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  int r;
  // The stop signal itself interrupts poll; the next round sees the stop pipe.
  while ((r = poll(fds, 2, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return 0;
  if (fds[1].revents) return -1;
  return 1;
}

// Runs one non-blocking TLS step to completion: >0 done, 0 failed or timed out, -1 stop.
template <typename Op>
int Drive(SSL* ssl, int fd, int stopFd, int timeoutMs, Op op) {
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
    int w = WaitFor(fd, events, stopFd, timeoutMs);
    if (w <= 0) return w;
  }
}

struct SslFree {
  void operator()(SSL* p) const {
    SSL_shutdown(p);
    SSL_free(p);
  }
};

bool PasswordMatches(const p2p::wire::Message& m) {
  const p2p::wire::Attribute* user = p2p::wire::FindAttribute(m, p2p::wire::kUserName);
  const p2p::wire::Attribute* pass = p2p::wire::FindAttribute(m, p2p::wire::kPassword);
  if (!user || !pass || user->length != 40 || pass->length != 40) return false;
  char text[40 + p2p::wire::kSharedKeyLength];
  std::memcpy(text, user->value, 40);
  std::memcpy(text + 40, p2p::wire::kSharedKey, p2p::wire::kSharedKeyLength);
  uint8_t digest[20];
  p2p::wire::Sha1(text, sizeof text, digest);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::memcmp(hex, pass->value, 40) == 0;
}

// Returns false when the server must stop.
bool ServeClient(SSL_CTX* context, platform::Socket client, const Options& o, int stopFd) {
  const int fd = client.Get();
  platform::SetNonBlocking(fd, true);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), fd);
  int r = Drive(ssl.get(), fd, stopFd, kClientWaitMs, [&] { return SSL_accept(ssl.get()); });
  if (r < 0) return false;
  if (r == 0) {
    servers::Log("handshake failed");
    ERR_clear_error();
    return true;
  }
  uint8_t request[4096];
  r = Drive(ssl.get(), fd, stopFd, kClientWaitMs,
            [&] { return SSL_read(ssl.get(), request, sizeof request); });
  if (r < 0) return false;
  if (r == 0) return true;
  std::unique_ptr<p2p::wire::Message> message(new p2p::wire::Message);
  if (!p2p::wire::ParseMessage(request, static_cast<size_t>(r), message.get()) ||
      (message->kind != p2p::wire::kKindFamily1 && message->kind != p2p::wire::kKindFamily2)) {
    servers::Log("not a message");
    return true;
  }
  const bool accepted =
      message->type == p2p::wire::kSharedSecretRequest && PasswordMatches(*message);
  servers::Log("request id=%s type=%u accepted=%d", message->transactionId, message->type,
               accepted ? 1 : 0);
  if (o.mode == Mode::kSilent) {
    // Hold the connection without a word until the client gives up.
    uint8_t scratch[256];
    for (;;) {
      int w = WaitFor(fd, POLLIN, stopFd, kSilentHoldMs);
      if (w < 0) return false;
      if (w == 0) break;
      int n = SSL_read(ssl.get(), scratch, sizeof scratch);
      if (n > 0 || SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    ERR_clear_error();
    return true;
  }
  const uint16_t type = accepted && o.mode == Mode::kNormal
                            ? p2p::wire::kSharedSecretResponse
                            : p2p::wire::kSharedSecretResponse + 0x10;
  uint8_t answer[p2p::wire::kMaxMessageSize];
  size_t length = p2p::wire::BuildMessage(message->kind, type, message->transactionId, nullptr, 0,
                                          answer, sizeof answer);
  r = Drive(ssl.get(), fd, stopFd, kClientWaitMs,
            [&] { return SSL_write(ssl.get(), answer, static_cast<int>(length)); });
  ERR_clear_error();
  return r >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --listen IP:PORT --cert FILE --key FILE "
                 "[--silent | --wrong-type | --refuse-tls]\n",
                 argv[0]);
    return 2;
  }
  const int stopFd = servers::InstallStopSignals();
  if (stopFd < 0) return 1;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()),
                                                       SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate_chain_file(context.get(), o.cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), o.key, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "credential_server: cannot load %s / %s\n", o.cert, o.key);
    return 1;
  }

  platform::Socket listener = platform::OpenTcpSocket();
  if (!listener.Valid() || !platform::SetReuseAddress(listener.Get()) ||
      !platform::BindIpv4(listener.Get(), o.listen.addressNet, o.listen.port) ||
      listen(listener.Get(), 16) != 0) {
    std::fprintf(stderr, "credential_server: cannot listen\n");
    return 1;
  }
  platform::SetNonBlocking(listener.Get(), true);
  servers::Log("ready");
  for (;;) {
    const int ready = WaitFor(listener.Get(), POLLIN, stopFd, -1);
    if (ready < 0) break;
    if (ready == 0) continue;
    platform::Socket client(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) continue;
    if (o.mode == Mode::kRefuseTls) {
      servers::Log("refused");
      continue;
    }
    if (!ServeClient(context.get(), std::move(client), o, stopFd)) break;
  }
  servers::Log("stopped");
  return 0;
}
