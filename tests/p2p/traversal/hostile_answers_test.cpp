// One connection against a hostile network: the STUN server, the relay server and the peer are
// sockets of this test that answer the connection's requests the way a broken or hostile server
// or peer would (no MAPPED-ADDRESS, another source, another id, oversized attributes, error
// codes nobody names), and a stranger floods the port. Each case ends in its notification, once,
// or in silence; afterwards the connection still answers and no request series keeps running.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/traversal/connection.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/link_scenario.h"
#include "tests/p2p/support/reference_servers.h"

namespace {

using p2ptest::NotificationRecorder;
namespace wire = p2p::wire;

// Every period of the library runs twenty times faster: a series of nine sends takes 1.7 s, the
// credential wait 3 s. Under ThreadSanitizer, which makes the TLS exchange with the credential
// server many times slower, only ten times: on a loaded machine the exchange outlasted 3 s
// (notification 2 with result 2 instead of the case's outcome).
#if defined(__SANITIZE_THREAD__)  // GCC
constexpr int kDivisor = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)  // Clang
constexpr int kDivisor = 10;
#else
constexpr int kDivisor = 20;
#endif
#else
constexpr int kDivisor = 20;
#endif
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", std::to_string(kDivisor).c_str(), 1) == 0;
constexpr int kSeriesMs = 34100 / kDivisor;
// The longest a case may take to end: a series, its last chance, and a credential exchange.
constexpr int kOutcomeMs = 3 * kSeriesMs + 5000;

uint32_t Address(const std::string& text) {
  uint32_t a = 0;
  platform::ParseIpv4(text.c_str(), &a);
  return a;
}

enum Role : int { kStun = 0, kRelay, kPeer, kStranger, kRoleCount };

struct Request {
  int role;
  std::unique_ptr<wire::Message> message;
  uint32_t sourceNet;
  uint16_t sourcePort;
};

class HostileNetwork;
// What the hostile side does with one request of the connection.
using Reaction = std::function<void(HostileNetwork&, const Request&)>;

// The sockets around the connection, and a thread that hands each request they get to the case.
class HostileNetwork {
 public:
  HostileNetwork(const std::string& prefix, uint16_t relayPort) {
    const char* last[kRoleCount] = {"3", "1", "4", "5"};
    for (int role = 0; role < kRoleCount; ++role) {
      m_net[role] = Address(prefix + last[role]);
      m_sockets[role] = platform::OpenUdpSocket();
      platform::BindIpv4(m_sockets[role].Get(), m_net[role], role == kRelay ? relayPort : 0);
      platform::LocalEndpoint(m_sockets[role].Get(), nullptr, &m_port[role]);
    }
  }
  ~HostileNetwork() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

  void Start(Reaction reaction) {
    m_reaction = std::move(reaction);
    m_thread = std::thread([this] { Run(); });
  }
  uint32_t Net(int role) const { return m_net[role]; }
  uint16_t Port(int role) const { return m_port[role]; }
  int Received(int role) const { return m_received[role].load(); }
  std::vector<std::string> Ids(int role) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids[role];
  }
  void SendFrom(int role, uint32_t net, uint16_t port, const uint8_t* data, size_t length) {
    platform::SendTo(m_sockets[role].Get(), net, port, data, length);
  }
  // Answers a request from the socket it reached (or from `from`).
  void Answer(const Request& r, const uint8_t* data, size_t length, int from = -1) {
    SendFrom(from < 0 ? r.role : from, r.sourceNet, r.sourcePort, data, length);
  }

 private:
  void Run() {
    std::vector<uint8_t> buffer(65536);
    while (!m_stop.load()) {
      bool any = false;
      for (int role = 0; role < kRoleCount; ++role) {
        if (platform::WaitReadable(m_sockets[role].Get(), 0, nullptr) !=
            platform::WaitResult::kReady) {
          continue;
        }
        any = true;
        Request r{role, std::unique_ptr<wire::Message>(new wire::Message), 0, 0};
        const int n = platform::ReceiveFrom(m_sockets[role].Get(), buffer.data(), buffer.size(),
                                            &r.sourceNet, &r.sourcePort);
        if (n <= 0 || !wire::ParseMessage(buffer.data(), static_cast<size_t>(n), r.message.get()))
          continue;
        if (r.message->kind != wire::kKindFamily1 && r.message->kind != wire::kKindFamily2)
          continue;
        m_received[role].fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_ids[role].push_back(r.message->transactionId);
        }
        if (m_reaction) m_reaction(*this, r);
      }
      if (!any) platform::WaitReadable(m_sockets[kStun].Get(), 2, nullptr);
    }
  }

  platform::Socket m_sockets[kRoleCount];
  uint32_t m_net[kRoleCount] = {};
  uint16_t m_port[kRoleCount] = {};
  std::atomic<int> m_received[kRoleCount] = {};
  std::mutex m_mutex;
  std::vector<std::string> m_ids[kRoleCount];
  Reaction m_reaction;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ---- answers ----

