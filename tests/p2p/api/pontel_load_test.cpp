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

#include "common/platform/socket.h"
#include "p2p/api/pontel.h"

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

// A TCP server on loopback that accepts connections and either closes them at once (the credential
// server refusing TLS) or holds them without a word.
class TcpStandIn {
 public:
  explicit TcpStandIn(bool hold) : m_hold(hold) {
    m_listener = platform::OpenTcpSocket();
    uint32_t loopback = 0;
    platform::ParseIpv4("127.0.0.1", &loopback);
    if (!m_listener.Valid() || !platform::BindIpv4(m_listener.Get(), loopback, 0) ||
        !platform::ListenTcp(m_listener.Get(), 4) ||
        !platform::LocalEndpoint(m_listener.Get(), nullptr, &m_port)) {
      m_port = 0;
      return;
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~TcpStandIn() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }
  bool WaitAccepted(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_accepted.load() >= count; });
  }

 private:
  void Run() {
    platform::Socket held;
    while (!m_stop.load()) {
      if (platform::WaitReadable(m_listener.Get(), 1000, &m_stop) != platform::WaitResult::kReady) {
        continue;
      }
      platform::Socket client = platform::AcceptConnection(m_listener.Get());
      if (!client.Valid()) continue;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.fetch_add(1);
        m_changed.notify_all();
      }
      if (m_hold) held = std::move(client);
    }
  }

  bool m_hold;
  platform::Socket m_listener;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
};

P2PS_SERVERINFO Server(const char* ip, uint16_t port) {
  P2PS_SERVERINFO s{};
  std::strncpy(s.ip, ip, sizeof s.ip - 1);
  s.port = port;
  return s;
}

class PontelLoadTest : public ::testing::Test {
 protected:
  // The host process starts Windows Sockets; the library relies on it.
  void SetUp() override { ASSERT_TRUE(platform::StartSockets()); }
  void TearDown() override { platform::StopSockets(); }
};

// One test, because the library's settings live as long as the process and the first check
// needs them empty.
TEST_F(PontelLoadTest, DiscoveryExportsWorkThroughTheLoader) {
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

  // A credential server that refuses TLS: notification 0 with result 2 on our callback.
  TcpStandIn refusing(false);
  ASSERT_NE(refusing.Port(), 0);
  P2PS_SERVERINFO credential = Server("127.0.0.1", refusing.Port());
  setServerInfo(nullptr, &credential, nullptr, "127.0.0.1");
  ASSERT_NE(start(&OnNotify, 77), 0);
  ASSERT_TRUE(g_recorder.WaitFor(1, 10000));
  EXPECT_EQ(g_recorder.type, P2PE_NOTIFY_NATTYPE);
  EXPECT_EQ(g_recorder.result, 2);
  EXPECT_EQ(g_recorder.user, 77);
  EXPECT_EQ(g_recorder.nat.natType, 0);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");
  EXPECT_EQ(refusing.Accepted(), 1);

  // A malformed local address is ignored: the next run still reports the stored one.
  setServerInfo(nullptr, nullptr, nullptr, "127.0.0.256");
  setServerIp(nullptr, "127.0.0.1", nullptr);
  ASSERT_NE(start(&OnNotify, 78), 0);
  ASSERT_TRUE(g_recorder.WaitFor(2, 10000));
  EXPECT_EQ(g_recorder.user, 78);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");

  // A credential server that never answers: release ends the 60 s wait at once, with no
  // notification and without terminating the thread.
  TcpStandIn silent(true);
  credential = Server("127.0.0.1", silent.Port());
  setServerInfo(nullptr, &credential, nullptr, nullptr);
  ASSERT_NE(start(&OnNotify, 79), 0);
  ASSERT_TRUE(silent.WaitAccepted(1, 5000));
  ASSERT_EQ(silent.Accepted(), 1);
  auto begin = std::chrono::steady_clock::now();
  release();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(50));
  EXPECT_FALSE(g_recorder.WaitFor(3, 500));
#ifdef _WIN32
  EXPECT_FALSE(debug.Contains("thread is terminated")) << debug.Text();
#endif
  release();  // a second release is harmless
}

}  // namespace
