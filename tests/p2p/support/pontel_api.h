// The fifteen exports as one table of function pointers, so that one test body drives either
// the library linked into the test or the built library loaded the way the main client loads it
// (LoadLibrary/GetProcAddress by the decorated names on Windows, dlopen/dlsym natively).
#pragma once

#include <string>

#include "p2p/api/pontel.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/host_path.h"
#else
#include <dlfcn.h>
#endif

namespace p2ptest {

// Each pointer takes its type from the export's declaration in pontel.h, so every call through the
// table is checked against the real signature. Null means the function is not bound.
struct PontelApi {
  decltype(&P2PA_SetServerInfo) SetServerInfo = nullptr;
  decltype(&P2PA_SetServerIp) SetServerIp = nullptr;
  decltype(&P2PA_TraversalStart) TraversalStart = nullptr;
  decltype(&P2PA_TraversalRelease) TraversalRelease = nullptr;
  decltype(&P2PA_OpenConnection) OpenConnection = nullptr;
  decltype(&P2PA_CloseConnection) CloseConnection = nullptr;
  decltype(&P2PA_SetCalleeClientInfo) SetCalleeClientInfo = nullptr;
  decltype(&P2PA_StartLink) StartLink = nullptr;
  decltype(&P2PA_StartGatherAddress) StartGatherAddress = nullptr;
  decltype(&P2PA_StartLinkTest) StartLinkTest = nullptr;
  decltype(&P2PA_SetTMNegotiateResult) SetTMNegotiateResult = nullptr;
  decltype(&P2PA_ActiveChannel) ActiveChannel = nullptr;
  decltype(&P2PA_SendData) SendData = nullptr;
  decltype(&P2PA_SendMediaData) SendMediaData = nullptr;
  decltype(&P2PA_SendFTData) SendFTData = nullptr;

  // This is true only when all fifteen pointers are bound; a library lacking any one of the names
  // gives false.
  bool Complete() const {
    return SetServerInfo && SetServerIp && TraversalStart && TraversalRelease && OpenConnection &&
           CloseConnection && SetCalleeClientInfo && StartLink && StartGatherAddress &&
           StartLinkTest && SetTMNegotiateResult && ActiveChannel && SendData && SendMediaData &&
           SendFTData;
  }
};

// The built library, loaded for the lifetime of the object.
class LoadedPontel {
 public:
  // If loading fails, the constructor returns with every pointer null, so Loaded() and
  // Api().Complete() are both false.
  explicit LoadedPontel(const char* path) {
#ifdef _WIN32
    m_module = LoadLibraryW(testsupport::HostPath(path).c_str());
#else
    // RTLD_NOW resolves every undefined symbol at load, so a missing dependency makes dlopen fail
    // here rather than at a later call. RTLD_LOCAL keeps the library's symbols from resolving
    // libraries loaded later.
    m_module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!m_module) return;
// The looked-up address is cast to the member's own pointer type. A name that is not found leaves
// that member null.
#define PONTEL_BIND(name, bytes) \
  m_api.name = reinterpret_cast<decltype(m_api.name)>(Find(PONTEL_EXPORT_NAME(name, bytes)))
    PONTEL_BIND(SetServerInfo, 16);
    PONTEL_BIND(SetServerIp, 12);
    PONTEL_BIND(TraversalStart, 8);
    PONTEL_BIND(TraversalRelease, 0);
    PONTEL_BIND(OpenConnection, 20);
    PONTEL_BIND(CloseConnection, 4);
    PONTEL_BIND(SetCalleeClientInfo, 8);
    PONTEL_BIND(StartLink, 12);
    PONTEL_BIND(StartGatherAddress, 8);
    PONTEL_BIND(StartLinkTest, 12);
    PONTEL_BIND(SetTMNegotiateResult, 12);
    PONTEL_BIND(ActiveChannel, 8);
    PONTEL_BIND(SendData, 12);
    PONTEL_BIND(SendMediaData, 8);
    PONTEL_BIND(SendFTData, 8);
#undef PONTEL_BIND
  }
  // Unloading invalidates every pointer in Api(), including any copy of the table, so no call may
  // go through them after this object is gone.
  ~LoadedPontel() {
#ifdef _WIN32
    if (m_module) FreeLibrary(m_module);
#else
    if (m_module) dlclose(m_module);
#endif
  }
  // Copying is deleted so the module is unloaded exactly once.
  LoadedPontel(const LoadedPontel&) = delete;
  LoadedPontel& operator=(const LoadedPontel&) = delete;

  bool Loaded() const { return m_module != nullptr; }
  const PontelApi& Api() const { return m_api; }

 private:
  void* Find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(m_module, name));
#else
    return dlsym(m_module, name);
#endif
  }

#ifdef _WIN32
  HMODULE m_module = nullptr;
#else
  void* m_module = nullptr;
#endif
  PontelApi m_api;
};

// The exports linked into the test itself (tests that also look at the connection's table).
#ifdef PONTEL_LINKED
inline PontelApi LinkedPontel() {
  // This fills the same table with the addresses of the linked exports, so a test body written
  // against PontelApi runs unchanged without loading anything.
  PontelApi api;
  api.SetServerInfo = &P2PA_SetServerInfo;
  api.SetServerIp = &P2PA_SetServerIp;
  api.TraversalStart = &P2PA_TraversalStart;
  api.TraversalRelease = &P2PA_TraversalRelease;
  api.OpenConnection = &P2PA_OpenConnection;
  api.CloseConnection = &P2PA_CloseConnection;
  api.SetCalleeClientInfo = &P2PA_SetCalleeClientInfo;
  api.StartLink = &P2PA_StartLink;
  api.StartGatherAddress = &P2PA_StartGatherAddress;
  api.StartLinkTest = &P2PA_StartLinkTest;
  api.SetTMNegotiateResult = &P2PA_SetTMNegotiateResult;
  api.ActiveChannel = &P2PA_ActiveChannel;
  api.SendData = &P2PA_SendData;
  api.SendMediaData = &P2PA_SendMediaData;
  api.SendFTData = &P2PA_SendFTData;
  return api;
}
#endif

}  // namespace p2ptest
