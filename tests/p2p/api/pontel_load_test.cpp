// Loads the built library as the main client does (LoadLibrary/GetProcAddress by the decorated
// names on Windows, dlopen/dlsym natively) and drives the four discovery exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/api/pontel.h"
#include "tests/p2p/support/standins.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>

#include "tests/support/debug_capture.h"
#include "tests/support/host_path.h"
#else
#include <dlfcn.h>
#endif

namespace {

using SetServerInfoFn = void(PONTEL_CALL*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                           const P2PS_SERVERINFO*, const char*);
using SetServerIpFn = void(PONTEL_CALL*)(const char*, const char*, const char*);
using TraversalStartFn = P2PA_BOOL(PONTEL_CALL*)(P2PA_NOTIFY_CALLBACK, int32_t);
using TraversalReleaseFn = void(PONTEL_CALL*)();

class Library {
 public:
  Library() {
#ifdef _WIN32
    m_module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
#else
    m_module = dlopen(PONTEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Library() {
#ifdef _WIN32
    if (m_module) FreeLibrary(m_module);
#else
    if (m_module) dlclose(m_module);
#endif
  }
  bool Loaded() const { return m_module != nullptr; }
  template <typename T>
  T Find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
#else
    return reinterpret_cast<T>(dlsym(m_module, name));
#endif
  }

 private:
#ifdef _WIN32
  HMODULE m_module = nullptr;
#else
  void* m_module = nullptr;
#endif
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int32_t result = -1;
  int32_t user = 0;
  P2PE_NOTIFY_TYPE type = P2PE_NOTIFY_FORCE_32BIT;
  P2PS_STUN_NATTYPE nat{};

  bool WaitFor(int count_, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return count >= count_; });
  }
};
Recorder g_recorder;

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  g_recorder.count++;
  g_recorder.result = result;
  g_recorder.type = type;
  g_recorder.user = user;
  if (payload) g_recorder.nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  g_recorder.changed.notify_all();
}

P2PS_SERVERINFO Server(const char* ip, uint16_t port) {
  P2PS_SERVERINFO s{};
  std::strncpy(s.ip, ip, sizeof s.ip - 1);
  s.port = port;
  return s;
}

#ifdef _WIN32
// Whether Windows Sockets are started in this process: without a start, socket() fails with
// WSANOTINITIALISED.
bool SocketsStarted() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
  closesocket(s);
  return true;
}
#endif

// The bound of a wait for what takes milliseconds on an idle machine (a refused or held TLS
// connection, a notification): generous, for a loaded one under Wine.
constexpr int kEventWaitMs = 30000;

// One test, because the library's settings live as long as the process and the first check
// needs them empty. This process never starts Windows Sockets (the stand-in servers run in a
// process of their own), as the main client may not: the library must start them itself for as long
// as it has sockets.
TEST(PontelLoadTest, DiscoveryExportsWorkThroughTheLoader) {
  p2ptest::StandIns standIns;
  ASSERT_TRUE(standIns.WaitReady());
  Library library;
  ASSERT_TRUE(library.Loaded());
  auto setServerInfo = library.Find<SetServerInfoFn>(PONTEL_EXPORT_NAME(SetServerInfo, 16));
  auto setServerIp = library.Find<SetServerIpFn>(PONTEL_EXPORT_NAME(SetServerIp, 12));
  auto start = library.Find<TraversalStartFn>(PONTEL_EXPORT_NAME(TraversalStart, 8));
  auto release = library.Find<TraversalReleaseFn>(PONTEL_EXPORT_NAME(TraversalRelease, 0));
  ASSERT_NE(setServerInfo, nullptr);
  ASSERT_NE(setServerIp, nullptr);
  ASSERT_NE(start, nullptr);
  ASSERT_NE(release, nullptr);
#ifdef _WIN32
  testsupport::DebugCapture debug;
#endif

  // Nothing set yet: false, and no notification ever.
  EXPECT_EQ(start(&OnNotify, 1), 0);
  P2PS_SERVERINFO stunOnly = Server("127.0.0.1", 3478);
  setServerInfo(&stunOnly, nullptr, nullptr, nullptr);
  EXPECT_EQ(start(&OnNotify, 1), 0);  // the credential server is still missing
  EXPECT_FALSE(g_recorder.WaitFor(1, 200));

#ifdef _WIN32
  EXPECT_FALSE(SocketsStarted());
#endif

  // A credential server that refuses TLS: notification 0 with result 2 on our callback. First
  // without a local address, which the library looks up.
  P2PS_SERVERINFO credential = Server("127.0.0.1", standIns.Port("refuse"));
  setServerInfo(nullptr, &credential, nullptr, nullptr);
  ASSERT_NE(start(&OnNotify, 76), 0);
  ASSERT_TRUE(g_recorder.WaitFor(1, kEventWaitMs));
  EXPECT_EQ(g_recorder.type, P2PE_NOTIFY_NATTYPE);
  EXPECT_EQ(g_recorder.result, 2);
  EXPECT_EQ(g_recorder.user, 76);
  EXPECT_NE(g_recorder.nat.localIp[0], '\0');
  EXPECT_TRUE(standIns.WaitValue("refused", 1, kEventWaitMs));

  // Then with the local address given.
  setServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
  ASSERT_NE(start(&OnNotify, 77), 0);
  ASSERT_TRUE(g_recorder.WaitFor(2, kEventWaitMs));
  EXPECT_EQ(g_recorder.type, P2PE_NOTIFY_NATTYPE);
  EXPECT_EQ(g_recorder.result, 2);
  EXPECT_EQ(g_recorder.user, 77);
  EXPECT_EQ(g_recorder.nat.natType, 0);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");
  EXPECT_TRUE(standIns.WaitValue("refused", 2, kEventWaitMs));
#ifdef _WIN32
  // The library's own start of Windows Sockets ends with its sockets.
  release();
  EXPECT_FALSE(SocketsStarted());
#endif

  // A malformed local address is ignored: the next run still reports the stored one.
  setServerInfo(nullptr, nullptr, nullptr, "127.0.0.256");
  setServerIp(nullptr, "127.0.0.1", nullptr);
  ASSERT_NE(start(&OnNotify, 78), 0);
  ASSERT_TRUE(g_recorder.WaitFor(3, kEventWaitMs));
  EXPECT_EQ(g_recorder.user, 78);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");

  // A credential server that never answers: release ends the 60 s wait at once, with no
  // notification and without terminating the thread. "At once" with room for a loaded machine
  // under Wine (a thread woken there can take over 100 ms to run): far below the 60 s.
  credential = Server("127.0.0.1", standIns.Port("hold"));
  setServerInfo(nullptr, &credential, nullptr, nullptr);
  ASSERT_NE(start(&OnNotify, 79), 0);
  ASSERT_TRUE(standIns.WaitValue("held", 1, kEventWaitMs));
  auto begin = std::chrono::steady_clock::now();
  release();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_FALSE(g_recorder.WaitFor(4, 500));
#ifdef _WIN32
  EXPECT_FALSE(debug.Contains("thread is terminated")) << debug.Text();
#endif
  release();  // a second release is harmless
#ifdef _WIN32
  EXPECT_FALSE(SocketsStarted());
#endif
}

}  // namespace
