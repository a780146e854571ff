// The credential exchange as the reference servers serve it: one shared-secret request over TLS
// per connection. A fixed set of worker threads (one per core) drives every connection without
// blocking, so the threads a server holds are bounded whatever its clients do. Connections are
// bounded too: each gets a deadline for its whole exchange, and when the bound is reached a new
// connection pushes out the oldest one that has not even finished its handshake. A flood of idle
// connections therefore costs the flood its own connections, never the answers of the others.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/platform/socket.h"

namespace servers {

enum class CredentialMode {
  kNormal,     // 0x102 for a request whose PASSWORD matches its USERNAME, 0x112 otherwise
  kSilent,     // reads the request, never answers, holds the connection
  kWrongType,  // 0x112 to everything
};

// Called on a worker thread for each accepted user name (40 hexadecimal digits), before the
// answer is written, so that the user is known by the time the client reads its answer.
using AcceptedFn = std::function<void(const char* userName, int family)>;

class CCredentialService {
 public:
  // `context` must outlive the service. `stopFd` (may be -1) ends every connection when readable.
  // `workers` 0 means one per core.
  CCredentialService(SSL_CTX* context, CredentialMode mode, int stopFd, AcceptedFn onAccepted,
                     unsigned workers = 0);
  // Ends every connection at once and joins the workers.
  ~CCredentialService();
  CCredentialService(const CCredentialService&) = delete;
  CCredentialService& operator=(const CCredentialService&) = delete;

  // Takes an accepted connection; `where` names the listening address in the log. False (the
  // connection is closed) only when the service could not start or is stopping.
  bool Serve(platform::Socket client, const char* where);

  // A client gets this long for its handshake, its request and taking the answer together.
  static constexpr uint32_t kClientWaitMs = 10000;
  // How long a silent server holds a connection.
  static constexpr uint32_t kSilentHoldMs = 120000;
  // Connections held at once, over all workers.
  static constexpr size_t kMaxConnections = 1024;

 private:
  class Worker;
  // Declared before the workers, which call it until they are joined.
  AcceptedFn m_onAccepted;
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::atomic<unsigned> m_next{0};
};

// True when PASSWORD is the SHA-1 of USERNAME and the shared key (lowercase hexadecimal).
bool PasswordMatchesUserName(const uint8_t* userName40, const uint8_t* password40);

// The shared key the passwords are checked with, instead of the library's own (every server of a
// deployment and the library must hold the same). 128 hexadecimal digits; false for anything
// else. Set before any client is served.
bool UseSharedKey(const char* hex128);

}  // namespace servers
