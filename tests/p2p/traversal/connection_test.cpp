// Connections through the exports, linked into the test so that a failure can print the
// connection's whole table: two connections on loopback, the answers to binding requests, data on
// the active channel, the keep-alive and its loss, link-test failures and the fallback, calls
// back into the library from inside notifications, and gathering against the reference servers.
#include "p2p/traversal/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/platform/socket.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/link_scenario.h"
#include "tests/p2p/support/reference_servers.h"

namespace {

using p2ptest::ConnectionPair;
using p2ptest::kNotificationWaitMs;
using p2ptest::Notification;
using p2ptest::NotificationRecorder;

// Every period of the library runs twenty times faster: a series of nine sends takes 1.7 s, the
// keep-alive looks after 250 ms of silence.
constexpr int kDivisor = 20;
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", std::to_string(kDivisor).c_str(), 1) == 0;
constexpr int kSeriesMs = 34100 / kDivisor;

std::string TableOf(P2PA_HANDLE handle) {
  if (!handle) return "(closed)";
  return p2p::traversal::FormatTable(
      reinterpret_cast<p2p::traversal::CConnection*>(handle)->Table());
}

p2p::traversal::ConnectionTable TableData(P2PA_HANDLE handle) {
  return reinterpret_cast<p2p::traversal::CConnection*>(handle)->Table();
}

uint32_t Address(const std::string& text) {
  uint32_t a = 0;
  platform::ParseIpv4(text.c_str(), &a);
  return a;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    m_prefix = p2ptest::UniqueLoopbackPrefix();
    m_localIp = m_prefix + "9";
    m_api.SetServerInfo(&m_empty, &m_empty, &m_empty, m_localIp.c_str());
  }

  P2PS_TM_CANDIDATE Candidate(const char* name, const char* type, const char* priority,
                              uint8_t kind, uint16_t port, int32_t viaRelay = 0) {
    P2PS_TM_CANDIDATE c{};
    std::strcpy(c.name, name);
    std::strcpy(c.type, type);
    std::strcpy(c.priority, priority);
    std::strcpy(c.transport, "udp");
    std::strcpy(c.ip, m_localIp.c_str());
    std::strcpy(c.userName, "0123456789012345678901234567890123456789");
    c.port = port;
    c.kind = kind;
    c.viaRelay = viaRelay;
    return c;
  }

  p2ptest::PontelApi m_api = p2ptest::LinkedPontel();
  P2PS_SERVERINFO m_empty{};
  std::string m_prefix;
  std::string m_localIp;
};

// A UDP socket of the test on the connection's loopback address.
class TestSocket {
 public:
  explicit TestSocket(const std::string& ip) {
    m_socket = platform::OpenUdpSocket();
    platform::BindIpv4(m_socket.Get(), Address(ip), 0);
    platform::LocalEndpoint(m_socket.Get(), nullptr, &m_port);
  }
  uint16_t Port() const { return m_port; }
  platform::NativeSocket Get() const { return m_socket.Get(); }
  // One datagram within the wait, or an empty vector.
  std::vector<uint8_t> Receive(int timeoutMs) {
    if (platform::WaitReadable(m_socket.Get(), timeoutMs, nullptr) !=
        platform::WaitResult::kReady) {
      return {};
    }
    std::vector<uint8_t> buffer(65536);
    int n = platform::ReceiveFrom(m_socket.Get(), buffer.data(), buffer.size(), nullptr, nullptr);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

 private:
  platform::Socket m_socket;
  uint16_t m_port = 0;
};

TEST_F(ConnectionTest, ExportsGiveTheirReturnCodes) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 0, &p2ptest::RecordNotification, 0), 0);
  ASSERT_NE(h, nullptr);
  P2PA_HANDLE noRelay = nullptr;
  ASSERT_EQ(
      m_api.OpenConnection(&noRelay, P2PE_SESSION_NO_RELAY, 1, &p2ptest::RecordNotification, 0), 0);
  P2PS_TM_CANDIDATE out{};
  P2PS_TM_CANDIDATE relay = Candidate("rtp-ice-relay", "relay", "0.1", 2, 40000);
  P2PS_TM_CANDIDATE viaRelay = Candidate("rtp-ice-traversal", "traversal", "0.1", 2, 40000, 1);
  P2PS_TM_CANDIDATE unusable = Candidate("rtp-ice-odd", "odd", "0.5", 2, 40000);
  P2PS_MEDIA_PACKET_RTP emptyMedia{};
  uint8_t byte = 1;
  emptyMedia.payload = &byte;
  P2PS_FT_PACKET_RTP otherType{0, 5, 1, nullptr};
  P2PS_FT_PACKET_RTP pairWithoutBody{0, P2P_FT_TYPE_PAIR, 1, nullptr};
  P2PA_HANDLE null = nullptr;

  struct Case {
    const char* what;
    int32_t got;
    int32_t expected;
  } cases[] = {
      {"close null", m_api.CloseConnection(&null), 1},
      {"peer info null handle", m_api.SetCalleeClientInfo(nullptr, nullptr), 1},
      {"peer info zeroes", m_api.SetCalleeClientInfo(h, nullptr), 0},
      {"start link null handle", m_api.StartLink(nullptr, 0, &out), 1},
      {"start link mode 1", m_api.StartLink(h, 1, &out), -1},
      {"start link mode 7", m_api.StartLink(h, 7, nullptr), -1},
      {"gather null handle", m_api.StartGatherAddress(nullptr, 0), 1},
      {"relay without own relay", m_api.StartGatherAddress(h, 1), 2},
      {"relay in session 2", m_api.StartGatherAddress(noRelay, 1), 3},
      {"link test null handle", m_api.StartLinkTest(nullptr, &relay, 0), 1},
      {"link test null candidate", m_api.StartLinkTest(h, nullptr, 0), -1},
      {"link test unusable", m_api.StartLinkTest(h, &unusable, 0), 3},
      {"link test relay in session 2", m_api.StartLinkTest(noRelay, &relay, 0), 3},
      {"via relay without own relay", m_api.StartLinkTest(h, &viaRelay, 0), 3},
      {"negotiate null handle", m_api.SetTMNegotiateResult(nullptr, &relay, 2), 1},
      {"negotiate other value", m_api.SetTMNegotiateResult(h, &relay, 9), 0},
      {"activate null handle", m_api.ActiveChannel(nullptr, &relay), 1},
      {"activate null candidate", m_api.ActiveChannel(h, nullptr), -1},
      {"activate relay in session 2", m_api.ActiveChannel(noRelay, &relay), 3},
      {"send data null handle", m_api.SendData(nullptr, &byte, 1), 1},
      {"send data without channel", m_api.SendData(h, &byte, 1), 2},
      {"media null handle", m_api.SendMediaData(nullptr, &emptyMedia), 1},
      {"media null packet", m_api.SendMediaData(h, nullptr), 2},
      {"media zero length", m_api.SendMediaData(h, &emptyMedia), 2},
      {"ft null handle", m_api.SendFTData(nullptr, &otherType), 1},
      {"ft null packet", m_api.SendFTData(h, nullptr), 2},
      {"ft type 5", m_api.SendFTData(h, &otherType), 2},
      {"ft pair without body", m_api.SendFTData(h, &pairWithoutBody), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Mode 1 fills the "tcp" candidate all the same.
  EXPECT_STREQ(out.name, "tcp");
  EXPECT_STREQ(out.ip, m_localIp.c_str());
  EXPECT_EQ(out.kind, 3);

  // The six local candidates, each with its own user name and password.
  p2p::traversal::ConnectionTable t = TableData(h);
  EXPECT_EQ(t.noOwnRelay, 1);
  const char* names[] = {"raw-udp",     "tcp",           "rtp-ice-udp",
                         "rtp-ice-rtp", "rtp-ice-relay", "rtp-ice-traversal"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(t.slots[i].candidate.name, names[i]);
    EXPECT_EQ(std::strlen(t.slots[i].candidate.userName), 40u);
    EXPECT_EQ(std::strlen(t.slots[i].candidate.password), 40u);
    for (int j = 0; j < i; ++j) {
      EXPECT_STRNE(t.slots[i].candidate.userName, t.slots[j].candidate.userName);
    }
  }
  EXPECT_EQ(t.slots[5].candidate.viaRelay, 1);
  // Nothing was started, so nothing was told.
  EXPECT_EQ(recorder.All().size(), 0u) << recorder.Describe();

  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(m_api.CloseConnection(&noRelay), 0);
  p2ptest::g_recorders[0] = nullptr;
}

TEST_F(ConnectionTest, TwoConnectionsLinkActivateAndCarryDataBothWays) {
  ConnectionPair pair(m_api);
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link()) << TableOf(pair.Handle(0)) << TableOf(pair.Handle(1));
  p2p::traversal::ConnectionTable t = TableData(pair.Handle(0));
  EXPECT_EQ(t.tests[2].state, p2p::traversal::kTestSucceeded) << TableOf(pair.Handle(0));
  // A success makes the tested candidate the active one before any activation.
  EXPECT_EQ(t.activeCandidate.port, pair.Local(1).port);
  EXPECT_EQ(t.active, 0);
  ASSERT_TRUE(pair.Activate());
  t = TableData(pair.Handle(0));
  EXPECT_EQ(t.active, 1);
  // Activation on a "1.0" candidate stops every link test.
  for (const auto& r : t.tests) EXPECT_EQ(r.state, p2p::traversal::kTestIdle);
  p2ptest::ExpectDataBothWays(m_api, pair);
  // Not better than the active channel.
  P2PS_TM_CANDIDATE worse = pair.Local(1);
  std::strcpy(worse.priority, "0.8");
  std::strcpy(worse.type, "traversal");
  EXPECT_EQ(m_api.StartLinkTest(pair.Handle(0), &worse, 0), 2);
  EXPECT_EQ(m_api.ActiveChannel(pair.Handle(0), &worse), 2);
  EXPECT_EQ(TableData(pair.Handle(0)).activeCandidate.port, pair.Local(1).port);
}

