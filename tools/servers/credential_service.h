// The credential exchange as the reference servers serve it: one shared-secret request over TLS
// per connection, each connection on its own thread with bounded waits, so that a client that
// stays idle never holds up the others.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket.h"

namespace servers {

enum class CredentialMode {
  kNormal,     // 0x102 for a request whose PASSWORD matches its USERNAME, 0x112 otherwise
  kSilent,     // reads the request, never answers, holds the connection
  kWrongType,  // 0x112 to everything
};

// Called on a client thread for each accepted user name (40 hexadecimal digits), before the
// answer is written, so that the user is known by the time the client reads its answer.
using AcceptedFn = std::function<void(const char* userName, int family)>;

class CCredentialService {
 public:
  // `context` must outlive the service. `stopFd` (may be -1) ends every client when readable.
  CCredentialService(SSL_CTX* context, CredentialMode mode, int stopFd, AcceptedFn onAccepted);
  // Ends every client at once and joins their threads.
  ~CCredentialService();
  CCredentialService(const CCredentialService&) = delete;
  CCredentialService& operator=(const CCredentialService&) = delete;

  // Serves an accepted connection on a thread of its own. `where` names the listening address in
  // the log. False (the connection is closed) when kMaxClients are being served already.
  bool Serve(platform::Socket client, const char* where);

  // A client gets this long for its handshake, its request and taking the answer.
  static constexpr int kClientWaitMs = 10000;
  // How long a silent server holds a connection.
  static constexpr int kSilentHoldMs = 120000;
  static constexpr size_t kMaxClients = 64;

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Run(platform::Socket client, std::string where);
  void JoinFinished();

  SSL_CTX* m_context;
  CredentialMode m_mode;
  int m_stopFd;
  AcceptedFn m_onAccepted;
  int m_ownStop[2] = {-1, -1};
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Client>> m_clients;
};

// True when PASSWORD is the SHA-1 of USERNAME and the shared key (lowercase hexadecimal).
bool PasswordMatchesUserName(const uint8_t* userName40, const uint8_t* password40);

// The shared key the passwords are checked with, instead of the library's own (every server of a
// deployment and the library must hold the same). 128 hexadecimal digits; false for anything
// else. Set before any client is served.
bool UseSharedKey(const char* hex128);

}  // namespace servers
