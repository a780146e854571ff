// NAT-type discovery on loopback against the reference servers (real processes, real TLS).
// Behind-NAT types are covered by the network-namespace matrix (tests/p2p/nat).
#include <stdlib.h>

#include "tests/p2p/traversal/discovery_fixture.h"

namespace p2p::traversal {
namespace {

// Every period of the library runs a hundred times faster: a round series takes 341 ms and the
// credential wait 600 ms.
constexpr int kDivisor = 100;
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

TEST_F(DiscoveryTest, StartFailsWithoutAUsableLocalAddress) {
  DiscoveryConfig config = Config();
  std::strcpy(config.localIp, "192.0.2.200");  // not an address of this host
  EXPECT_FALSE(m_discovery.Start(config, &OnNotify, 1));
  std::strcpy(config.localIp, "");
  EXPECT_FALSE(m_discovery.Start(config, &OnNotify, 1));
}

}  // namespace
}  // namespace p2p::traversal
