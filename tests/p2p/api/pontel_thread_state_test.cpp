// OpenSSL's per-thread state inside Pontel.dll (linked statically) is released when a thread that
// did a TLS exchange ends: discovery after discovery, each on a fresh thread with its own TLS
// attempt, must not leave memory behind per thread. Windows only: natively OpenSSL releases the
// state itself when a thread ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "p2p/api/pontel.h"
#include "tests/p2p/support/standins.h"
#include "tests/support/host_path.h"

namespace {

// Bytes in busy blocks over every heap of the process (the DLL's C runtime allocates from one).
size_t HeapBytesInUse() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  size_t total = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
}

std::mutex g_mutex;
std::condition_variable g_changed;
int g_notifications = 0;

void PONTEL_CALL OnNotify(int32_t, P2PE_NOTIFY_TYPE, void*, int32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_notifications;
  g_changed.notify_all();
}

TEST(PontelThreadStateTest, ThreadsThatDidTlsLeaveNoStateBehind) {
  p2ptest::StandIns standIns;
  ASSERT_TRUE(standIns.WaitReady());
  HMODULE module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  using SetServerInfoFn = void(PONTEL_CALL*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                             const P2PS_SERVERINFO*, const char*);
  using StartFn = P2PA_BOOL(PONTEL_CALL*)(P2PA_NOTIFY_CALLBACK, int32_t);
  using ReleaseFn = void(PONTEL_CALL*)();
  auto setServerInfo = reinterpret_cast<SetServerInfoFn>(
      reinterpret_cast<void*>(GetProcAddress(module, PONTEL_EXPORT_NAME(SetServerInfo, 16))));
  auto start = reinterpret_cast<StartFn>(
      reinterpret_cast<void*>(GetProcAddress(module, PONTEL_EXPORT_NAME(TraversalStart, 8))));
  auto release = reinterpret_cast<ReleaseFn>(
      reinterpret_cast<void*>(GetProcAddress(module, PONTEL_EXPORT_NAME(TraversalRelease, 0))));
  ASSERT_TRUE(setServerInfo && start && release);

  // A credential server that closes the connection before TLS: the exchange still seeds the
  // thread's random generators and fills its error queue, and fails fast.
  P2PS_SERVERINFO stun = {}, credential = {};
  std::strcpy(stun.ip, "127.0.0.1");
  stun.port = standIns.Port("stun");
  std::strcpy(credential.ip, "127.0.0.1");
  credential.port = standIns.Port("refuse");
  setServerInfo(&stun, &credential, nullptr, "127.0.0.1");

  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int before = g_notifications;
      // The probed port can be taken by another test process between the probe and the bind
      // (the library's own probe-then-bind order); that start fails at once, and the next probes
      // again.
      P2PA_BOOL started = 0;
      for (int attempt = 0; attempt < 10 && !started; ++attempt) started = start(&OnNotify, i);
      ASSERT_NE(started, 0);
      std::unique_lock<std::mutex> lock(g_mutex);
      ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return g_notifications > before; }));
      lock.unlock();
      release();  // joins the discovery thread
    }
  };
  // The first runs set up what lives as long as the library (OpenSSL's global state).
  cycle(10);
  const size_t settled = HeapBytesInUse();
  constexpr int kRuns = 40;
  cycle(kRuns);
  const size_t after = HeapBytesInUse();
  const double perThread = after > settled ? double(after - settled) / kRuns : 0.0;
  std::printf("heap growth per discovery thread: %.0f bytes\n", perThread);
  EXPECT_LT(perThread, 512.0);
  FreeLibrary(module);
}

}  // namespace