TEST_F(ConnectionTest, SendsGoUnchangedToTheActiveAddress) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
  TestSocket peer(m_localIp);
  P2PS_TM_CANDIDATE target = Candidate("rtp-ice-udp", "local", "1.0", 2, peer.Port());
  ASSERT_EQ(m_api.ActiveChannel(h, &target), 0);

  std::vector<uint8_t> data = p2ptest::Pattern(3000, 3);
  EXPECT_EQ(m_api.SendData(h, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(peer.Receive(5000), data);

  uint8_t payload[3] = {9, 8, 7};
  P2PS_MEDIA_PACKET_RTP media{};
  media.padding = 1;
  media.marker = 1;
  media.payloadType = 96;
  media.sequence = 0x1234;
  media.payload = payload;
  media.payloadLength = 3;
  EXPECT_EQ(m_api.SendMediaData(h, &media), 0);
  std::vector<uint8_t> wire = peer.Receive(5000);
  ASSERT_EQ(wire.size(), 15u);
  EXPECT_EQ(wire[0], 0xA0);
  EXPECT_EQ(wire[1], 0xE0);
  EXPECT_EQ(wire[2], 0x12);
  EXPECT_EQ(wire[14], 7);

  P2PS_FT_BODY_PAIR body{0x0102, 0x0304, 0, nullptr};
  P2PS_FT_PACKET_RTP ft{0, P2P_FT_TYPE_PAIR, 0x0506, &body};
  EXPECT_EQ(m_api.SendFTData(h, &ft), 0);
  EXPECT_EQ(peer.Receive(5000), (std::vector<uint8_t>{0xC0, 20, 5, 6, 1, 2, 0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

TEST_F(ConnectionTest, BindingRequestsAreAnsweredByUserName) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  P2PS_TM_CANDIDATE local{};
  ASSERT_EQ(m_api.StartLink(h, 0, &local), 0);
  TestSocket peer(m_localIp);
  const std::string ownRelayUser = TableData(h).slots[4].candidate.userName;

  struct Case {
    const char* what;
    int family;
    const char* userName;  // null: no USERNAME attribute
    uint16_t expectedType;
    const char* expectedCode;
  } cases[] = {
      {"no user name", 1, nullptr, p2p::wire::kBindingErrorResponse, "432"},
      {"unknown user name", 1, "ffffffffffffffffffffffffffffffffffffffff",
       p2p::wire::kBindingErrorResponse, "441"},
      {"local candidate", 1, local.userName, p2p::wire::kBindingResponse, nullptr},
      {"family 2, own relay", 2, ownRelayUser.c_str(), p2p::wire::kBindingResponse, nullptr},
      {"family 2, a local candidate", 2, local.userName, p2p::wire::kBindingErrorResponse, "441"},
  };
  std::unique_ptr<p2p::wire::Message> answer(new p2p::wire::Message);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t request[p2p::wire::kMaxMessageSize];
    size_t length = 0;
    if (c.userName) {
      length = p2p::wire::BuildBindingRequest(c.family, "4711", c.userName, 0, request);
    } else {
      length = p2p::wire::BuildMessage(c.family, p2p::wire::kBindingRequest, "4711", nullptr, 0,
                                       request, sizeof request);
    }
    platform::SendTo(peer.Get(), Address(m_localIp), static_cast<uint16_t>(local.port), request,
                     length);
    std::vector<uint8_t> reply = peer.Receive(5000);
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(p2p::wire::ParseMessage(reply.data(), reply.size(), answer.get()));
    EXPECT_EQ(answer->kind, c.family);
    EXPECT_EQ(answer->type, c.expectedType);
    EXPECT_STREQ(answer->transactionId, "4711");
    if (c.expectedCode) {
      const p2p::wire::Attribute* code = p2p::wire::FindAttribute(*answer, p2p::wire::kErrorCode);
      ASSERT_NE(code, nullptr);
      EXPECT_STREQ(reinterpret_cast<const char*>(code->value), c.expectedCode);
    } else {
      const p2p::wire::Attribute* mapped =
          p2p::wire::FindAttribute(*answer, p2p::wire::kMappedAddress);
      ASSERT_NE(mapped, nullptr);
      uint32_t net = 0;
      uint16_t port = 0;
      ASSERT_TRUE(p2p::wire::DecodeAddressValue(*mapped, &net, &port));
      EXPECT_EQ(net, Address(m_localIp));
      EXPECT_EQ(port, peer.Port());
    }
  }
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

TEST_F(ConnectionTest, KeepAliveAnswersThenLossGivesNotificationFour) {
  ConnectionPair pair(m_api);
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(pair.Activate());
  // A quiet channel: both sides' keep-alives go out and are answered.
  const uint32_t start = platform::TickCount();
  while (TableData(pair.Handle(0)).keepAlive.state != p2p::traversal::kKeepAliveAnswered &&
         platform::TickCount() - start < 10000) {
    platform::SleepMs(5);
  }
  ASSERT_EQ(TableData(pair.Handle(0)).keepAlive.state, p2p::traversal::kKeepAliveAnswered)
      << TableOf(pair.Handle(0));
  EXPECT_EQ(pair.Recorder(0).Count(P2PE_NOTIFY_CHANNEL_LOST), 0u);
  // The peer goes away: nine unanswered keep-alives later the channel is lost, once.
  ASSERT_EQ(m_api.CloseConnection(&pair.Handle(1)), 0);
  ASSERT_TRUE(pair.Recorder(0).WaitFor(P2PE_NOTIFY_CHANNEL_LOST, 0, 1, 3 * kSeriesMs + 5000))
      << TableOf(pair.Handle(0));
  EXPECT_EQ(pair.Recorder(0).Get(P2PE_NOTIFY_CHANNEL_LOST).integer, 1);
  EXPECT_EQ(TableData(pair.Handle(0)).keepAlive.state, p2p::traversal::kKeepAliveLost);
  platform::SleepMs(2 * kSeriesMs / 9);
  EXPECT_EQ(pair.Recorder(0).Count(P2PE_NOTIFY_CHANNEL_LOST), 1u);
}

TEST_F(ConnectionTest, CallsFromInsideNotificationsAreSafe) {
  p2ptest::ExpectCallsFromInsideNotifications(m_api, 3 * kSeriesMs + 5000);
}

// A link test started again on the same record while the first one keeps its path open: the new
// test succeeds, and the first one's run does not report a failure for it.
TEST_F(ConnectionTest, LinkTestStartedAgainSucceedsWithoutAFailure) {
  ConnectionPair pair(m_api);
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link());
  // Into the first test's 10 s refresh pause.
  platform::SleepMs(10000 / kDivisor / 2);
  ASSERT_EQ(m_api.StartLinkTest(pair.Handle(0), &pair.Local(1), 0), 0);
  ASSERT_TRUE(pair.Recorder(0).WaitFor(P2PE_NOTIFY_LINK, 0, 2, kNotificationWaitMs))
      << pair.Recorder(0).Describe() << TableOf(pair.Handle(0));
  platform::SleepMs(kSeriesMs + 1000 / kDivisor + 200);
  EXPECT_EQ(pair.Recorder(0).Count(P2PE_NOTIFY_LINK, 1), 0u) << pair.Recorder(0).Describe();
  EXPECT_EQ(pair.Recorder(0).Count(P2PE_NOTIFY_NOPATH), 0u);
  EXPECT_EQ(TableData(pair.Handle(0)).tests[2].state, p2p::traversal::kTestSucceeded);
}

// A link test of a candidate nobody answers, and what follows by the fallback.
TEST_F(ConnectionTest, FailedLinkTestFallsBackToTheRelayThenNoPath) {
  struct Case {
    const char* what;
    P2PE_SESSION_TYPE session;
    bool allowOwnRelay;
    bool testOnly;
    size_t linkFailures;      // notification 1, result 1
    size_t relayCredentials;  // notification 2, result 2, payload 3 (no relay server is set)
    size_t noPath;            // notification 3
  } cases[] = {
      {"own relay allowed", P2PE_SESSION_DEFAULT, true, false, 1, 1, 1},
      {"own relay not allowed: the peer's relay may still come", P2PE_SESSION_DEFAULT, false, false,
       1, 0, 0},
      {"session without relay", P2PE_SESSION_NO_RELAY, true, false, 1, 0, 1},
      {"test only", P2PE_SESSION_DEFAULT, true, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationRecorder recorder;
    p2ptest::g_recorders[0] = &recorder;
    P2PA_HANDLE h = nullptr;
    ASSERT_EQ(m_api.OpenConnection(&h, c.session, c.allowOwnRelay ? 1 : 0,
                                   &p2ptest::RecordNotification, 0),
              0);
    ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
    // A bound socket that never answers.
    TestSocket silent(m_localIp);
    P2PS_TM_CANDIDATE dead = Candidate("rtp-ice-udp", "local", "1.0", 2, silent.Port());
    ASSERT_EQ(m_api.StartLinkTest(h, &dead, c.testOnly ? 1 : 0), 0);
    const int waitMs = 3 * kSeriesMs + 5000;
    if (c.linkFailures) {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_LINK, 1, 1, waitMs)) << TableOf(h);
      EXPECT_EQ(recorder.Get(P2PE_NOTIFY_LINK, 1).candidate.port, silent.Port());
    }
    if (c.relayCredentials) {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_GATHER, 2, 1, waitMs)) << TableOf(h);
      EXPECT_EQ(recorder.Get(P2PE_NOTIFY_GATHER, 2).integer, 3);
    }
    if (c.noPath) {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, waitMs)) << TableOf(h);
    } else {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_LINK, -1, 1, waitMs));
    }
    // Nothing more follows a final outcome.
    platform::SleepMs(kSeriesMs / 3);
    EXPECT_EQ(recorder.Count(P2PE_NOTIFY_LINK, 1), c.linkFailures) << recorder.Describe();
    EXPECT_EQ(recorder.Count(P2PE_NOTIFY_GATHER, 2), c.relayCredentials) << recorder.Describe();
    EXPECT_EQ(recorder.Count(P2PE_NOTIFY_NOPATH), c.noPath) << recorder.Describe();
    EXPECT_EQ(TableData(h).tests[2].state, p2p::traversal::kTestFailed);
    EXPECT_EQ(m_api.CloseConnection(&h), 0);
    p2ptest::g_recorders[0] = nullptr;
  }
}

