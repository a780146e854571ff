/*
 * Makes session credentials and gets a credential server to accept them over TLS. MakeUserName
 * hashes a seeded pseudo-random number, the time and the host address, and MakePassword hashes the
 * user name with the shared key; both write 40 hex digits. ExchangeCredentials connects over TCP,
 * runs the TLS handshake, writes one shared-secret request and reads one answer, each step driven
 * by RunTls under the same cancel flag. Handshake and write share one deadline that starts after
 * the connect; the read starts a fresh one.
 */
#include "p2p/traversal/credential.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>

#include "common/platform/event.h"
#include "common/platform/periods.h"
#include "common/platform/socket.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"

namespace p2p::traversal {

namespace {

// Keeps user names made within the same second apart.
std::atomic<uint32_t> g_userNameCalls{0};

// Each snprintf writes two digits and a terminator that the next pair overwrites, so `out` needs
// 41 bytes and ends terminated.
void HexDigest(const uint8_t digest[20], char* out) {
  for (int i = 0; i < 20; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const {
    // A quiet shutdown: the server is not waited for.
    SSL_shutdown(p);
    SSL_free(p);
    ERR_clear_error();
  }
};

// Drives one non-blocking TLS operation until it completes, fails, times out or is cancelled.
// `op` returns the OpenSSL result of one attempt.
template <typename Op>
int RunTls(SSL* ssl, platform::NativeSocket s, uint32_t deadlineMs, uint32_t start,
           const std::atomic<bool>* cancel, Op op) {
  // The deadline counts from `start`, so calls given the same `start` share one budget: with 60000
  // ms and 59000 already spent, the next wait lasts at most 1000 ms. The result is the positive
  // result of `op`, -2 when `cancel` ends a wait, and -1 on time-out, a failed wait or any error
  // other than want-read or want-write.
  for (;;) {
    int r = op();
    if (r > 0) return r;
    int error = SSL_get_error(ssl, r);
    uint32_t spent = platform::TickCount() - start;
    if (spent >= deadlineMs) return -1;
    platform::WaitResult w;
    if (error == SSL_ERROR_WANT_READ) {
      w = platform::WaitReadable(s, deadlineMs - spent, cancel);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      w = platform::WaitWritable(s, deadlineMs - spent, cancel);
    } else {
      return -1;
    }
    if (w == platform::WaitResult::kCancelled) return -2;
    if (w != platform::WaitResult::kReady) return -1;
  }
}

}  // namespace

void MakeUserName(const char* hostAddress, char* out) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // The call counter is added to the seed, so two calls in the same second (now 1000, counters 0
  // and 1) get seeds 1000 and 1001 and different numbers.
  std::minstd_rand generator(now + g_userNameCalls.fetch_add(1));
  char text[96];
  std::snprintf(text, sizeof text, "%u%u%s", static_cast<unsigned>(generator() & 0x7FFFFFFF), now,
                hostAddress ? hostAddress : "");
  uint8_t digest[20];
  wire::Sha1(text, std::strlen(text), digest);
  HexDigest(digest, out);
}

void MakePassword(const char* userName, char* out) {
  char text[64 + sizeof wire::kSharedKey];
  std::snprintf(text, sizeof text, "%s%s", userName, wire::kSharedKey);
  uint8_t digest[20];
  wire::Sha1(text, std::strlen(text), digest);
  HexDigest(digest, out);
}

CredentialResult ExchangeCredentials(const char* serverIp, uint16_t serverPort, int family,
                                     const char* hostAddress, const std::atomic<bool>* cancel,
                                     char* userName, char* password) {
  const uint32_t waitMs = platform::Period(kCredentialWaitMs);
  // A server that drops the connection must not end the host process through SIGPIPE.
  platform::ScopedNoSigpipe noSigpipe;
  uint32_t serverNet = 0;
  if (!platform::ParseIpv4(serverIp, &serverNet) || serverPort == 0) {
    return CredentialResult::kConnectFailed;
  }
  // Declared before the socket, so that it outlives it.
  const platform::SocketsReference sockets;
  platform::Socket tcp = platform::OpenTcpSocket();
  if (!tcp.Valid()) return CredentialResult::kConnectFailed;
  if (!platform::ConnectTcp(tcp.Get(), serverNet, serverPort, waitMs, cancel)) {
    // A failed connect is reported as cancelled only when the flag is set by the time it returns.
    return cancel && cancel->load() ? CredentialResult::kCancelled
                                    : CredentialResult::kConnectFailed;
  }

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return CredentialResult::kHandshakeFailed;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(tcp.Get())) != 1) {
    return CredentialResult::kHandshakeFailed;
  }
  // Taken once for both the handshake and the request write, which therefore share a single 60 s
  // budget.
  const uint32_t start = platform::TickCount();
  int r =
      RunTls(ssl.get(), tcp.Get(), waitMs, start, cancel, [&] { return SSL_connect(ssl.get()); });
  if (r == -2) return CredentialResult::kCancelled;
  // Failure leaves errors in this thread's OpenSSL error queue; they are cleared so that they do
  // not surface in later OpenSSL calls on the thread.
  if (r <= 0) {
    ERR_clear_error();
    return CredentialResult::kHandshakeFailed;
  }

  char user[kCredentialTextSize] = {};
  char pass[kCredentialTextSize] = {};
  MakeUserName(hostAddress, user);
  MakePassword(user, pass);
  char transaction[wire::kTransactionTextSize];
  wire::NextTransactionId(transaction, sizeof transaction);
  uint8_t request[wire::kMaxMessageSize];
  const size_t length = wire::BuildSharedSecretRequest(family, transaction, user, pass, request);
  r = RunTls(ssl.get(), tcp.Get(), waitMs, start, cancel,
             [&] { return SSL_write(ssl.get(), request, static_cast<int>(length)); });
  if (r == -2) return CredentialResult::kCancelled;
  // A write that is cut short or fails counts as no answer, not as a handshake failure.
  if (r <= 0) return CredentialResult::kNoAnswer;

  // The answer gets its own 60 s from here.
  uint8_t answer[1024];
  r = RunTls(ssl.get(), tcp.Get(), waitMs, platform::TickCount(), cancel,
             [&] { return SSL_read(ssl.get(), answer, sizeof answer); });
  ERR_clear_error();
  if (r == -2) return CredentialResult::kCancelled;
  if (r <= 0) return CredentialResult::kNoAnswer;
  // The message is heap-allocated without throwing; running out of memory is reported as a wrong
  // answer.
  std::unique_ptr<wire::Message> message(new (std::nothrow) wire::Message);
  if (!message || !wire::ParseMessage(answer, static_cast<size_t>(r), message.get()) ||
      message->type != wire::kSharedSecretResponse) {
    return CredentialResult::kWrongAnswer;
  }
  // The outputs are written only here, so every failure or cancel leaves the caller's buffers as
  // they were.
  std::memcpy(userName, user, kCredentialTextSize);
  std::memcpy(password, pass, kCredentialTextSize);
  return CredentialResult::kAccepted;
}

}  // namespace p2p::traversal
