// FreeLibrary of Pontel.dll while discovery runs, without P2PA_TraversalRelease: the call
// returns at once, the discovery thread keeps the library loaded until it has ended (it still
// reports), and then the library unloads on that thread, its static objects' destructors waiting
// for no thread under the loader lock.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/api/pontel.h"
#include "tests/p2p/support/flag.h"
#include "tests/p2p/support/standins.h"
#include "tests/support/host_path.h"

namespace {

// The credential wait (60 s) twenty times shorter; the library reads this once it is loaded.
const bool kScaled = _putenv("VELMORA_TIME_DIVISOR=20") == 0;

p2ptest::Flag g_notified;
int32_t g_result = -1;

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE, void*, int32_t) {
  g_result = result;
  g_notified.Set();
}

DWORD WINAPI FreeTheLibrary(void* module) {
  FreeLibrary(static_cast<HMODULE>(module));
  return 0;
}

TEST(PontelUnloadTest, FreeLibraryWhileDiscoveryRuns) {
  ASSERT_TRUE(kScaled);
  p2ptest::StandIns standIns;
  ASSERT_TRUE(standIns.WaitReady());
  HMODULE module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  using SetServerInfoFn = void(PONTEL_CALL*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                             const P2PS_SERVERINFO*, const char*);
  using StartFn = P2PA_BOOL(PONTEL_CALL*)(P2PA_NOTIFY_CALLBACK, int32_t);
  auto setServerInfo = reinterpret_cast<SetServerInfoFn>(
      reinterpret_cast<void*>(GetProcAddress(module, PONTEL_EXPORT_NAME(SetServerInfo, 16))));
  auto start = reinterpret_cast<StartFn>(
      reinterpret_cast<void*>(GetProcAddress(module, PONTEL_EXPORT_NAME(TraversalStart, 8))));
  ASSERT_TRUE(setServerInfo && start);

  // A credential server that takes no connection: discovery waits in its connect, before the
  // TLS library is ever started (which would pin the DLL in memory for good).
  P2PS_SERVERINFO stun{}, credential{};
  std::strcpy(stun.ip, "127.0.0.1");
  stun.port = standIns.Port("stun");
  std::strcpy(credential.ip, "127.0.0.1");
  credential.port = standIns.Port("stall");
  setServerInfo(&stun, &credential, nullptr, "127.0.0.1");
  P2PA_BOOL started = 0;
  for (int attempt = 0; attempt < 10 && !started; ++attempt) started = start(&OnNotify, 1);
  ASSERT_NE(started, 0);
  // The discovery thread is in its connect now or soon; either way the unload comes while it
  // runs.

  // On a thread of its own, so that a hang shows as one; a hung unload holds the loader lock,
  // so the process cannot end normally then.
  HANDLE freeing = CreateThread(nullptr, 0, &FreeTheLibrary, module, 0, nullptr);
  ASSERT_NE(freeing, nullptr);
  if (WaitForSingleObject(freeing, 10000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "FreeLibrary did not return";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  CloseHandle(freeing);

  // The discovery ends with its credential wait and reports it; then the library goes.
  ASSERT_TRUE(g_notified.Wait(20000));
  EXPECT_EQ(g_result, 2);
  bool unloaded = false;
  for (int waited = 0; waited < 10000 && !unloaded; waited += 20) {
    unloaded = GetModuleHandleW(L"Pontel.dll") == nullptr;
    if (!unloaded) Sleep(20);
  }
  EXPECT_TRUE(unloaded);
}

}  // namespace
