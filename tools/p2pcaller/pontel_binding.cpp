/*
 * Loads the Pontel library from a host path when constructed and unloads it when destroyed,
 * filling the PontelExports table by looking up each export by name. The exports are bound in two
 * groups: the four discovery exports decide m_discoveryBound, and the eleven connection exports
 * decide m_connectionsBound. An export that is not found leaves its slot null but does not stop
 * the others from binding. m_error holds the loader's message, or a note that the discovery
 * exports are missing.
 */
#include "tools/p2pcaller/pontel_binding.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace p2pcaller {

namespace {

// Stores the address, null included, cast to the slot's function-pointer type, and reports whether
// it was found.
template <typename T>
bool Bind(T* slot, void* address) {
  *slot = reinterpret_cast<T>(address);
  return address != nullptr;
}

}  // namespace

PontelLibrary::PontelLibrary(const std::string& path) {
#ifdef _WIN32
  std::string host = path;
  // Only a path that starts with "/" is rewritten; for example "/opt/lib/Pontel.dll" becomes
  // "Z:\opt\lib\Pontel.dll".
  if (!host.empty() && host[0] == '/') {
    host = "Z:" + host;
    for (char& c : host) c = c == '/' ? '\\' : c;
  }
  m_module = reinterpret_cast<void*>(LoadLibraryA(host.c_str()));
  if (!m_module) m_error = "LoadLibrary failed for " + host;
#else
  // RTLD_NOW resolves every symbol at load, so unresolved dependencies fail here rather than at
  // the first call; RTLD_LOCAL keeps the library's symbols private.
  m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_module) m_error = dlerror();
#endif
  // Find needs a loaded module, so binding is only reached past this check.
  if (!m_module) return;
  PontelExports& e = m_exports;
  // The non-short-circuit & runs every Bind, so each export that is found fills its slot even
  // after an earlier one fails.
  m_discoveryBound = Bind(&e.SetServerInfo, Find(PONTEL_EXPORT_NAME(SetServerInfo, 16))) &
                     Bind(&e.SetServerIp, Find(PONTEL_EXPORT_NAME(SetServerIp, 12))) &
                     Bind(&e.TraversalStart, Find(PONTEL_EXPORT_NAME(TraversalStart, 8))) &
                     Bind(&e.TraversalRelease, Find(PONTEL_EXPORT_NAME(TraversalRelease, 0)));
  m_connectionsBound =
      Bind(&e.OpenConnection, Find(PONTEL_EXPORT_NAME(OpenConnection, 20))) &
      Bind(&e.CloseConnection, Find(PONTEL_EXPORT_NAME(CloseConnection, 4))) &
      Bind(&e.SetCalleeClientInfo, Find(PONTEL_EXPORT_NAME(SetCalleeClientInfo, 8))) &
      Bind(&e.StartLink, Find(PONTEL_EXPORT_NAME(StartLink, 12))) &
      Bind(&e.StartGatherAddress, Find(PONTEL_EXPORT_NAME(StartGatherAddress, 8))) &
      Bind(&e.StartLinkTest, Find(PONTEL_EXPORT_NAME(StartLinkTest, 12))) &
      Bind(&e.SetTMNegotiateResult, Find(PONTEL_EXPORT_NAME(SetTMNegotiateResult, 12))) &
      Bind(&e.ActiveChannel, Find(PONTEL_EXPORT_NAME(ActiveChannel, 8))) &
      Bind(&e.SendData, Find(PONTEL_EXPORT_NAME(SendData, 12))) &
      Bind(&e.SendMediaData, Find(PONTEL_EXPORT_NAME(SendMediaData, 8))) &
      Bind(&e.SendFTData, Find(PONTEL_EXPORT_NAME(SendFTData, 8)));
  // A missing connection export only clears ConnectionsBound; m_error then stays empty.
  if (!m_discoveryBound) m_error = "discovery exports missing";
}

PontelLibrary::~PontelLibrary() {
  if (!m_module) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(m_module));
#else
  dlclose(m_module);
#endif
}

void* PontelLibrary::Find(const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_module), name));
#else
  return dlsym(m_module, name);
#endif
}

}  // namespace p2pcaller
