// The reference relay's engine: allocations, their relayed addresses, and the forwarding between
// an allocation's owner and its active destination. One worker thread per core, each with its
// own share of the allocations, so that forwarding takes no lock. The protocol is written down
// in tools/README.md ("Relay server").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tools/servers/credential_service.h"

namespace servers {

struct RelaySettings {
  // Relayed addresses are bound on this address (network order).
  uint32_t relayNet = 0;
  // Not empty: every allocate request is answered with an error carrying this code.
  std::string allocateError;
  size_t maxAllocations = 1000;
  // Worker threads; 0 means one per core.
  unsigned workers = 0;
};

// User names the credential exchange accepted, shared by the credential workers and the relay.
class AcceptedUsers {
 public:
  void Add(const char* user);
  bool Contains(const char* user);

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, uint32_t> m_users;
};

class CRelayEngine {
 public:
  CRelayEngine(const RelaySettings& settings, CCredentialService* credentials,
               AcceptedUsers* users);
  ~CRelayEngine();
  CRelayEngine(const CRelayEngine&) = delete;
  CRelayEngine& operator=(const CRelayEngine&) = delete;

  // Binds the relay's own address (UDP for allocate requests, TCP for the credential exchange);
  // port 0 lets the system choose.
  bool Open(uint32_t addressNet, uint16_t port);
  // "IP:PORT" of the relay's own address once open.
  std::string OwnAddressText() const;
  // Serves until stopFd becomes readable.
  void Run(int stopFd);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace servers
