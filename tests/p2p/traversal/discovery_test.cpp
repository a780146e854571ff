// NAT-type discovery on loopback against the reference servers (real processes, real TLS).
// Behind-NAT types are covered by the network-namespace matrix (tests/p2p/nat).
#include <stdlib.h>

#include <memory>
#include <vector>

#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/traversal/discovery_fixture.h"

namespace p2p::traversal {
namespace {

// Every period of the library runs ten times faster: a round series takes 3.41 s and the
// credential wait 6 s. No faster: the first waits of a series (10 and 30 ms) must outlast the
// servers' answers on a loaded machine (and under ThreadSanitizer). A request sent again brings
// one more answer, every datagram uses up one of the series' nine waits, and the duplicates of
// Test I's answers could use up the waits meant for Test II's (NAT type 5 instead of 1).
constexpr int kDivisor = 10;
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", std::to_string(kDivisor).c_str(), 1) == 0;
constexpr int kSeriesMs = 34100 / kDivisor;

TEST_F(DiscoveryTest, HostOnItsOwnAddressIsOpen) {
  ASSERT_TRUE(kScaled);
  p2ptest::ReferenceServers servers(m_layout, {}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(m_discovery.Start(Config(), &OnNotify, 55));
  EXPECT_GE(m_discovery.SocketPort(), 34101);
  ASSERT_TRUE(m_notifications.WaitFor(10 * kSeriesMs + 5000));
  EXPECT_EQ(m_notifications.result, 0);
  EXPECT_EQ(m_notifications.user, 55);
  EXPECT_EQ(m_notifications.nat.natType, kNatOpen);
  EXPECT_STREQ(m_notifications.nat.localIp, (m_prefix + "9").c_str());
  EXPECT_STREQ(m_notifications.nat.mappedIp, (m_prefix + "9").c_str());
  // The credential server checked the password against the user name.
  EXPECT_TRUE(servers.Credential().WaitForLine("accepted=1", 1000))
      << servers.Credential().Output();
  EXPECT_EQ(std::strlen(m_discovery.SessionUserName()), 40u);
  // Test II asked for a change of address and port.
  EXPECT_GE(servers.Stun().CountLines("change=6"), 1);
  EXPECT_EQ(m_notifications.count, 1);
}

TEST_F(DiscoveryTest, CredentialFailuresGiveResultTwoWithoutStunTraffic) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool serverRuns;
  } cases[] = {{"TLS refused", {"--refuse-tls"}, true},
               {"wrong answer type", {"--wrong-type"}, true},
               {"silent", {"--silent"}, true},
               {"nobody listening", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_notifications.count = 0;
    p2ptest::ReferenceServers servers(m_layout, {}, c.flags);
    ASSERT_TRUE(servers.WaitReady(10000));
    ASSERT_TRUE(
        m_discovery.Start(Config(c.serverRuns ? 0 : m_layout.credentialPort + 1), &OnNotify, 1));
    ASSERT_TRUE(m_notifications.WaitFor(60000 / kDivisor + 5000));
    EXPECT_EQ(m_notifications.result, 2);
    EXPECT_EQ(m_notifications.nat.natType, kNatUnknown);
    EXPECT_STREQ(m_notifications.nat.mappedIp, "");
    EXPECT_EQ(servers.Stun().CountLines("request"), 0);
    m_discovery.Release();
  }
}

TEST_F(DiscoveryTest, SilentStunServerLeavesTypeUnknownAfterNineRounds) {
  p2ptest::ReferenceServers servers(m_layout, {"--silent"}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(m_discovery.Start(Config(), &OnNotify, 1));
  ASSERT_TRUE(m_notifications.WaitFor(3 * kSeriesMs + 5000));
  EXPECT_EQ(m_notifications.result, 0);
  EXPECT_EQ(m_notifications.nat.natType, kNatUnknown);
  // Test I and a repeat after each time-out but the last.
  EXPECT_TRUE(servers.Stun().WaitForLines("change=0", 9, 2000));
  EXPECT_EQ(servers.Stun().CountLines("change=0"), 9);
}

// A STUN server of the test's own whose answers come from chosen addresses: an answer counts only
// from where its request went, or from the other address the server named when the request asked
// for a change. On its own address the host is open when Test II is answered, and a symmetric
// UDP firewall when it is not.
TEST_F(DiscoveryTest, AnswersCountOnlyFromWhereTheyWereAsked) {
  enum From { kAsked, kOther, kPrimary };
  struct Case {
    const char* name;
    From testOne;  // where Test I's answer comes from
    From testTwo;  // where Test II's answer comes from
    int32_t natType;
    bool mapped;
  } cases[] = {
      {"Test I answered from elsewhere", kOther, kAsked, kNatUnknown, false},
      {"Test II answered from the changed address", kPrimary, kOther, kNatOpen, true},
      {"Test II answered from the primary address", kPrimary, kPrimary, kNatSymmetricFirewall,
       true},
  };
  p2ptest::ReferenceServers servers(m_layout, {"--silent"}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_notifications.count = 0;
    platform::Socket primary = platform::OpenUdpSocket();
    platform::Socket other = platform::OpenUdpSocket();
    uint32_t primaryNet = 0, otherNet = 0, localNet = 0;
    platform::ParseIpv4((m_prefix + "3").c_str(), &primaryNet);
    platform::ParseIpv4((m_prefix + "4").c_str(), &otherNet);
    platform::ParseIpv4((m_prefix + "9").c_str(), &localNet);
    ASSERT_TRUE(platform::BindIpv4(primary.Get(), primaryNet, 0));
    ASSERT_TRUE(platform::BindIpv4(other.Get(), otherNet, 0));
    uint16_t primaryPort = 0, otherPort = 0;
    platform::LocalEndpoint(primary.Get(), nullptr, &primaryPort);
    platform::LocalEndpoint(other.Get(), nullptr, &otherPort);

    DiscoveryConfig config = Config();
    std::strcpy(config.stun.ip, (m_prefix + "3").c_str());
    config.stun.port = primaryPort;
    ASSERT_TRUE(m_discovery.Start(config, &OnNotify, 1));
    // Serves the discovery's requests until the notification, at most a few series.
    std::unique_ptr<wire::Message> m(new wire::Message);
    std::vector<uint8_t> buffer(2048);
    const uint32_t start = platform::TickCount();
    auto notified = [&] {
      std::lock_guard<std::mutex> lock(m_notifications.mutex);
      return m_notifications.count > 0;
    };
    while (!notified() && platform::TickCount() - start < 10 * kSeriesMs + 5000) {
      for (platform::NativeSocket s : {primary.Get(), other.Get()}) {
        if (platform::WaitReadable(s, 5, nullptr) != platform::WaitResult::kReady) continue;
        uint32_t sourceNet = 0;
        uint16_t sourcePort = 0;
        const int n =
            platform::ReceiveFrom(s, buffer.data(), buffer.size(), &sourceNet, &sourcePort);
        if (n <= 0 || !wire::ParseMessage(buffer.data(), static_cast<size_t>(n), m.get())) continue;
        const wire::Attribute* change = wire::FindAttribute(*m, wire::kChangeRequest);
        const bool testTwo = change && change->value[3] == (wire::kChangeIp | wire::kChangePort);
        // Only Tests I and II are answered; Test I' and Test III go unanswered.
        if (s != primary.Get() || (change && !testTwo)) continue;
        const From from = testTwo ? c.testTwo : c.testOne;
        uint8_t mapped[20], changed[20];
        wire::EncodeAddressValue(sourceNet, sourcePort, mapped);
        wire::EncodeAddressValue(otherNet, otherPort, changed);
        const wire::AttributeRef attributes[] = {{wire::kMappedAddress, 20, mapped},
                                                 {wire::kChangedAddress, 20, changed}};
        uint8_t out[wire::kMaxMessageSize];
        const size_t length = wire::BuildMessage(1, wire::kBindingResponse, m->transactionId,
                                                 attributes, 2, out, sizeof out);
        const bool fromOther = from == kOther || (from == kAsked && testTwo);
        platform::SendTo(fromOther ? other.Get() : primary.Get(), sourceNet, sourcePort, out,
                         length);
      }
    }
    ASSERT_TRUE(m_notifications.WaitFor(1000));
    EXPECT_EQ(m_notifications.result, 0);
    EXPECT_EQ(m_notifications.nat.natType, c.natType);
    EXPECT_STREQ(m_notifications.nat.mappedIp, c.mapped ? (m_prefix + "9").c_str() : "");
    m_discovery.Release();
  }
}

TEST_F(DiscoveryTest, StartFailsWithoutAUsableLocalAddress) {
  DiscoveryConfig config = Config();
  std::strcpy(config.localIp, "192.0.2.200");  // not an address of this host
  EXPECT_FALSE(m_discovery.Start(config, &OnNotify, 1));
  std::strcpy(config.localIp, "");
  EXPECT_FALSE(m_discovery.Start(config, &OnNotify, 1));
}

}  // namespace
}  // namespace p2p::traversal
