// A complete discovery through the loaded library against in-process stand-ins for the STUN and
// credential servers, in both trees: under Wine it runs the test sequence and the TLS exchange
// over Windows Sockets and the statically linked OpenSSL. The stand-ins reuse the wire code; the
// full reference servers are native programs and are covered by the native tests.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/platform/socket.h"
#include "p2p/api/pontel.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/host_path.h"
#else
#include <dlfcn.h>
#endif

namespace {

uint32_t Address(const char* text) {
  uint32_t a = 0;
  platform::ParseIpv4(text, &a);
  return a;
}

// Binding requests on two ports of 127.0.0.1, answered from the port the CHANGE-REQUEST selects.
// Wine binds no other loopback address, so a change of address is answered from the same one.
class StunStandIn {
 public:
  StunStandIn() {
    for (int i = 0; i < 2; ++i) {
      m_sockets[i] = platform::OpenUdpSocket();
      if (!platform::BindIpv4(m_sockets[i].Get(), Address("127.0.0.1"), 0) ||
          !platform::LocalEndpoint(m_sockets[i].Get(), nullptr, &m_ports[i])) {
        return;
      }
    }
    m_ok = true;
    m_thread = std::thread([this] { Run(); });
  }
  ~StunStandIn() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  bool Ok() const { return m_ok; }
  uint16_t PrimaryPort() const { return m_ports[0]; }
  int Requests() const { return m_requests.load(); }

 private:
  void Run() {
    std::unique_ptr<p2p::wire::Message> m(new p2p::wire::Message);
    uint8_t buffer[2048];
    while (!m_stop.load()) {
      for (int i = 0; i < 2; ++i) {
        if (platform::WaitReadable(m_sockets[i].Get(), 5, nullptr) !=
            platform::WaitResult::kReady) {
          continue;
        }
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int n = platform::ReceiveFrom(m_sockets[i].Get(), buffer, sizeof buffer, &from, &fromPort);
        if (n <= 0 || !p2p::wire::ParseMessage(buffer, static_cast<size_t>(n), m.get()) ||
            m->type != p2p::wire::kBindingRequest) {
          continue;
        }
        m_requests.fetch_add(1);
        uint32_t change = 0;
        if (auto* a = p2p::wire::FindAttribute(*m, p2p::wire::kChangeRequest)) change = a->value[3];
        const int reply = i ^ (change & 2 ? 1 : 0);
        uint8_t mapped[20], changed[20];
        p2p::wire::EncodeAddressValue(from, fromPort, mapped);
        p2p::wire::EncodeAddressValue(Address("127.0.0.1"), m_ports[1], changed);
        p2p::wire::AttributeRef attributes[2] = {{p2p::wire::kMappedAddress, 20, mapped},
                                                 {p2p::wire::kChangedAddress, 20, changed}};
        uint8_t answer[p2p::wire::kMaxMessageSize];
        size_t length = p2p::wire::BuildMessage(1, p2p::wire::kBindingResponse, m->transactionId,
                                                attributes, 2, answer, sizeof answer);
        platform::SendTo(m_sockets[reply].Get(), from, fromPort, answer, length);
      }
    }
  }

