// The library-wide settings the exports fill: the three servers and the local address.
#pragma once

#include "p2p/api/pontel.h"

namespace p2p::api {

struct LibrarySettings {
  P2PS_SERVERINFO stun{};
  P2PS_SERVERINFO credential{};
  P2PS_SERVERINFO relay{};
  char localIp[20] = {};
};

// Dotted IPv4 text as the local-address setting accepts it: 7 to 15 characters, exactly three
// dots, nothing but digits and dots, each of the four parts 0..255.
bool IsValidLocalIp(const char* text);

// P2PA_SetServerInfo and P2PA_SetServerIp on a settings record.
void ApplyServerInfo(LibrarySettings& settings, const P2PS_SERVERINFO* stun,
                     const P2PS_SERVERINFO* credential, const P2PS_SERVERINFO* relay,
                     const char* localIp);
void ApplyServerIp(LibrarySettings& settings, const char* stunIp, const char* credentialIp,
                   const char* relayIp);

}  // namespace p2p::api