TEST_F(ConnectionTest, ErrorAnswerToATestOnlyLinkTestGivesOneNotificationThree) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
  NotificationRecorder otherRecorder;
  p2ptest::g_recorders[1] = &otherRecorder;
  P2PA_HANDLE other = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&other, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 1),
            0);
  P2PS_TM_CANDIDATE target{};
  ASSERT_EQ(m_api.StartLink(other, 0, &target), 0);
  // A user name the other connection does not know: it answers "441".
  std::strcpy(target.userName, "ffffffffffffffffffffffffffffffffffffffff");
  ASSERT_EQ(m_api.StartLinkTest(h, &target, 1), 0);
  ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, kNotificationWaitMs)) << TableOf(h);
  platform::SleepMs(kSeriesMs / 3);
  EXPECT_EQ(recorder.All().size(), 1u) << recorder.Describe();
  EXPECT_EQ(TableData(h).tests[2].answer, p2p::traversal::kAnswerError);
  EXPECT_EQ(TableData(h).slots[4].state, p2p::traversal::kSlotIdle);
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  EXPECT_EQ(m_api.CloseConnection(&other), 0);
  p2ptest::g_recorders[0] = nullptr;
  p2ptest::g_recorders[1] = nullptr;
}

// Gathering against the reference STUN and credential servers on loopback.
TEST_F(ConnectionTest, GatheringGivesTheLocalAndTheServerReflexiveCandidate) {
  p2ptest::ServerLayout layout;
  layout.primaryIp = m_prefix + "1";
  layout.alternateIp = m_prefix + "2";
  p2ptest::ReferenceServers servers(layout, {}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  P2PS_SERVERINFO stun{}, credential{};
  std::strcpy(stun.ip, layout.primaryIp.c_str());
  stun.port = static_cast<uint16_t>(layout.primaryPort);
  std::strcpy(credential.ip, layout.primaryIp.c_str());
  credential.port = static_cast<uint16_t>(layout.credentialPort);
  m_api.SetServerInfo(&stun, &credential, nullptr, nullptr);

  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  P2PS_TM_CANDIDATE local{};
  ASSERT_EQ(m_api.StartLink(h, 0, &local), 0);
  ASSERT_EQ(m_api.StartGatherAddress(h, 0), 0);
  ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_GATHER, 0, 2, 60000 / kDivisor + 5000))
      << recorder.Describe() << TableOf(h);
  Notification first = recorder.Get(P2PE_NOTIFY_GATHER, 0, 0);
  Notification second = recorder.Get(P2PE_NOTIFY_GATHER, 0, 1);
  EXPECT_STREQ(first.candidate.name, "rtp-ice-udp");
  EXPECT_STREQ(second.candidate.name, "rtp-ice-rtp");
  // On its own address the host is seen as it is.
  EXPECT_STREQ(second.candidate.ip, m_localIp.c_str());
  EXPECT_EQ(second.candidate.port, local.port);
  // The server accepted the slot's own user name.
  EXPECT_TRUE(servers.Credential().WaitForLine("accepted=1", 1000))
      << servers.Credential().Output();
  p2p::traversal::ConnectionTable t = TableData(h);
  EXPECT_EQ(t.slots[3].state, p2p::traversal::kSlotHasAddress) << TableOf(h);
  EXPECT_STREQ(t.slots[3].candidate.userName, second.candidate.userName);
  // The refresh keeps going about every 10 s.
  const int before = servers.Stun().CountLines("change=0");
  EXPECT_TRUE(servers.Stun().WaitForLines("change=0", before + 2, 3 * 10000 / kDivisor + 2000));
  EXPECT_EQ(recorder.Count(P2PE_NOTIFY_GATHER), 2u) << recorder.Describe();
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