  platform::Socket m_sockets[2];
  uint16_t m_ports[2] = {0, 0};
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

// Accepts one TLS connection and answers its shared-secret request with 0x102.
class CredentialStandIn {
 public:
  CredentialStandIn() {
    m_listener = platform::OpenTcpSocket();
    if (!platform::BindIpv4(m_listener.Get(), Address("127.0.0.1"), 0) ||
        !platform::ListenTcp(m_listener.Get(), 2) ||
        !platform::LocalEndpoint(m_listener.Get(), nullptr, &m_port)) {
      return;
    }
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, STANDIN_CERT) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, STANDIN_KEY, SSL_FILETYPE_PEM) != 1) {
      return;
    }
    m_ok = true;
    m_thread = std::thread([this] { Run(); });
  }
  ~CredentialStandIn() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    SSL_CTX_free(m_context);
  }
  bool Ok() const { return m_ok; }
  uint16_t Port() const { return m_port; }
  bool Answered() const { return m_answered.load(); }

 private:
  void Run() {
    while (!m_stop.load()) {
      if (platform::WaitReadable(m_listener.Get(), 20, &m_stop) != platform::WaitResult::kReady) {
        continue;
      }
      platform::Socket client = platform::AcceptConnection(m_listener.Get());
      if (!client.Valid()) continue;
      platform::SetNonBlocking(client.Get(), false);
      SSL* ssl = SSL_new(m_context);
      SSL_set_fd(ssl, static_cast<int>(client.Get()));
      uint8_t request[2048];
      int n = 0;
      std::unique_ptr<p2p::wire::Message> m(new p2p::wire::Message);
      if (SSL_accept(ssl) == 1 && (n = SSL_read(ssl, request, sizeof request)) > 0 &&
          p2p::wire::ParseMessage(request, static_cast<size_t>(n), m.get()) &&
          m->type == p2p::wire::kSharedSecretRequest) {
        uint8_t answer[p2p::wire::kMaxMessageSize];
        size_t length =
            p2p::wire::BuildMessage(m->kind, p2p::wire::kSharedSecretResponse, m->transactionId,
                                    nullptr, 0, answer, sizeof answer);
        m_answered.store(SSL_write(ssl, answer, static_cast<int>(length)) > 0);
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  platform::Socket m_listener;
  uint16_t m_port = 0;
  SSL_CTX* m_context = nullptr;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_answered{false};
  std::thread m_thread;
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int32_t result = -1;
  P2PS_STUN_NATTYPE nat{};
};
Recorder g_recorder;

void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE, void* payload, int32_t) {
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  g_recorder.count++;
  g_recorder.result = result;
  g_recorder.nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  g_recorder.changed.notify_all();
}

TEST(PontelDiscoveryTest, OpenHostThroughTheLoadedLibrary) {
  // Periods twenty times shorter in the library (it reads this once, on first use).
#ifdef _WIN32
  ASSERT_EQ(_putenv("VELMORA_TIME_DIVISOR=20"), 0);
#else
  ASSERT_EQ(setenv("VELMORA_TIME_DIVISOR", "20", 1), 0);
#endif
  ASSERT_TRUE(platform::StartSockets());
  StunStandIn stun;
  ASSERT_TRUE(stun.Ok());
  CredentialStandIn credential;
  ASSERT_TRUE(credential.Ok());

#ifdef _WIN32
  HMODULE module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  auto find = [&](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
  };
#else
  void* module = dlopen(PONTEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  auto find = [&](const char* name) { return dlsym(module, name); };
#endif
  using SetServerInfoFn = void(PONTEL_CALL*)(const P2PS_SERVERINFO*, const P2PS_SERVERINFO*,
                                             const P2PS_SERVERINFO*, const char*);
  using StartFn = P2PA_BOOL(PONTEL_CALL*)(P2PA_NOTIFY_CALLBACK, int32_t);
  using ReleaseFn = void(PONTEL_CALL*)();
  auto setServerInfo =
      reinterpret_cast<SetServerInfoFn>(find(PONTEL_EXPORT_NAME(SetServerInfo, 16)));
  auto start = reinterpret_cast<StartFn>(find(PONTEL_EXPORT_NAME(TraversalStart, 8)));
  auto release = reinterpret_cast<ReleaseFn>(find(PONTEL_EXPORT_NAME(TraversalRelease, 0)));
  ASSERT_TRUE(setServerInfo && start && release);

  P2PS_SERVERINFO stunInfo{}, credentialInfo{};
  std::strcpy(stunInfo.ip, "127.0.0.1");
  stunInfo.port = stun.PrimaryPort();
  std::strcpy(credentialInfo.ip, "127.0.0.1");
  credentialInfo.port = credential.Port();
  setServerInfo(&stunInfo, &credentialInfo, nullptr, "127.0.0.1");
  ASSERT_NE(start(&OnNotify, 5), 0);
  {
    std::unique_lock<std::mutex> lock(g_recorder.mutex);
    // A round series takes at most 34.1 s / 20.
    ASSERT_TRUE(g_recorder.changed.wait_for(lock, std::chrono::seconds(60),
                                            [] { return g_recorder.count > 0; }));
  }
  EXPECT_EQ(g_recorder.result, 0);
  EXPECT_EQ(g_recorder.nat.natType, 1);
  EXPECT_STREQ(g_recorder.nat.localIp, "127.0.0.1");
  EXPECT_STREQ(g_recorder.nat.mappedIp, "127.0.0.1");
  EXPECT_TRUE(credential.Answered());
  EXPECT_GE(stun.Requests(), 2);
  release();
#ifdef _WIN32
  FreeLibrary(module);
#else
  dlclose(module);
#endif
  platform::StopSockets();
}

}  // namespace
