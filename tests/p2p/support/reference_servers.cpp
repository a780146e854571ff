/*
 * Starts the STUN and credential servers as child processes and reports their endpoints. Each
 * command line is the layout's launcher prefix, then the server path and its addresses, then the
 * caller's extra flags. The credential server's certificate and key are made in the object's
 * temporary folder first. WaitReady waits for each server's "ready" line.
 */
#include "tests/p2p/support/reference_servers.h"

namespace p2ptest {

ReferenceServers::ReferenceServers(const ServerLayout& layout,
                                   const std::vector<std::string>& stunFlags,
                                   const std::vector<std::string>& credentialFlags)
    : m_layout(layout) {
  // This must run before the credential server starts, because its command line names cert.pem and
  // key.pem in this folder.
  MakeCertificate(m_folder.Path());
  std::vector<std::string> stun = layout.launcher;
  stun.insert(
      stun.end(),
      {STUN_SERVER_PATH, "--primary", layout.primaryIp + ":" + std::to_string(layout.primaryPort),
       "--alternate", layout.alternateIp + ":" + std::to_string(layout.alternatePort)});
  stun.insert(stun.end(), stunFlags.begin(), stunFlags.end());
  m_stun.reset(new ChildProcess(stun));
  std::vector<std::string> credential = layout.launcher;
  credential.insert(credential.end(),
                    {CREDENTIAL_SERVER_PATH, "--listen", CredentialEndpoint(), "--cert",
                     m_folder.Path() + "/cert.pem", "--key", m_folder.Path() + "/key.pem"});
  // Caller flags come after the fixed arguments, for example "--refuse-tls".
  credential.insert(credential.end(), credentialFlags.begin(), credentialFlags.end());
  m_credential.reset(new ChildProcess(credential));
}

bool ReferenceServers::WaitReady(int timeoutMs) {
  // The waits run one after the other, so the total can reach twice timeoutMs. The credential wait
  // is skipped if the STUN wait fails.
  return m_stun->WaitForLine("ready", timeoutMs) && m_credential->WaitForLine("ready", timeoutMs);
}

std::string ReferenceServers::StunEndpoint() const {
  return m_layout.primaryIp + ":" + std::to_string(m_layout.primaryPort);
}

std::string ReferenceServers::CredentialEndpoint() const {
  // This uses the STUN primary address on its own port; with the default layout that is primaryIp
  // + ":3443".
  return m_layout.primaryIp + ":" + std::to_string(m_layout.credentialPort);
}

}  // namespace p2ptest