TEST_F(ConnectionTest, RefusedCredentialsFallBackToTheRelayThenNoPath) {
  p2ptest::ServerLayout layout;
  layout.primaryIp = m_prefix + "1";
  layout.alternateIp = m_prefix + "2";
  p2ptest::ReferenceServers servers(layout, {}, {"--refuse-tls"});
  ASSERT_TRUE(servers.WaitReady(10000));
  P2PS_SERVERINFO stun{}, credential{};
  std::strcpy(stun.ip, layout.primaryIp.c_str());
  stun.port = static_cast<uint16_t>(layout.primaryPort);
  std::strcpy(credential.ip, layout.primaryIp.c_str());
  credential.port = static_cast<uint16_t>(layout.credentialPort);
  m_api.SetServerInfo(&stun, &credential, nullptr, nullptr);

  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
  ASSERT_EQ(m_api.StartGatherAddress(h, 0), 0);
  ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, 2 * 60000 / kDivisor + 5000))
      << recorder.Describe() << TableOf(h);
  std::vector<Notification> all = recorder.All();
  ASSERT_EQ(all.size(), 4u) << recorder.Describe();
  EXPECT_EQ(all[0].type, P2PE_NOTIFY_GATHER);  // the local candidate
  EXPECT_EQ(all[0].result, 0);
  EXPECT_EQ(all[1].result, 2);  // the traversal candidate's credentials
  EXPECT_EQ(all[1].integer, 2);
  EXPECT_EQ(all[2].result, 2);  // the relay's (no relay server is set)
  EXPECT_EQ(all[2].integer, 3);
  EXPECT_EQ(all[3].type, P2PE_NOTIFY_NOPATH);
  EXPECT_EQ(servers.Stun().CountLines("request"), 0);
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

// The connect through a peer's relay that nobody serves: its credential exchange fails, the link
// test through the relay fails with its one notification, and without an own relay no path is
// left.
TEST_F(ConnectionTest, ConnectThroughAnUnreachableRelayFails) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 0, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
  TestSocket silent(m_localIp);  // no TLS listener behind it
  P2PS_TM_CANDIDATE relay = Candidate("rtp-ice-relay", "relay", "0.1", 2, silent.Port());
  ASSERT_EQ(m_api.StartLinkTest(h, &relay, 0), 0);
  ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, 60000 / kDivisor + 5000))
      << recorder.Describe() << TableOf(h);
  std::vector<Notification> all = recorder.All();
  ASSERT_EQ(all.size(), 2u) << recorder.Describe();
  EXPECT_EQ(all[0].type, P2PE_NOTIFY_LINK);
  EXPECT_EQ(all[0].result, 1);
  EXPECT_EQ(all[0].candidate.port, silent.Port());
  p2p::traversal::ConnectionTable t = TableData(h);
  EXPECT_EQ(t.tests[4].state, p2p::traversal::kTestFailed);
  EXPECT_EQ(t.slots[5].state, p2p::traversal::kSlotFailed);
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

TEST(ConnectionRules, CandidateIndexAndBetterThanActive) {
  auto candidate = [](uint8_t kind, const char* type, const char* priority, int32_t via = 0) {
    P2PS_TM_CANDIDATE c{};
    c.kind = kind;
    std::strcpy(c.type, type);
    std::strcpy(c.priority, priority);
    c.viaRelay = via;
    return c;
  };
  struct IndexCase {
    P2PS_TM_CANDIDATE c;
    int index;
  } indexCases[] = {
      {candidate(1, "local_udp", "1.2"), 0}, {candidate(3, "local_tcp", "1.1"), 1},
      {candidate(2, "local", "1.0"), 2},     {candidate(2, "traversal", "0.8"), 3},
      {candidate(2, "relay", "0.1"), 4},     {candidate(2, "traversal", "0.1", 1), 5},
      {candidate(2, "other", "0.5"), -1},    {candidate(4, "local", "1.0"), -1},
  };
  for (const IndexCase& c : indexCases) {
    EXPECT_EQ(p2p::traversal::CandidateIndex(c.c), c.index) << c.c.type << " " << int(c.c.kind);
  }
  struct BetterCase {
    P2PS_TM_CANDIDATE n;
    P2PS_TM_CANDIDATE a;
    bool better;
  } betterCases[] = {
      {candidate(1, "local_udp", "1.2"), candidate(2, "local", "1.0"), true},
      {candidate(2, "local", "1.0"), candidate(2, "traversal", "0.8"), true},
      {candidate(2, "traversal", "0.8"), candidate(2, "local", "1.0"), false},
      {candidate(2, "local", "1.0"), candidate(2, "local", "1.0"), false},
      {candidate(3, "local_tcp", "1.1"), candidate(2, "relay", "0.1"), true},
      {candidate(3, "local_tcp", "1.1"), candidate(2, "local", "1.0"), false},
      {candidate(2, "local", "1.0"), candidate(1, "local_udp", "1.2"), false},
      {candidate(1, "local_udp", "1.2"), candidate(1, "local_udp", "1.2"), false},
  };
  for (const BetterCase& c : betterCases) {
    EXPECT_EQ(p2p::traversal::BetterThan(c.n, c.a), c.better)
        << int(c.n.kind) << " " << c.n.priority << " over " << int(c.a.kind) << " " << c.a.priority;
  }
}

