// A complete discovery through the loaded library against stand-ins for the STUN and credential
// servers, in both trees: under Wine it runs the test sequence and the TLS exchange over Windows
// Sockets and the statically linked OpenSSL. The stand-ins run in a process of their own, so this
// process never starts Windows Sockets: the library must do that itself. The full reference
// servers are native programs and are covered by the native tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "p2p/api/pontel.h"
#include "tests/p2p/support/standins.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/debug_capture.h"
#include "tests/support/host_path.h"
#else
#include <dlfcn.h>
#endif

namespace {

using SetServerInfoFn = void(PONTEL_CALL*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                           const P2PS_SERVERINFO*, const char*);
using StartFn = P2PA_BOOL(PONTEL_CALL*)(P2PA_NOTIFY_CALLBACK, int32_t);
using ReleaseFn = void(PONTEL_CALL*)();

// The library loaded as the main client loads it, with the three exports these tests call.
class Library {
 public:
  Library() {
#ifdef _WIN32
    m_module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
#else
    m_module = dlopen(PONTEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    setServerInfo = reinterpret_cast<SetServerInfoFn>(Find(PONTEL_EXPORT_NAME(SetServerInfo, 16)));
    start = reinterpret_cast<StartFn>(Find(PONTEL_EXPORT_NAME(TraversalStart, 8)));
    release = reinterpret_cast<ReleaseFn>(Find(PONTEL_EXPORT_NAME(TraversalRelease, 0)));
  }
  ~Library() {
    if (release) release();
#ifdef _WIN32
    if (m_module) FreeLibrary(m_module);
#else
    if (m_module) dlclose(m_module);
#endif
  }
  bool Ok() const { return setServerInfo && start && release; }

  SetServerInfoFn setServerInfo = nullptr;
  StartFn start = nullptr;
  ReleaseFn release = nullptr;

 private:
  void* Find(const char* name) {
    if (!m_module) return nullptr;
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
};

// What the callback saw, and what it does on its first call.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int32_t result = -1;
  int32_t user = 0;
  P2PS_STUN_NATTYPE nat{};
  // Set for the restart test: the first notification releases the library from inside the
  // callback and, with restart, starts it again.
  Library* library = nullptr;
  bool restart = false;
  std::atomic<int> restarted{-1};

  bool WaitFor(int count_, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return count >= count_; });
  }
};
Recorder g_recorder;

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE, void* payload, int32_t user) {
  int count;
  {
    std::lock_guard<std::mutex> lock(g_recorder.mutex);
    count = ++g_recorder.count;
    g_recorder.result = result;
    g_recorder.user = user;
    g_recorder.nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  }
  if (count == 1 && g_recorder.library) {
    // As a caller retrying from inside its callback: release, and start again.
    g_recorder.library->release();
    if (g_recorder.restart) g_recorder.restarted = g_recorder.library->start(&OnNotify, 6);
  }
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  g_recorder.changed.notify_all();
}

class PontelDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Periods ten times shorter in the library (it reads this once, on first use): a round
    // series, which runs to its end, takes 3.41 s. No shorter: the first waits (10 and 30 ms)
    // must outlast the stand-in's answers on a loaded machine under Wine. A request sent again
    // brings one more answer, every datagram uses up one of the series' nine waits, and the
    // duplicates of Test I's answers could use up the waits meant for Test II's (NAT type 5
    // instead of 1).
#ifdef _WIN32
    ASSERT_EQ(_putenv("VELMORA_TIME_DIVISOR=10"), 0);
#else
    ASSERT_EQ(setenv("VELMORA_TIME_DIVISOR", "10", 1), 0);
#endif
    ASSERT_TRUE(m_standIns.WaitReady());
    ASSERT_TRUE(m_library.Ok());
    P2PS_SERVERINFO stun{}, credential{};
    std::strcpy(stun.ip, "127.0.0.1");
    stun.port = m_standIns.Port("stun");
    std::strcpy(credential.ip, "127.0.0.1");
    credential.port = m_standIns.Port("credential");
    m_library.setServerInfo(&stun, &credential, nullptr, "127.0.0.1");
  }

  p2ptest::StandIns m_standIns;
  Library m_library;
};

TEST_F(PontelDiscoveryTest, OpenHostThroughTheLoadedLibrary) {
  ASSERT_NE(m_library.start(&OnNotify, 5), 0);
  // A round series takes 34.1 s / 10.
  ASSERT_TRUE(g_recorder.WaitFor(1, 60));
  EXPECT_EQ(g_recorder.result, 0);
  EXPECT_EQ(g_recorder.user, 5);
  EXPECT_EQ(g_recorder.nat.natType, 1);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");
  EXPECT_STREQ(g_recorder.nat.mappedIp, "127.0.0.1");
  EXPECT_EQ(m_standIns.Value("answered"), 1);
  EXPECT_GE(m_standIns.Value("stun_requests"), 2);
  m_library.release();
}

// Release and start again from inside the notification: the discovery thread must not wait for
// or kill itself, and the old run must leave the new run's socket alone (a closed socket would
// end the new test sequence at once with type 0).
TEST_F(PontelDiscoveryTest, RestartFromInsideTheNotification) {
  g_recorder.count = 0;
  g_recorder.library = &m_library;
  g_recorder.restart = true;
#ifdef _WIN32
  testsupport::DebugCapture debug;
#endif
  ASSERT_NE(m_library.start(&OnNotify, 5), 0);
  ASSERT_TRUE(g_recorder.WaitFor(2, 60));
  EXPECT_EQ(g_recorder.restarted.load(), 1);
  EXPECT_EQ(g_recorder.result, 0);
  EXPECT_EQ(g_recorder.user, 6);
  EXPECT_EQ(g_recorder.nat.natType, 1);
  EXPECT_EQ(m_standIns.Value("answered"), 2);
  m_library.release();
  g_recorder.library = nullptr;
#ifdef _WIN32
  EXPECT_FALSE(debug.Contains("thread is terminated")) << debug.Text();
#endif
  EXPECT_EQ(g_recorder.count, 2);
}

}  // namespace
