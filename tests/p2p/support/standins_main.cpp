// Stand-ins for the STUN and credential servers, and two misbehaving TCP servers, in a process of
// their own: a test that loads Pontel then has no socket of its own and so never starts Windows
// Sockets before the library does. All listen on 127.0.0.1 (the one loopback address Wine binds)
// on ports the system chooses.
//
//   p2p_standins STATUS-FILE [PARENT-PID]
//
// The status file holds one line of key=value pairs, rewritten (through a temporary file) at
// start and after every event: the ports (stun, credential, refuse, hold, stall) and the counts
// (stun_requests, answered, refused, held). The program ends when it is killed, when the parent
// process ends (Windows; natively the test harness kills it) or after five minutes.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/wire/message.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr uint32_t kLifetimeMs = 300000;

uint32_t Loopback() {
  uint32_t a = 0;
  platform::ParseIpv4("127.0.0.1", &a);
  return a;
}

class Status {
 public:
  explicit Status(std::string path) : m_path(std::move(path)) {}
  void Set(const char* key, int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string prefix = std::string(" ") + key + "=";
    const size_t at = m_line.find(prefix);
    const std::string entry = prefix + std::to_string(value);
    if (at == std::string::npos) {
      m_line += entry;
    } else {
      const size_t end = m_line.find(' ', at + 1);
      m_line.replace(at, (end == std::string::npos ? m_line.size() : end) - at, entry);
    }
    if (m_published) Write();
  }
  void Publish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_published = true;
    Write();
  }

 private:
  void Write() {
    const std::string temporary = m_path + ".new";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "%s\n", m_line.c_str());
    std::fclose(f);
#ifdef _WIN32
    MoveFileExA(temporary.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
    std::rename(temporary.c_str(), m_path.c_str());
#endif
  }

  std::string m_path;
  std::mutex m_mutex;
  std::string m_line;
  bool m_published = false;
};

class Server {
 public:
  virtual ~Server() { Join(); }
  void Join() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

 protected:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Binding requests on two ports, answered from the port the CHANGE-REQUEST selects (Wine binds no
// other loopback address, so a change of address is answered from the same one).
class StunStandIn : public Server {
 public:
  StunStandIn(Status* status) : m_status(status) {
    for (int i = 0; i < 2; ++i) {
      m_sockets[i] = platform::OpenUdpSocket();
      if (!platform::BindIpv4(m_sockets[i].Get(), Loopback(), 0) ||
          !platform::LocalEndpoint(m_sockets[i].Get(), nullptr, &m_ports[i])) {
        return;
      }
    }
    status->Set("stun", m_ports[0]);
    status->Set("stun_requests", 0);
    m_ok = true;
    m_thread = std::thread([this] { Run(); });
  }
  ~StunStandIn() override { Join(); }
  bool Ok() const { return m_ok; }

 private:
  void Run() {
    std::unique_ptr<p2p::wire::Message> m(new p2p::wire::Message);
    uint8_t buffer[2048];
    int requests = 0;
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
        m_status->Set("stun_requests", ++requests);
        uint32_t change = 0;
        if (auto* a = p2p::wire::FindAttribute(*m, p2p::wire::kChangeRequest)) change = a->value[3];
        const int reply = i ^ (change & 2 ? 1 : 0);
        uint8_t mapped[20], changed[20];
        p2p::wire::EncodeAddressValue(from, fromPort, mapped);
        p2p::wire::EncodeAddressValue(Loopback(), m_ports[1], changed);
        p2p::wire::AttributeRef attributes[2] = {{p2p::wire::kMappedAddress, 20, mapped},
                                                 {p2p::wire::kChangedAddress, 20, changed}};
        uint8_t answer[p2p::wire::kMaxMessageSize];
        size_t length = p2p::wire::BuildMessage(1, p2p::wire::kBindingResponse, m->transactionId,
                                                attributes, 2, answer, sizeof answer);
        platform::SendTo(m_sockets[reply].Get(), from, fromPort, answer, length);
      }
    }
  }

  Status* m_status;
  platform::Socket m_sockets[2];
  uint16_t m_ports[2] = {0, 0};
  bool m_ok = false;
};

// A listening TCP socket on 127.0.0.1 whose connections `Serve` handles one after the other.
class TcpStandIn : public Server {
 public:
  TcpStandIn(Status* status, const char* portKey) : m_status(status) {
    m_listener = platform::OpenTcpSocket();
    uint16_t port = 0;
    if (!m_listener.Valid() || !platform::BindIpv4(m_listener.Get(), Loopback(), 0) ||
        !platform::ListenTcp(m_listener.Get(), 8) ||
        !platform::LocalEndpoint(m_listener.Get(), nullptr, &port)) {
      return;
    }
    status->Set(portKey, port);
    m_ok = true;
  }
  bool Ok() const { return m_ok; }
  void Begin() {
    if (m_ok) m_thread = std::thread([this] { Run(); });
  }

