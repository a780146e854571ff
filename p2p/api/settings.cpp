/*
 * Writes the three servers and the local address into a LibrarySettings record. ApplyServerInfo
 * copies each server it is given, while ApplyServerIp replaces only the addresses and leaves the
 * ports. A local address is taken only when IsValidLocalIp accepts it. Every address field holds
 * 20 bytes and is written zeroed, cut to 19 characters.
 */
#include "p2p/api/settings.h"

#include <cstring>

namespace p2p::api {

namespace {

// Copies at most the 19 characters the record holds, always terminated.
void CopyAddress(char (&field)[20], const char* text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, strnlen(text, sizeof field - 1));
}

void CopyServer(P2PS_SERVERINFO& stored, const P2PS_SERVERINFO* given) {
  // A null server leaves the stored address and port as they were.
  if (!given) return;
  char ip[20];
  // The caller's text may lack its terminator; at most 19 characters of it count.
  std::memcpy(ip, given->ip, sizeof ip - 1);
  ip[sizeof ip - 1] = '\0';
  CopyAddress(stored.ip, ip);
  stored.port = given->port;
}

}  // namespace

bool IsValidLocalIp(const char* text) {
  const size_t length = strnlen(text, 16);
  if (length < 7 || length > 15) return false;
  int dots = 0;
  unsigned part = 0;
  int digits = 0;
  // The loop runs up to and including the terminator at index length, so the last part is checked
  // like the others.
  for (size_t i = 0; i <= length; ++i) {
    const char c = text[i];
    if (c == '.' || c == '\0') {
      if (digits == 0 || part > 255) return false;
      if (c == '.') ++dots;
      part = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      // At most 15 characters in all, so a part never overflows.
      part = part * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3;
}

void ApplyServerInfo(LibrarySettings& settings, const P2PS_SERVERINFO* stun,
                     const P2PS_SERVERINFO* credential, const P2PS_SERVERINFO* relay,
                     const char* localIp) {
  CopyServer(settings.stun, stun);
  CopyServer(settings.credential, credential);
  CopyServer(settings.relay, relay);
  // A null, empty or invalid local address keeps the address stored before.
  if (localIp && localIp[0] && IsValidLocalIp(localIp)) CopyAddress(settings.localIp, localIp);
}

void ApplyServerIp(LibrarySettings& settings, const char* stunIp, const char* credentialIp,
                   const char* relayIp) {
  // Unlike ApplyServerInfo, the ports stay as they are.
  if (stunIp) CopyAddress(settings.stun.ip, stunIp);
  if (credentialIp) CopyAddress(settings.credential.ip, credentialIp);
  if (relayIp) CopyAddress(settings.relay.ip, relayIp);
}

}  // namespace p2p::api