// The automatic relay rule of a gathering start, read from the table at once: the relay slot
// turns pending when the rule starts the relay task.
TEST(ConnectionRules, GatheringStartsTheRelayForSymmetricNatsOnly) {
  auto nat = [](int32_t type, const char* local, const char* mapped) {
    P2PS_STUN_NATTYPE n{};
    n.natType = type;
    std::strcpy(n.localIp, local);
    std::strcpy(n.mappedIp, mapped);
    return n;
  };
  struct Case {
    const char* what;
    P2PS_STUN_NATTYPE own;
    P2PS_STUN_NATTYPE peer;
    int32_t session;
    bool allowOwnRelay;
    bool relay;
  } cases[] = {
      {"both symmetric", nat(4, "10.0.0.2", "198.51.100.2"), nat(4, "10.0.1.3", "203.0.113.3"), 0,
       true, true},
      {"peer symmetric UDP firewall", nat(2, "10.0.0.2", "198.51.100.2"),
       nat(5, "10.0.1.3", "203.0.113.3"), 0, true, true},
      {"own type 7", nat(7, "10.0.0.2", "198.51.100.2"), nat(2, "10.0.1.3", "203.0.113.3"), 0, true,
       true},
      {"both port-restricted", nat(2, "10.0.0.2", "198.51.100.2"),
       nat(2, "10.0.1.3", "203.0.113.3"), 0, true, false},
      {"same public address", nat(4, "10.0.0.2", "198.51.100.2"),
       nat(4, "10.0.0.3", "198.51.100.2"), 0, true, false},
      {"own host on its public address", nat(4, "198.51.100.2", "198.51.100.2"),
       nat(4, "10.0.1.3", "203.0.113.3"), 0, true, false},
      {"peer on its public address", nat(4, "10.0.0.2", "198.51.100.2"),
       nat(4, "203.0.113.3", "203.0.113.3"), 0, true, false},
      {"peer unknown", nat(4, "10.0.0.2", "198.51.100.2"), nat(0, "", ""), 0, true, false},
      {"session without relay", nat(4, "10.0.0.2", "198.51.100.2"),
       nat(4, "10.0.1.3", "203.0.113.3"), P2PE_SESSION_NO_RELAY, true, false},
      {"own relay not allowed", nat(4, "10.0.0.2", "198.51.100.2"),
       nat(4, "10.0.1.3", "203.0.113.3"), 0, false, false},
  };
  // A credential server that takes the connection and never answers keeps the gathering's own
  // exchange waiting, so that no fallback starts the relay while the table is read.
  platform::Socket listener = platform::OpenTcpSocket();
  ASSERT_TRUE(platform::BindIpv4(listener.Get(), Address("127.0.0.1"), 0));
  ASSERT_TRUE(platform::ListenTcp(listener.Get(), 16));
  uint16_t listenerPort = 0;
  ASSERT_TRUE(platform::LocalEndpoint(listener.Get(), nullptr, &listenerPort));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p2p::traversal::ConnectionEnvironment environment{};
    std::strcpy(environment.localIp, "127.0.0.1");
    std::strcpy(environment.credential.ip, "127.0.0.1");
    environment.credential.port = listenerPort;
    environment.ownNat = c.own;
    p2p::traversal::CConnection connection;
    connection.Open(environment, c.session, c.allowOwnRelay, nullptr, 0);
    connection.SetPeerNat(&c.peer);
    EXPECT_EQ(connection.StartGathering(false), 0);
    const uint16_t relay = connection.Table().slots[4].state;
    EXPECT_EQ(relay != p2p::traversal::kSlotIdle, c.relay) << relay;
  }
}

