// The proxy log-on shared by the service query and the download worker. A transfer keeps one
// ProxyLogon: the first 407 is answered with the proxy user and password of the client's
// configuration (ids 15 and 16), every further 407 with the system's credentials dialog.
#pragma once

#include "updater/net/w3_client.h"

class ProxyLogon {
 public:
  // Answers one 407 on the client's open request. True: send the same request again. False: the
  // log-on was refused ("open proxy error").
  bool Answer(CW3Client& client);
  bool TriedStoredCredentials() const { return m_triedStored; }

 private:
  bool m_triedStored = false;
};
