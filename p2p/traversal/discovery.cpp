#include "p2p/traversal/discovery.h"

#include <cstring>
#include <new>

#include "common/platform/periods.h"
#include "p2p/traversal/notify_call.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "p2p/wire/udp.h"

namespace p2p::traversal {

namespace {

constexpr size_t kReceiveBufferSize = 10240;
// Release stops the thread once it is outside the caller's callback, where it needs no more than
// one wait slice to leave; the grace is for a loaded machine.
constexpr unsigned kThreadGraceMs = 2000;

// Set on the discovery thread while it is inside the caller's callback, so that a release from
// there does not wait for itself.
thread_local const CDiscovery* t_notifying = nullptr;

// One request of the test sequence: its id, where it goes, and what it asks the server to change.
struct TestRequest {
  char id[wire::kTransactionTextSize] = {};
  uint32_t changeFlags = 0;
  uint32_t destinationNet = 0;
  uint16_t destinationPort = 0;
  bool answered = false;
  uint32_t mappedNet = 0;
  uint16_t mappedPort = 0;
};

bool SameId(const char* received, const char* stored) {
  // A stored id is matched by the 12 bytes that travelled.
  return std::strncmp(received, stored, wire::kTransactionIdSize) == 0;
}

}  // namespace

bool CDiscovery::Start(const DiscoveryConfig& config, P2PA_NOTIFY_CALLBACK callback, int32_t user) {
  Release();
  m_generation.fetch_add(1);
  m_config = config;
  m_config.localIp[sizeof m_config.localIp - 1] = '\0';
  m_callback.store(callback);
  m_user.store(user);

  {
    std::lock_guard<std::mutex> lock(m_publishedLock);
    std::memset(&m_published, 0, sizeof m_published);
  }
  std::memset(&m_nat, 0, sizeof m_nat);
  std::memcpy(m_nat.localIp, m_config.localIp, strnlen(m_config.localIp, sizeof m_nat.localIp - 1));

  m_sockets.reset(new (std::nothrow) platform::SocketsReference);
  if (!m_sockets || !m_sockets->Held()) {
    Release();
    return false;
  }
  platform::Socket s;
  for (int attempt = 0; attempt < wire::kProbeAttempts && !s.Valid(); ++attempt) {
    s = wire::OpenBoundUdpSocket(m_config.localIp, wire::ProbeFreePort(m_config.localIp));
  }
  if (!s.Valid()) {
    Release();
    return false;
  }
  m_socket.store(s.Release());
  m_stopped.store(false);

  m_trigger = platform::CreateEventObject(true, false);
  if (!m_trigger || !m_thread.Start(&m_trigger, &CDiscovery::Handler, this)) {
    Release();
    return false;
  }
  platform::SetEventObject(m_trigger);
  return true;
}

void CDiscovery::Release() {
  m_stopped.store(true);
  m_callback.store(nullptr);
  // A callback in progress on the discovery thread returns before the thread is stopped: it is
  // the caller's code, and no thread is ever stopped inside it.
  if (t_notifying != this) {
    while (m_calling.load() > 0) platform::SleepMs(1);
  }
  m_thread.Stop(kThreadGraceMs);
  if (m_trigger) {
    platform::CloseEventObject(m_trigger);
    m_trigger = nullptr;
  }
  CloseSocket();
  m_sockets.reset();
}

uint16_t CDiscovery::SocketPort() const {
  uint16_t port = 0;
  platform::NativeSocket s = m_socket.load();
  if (s == platform::kInvalidSocket || !platform::LocalEndpoint(s, nullptr, &port)) return 0;
  return port;
}

P2PS_STUN_NATTYPE CDiscovery::NatSnapshot() const {
  std::lock_guard<std::mutex> lock(m_publishedLock);
  return m_published;
}

void CDiscovery::CloseSocket() {
  platform::CloseNativeSocket(m_socket.exchange(platform::kInvalidSocket));
}

uint32_t CDiscovery::Handler(void* context, platform::EventHandle) {
  static_cast<CDiscovery*>(context)->Run();
  return 0;
}

void CDiscovery::Notify(int32_t result) {
  // Counted before the stopped check: a release either keeps this callback from starting or
  // waits for it to return.
  m_calling.fetch_add(1);
  P2PA_NOTIFY_CALLBACK callback = m_stopped.load() ? nullptr : m_callback.load();
  if (callback) {
    const CDiscovery* outer = t_notifying;
    t_notifying = this;
    CallNotify(callback, result, P2PE_NOTIFY_NATTYPE, &m_nat, m_user.load());
    t_notifying = outer;
  }
  m_calling.fetch_sub(1);
}

void CDiscovery::Run() {
  // The callback may release and start discovery again (on this very thread); the socket this
  // run closes at the end must then be its own, never the one the new run opened, even when the
  // system gave the new socket the same number.
  const uint32_t generation = m_generation.load();
  char user[kCredentialTextSize] = {};
  char pass[kCredentialTextSize] = {};
  CredentialResult credentials =
      ExchangeCredentials(m_config.credential.ip, m_config.credential.port, 1, m_config.localIp,
                          &m_stopped, user, pass);
  if (credentials != CredentialResult::kAccepted) {
    Notify(2);
  } else {
    std::memcpy(m_userName, user, sizeof m_userName);
    std::memcpy(m_password, pass, sizeof m_password);
    if (!m_stopped.load()) RunTestSequence();
    {
      std::lock_guard<std::mutex> lock(m_publishedLock);
      m_published = m_nat;
    }
    Notify(0);
  }
  // The trigger event stays until release: the thread is still waiting on its handle list.
  if (m_generation.load() == generation) CloseSocket();
}

void CDiscovery::RunTestSequence() {
  m_nat.natType = kNatUnknown;
  const platform::NativeSocket s = m_socket.load();
  uint32_t localNet = 0;
  uint32_t stunNet = 0;
  platform::ParseIpv4(m_config.localIp, &localNet);
  if (!platform::ParseIpv4(m_config.stun.ip, &stunNet)) return;
  const uint16_t stunPort = m_config.stun.port;

  TestRequest test1, test2, test1b, test3;
  for (TestRequest* t : {&test1, &test2, &test1b, &test3}) {
    wire::NextTransactionId(t->id, sizeof t->id);
    t->destinationNet = stunNet;
    t->destinationPort = stunPort;
  }
  test2.changeFlags = wire::kChangeIp | wire::kChangePort;
  test3.changeFlags = wire::kChangePort;

  TestRequest* current = nullptr;
  auto send = [&](TestRequest* t) {
    current = t;
    uint8_t datagram[wire::kMaxMessageSize];
    size_t length = wire::BuildBindingRequest(1, t->id, m_userName, t->changeFlags, datagram);
    wire::SendDatagram(s, t->destinationNet, t->destinationPort, datagram, length);
  };

  bool decided = false;
  bool behindNat = false;
  uint32_t changedNet = 0;
  uint16_t changedPort = 0;
  // Where the server answers a request from: where it went, or, when it asks for a change, the
  // other address and port the server named in CHANGED-ADDRESS. A server that named none is only
  // held to a change of address (Test II) or of port (Test III).
  auto answeredFromWhereAsked = [&](const TestRequest& t, uint32_t net, uint16_t port) {
    const bool changeIp = (t.changeFlags & wire::kChangeIp) != 0;
    const bool changePort = (t.changeFlags & wire::kChangePort) != 0;
    if (!changeIp && !changePort) return net == t.destinationNet && port == t.destinationPort;
    const bool ipRight = changeIp ? (changedNet != 0 ? net == changedNet : net != t.destinationNet)
                                  : net == t.destinationNet;
    const bool portRight =
        changePort ? (changedPort != 0 ? port == changedPort : port != t.destinationPort)
                   : port == t.destinationPort;
    return ipRight && portRight;
  };
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReceiveBufferSize]);
  std::unique_ptr<wire::Message> message(new (std::nothrow) wire::Message);
  // Without memory no answer can be read: the type stays unknown.
  if (!buffer || !message) return;

  // One round series: nine waits; a time-out sends the current request again. False when the
  // sequence must end (stopped, a receive error, or a request or error from the other side).
  auto series = [&]() -> bool {
    const size_t steps = sizeof kRetryIntervalsMs / sizeof kRetryIntervalsMs[0];
    for (size_t step = 0; step < steps; ++step) {
      const uint32_t interval = kRetryIntervalsMs[step];
      if (m_stopped.load()) return false;
      platform::WaitResult w = platform::WaitReadable(s, platform::Period(interval), &m_stopped);
      if (w == platform::WaitResult::kCancelled) return false;
      if (w == platform::WaitResult::kTimeout) {
        // Sent again to where the request first went: a Test I' repeated to the primary address
        // would come back with the primary mapping and hide a symmetric NAT. No repeat after the
        // last wait: nobody would wait for its answer, and that answer could slip in through the
        // hole the next test opens.
        if (step + 1 < steps) send(current);
        continue;
      }
      if (w != platform::WaitResult::kReady) return false;
      uint32_t sourceNet = 0;
      uint16_t sourcePort = 0;
      int n = platform::ReceiveFrom(s, buffer.get(), kReceiveBufferSize, &sourceNet, &sourcePort);
      // A failed receive (Windows reports an earlier ICMP unreachable this way) is no answer.
      if (n < 0) continue;
      if (!wire::ParseMessage(buffer.get(), static_cast<size_t>(n), message.get())) continue;
      if (message->kind != wire::kKindFamily1) continue;
      if (message->type == wire::kBindingRequest || message->type == wire::kBindingErrorResponse) {
        // Only the STUN server, from one of its two addresses, can end the sequence.
        const bool fromServer =
            sourceNet == stunNet || (changedNet != 0 && sourceNet == changedNet);
        if (!fromServer) continue;
        return false;
      }
      if (message->type != wire::kBindingResponse) continue;

      uint32_t mappedNet = 0;
      uint16_t mappedPort = 0;
      const wire::Attribute* mapped = wire::FindAttribute(*message, wire::kMappedAddress);
      const bool hasMapped = mapped && wire::DecodeAddressValue(*mapped, &mappedNet, &mappedPort);
      const char* id = message->transactionId;
      // Only the request in flight is answered; an answer to an earlier test arriving through a
      // hole a later test opened (Test II after Test I' reached the alternate address) would
      // make a port-restricted cone look like a full cone.
      if (!SameId(id, current->id)) continue;
      // And only from where that request asked to be answered.
      if (!answeredFromWhereAsked(*current, sourceNet, sourcePort)) continue;

      if (SameId(id, test1.id)) {
        // Only the first answer counts; a late duplicate must not bring Test II back.
        if (test1.answered || !hasMapped) continue;
        test1.answered = true;
        test1.mappedNet = mappedNet;
        test1.mappedPort = mappedPort;
        platform::FormatIpv4(mappedNet, m_nat.mappedIp, sizeof m_nat.mappedIp);
        const wire::Attribute* changed = wire::FindAttribute(*message, wire::kChangedAddress);
        if (changed) wire::DecodeAddressValue(*changed, &changedNet, &changedPort);
        behindNat = mappedNet != localNet;
        send(&test2);
      } else if (SameId(id, test2.id)) {
        test2.answered = true;
        m_nat.natType = behindNat ? kNatFullCone : kNatOpen;
        decided = true;
      } else if (SameId(id, test1b.id)) {
        if (test1b.answered || !hasMapped) continue;
        test1b.answered = true;
        test1b.mappedNet = mappedNet;
        test1b.mappedPort = mappedPort;
        if (mappedNet == test1.mappedNet && mappedPort == test1.mappedPort) {
          send(&test3);
        } else {
          m_nat.natType = kNatSymmetric;
          decided = true;
        }
      } else if (SameId(id, test3.id)) {
        test3.answered = true;
        m_nat.natType = kNatRestrictedCone;
        decided = true;
      }
    }
    return true;
  };

  send(&test1);
  int changedSeries = 0;
  for (;;) {
    if (!series()) return;
    if (decided || m_stopped.load() || !test1.answered) return;
    if (test1b.answered) {
      if (!test3.answered && test1b.mappedNet == test1.mappedNet &&
          test1b.mappedPort == test1.mappedPort) {
        m_nat.natType = kNatPortRestrictedCone;
      }
      return;
    }
    if (!behindNat) {
      m_nat.natType = kNatSymmetricFirewall;
      return;
    }
    if (changedNet == 0 || changedSeries >= kMaxChangedAddressSeries) return;
    ++changedSeries;
    test1b.destinationNet = changedNet;
    test1b.destinationPort = changedPort;
    send(&test1b);
  }
}

}  // namespace p2p::traversal