// The caller's negotiation outcomes, and the notification 3 that results 1 and 3 may deliver on
// the caller's thread before they return.
TEST(ConnectionRules, NegotiationOutcomes) {
  struct Case {
    const char* what;
    int32_t result;
    int32_t session;
    bool allowOwnRelay;
    int rejectSlot;     // the local slot whose candidate is given for result 1
    bool relayStarted;  // then the relay task's own outcome follows on its thread
    size_t noPathAtOnce;
  } cases[] = {
      {"1 rejects, fallback starts the relay", 1, 0, true, 3, true, 0},
      {"1 rejects in a session without relay", 1, P2PE_SESSION_NO_RELAY, true, 3, false, 1},
      {"3 falls back to the relay", 3, 0, true, -1, true, 0},
      {"3 without own relay waits for the peer's", 3, 0, false, -1, false, 0},
      {"3 in a session without relay", 3, P2PE_SESSION_NO_RELAY, true, -1, false, 1},
      {"2 declares the channel active", 2, 0, true, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationRecorder recorder;
    p2ptest::g_recorders[0] = &recorder;
    p2p::traversal::ConnectionEnvironment environment{};
    std::strcpy(environment.localIp, "127.0.0.1");
    auto connection = std::make_unique<p2p::traversal::CConnection>();
    connection->Open(environment, c.session, c.allowOwnRelay, &p2ptest::RecordNotification, 0);
    P2PS_TM_CANDIDATE given{};
    if (c.rejectSlot >= 0) given = connection->Table().slots[c.rejectSlot].candidate;
    // Names are compared without regard to case.
    for (char* p = given.name; *p; ++p)
      *p = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    connection->SetNegotiateResult(&given, c.result);
    p2p::traversal::ConnectionTable t = connection->Table();
    EXPECT_EQ(t.slots[4].state != p2p::traversal::kSlotIdle, c.relayStarted);
    if (!c.relayStarted) {
      EXPECT_EQ(recorder.Count(P2PE_NOTIFY_NOPATH), c.noPathAtOnce) << recorder.Describe();
    }
    if (c.result == 1) {
      EXPECT_EQ(t.slots[c.rejectSlot].state, p2p::traversal::kSlotEnded);
    }
    if (c.result == 2) {
      EXPECT_EQ(t.active, 1);
      EXPECT_EQ(t.keepAlive.state, p2p::traversal::kKeepAliveWaiting);
      // Slots 1 and 4 and those not above "1.0" are idle; the higher ones stay as they were.
      EXPECT_EQ(t.slots[3].state, p2p::traversal::kSlotIdle);
    }
    // The relay task that the fallback started may still be notifying: it ends with the
    // connection, before the recorder is let go.
    connection.reset();
    p2ptest::g_recorders[0] = nullptr;
  }
}

// The reference relay on its own loopback address, its port chosen by the system.
class RelayProcess {
 public:
  RelayProcess(const std::string& ip, const std::vector<std::string>& flags) {
    if (!p2ptest::MakeCertificate(m_folder.Path())) return;
    std::vector<std::string> argv = {RELAY_SERVER_PATH,
                                     "--listen",
                                     ip + ":0",
                                     "--cert",
                                     m_folder.Path() + "/cert.pem",
                                     "--key",
                                     m_folder.Path() + "/key.pem"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    m_process.reset(new p2ptest::ChildProcess(argv));
    if (!m_process->WaitForLine("ready ", 10000)) return;
    const std::string out = m_process->Output();
    const size_t at = out.find("ready ") + 6;
    const std::string endpoint = out.substr(at, out.find('\n', at) - at);
    const size_t colon = endpoint.rfind(':');
    std::memset(&m_server, 0, sizeof m_server);
    std::strncpy(m_server.ip, endpoint.substr(0, colon).c_str(), sizeof m_server.ip - 1);
    m_server.port = static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  }
  bool Ready() const { return m_server.port != 0; }
  const P2PS_SERVERINFO& Server() const { return m_server; }
  p2ptest::ChildProcess& Process() { return *m_process; }

 private:
  p2ptest::TempFolder m_folder;
  std::unique_ptr<p2ptest::ChildProcess> m_process;
  P2PS_SERVERINFO m_server{};
};

TEST_F(ConnectionTest, RelayAllocationAndItsRefusals) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool allocated;
    int waitMs;  // until the outcome
  } cases[] = {
      {"allocated", {}, true, 60000 / kDivisor + 5000},
      // "300" is not final: the retries run out first.
      {"error 300", {"--allocate-error", "300"}, false, 60000 / kDivisor + 3 * kSeriesMs + 5000},
      {"error 486", {"--allocate-error", "486"}, false, 60000 / kDivisor + 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayProcess relay(m_prefix + "3", c.flags);
    ASSERT_TRUE(relay.Ready());
    m_api.SetServerInfo(nullptr, nullptr, &relay.Server(), nullptr);
    NotificationRecorder recorder;
    p2ptest::g_recorders[0] = &recorder;
    P2PA_HANDLE h = nullptr;
    ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0),
              0);
    ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
    const uint32_t start = platform::TickCount();
    ASSERT_EQ(m_api.StartGatherAddress(h, 1), 0);
    if (c.allocated) {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_GATHER, 0, 1, c.waitMs)) << TableOf(h);
      Notification n = recorder.Get(P2PE_NOTIFY_GATHER, 0);
      EXPECT_STREQ(n.candidate.name, "rtp-ice-relay");
      EXPECT_STREQ(n.candidate.type, "relay");
      EXPECT_STREQ(n.candidate.ip, relay.Server().ip);
      EXPECT_NE(n.candidate.port, relay.Server().port);
      // Refreshed at the relayed address about every 10 s.
      EXPECT_TRUE(relay.Process().WaitForLines("refreshed", 2, 3 * 10000 / kDivisor + 3000))
          << relay.Process().Output();
      EXPECT_EQ(TableData(h).slots[4].state, p2p::traversal::kSlotHasAddress);
    } else {
      ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, c.waitMs)) << TableOf(h);
      ASSERT_EQ(recorder.All().size(), 2u) << recorder.Describe();
      Notification failed = recorder.Get(P2PE_NOTIFY_GATHER, 1);
      EXPECT_EQ(failed.integer, 3);
      EXPECT_EQ(TableData(h).slots[4].state, p2p::traversal::kSlotFailed);
    }
    const uint32_t spent = platform::TickCount() - start;
    if (std::string(c.what) == "error 300") {
      EXPECT_GE(spent, static_cast<uint32_t>(kSeriesMs));
    } else if (std::string(c.what) == "error 486") {
      EXPECT_LT(spent, static_cast<uint32_t>(kSeriesMs));
    }
    EXPECT_EQ(m_api.CloseConnection(&h), 0);
    p2ptest::g_recorders[0] = nullptr;
  }
}

