// The exported P2PA_ functions. The library-wide settings and discovery state exist once per
// process, here.
#include <cstring>
#include <new>

#include "p2p/api/pontel.h"
#include "p2p/api/settings.h"
#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_reaper.h"
#include "p2p/traversal/discovery.h"
#include "p2p/wire/udp.h"

#if defined(__GNUC__) && !defined(_WIN32)
// On non-Windows GCC builds, marks each export as having default visibility in the shared object.
#define PONTEL_EXPORT __attribute__((visibility("default")))
#else
// The Windows exports come from the Pontel.def generated from p2p/api/exports.cmake.
#define PONTEL_EXPORT
#endif

namespace {

// Process-wide state shared by every export: settings written by the P2PA_Set* calls, the single
// NAT discovery, and the reaper handed to each connection's Destroy.
struct Library {
  p2p::api::LibrarySettings settings;
  p2p::traversal::CDiscovery discovery;
  p2p::traversal::CConnectionReaper reaper;
};

// A function-local static is constructed on the first call, and that initialisation is
// thread-safe, so any export may be the first one called.
Library& TheLibrary() {
  static Library library;
  return library;
}

// The library-wide state a connection works with, as it stands now. The local address is looked
// up once when the caller set none and discovery has not run.
p2p::traversal::ConnectionEnvironment CurrentEnvironment() {
  Library& library = TheLibrary();
  p2p::api::LibrarySettings& settings = library.settings;
  // The address found here is written into the shared settings, so once it is non-empty later
  // calls skip the lookup.
  if (!settings.localIp[0]) p2p::wire::FindLocalAddress(settings.localIp, sizeof settings.localIp);
  p2p::traversal::ConnectionEnvironment environment{};
  std::memcpy(environment.localIp, settings.localIp, sizeof environment.localIp);
  environment.stun = settings.stun;
  environment.credential = settings.credential;
  environment.relay = settings.relay;
  // The discovery's current NAT record is copied as it is at this moment.
  environment.ownNat = library.discovery.NatSnapshot();
  return environment;
}

p2p::traversal::CConnection* ConnectionOf(P2PA_HANDLE handle) {
  // Any non-null handle is treated as the CConnection that P2PA_OpenConnection returned; it is not
  // looked up or checked.
  return reinterpret_cast<p2p::traversal::CConnection*>(handle);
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
  // Only the STUN and credential servers are required here; the relay server may still be unset.
  if (!settings.stun.ip[0] || !settings.stun.port || !settings.credential.ip[0] ||
      !settings.credential.port) {
    return 0;
  }
  // Any running discovery is released before a new one starts. This happens after the server
  // check, so a call rejected for missing servers leaves the old discovery running.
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

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_OpenConnection(P2PA_HANDLE* handle, P2PE_SESSION_TYPE type,
                                                      P2PA_BOOL allowOwnRelay,
                                                      P2PA_NOTIFY_CALLBACK callback, int32_t user) {
  if (!handle) return 1;
  // nothrow makes an allocation failure return 1 instead of letting an exception cross the C
  // boundary.
  auto* connection = new (std::nothrow) p2p::traversal::CConnection;
  if (!connection) return 1;
  // An object that reports itself invalid is deleted here and is never handed out.
  if (!connection->Valid()) {
    delete connection;
    return 1;
  }
  // Open gets the environment as it stands now. The handle is written only after Open has been
  // called.
  connection->Open(CurrentEnvironment(), type, allowOwnRelay != 0, callback, user);
  *handle = reinterpret_cast<P2PA_HANDLE>(connection);
  return 0;
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_CloseConnection(P2PA_HANDLE* handle) {
  // Rejects both a null pointer to the handle and a handle that is already null, so closing twice
  // through the same variable returns 1.
  if (!handle || !*handle) return 1;
  p2p::traversal::CConnection::Destroy(ConnectionOf(*handle), TheLibrary().reaper);
  *handle = nullptr;
  return 0;
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_SetCalleeClientInfo(P2PA_HANDLE handle,
                                                           const P2PS_STUN_NATTYPE* peer) {
  if (!handle) return 1;
  ConnectionOf(handle)->SetPeerNat(peer);
  return 0;
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_StartLink(P2PA_HANDLE handle, int32_t mode,
                                                 P2PS_TM_CANDIDATE* out) {
  if (!handle) return 1;
  // The environment is refreshed before each start, so settings changed after the connection was
  // opened, or discovery finishing since, are picked up. The two calls below do the same.
  ConnectionOf(handle)->SetEnvironment(CurrentEnvironment());
  return ConnectionOf(handle)->StartLink(mode, out);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_StartGatherAddress(P2PA_HANDLE handle, P2PA_BOOL relay) {
  if (!handle) return 1;
  ConnectionOf(handle)->SetEnvironment(CurrentEnvironment());
  return ConnectionOf(handle)->StartGathering(relay != 0);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_StartLinkTest(P2PA_HANDLE handle,
                                                     const P2PS_TM_CANDIDATE* peer,
                                                     P2PA_BOOL testOnly) {
  if (!handle) return 1;
  ConnectionOf(handle)->SetEnvironment(CurrentEnvironment());
  return ConnectionOf(handle)->StartLinkTest(peer, testOnly != 0);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_SetTMNegotiateResult(P2PA_HANDLE handle,
                                                            const P2PS_TM_CANDIDATE* candidate,
                                                            int32_t result) {
  if (!handle) return 1;
  // Returns 0 for any non-null handle, whatever the result value.
  ConnectionOf(handle)->SetNegotiateResult(candidate, result);
  return 0;
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_ActiveChannel(P2PA_HANDLE handle,
                                                     const P2PS_TM_CANDIDATE* candidate) {
  if (!handle) return 1;
  // This export and the send exports below pass the connection's own return code through
  // unchanged.
  return ConnectionOf(handle)->ActivateChannel(candidate);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_SendData(P2PA_HANDLE handle, const void* data,
                                                int32_t length) {
  if (!handle) return 1;
  return ConnectionOf(handle)->SendData(data, length);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_SendMediaData(P2PA_HANDLE handle,
                                                     const P2PS_MEDIA_PACKET_RTP* packet) {
  if (!handle) return 1;
  return ConnectionOf(handle)->SendMedia(packet);
}

PONTEL_EXPORT int32_t PONTEL_CALL P2PA_SendFTData(P2PA_HANDLE handle,
                                                  const P2PS_FT_PACKET_RTP* packet) {
  if (!handle) return 1;
  return ConnectionOf(handle)->SendFileTransfer(packet);
}

}  // extern "C"