std::vector<uint8_t> Message(int family, uint16_t type, const char* id,
                             std::vector<wire::AttributeRef> attributes) {
  std::vector<uint8_t> out(8192);
  out.resize(wire::BuildMessage(family, type, id, attributes.data(), attributes.size(), out.data(),
                                out.size()));
  return out;
}

struct AddressValue {
  uint8_t bytes[20];
  AddressValue(uint32_t net, uint16_t port) { wire::EncodeAddressValue(net, port, bytes); }
};

struct TextValue {
  uint8_t bytes[20] = {};
  explicit TextValue(const char* text) { std::memcpy(bytes, text, std::strlen(text)); }
};

// An attribute longer than the value area any message keeps.
const std::vector<uint8_t> kOversized(1100, 0x5A);

// Replies to requests of one type on one socket with what `make` builds; everything else goes
// unanswered.
Reaction On(int role, uint16_t type, std::function<void(HostileNetwork&, const Request&)> make) {
  return [role, type, make](HostileNetwork& n, const Request& r) {
    if (r.role == role && r.message->type == type) make(n, r);
  };
}

Reaction MappedAnswer(int role, uint16_t requestType, uint16_t answerType, int from = -1,
                      const char* id = nullptr, bool mapped = true, bool oversizedFirst = false,
                      bool oversizedAfter = false) {
  return On(role, requestType, [=](HostileNetwork& n, const Request& r) {
    AddressValue value(r.sourceNet, r.sourcePort);
    std::vector<wire::AttributeRef> attributes;
    if (oversizedFirst) attributes.push_back({0x8001, 1100, kOversized.data()});
    if (mapped) attributes.push_back({wire::kMappedAddress, 20, value.bytes});
    if (oversizedAfter) attributes.push_back({0x8001, 1100, kOversized.data()});
    const std::vector<uint8_t> m =
        Message(r.message->kind, answerType, id ? id : r.message->transactionId, attributes);
    n.Answer(r, m.data(), m.size(), from);
  });
}

Reaction ErrorAnswer(int role, uint16_t requestType, uint16_t answerType, const char* code) {
  return On(role, requestType, [=](HostileNetwork& n, const Request& r) {
    TextValue value(code);
    const std::vector<uint8_t> m = Message(r.message->kind, answerType, r.message->transactionId,
                                           {{wire::kErrorCode, 20, value.bytes}});
    n.Answer(r, m.data(), m.size());
  });
}

Reaction Silent() {
  return [](HostileNetwork&, const Request&) {};
}

// ---- cases ----

enum class Provoke { kGathering, kRelay, kLinkTest, kActive, kNothing };

struct Case {
  const char* what;
  Provoke provoke;
  Reaction reaction;
  // The notification the case ends with, exactly once; type -1: none at all (silence).
  int type;
  int result;
  intptr_t payload;        // for gathering failures and a lost channel; -1: not checked
  int quietRole;           // the socket whose requests must stop once the case has ended; -1: none
  // Datagrams a stranger sends the whole time: junk, or packets the peer would send.
  bool strangerNoise = false;
};

// Runs `f` when the scope ends, on every path out of a case.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit<F> OnExit(F f) {
  return AtExit<F>{f};
}

// Notifications of a type and result, and of a payload integer unless it is -1.
size_t CountOf(NotificationRecorder& recorder, int type, int result, intptr_t payload) {
  size_t count = 0;
  for (const p2ptest::Notification& n : recorder.All()) {
    count += n.type == type && n.result == result && (payload < 0 || n.integer == payload);
  }
  return count;
}

class HostileAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    m_prefix = p2ptest::UniqueLoopbackPrefix();
    m_localIp = m_prefix + "9";
    m_layout.primaryIp = m_prefix + "1";
    m_layout.alternateIp = m_prefix + "2";
  }

  void Run(const Case& c);

  std::string m_prefix;
  std::string m_localIp;
  p2ptest::ServerLayout m_layout;
  p2ptest::PontelApi m_api = p2ptest::LinkedPontel();
};

