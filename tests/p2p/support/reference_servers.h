// The reference STUN and credential servers as real processes for a test, on loopback addresses
// of their own or inside a network namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/support/child_process.h"

namespace p2ptest {

struct ServerLayout {
  std::string primaryIp;    // STUN primary address; the credential server listens here too
  std::string alternateIp;  // STUN alternate address
  int primaryPort = 3478;
  int alternatePort = 3479;
  int credentialPort = 3443;
  // Prepended to each server's command line, e.g. {"/usr/bin/env", "ip", "netns", "exec", ns}.
  std::vector<std::string> launcher;
};

class ReferenceServers {
 public:
  ReferenceServers(const ServerLayout& layout, const std::vector<std::string>& stunFlags,
                   const std::vector<std::string>& credentialFlags);
  // Both servers printed "ready" within the time.
  bool WaitReady(int timeoutMs);

  ChildProcess& Stun() { return *m_stun; }
  ChildProcess& Credential() { return *m_credential; }
  std::string StunEndpoint() const;
  std::string CredentialEndpoint() const;
  const ServerLayout& Layout() const { return m_layout; }

 private:
  ServerLayout m_layout;
  TempFolder m_folder;
  std::unique_ptr<ChildProcess> m_stun;
  std::unique_ptr<ChildProcess> m_credential;
};

}  // namespace p2ptest