// Two connections through the relay allocation of one of them: the other (not allowed a relay
// of its own) connects through it, the owner makes it the allocation's destination, the link
// test through the relay succeeds, and both take the relay candidate as their channel.
TEST_F(ConnectionTest, TwoConnectionsThroughTheRelay) {
  RelayProcess relay(m_prefix + "3", {});
  ASSERT_TRUE(relay.Ready());
  m_api.SetServerInfo(nullptr, nullptr, &relay.Server(), nullptr);
  NotificationRecorder recorders[2];
  P2PA_HANDLE owner = nullptr, guest = nullptr;
  p2ptest::g_recorders[0] = &recorders[0];
  p2ptest::g_recorders[1] = &recorders[1];
  ASSERT_EQ(m_api.OpenConnection(&owner, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0),
            0);
  ASSERT_EQ(m_api.OpenConnection(&guest, P2PE_SESSION_DEFAULT, 0, &p2ptest::RecordNotification, 1),
            0);
  ASSERT_EQ(m_api.StartLink(owner, 0, nullptr), 0);
  ASSERT_EQ(m_api.StartLink(guest, 0, nullptr), 0);

  ASSERT_EQ(m_api.StartGatherAddress(owner, 1), 0);
  ASSERT_TRUE(recorders[0].WaitFor(P2PE_NOTIFY_GATHER, 0, 1, kNotificationWaitMs))
      << TableOf(owner);
  const P2PS_TM_CANDIDATE relayed = recorders[0].Get(P2PE_NOTIFY_GATHER, 0).candidate;

  // The guest connects through the owner's relay and learns how the relay sees it.
  ASSERT_EQ(m_api.StartLinkTest(guest, &relayed, 0), 0);
  ASSERT_TRUE(recorders[1].WaitFor(P2PE_NOTIFY_GATHER, 0, 1, kNotificationWaitMs))
      << TableOf(guest);
  const P2PS_TM_CANDIDATE viaRelay = recorders[1].Get(P2PE_NOTIFY_GATHER, 0).candidate;
  EXPECT_STREQ(viaRelay.name, "rtp-ice-traversal");
  EXPECT_EQ(viaRelay.viaRelay, 1);
  EXPECT_STREQ(viaRelay.ip, m_localIp.c_str());

  // The owner makes the guest its allocation's destination; the guest's next connect hears
  // REMOTE-FLAG "1" and its link test through the relay succeeds.
  ASSERT_EQ(m_api.StartLinkTest(owner, &viaRelay, 0), 0);
  ASSERT_TRUE(recorders[1].WaitFor(P2PE_NOTIFY_LINK, 0, 1, kNotificationWaitMs))
      << TableOf(guest) << TableOf(owner) << relay.Process().Output();
  Notification linked = recorders[1].Get(P2PE_NOTIFY_LINK, 0);
  EXPECT_STREQ(linked.candidate.name, "rtp-ice-relay");
  EXPECT_EQ(linked.candidate.port, relayed.port);
  EXPECT_EQ(TableData(owner).viaRelay.state, p2p::traversal::kTestSucceeded);
  EXPECT_EQ(TableData(guest).slots[5].state, p2p::traversal::kSlotHandedOver);

  // Both take the relay candidate: the guest sends to the relayed address, the owner to its own
  // relayed address, which the relay forwards to the guest.
  EXPECT_EQ(m_api.ActiveChannel(guest, &relayed), 0);
  EXPECT_EQ(m_api.ActiveChannel(owner, &relayed), 0);
  EXPECT_EQ(TableData(owner).activeCandidate.port, relayed.port);

  P2PA_HANDLE handles[2] = {owner, guest};
  for (int from = 0; from < 2; ++from) {
    std::vector<uint8_t> payload = p2ptest::Pattern(900, static_cast<uint8_t>(from));
    P2PS_MEDIA_PACKET_RTP packet{};
    packet.payloadType = 0;
    packet.sequence = static_cast<uint16_t>(from);
    packet.payload = payload.data();
    packet.payloadLength = static_cast<int32_t>(payload.size());
    ASSERT_EQ(m_api.SendMediaData(handles[from], &packet), 0);
    ASSERT_TRUE(recorders[1 - from].WaitFor(P2PE_NOTIFY_MEDIA, 0, 1, kNotificationWaitMs))
        << "from " << from << "\n"
        << relay.Process().Output();
    EXPECT_EQ(recorders[1 - from].Get(P2PE_NOTIFY_MEDIA).bytes, payload);
  }

  // A quiet channel keeps answering both keep-alives (family 2 through the relay), and the owner
  // keeps refreshing its allocation.
  for (P2PA_HANDLE h : handles) {
    const uint32_t start = platform::TickCount();
    while (TableData(h).keepAlive.state != p2p::traversal::kKeepAliveAnswered &&
           platform::TickCount() - start < 10000) {
      platform::SleepMs(5);
    }
    EXPECT_EQ(TableData(h).keepAlive.state, p2p::traversal::kKeepAliveAnswered) << TableOf(h);
  }
  const int refreshed = relay.Process().CountLines("refreshed");
  EXPECT_TRUE(
      relay.Process().WaitForLines("refreshed", refreshed + 1, 2 * 10000 / kDivisor + 3000));
  platform::SleepMs(2 * kSeriesMs);
  EXPECT_EQ(recorders[0].Count(P2PE_NOTIFY_CHANNEL_LOST), 0u) << TableOf(owner);
  EXPECT_EQ(recorders[1].Count(P2PE_NOTIFY_CHANNEL_LOST), 0u) << TableOf(guest);
  EXPECT_EQ(recorders[0].Count(P2PE_NOTIFY_NOPATH), 0u);
  EXPECT_EQ(recorders[1].Count(P2PE_NOTIFY_NOPATH), 0u);

  EXPECT_EQ(m_api.CloseConnection(&owner), 0);
  EXPECT_EQ(m_api.CloseConnection(&guest), 0);
  p2ptest::g_recorders[0] = nullptr;
  p2ptest::g_recorders[1] = nullptr;
}

// A server that answers every request on its UDP socket with the response of the request's
// family and type and the request's id, but without any attribute: no MAPPED-ADDRESS.
class AddresslessResponder {
 public:
  AddresslessResponder(const std::string& ip, uint16_t port) {
    m_socket = platform::OpenUdpSocket();
    m_bound = platform::BindIpv4(m_socket.Get(), Address(ip), port);
    if (m_bound) m_thread = std::thread([this] { Run(); });
  }
  ~AddresslessResponder() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  bool Bound() const { return m_bound; }
  int Requests() const { return m_requests.load(); }

 private:
  void Run() {
    std::unique_ptr<p2p::wire::Message> m(new p2p::wire::Message);
    uint8_t buffer[2048];
    while (!m_stop.load()) {
      if (platform::WaitReadable(m_socket.Get(), 20, &m_stop) != platform::WaitResult::kReady) {
        continue;
      }
      uint32_t from = 0;
      uint16_t fromPort = 0;
      int n = platform::ReceiveFrom(m_socket.Get(), buffer, sizeof buffer, &from, &fromPort);
      if (n <= 0 || !p2p::wire::ParseMessage(buffer, static_cast<size_t>(n), m.get())) continue;
      m_requests.fetch_add(1);
      uint8_t answer[p2p::wire::kMaxMessageSize];
      const size_t length =
          p2p::wire::BuildMessage(m->kind, static_cast<uint16_t>(m->type + 0x100), m->transactionId,
                                  nullptr, 0, answer, sizeof answer);
      platform::SendTo(m_socket.Get(), from, fromPort, answer, length);
    }
  }

  platform::Socket m_socket;
  bool m_bound = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

// Answers without a usable MAPPED-ADDRESS: the server-reflexive gathering, the relay allocation
// and the connect through the peer's relay each fail once, after one credential exchange and one
// request, with the notification an error answer gives, and the fallback reaches "no path".
TEST_F(ConnectionTest, AnswersWithoutAnAddressFailTheirSlotOnce) {
  enum Start { kGather, kAllocate, kConnect };
  struct Case {
    const char* what;
    Start start;
    P2PE_SESSION_TYPE session;
    bool allowOwnRelay;
    int type;  // the failure's notification, result 1
    intptr_t payload;
  } cases[] = {
      {"server-reflexive gathering", kGather, P2PE_SESSION_NO_RELAY, true, P2PE_NOTIFY_GATHER, 2},
      {"relay allocation", kAllocate, P2PE_SESSION_DEFAULT, true, P2PE_NOTIFY_GATHER, 3},
      {"connect through the peer's relay", kConnect, P2PE_SESSION_DEFAULT, false, P2PE_NOTIFY_LINK,
       0},
  };
  p2ptest::ServerLayout layout;
  layout.primaryIp = m_prefix + "1";
  layout.alternateIp = m_prefix + "2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The credential exchange is the real one; the datagrams go to the same address and port,
    // where the addressless server answers them.
    p2ptest::ReferenceServers servers(layout, {}, {});
    ASSERT_TRUE(servers.WaitReady(10000));
    AddresslessResponder responder(layout.primaryIp, static_cast<uint16_t>(layout.credentialPort));
    ASSERT_TRUE(responder.Bound());
    P2PS_SERVERINFO hostile{};
    std::strcpy(hostile.ip, layout.primaryIp.c_str());
    hostile.port = static_cast<uint16_t>(layout.credentialPort);
    m_api.SetServerInfo(&hostile, &hostile, &hostile, nullptr);

    NotificationRecorder recorder;
    p2ptest::g_recorders[0] = &recorder;
    P2PA_HANDLE h = nullptr;
    ASSERT_EQ(m_api.OpenConnection(&h, c.session, c.allowOwnRelay ? 1 : 0,
                                   &p2ptest::RecordNotification, 0),
              0);
    ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
    if (c.start == kConnect) {
      P2PS_TM_CANDIDATE relay = Candidate("rtp-ice-relay", "relay", "0.1", 2, hostile.port);
      std::strcpy(relay.ip, hostile.ip);
      ASSERT_EQ(m_api.StartLinkTest(h, &relay, 0), 0);
    } else {
      ASSERT_EQ(m_api.StartGatherAddress(h, c.start == kAllocate ? 1 : 0), 0);
    }
    ASSERT_TRUE(recorder.WaitFor(c.type, 1, 1, 60000 / kDivisor + 5000))
        << recorder.Describe() << TableOf(h);
    if (c.type == P2PE_NOTIFY_GATHER) {
      EXPECT_EQ(recorder.Get(c.type, 1).integer, c.payload);
    }
    ASSERT_TRUE(recorder.WaitFor(P2PE_NOTIFY_NOPATH, 0, 1, kNotificationWaitMs))
        << recorder.Describe() << TableOf(h);
    // Nothing is asked again: no more requests (a slow answer may have let the first series
    // repeat its request, but never past the series), and no second credential exchange.
    const int requests = responder.Requests();
    EXPECT_TRUE(servers.Credential().WaitForLine("accepted=1", 1000));
    platform::SleepMs(kSeriesMs);
    EXPECT_EQ(responder.Requests(), requests);
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, 9);
    EXPECT_EQ(servers.Credential().CountLines("accepted=1"), 1) << servers.Credential().Output();
    EXPECT_EQ(recorder.Count(c.type, 1), 1u) << recorder.Describe();
    EXPECT_EQ(recorder.Count(P2PE_NOTIFY_NOPATH), 1u) << recorder.Describe();
    EXPECT_EQ(m_api.CloseConnection(&h), 0);
    p2ptest::g_recorders[0] = nullptr;
  }
}