std::string TableOf(P2PA_HANDLE handle) {
  return p2p::traversal::FormatTable(
      reinterpret_cast<p2p::traversal::CConnection*>(handle)->Table());
}

void HostileAnswersTest::Run(const Case& c) {
  SCOPED_TRACE(c.what);
  // The credential server serves the gathering's and the relay's exchanges; the relay's UDP side
  // is the hostile network's.
  p2ptest::ReferenceServers servers(m_layout, {}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  HostileNetwork network(m_prefix, static_cast<uint16_t>(m_layout.credentialPort));
  P2PS_SERVERINFO stun{}, credential{};
  platform::FormatIpv4(network.Net(kStun), stun.ip, sizeof stun.ip);
  stun.port = network.Port(kStun);
  std::strcpy(credential.ip, m_layout.primaryIp.c_str());
  credential.port = static_cast<uint16_t>(m_layout.credentialPort);
  m_api.SetServerInfo(&stun, &credential, &credential, m_localIp.c_str());

  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  auto closing = OnExit([&] {
    if (h) m_api.CloseConnection(&h);
    p2ptest::g_recorders[0] = nullptr;
  });
  P2PS_TM_CANDIDATE local{};
  ASSERT_EQ(m_api.StartLink(h, 0, &local), 0);
  const uint32_t localNet = Address(m_localIp);
  const uint16_t localPort = static_cast<uint16_t>(local.port);

  P2PS_TM_CANDIDATE peer{};
  std::strcpy(peer.name, "rtp-ice-udp");
  std::strcpy(peer.type, "local");
  std::strcpy(peer.priority, "1.0");
  std::strcpy(peer.transport, "udp");
  std::memset(peer.userName, 'p', 40);
  peer.kind = 2;
  platform::FormatIpv4(network.Net(kPeer), peer.ip, sizeof peer.ip);
  peer.port = network.Port(kPeer);

  std::atomic<bool> linked{false};
  Reaction reaction = c.reaction;
  if (c.provoke == Provoke::kActive) {
    // The peer answers its link test properly; the case's reaction takes over for keep-alives.
    reaction = [&, inner = c.reaction](HostileNetwork& n, const Request& r) {
      if (!linked.load() && r.role == kPeer && r.message->type == wire::kBindingRequest) {
        uint8_t out[wire::kMaxMessageSize];
        n.Answer(r, out,
                 wire::BuildBindingResponse(1, r.message->transactionId, r.sourceNet, r.sourcePort,
                                            out));
        return;
      }
      inner(n, r);
    };
  }
  network.Start(reaction);

  std::atomic<bool> noise{true};
  std::thread stranger;
  auto quieten = OnExit([&] {
    noise.store(false);
    if (stranger.joinable()) stranger.join();
  });
  if (c.strangerNoise) {
    stranger = std::thread([&] {
      for (int i = 0; noise.load() && i < 100000; ++i) {
        const uint8_t junk[] = {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // A media packet that parses, from an address that is not the peer's.
        const uint8_t rtp[] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 7, 7, 7, 7};
        if (i % 2) {
          network.SendFrom(kStranger, localNet, localPort, junk, sizeof junk);
        } else {
          network.SendFrom(kStranger, localNet, localPort, rtp, sizeof rtp);
        }
        platform::SleepMs(10);
      }
    });
  }

  switch (c.provoke) {
    case Provoke::kGathering:
      ASSERT_EQ(m_api.StartGatherAddress(h, 0), 0);
      break;
    case Provoke::kRelay:
      ASSERT_EQ(m_api.StartGatherAddress(h, 1), 0);
      break;
    case Provoke::kLinkTest:
      ASSERT_EQ(m_api.StartLinkTest(h, &peer, 0), 0);
      break;
    case Provoke::kActive:
      ASSERT_EQ(m_api.StartLinkTest(h, &peer, 0), 0);
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_LINK, 0, 1, p2ptest::kNotificationWaitMs))
          << recorder.Describe() << TableOf(h);
      linked.store(true);
      ASSERT_EQ(m_api.ActiveChannel(h, &peer), 0);
      break;
    case Provoke::kNothing: {
      // Thousands of binding requests with user names nobody has, as fast as they go.
      uint8_t request[wire::kMaxMessageSize];
      for (int i = 0; i < 3000; ++i) {
        char user[41];
        std::snprintf(user, sizeof user, "%040d", i);
        const size_t length = wire::BuildBindingRequest(1 + (i & 1), "flood", user, 0, request);
        network.SendFrom(kStranger, localNet, localPort, request, length);
      }
      break;
    }
  }

  if (c.type >= 0) {
    // The local candidate's own notification 2 comes before a gathering's outcome.
    const size_t before =
        c.type == P2PE_NOTIFY_GATHER && c.result == 0 && c.provoke == Provoke::kGathering ? 1 : 0;
    ASSERT_TRUE(recorder.WaitFor(c.type, c.result, before + 1, kOutcomeMs))
        << recorder.Describe() << TableOf(h);
    if (c.payload >= 0) {
      EXPECT_EQ(recorder.Get(c.type, c.result, before).integer, c.payload) << recorder.Describe();
    }
  } else {
    platform::SleepMs(2 * kSeriesMs);
  }
  // Nothing more of the kind follows, and the series that ended stays ended.
  const int quietBefore = c.quietRole >= 0 ? network.Received(c.quietRole) : 0;
  platform::SleepMs(kSeriesMs);
  if (c.type >= 0) {
    const size_t expected =
        c.type == P2PE_NOTIFY_GATHER && c.result == 0 && c.provoke == Provoke::kGathering ? 2 : 1;
    EXPECT_EQ(CountOf(recorder, c.type, c.result, c.payload), expected) << recorder.Describe();
  } else {
    for (const p2ptest::Notification& n : recorder.All()) {
      EXPECT_TRUE(n.type == P2PE_NOTIFY_LINK && n.result == 0) << recorder.Describe();
    }
  }
  if (c.quietRole >= 0) {
    EXPECT_LE(network.Received(c.quietRole), quietBefore + 1) << TableOf(h);
  }
  noise.store(false);

  // Still answering: a binding request for its own candidate gets its binding response at once.
  {
    platform::Socket probe = platform::OpenUdpSocket();
    ASSERT_TRUE(platform::BindIpv4(probe.Get(), Address(m_prefix + "6"), 0));
    uint8_t request[wire::kMaxMessageSize];
    const size_t length = wire::BuildBindingRequest(1, "probe", local.userName, 0, request);
    platform::SendTo(probe.Get(), localNet, localPort, request, length);
    bool answered = false;
    std::unique_ptr<wire::Message> m(new wire::Message);
    std::vector<uint8_t> buffer(2048);
    const uint32_t start = platform::TickCount();
    while (!answered && platform::TickCount() - start < 5000) {
      if (platform::WaitReadable(probe.Get(), 100, nullptr) != platform::WaitResult::kReady)
        continue;
      const int n =
          platform::ReceiveFrom(probe.Get(), buffer.data(), buffer.size(), nullptr, nullptr);
      answered = n > 0 && wire::ParseMessage(buffer.data(), static_cast<size_t>(n), m.get()) &&
                 m->type == wire::kBindingResponse && std::strcmp(m->transactionId, "probe") == 0;
    }
    EXPECT_TRUE(answered) << TableOf(h);
  }
  if (c.provoke == Provoke::kActive && c.type < 0) {
    // Each keep-alive asked with an id of its own. The sends of one round share its id (on a
    // loaded machine a keep-alive goes out again while its answer is on the way), so the ids
    // count by rounds: the last round's id was never asked before.
    std::vector<std::string> rounds;
    for (const std::string& id : network.Ids(kPeer))
      if (rounds.empty() || rounds.back() != id) rounds.push_back(id);
    ASSERT_GE(rounds.size(), 3u);
    EXPECT_EQ(std::count(rounds.begin(), rounds.end(), rounds.back()), 1);
  }
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
}

