// Pontel bound at run time by name, the way the main client binds Pontel.dll: LoadLibrary and
// GetProcAddress by the stdcall-decorated names on Windows, dlopen and dlsym natively.
#pragma once

#include <string>

#include "p2p/api/pontel.h"

namespace p2pcaller {

// The library's connection object; opaque to a caller.
using Handle = void*;

struct PontelExports {
  void(PONTEL_CALL* SetServerInfo)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                   const P2PS_SERVERINFO*, const char*) = nullptr;
  void(PONTEL_CALL* SetServerIp)(const char*, const char*, const char*) = nullptr;
  P2PA_BOOL(PONTEL_CALL* TraversalStart)(P2PA_NOTIFY_CALLBACK, int32_t) = nullptr;
  void(PONTEL_CALL* TraversalRelease)() = nullptr;
  int32_t(PONTEL_CALL* OpenConnection)(Handle*, P2PE_SESSION_TYPE, P2PA_BOOL, P2PA_NOTIFY_CALLBACK,
                                       int32_t) = nullptr;
  int32_t(PONTEL_CALL* CloseConnection)(Handle*) = nullptr;
  int32_t(PONTEL_CALL* SetCalleeClientInfo)(Handle, const P2PS_STUN_NATTYPE*) = nullptr;
  int32_t(PONTEL_CALL* StartLink)(Handle, int32_t, P2PS_TM_CANDIDATE*) = nullptr;
  int32_t(PONTEL_CALL* StartGatherAddress)(Handle, P2PA_BOOL) = nullptr;
  int32_t(PONTEL_CALL* StartLinkTest)(Handle, const P2PS_TM_CANDIDATE*, P2PA_BOOL) = nullptr;
  int32_t(PONTEL_CALL* SetTMNegotiateResult)(Handle, const P2PS_TM_CANDIDATE*, int32_t) = nullptr;
  int32_t(PONTEL_CALL* ActiveChannel)(Handle, const P2PS_TM_CANDIDATE*) = nullptr;
  int32_t(PONTEL_CALL* SendData)(Handle, const void*, int32_t) = nullptr;
  int32_t(PONTEL_CALL* SendMediaData)(Handle, const P2PS_MEDIA_PACKET_RTP*) = nullptr;
  int32_t(PONTEL_CALL* SendFTData)(Handle, const P2PS_FT_PACKET_RTP*) = nullptr;
};

class PontelLibrary {
 public:
  // `path` is a host path; on Windows a Unix path "/x/y" is taken as "Z:\x\y" (Wine's view).
  explicit PontelLibrary(const std::string& path);
  ~PontelLibrary();
  PontelLibrary(const PontelLibrary&) = delete;
  PontelLibrary& operator=(const PontelLibrary&) = delete;

  // Loaded and the four discovery exports found.
  bool Loaded() const { return m_module != nullptr && m_discoveryBound; }
  // The eleven connection exports found as well.
  bool ConnectionsBound() const { return m_connectionsBound; }
  // What went wrong, for the caller's message.
  const std::string& Error() const { return m_error; }
  const PontelExports& Exports() const { return m_exports; }

 private:
  void* Find(const char* name);

  void* m_module = nullptr;
  PontelExports m_exports;
  bool m_discoveryBound = false;
  bool m_connectionsBound = false;
  std::string m_error;
};

}  // namespace p2pcaller