// The caller declares the channel active before any link test succeeded: the active flag names
// no candidate, so nothing is sent (each send says so) and the candidate the caller activates
// next becomes the channel.
TEST_F(ConnectionTest, ANegotiatedChannelWithoutACandidateIsNoChannel) {
  NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  P2PA_HANDLE h = nullptr;
  ASSERT_EQ(m_api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(m_api.StartLink(h, 0, nullptr), 0);
  TestSocket peer(m_localIp);
  P2PS_TM_CANDIDATE target = Candidate("rtp-ice-udp", "local", "1.0", 2, peer.Port());
  ASSERT_EQ(m_api.SetTMNegotiateResult(h, &target, 2), 0);
  EXPECT_EQ(TableData(h).active, 1);

  uint8_t byte = 7;
  P2PS_MEDIA_PACKET_RTP media{};
  media.payload = &byte;
  media.payloadLength = 1;
  P2PS_FT_BODY_PAIR body{1, 2, 0, nullptr};
  P2PS_FT_PACKET_RTP ft{0, P2P_FT_TYPE_PAIR, 1, &body};
  EXPECT_EQ(m_api.SendData(h, &byte, 1), 2);
  EXPECT_EQ(m_api.SendMediaData(h, &media), 2);
  EXPECT_EQ(m_api.SendFTData(h, &ft), 2);
  EXPECT_TRUE(peer.Receive(200).empty());

  EXPECT_EQ(m_api.StartLinkTest(h, &target, 1), 0);
  ASSERT_EQ(m_api.ActiveChannel(h, &target), 0) << TableOf(h);
  std::vector<uint8_t> data = p2ptest::Pattern(100, 1);
  EXPECT_EQ(m_api.SendData(h, data.data(), static_cast<int32_t>(data.size())), 0);
  // The test-only link test's binding requests may come first.
  std::vector<uint8_t> got;
  for (int i = 0; i < 20 && got != data; ++i) got = peer.Receive(5000);
  EXPECT_EQ(got, data);
  EXPECT_EQ(m_api.CloseConnection(&h), 0);
  p2ptest::g_recorders[0] = nullptr;
}

// The link test through a peer's relay started again with another relay candidate while the
// connect through the first relay keeps going: the connect moves to the relay of the new test
// (with credentials of its own there), and the link test succeeds through it.
TEST_F(ConnectionTest, ALinkTestStartedAgainConnectsThroughTheNewRelay) {
  std::unique_ptr<RelayProcess> relays[2] = {
      std::make_unique<RelayProcess>(m_prefix + "3", std::vector<std::string>()),
      std::make_unique<RelayProcess>(m_prefix + "4", std::vector<std::string>())};
  NotificationRecorder recorders[3];
  P2PA_HANDLE owners[2] = {nullptr, nullptr};
  P2PA_HANDLE guest = nullptr;
  P2PS_TM_CANDIDATE relayed[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(relays[i]->Ready());
    p2ptest::g_recorders[i] = &recorders[i];
    m_api.SetServerInfo(nullptr, nullptr, &relays[i]->Server(), nullptr);
    ASSERT_EQ(
        m_api.OpenConnection(&owners[i], P2PE_SESSION_DEFAULT, 1, &p2ptest::RecordNotification, i),
        0);
    ASSERT_EQ(m_api.StartLink(owners[i], 0, nullptr), 0);
    ASSERT_EQ(m_api.StartGatherAddress(owners[i], 1), 0);
    ASSERT_TRUE(recorders[i].WaitFor(P2PE_NOTIFY_GATHER, 0, 1, kNotificationWaitMs))
        << TableOf(owners[i]);
    relayed[i] = recorders[i].Get(P2PE_NOTIFY_GATHER, 0).candidate;
  }
  p2ptest::g_recorders[2] = &recorders[2];
  ASSERT_EQ(m_api.OpenConnection(&guest, P2PE_SESSION_DEFAULT, 0, &p2ptest::RecordNotification, 2),
            0);
  ASSERT_EQ(m_api.StartLink(guest, 0, nullptr), 0);

  // Connected through the first relay, which never gets a destination.
  ASSERT_EQ(m_api.StartLinkTest(guest, &relayed[0], 0), 0);
  ASSERT_TRUE(recorders[2].WaitFor(P2PE_NOTIFY_GATHER, 0, 1, kNotificationWaitMs))
      << TableOf(guest);
  // On loopback both relays see the guest at the same address.
  const P2PS_TM_CANDIDATE viaRelay = recorders[2].Get(P2PE_NOTIFY_GATHER, 0).candidate;

  ASSERT_EQ(m_api.StartLinkTest(guest, &relayed[1], 0), 0);
  ASSERT_EQ(m_api.StartLinkTest(owners[1], &viaRelay, 0), 0);
  ASSERT_TRUE(recorders[2].WaitFor(P2PE_NOTIFY_LINK, 0, 1, kNotificationWaitMs))
      << recorders[2].Describe() << TableOf(guest) << relays[1]->Process().Output();
  EXPECT_EQ(recorders[2].Get(P2PE_NOTIFY_LINK, 0).candidate.port, relayed[1].port);
  EXPECT_EQ(recorders[2].Count(P2PE_NOTIFY_LINK, 1), 0u) << recorders[2].Describe();

  EXPECT_EQ(m_api.CloseConnection(&guest), 0);
  for (P2PA_HANDLE& h : owners) EXPECT_EQ(m_api.CloseConnection(&h), 0);
  for (auto*& r : p2ptest::g_recorders) r = nullptr;
}

}  // namespace