const char kOtherId[] = "999999999999";

TEST_F(HostileAnswersTest, EachEndsInItsNotificationOrSilence) {
  const Case cases[] = {
      // The STUN server of the gathering.
      {"gathering: a binding response without MAPPED-ADDRESS", Provoke::kGathering,
       MappedAnswer(kStun, wire::kBindingRequest, wire::kBindingResponse, -1, nullptr, false),
       P2PE_NOTIFY_GATHER, 1, 2, kStun},
      {"gathering: MAPPED-ADDRESS behind an oversized attribute", Provoke::kGathering,
       MappedAnswer(kStun, wire::kBindingRequest, wire::kBindingResponse, -1, nullptr, true, true),
       P2PE_NOTIFY_GATHER, 1, 2, kStun},
      {"gathering: an oversized attribute after MAPPED-ADDRESS", Provoke::kGathering,
       MappedAnswer(kStun, wire::kBindingRequest, wire::kBindingResponse, -1, nullptr, true, false,
                    true),
       P2PE_NOTIFY_GATHER, 0, -1, -1},
      {"gathering: the answer comes from another address", Provoke::kGathering,
       MappedAnswer(kStun, wire::kBindingRequest, wire::kBindingResponse, kStranger),
       P2PE_NOTIFY_GATHER, 1, 2, kStun},
      {"gathering: the answer carries another id", Provoke::kGathering,
       MappedAnswer(kStun, wire::kBindingRequest, wire::kBindingResponse, -1, kOtherId),
       P2PE_NOTIFY_GATHER, 1, 2, kStun},
      {"gathering: an error code nobody names", Provoke::kGathering,
       ErrorAnswer(kStun, wire::kBindingRequest, wire::kBindingErrorResponse, "599"),
       P2PE_NOTIFY_GATHER, 1, 2, kStun},
      // The relay server of the own allocation.
      {"relay: an allocate error code nobody names", Provoke::kRelay,
       ErrorAnswer(kRelay, wire::kAllocateRequest, wire::kAllocateErrorResponse, "999"),
       P2PE_NOTIFY_GATHER, 1, 3, kRelay},
      {"relay: \"300\" until the retries run out", Provoke::kRelay,
       ErrorAnswer(kRelay, wire::kAllocateRequest, wire::kAllocateErrorResponse, "300"),
       P2PE_NOTIFY_GATHER, 1, 3, kRelay},
      {"relay: an allocate response without MAPPED-ADDRESS", Provoke::kRelay,
       MappedAnswer(kRelay, wire::kAllocateRequest, wire::kAllocateResponse, -1, nullptr, false),
       P2PE_NOTIFY_GATHER, 1, 3, kRelay},
      {"relay: the allocation answered from another address", Provoke::kRelay,
       MappedAnswer(kRelay, wire::kAllocateRequest, wire::kAllocateResponse, kStranger),
       P2PE_NOTIFY_GATHER, 1, 3, kRelay},
      // The peer of a link test.
      {"link test: an error code nobody names", Provoke::kLinkTest,
       ErrorAnswer(kPeer, wire::kBindingRequest, wire::kBindingErrorResponse, "500"),
       P2PE_NOTIFY_LINK, 1, -1, kPeer},
      {"link test: the answer comes from another address", Provoke::kLinkTest,
       MappedAnswer(kPeer, wire::kBindingRequest, wire::kBindingResponse, kStranger),
       P2PE_NOTIFY_LINK, 1, -1, kPeer},
      {"link test: the answer carries another id", Provoke::kLinkTest,
       MappedAnswer(kPeer, wire::kBindingRequest, wire::kBindingResponse, -1, kOtherId),
       P2PE_NOTIFY_LINK, 1, -1, kPeer},
      {"link test: an answer without MAPPED-ADDRESS still shows the path", Provoke::kLinkTest,
       MappedAnswer(kPeer, wire::kBindingRequest, wire::kBindingResponse, -1, nullptr, false),
       P2PE_NOTIFY_LINK, 0, -1, -1},
      // The active channel's keep-alive.
      {"channel: keep-alives unanswered while a stranger keeps sending", Provoke::kActive, Silent(),
       P2PE_NOTIFY_CHANNEL_LOST, 0, 1, kPeer, true},
      {"channel: keep-alives answered from another address", Provoke::kActive,
       MappedAnswer(kPeer, wire::kBindingRequest, wire::kBindingResponse, kStranger),
       P2PE_NOTIFY_CHANNEL_LOST, 0, 1, kPeer},
      {"channel: keep-alives answered by the peer", Provoke::kActive,
       MappedAnswer(kPeer, wire::kBindingRequest, wire::kBindingResponse), -1, 0, -1, -1},
      // A stranger's flood.
      {"flood of binding requests with unknown user names", Provoke::kNothing, Silent(), -1, 0, -1,
       -1},
  };
  for (const Case& c : cases) Run(c);
}

}  // namespace