 protected:
  virtual void Serve(platform::Socket client) = 0;
  Status* m_status;

 private:
  void Run() {
    while (!m_stop.load()) {
      if (platform::WaitReadable(m_listener.Get(), 20, &m_stop) != platform::WaitResult::kReady) {
        continue;
      }
      platform::Socket client = platform::AcceptConnection(m_listener.Get());
      if (client.Valid()) Serve(std::move(client));
    }
  }

  platform::Socket m_listener;
  bool m_ok = false;
};

// Answers each shared-secret request over TLS with 0x102.
class CredentialStandIn : public TcpStandIn {
 public:
  CredentialStandIn(Status* status, const char* cert, const char* key)
      : TcpStandIn(status, "credential") {
    status->Set("answered", 0);
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, key, SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "p2p_standins: cannot load %s / %s\n", cert, key);
      return;
    }
    m_loaded = true;
    Begin();
  }
  ~CredentialStandIn() override {
    Join();
    SSL_CTX_free(m_context);
  }
  bool Loaded() const { return m_loaded && Ok(); }

 private:
  void Serve(platform::Socket client) override {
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
      size_t length = p2p::wire::BuildMessage(m->kind, p2p::wire::kSharedSecretResponse,
                                              m->transactionId, nullptr, 0, answer, sizeof answer);
      if (SSL_write(ssl, answer, static_cast<int>(length)) > 0)
        m_status->Set("answered", ++m_answered);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  SSL_CTX* m_context = nullptr;
  bool m_loaded = false;
  int m_answered = 0;
};

// Closes each connection at once (a credential server refusing TLS).
class RefusingStandIn : public TcpStandIn {
 public:
  explicit RefusingStandIn(Status* status) : TcpStandIn(status, "refuse") {
    status->Set("refused", 0);
    Begin();
  }
  ~RefusingStandIn() override { Join(); }

 private:
  void Serve(platform::Socket) override { m_status->Set("refused", ++m_count); }
  int m_count = 0;
};

// Holds each connection without a word (a credential server that never answers).
class HoldingStandIn : public TcpStandIn {
 public:
  explicit HoldingStandIn(Status* status) : TcpStandIn(status, "hold") {
    status->Set("held", 0);
    Begin();
  }
  ~HoldingStandIn() override { Join(); }

 private:
  void Serve(platform::Socket client) override {
    m_held = std::move(client);
    m_status->Set("held", ++m_count);
  }
  platform::Socket m_held;
  int m_count = 0;
};

// Listens with its queue already full and never accepts: a connect to it neither completes nor
// fails (a credential server that takes no connections), so a client waits before any TLS.
class StallingStandIn {
 public:
  explicit StallingStandIn(Status* status) {
    m_listener = platform::OpenTcpSocket();
    uint16_t port = 0;
    if (!m_listener.Valid() || !platform::BindIpv4(m_listener.Get(), Loopback(), 0) ||
        !platform::ListenTcp(m_listener.Get(), 0) ||
        !platform::LocalEndpoint(m_listener.Get(), nullptr, &port)) {
      return;
    }
    for (platform::Socket& filler : m_fillers) {
      filler = platform::OpenTcpSocket();
      platform::ConnectTcp(filler.Get(), Loopback(), port, 200, nullptr);
    }
    status->Set("stall", port);
    m_ok = true;
  }
  bool Ok() const { return m_ok; }

 private:
  platform::Socket m_listener;
  platform::Socket m_fillers[3];
  bool m_ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STATUS-FILE [PARENT-PID]\n", argv[0]);
    return 2;
  }
  const platform::SocketsReference sockets;
  if (!sockets.Held()) return 1;
  Status status(argv[1]);
  StunStandIn stun(&status);
  CredentialStandIn credential(&status, STANDIN_CERT, STANDIN_KEY);
  RefusingStandIn refusing(&status);
  HoldingStandIn holding(&status);
  StallingStandIn stalling(&status);
  if (!stun.Ok() || !credential.Loaded() || !refusing.Ok() || !holding.Ok() || !stalling.Ok()) {
    return 1;
  }
  status.Publish();
#ifdef _WIN32
  HANDLE parent =
      argc > 2 ? OpenProcess(SYNCHRONIZE, FALSE, std::strtoul(argv[2], nullptr, 10)) : nullptr;
  if (parent) {
    WaitForSingleObject(parent, kLifetimeMs);
    CloseHandle(parent);
    return 0;
  }
#endif
  platform::SleepMs(kLifetimeMs);
  return 0;
}
