// The exported P2PA_ functions. The library-wide settings and discovery state exist once per
// process, here.
#include <cstring>

#include "p2p/api/pontel.h"
#include "p2p/api/settings.h"
#include "p2p/traversal/discovery.h"
#include "p2p/wire/udp.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define PONTEL_EXPORT __attribute__((visibility("default")))
#else
// The Windows exports come from the Pontel.def generated from p2p/api/exports.cmake.
#define PONTEL_EXPORT
#endif

namespace {

struct Library {
  p2p::api::LibrarySettings settings;
  p2p::traversal::CDiscovery discovery;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

}  // namespace

extern "C" {

PONTEL_EXPORT void PONTEL_CALL P2PA_SetServerInfo(const P2PS_SERVERINFO* stun,
                                                  const P2PS_SERVERINFO* credential,
                                                  const P2PS_SERVERINFO* relay,
                                                  const char* localIp) {
  p2p::api::ApplyServerInfo(TheLibrary().settings, stun, credential, relay, localIp);
}

PONTEL_EXPORT void PONTEL_CALL P2PA_SetServerIp(const char* stunIp, const char* credentialIp,
                                                const char* relayIp) {
  p2p::api::ApplyServerIp(TheLibrary().settings, stunIp, credentialIp, relayIp);
}

PONTEL_EXPORT P2PA_BOOL PONTEL_CALL P2PA_TraversalStart(P2PA_NOTIFY_CALLBACK callback,
                                                        int32_t user) {
  Library& library = TheLibrary();
  p2p::api::LibrarySettings& settings = library.settings;
  if (!settings.stun.ip[0] || !settings.stun.port || !settings.credential.ip[0] ||
      !settings.credential.port) {
    return 0;
  }
  library.discovery.Release();
  if (!settings.localIp[0] &&
      !p2p::wire::FindLocalAddress(settings.localIp, sizeof settings.localIp)) {
    return 0;
  }
  p2p::traversal::DiscoveryConfig config{};
  config.stun = settings.stun;
  config.credential = settings.credential;
  std::memcpy(config.localIp, settings.localIp, sizeof config.localIp);
  return library.discovery.Start(config, callback, user) ? 1 : 0;
}

PONTEL_EXPORT void PONTEL_CALL P2PA_TraversalRelease(void) { TheLibrary().discovery.Release(); }

}  // extern "C"
