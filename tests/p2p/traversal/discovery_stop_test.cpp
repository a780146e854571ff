// Release during the longest waits (a 9.5 s receive, the 60 s credential wait) at their real
// lengths: it must return at once and suppress the notification. Measured against the 100 ms
// grace that the thread stop would otherwise use up.
#include <stdlib.h>

#include "tests/p2p/traversal/discovery_fixture.h"

namespace p2p::traversal {
namespace {

constexpr int kQuietMs = 1500;
// Real periods, whatever the environment says.
const bool kUnscaled = unsetenv("VELMORA_TIME_DIVISOR") == 0;

TEST_F(DiscoveryTest, StopDuringTheRoundSeriesIsQuickAndSilent) {
  ASSERT_TRUE(kUnscaled);
  // The sequence sits in its third receive wait (700 ms) or later.
  p2ptest::ReferenceServers servers(m_layout, {"--silent"}, {});
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(m_discovery.Start(Config(), &OnNotify, 1));
  ASSERT_TRUE(servers.Stun().WaitForLines("request", 3, 5000));
  auto start = std::chrono::steady_clock::now();
  m_discovery.Release();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(50));
  EXPECT_FALSE(m_notifications.WaitFor(kQuietMs));
}

TEST_F(DiscoveryTest, StopDuringTheCredentialWaitIsQuickAndSilent) {
  p2ptest::ReferenceServers servers(m_layout, {}, {"--silent"});
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(m_discovery.Start(Config(), &OnNotify, 1));
  ASSERT_TRUE(servers.Credential().WaitForLine("request", 5000));
  auto start = std::chrono::steady_clock::now();
  m_discovery.Release();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(50));
  EXPECT_FALSE(m_notifications.WaitFor(kQuietMs));
  EXPECT_EQ(servers.Stun().CountLines("request"), 0);
}

}  // namespace
}  // namespace p2p::traversal
