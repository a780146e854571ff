// Release during the longest waits (a 9.5 s receive, the 60 s credential wait) at their real
// lengths: it must return at once and suppress the notification. A release that did not wake the
// thread would wait out the grace and then, natively, the rest of the wait the thread sits in:
// 700 ms or more for a receive, up to 60 s for the credential exchange.
#include <stdlib.h>

#include "tests/p2p/traversal/discovery_fixture.h"

namespace p2p::traversal {
namespace {

constexpr int kQuietMs = 1500;
// Well below the shortest wait a release could be caught in (700 ms), and far above what waking
// the thread costs, even on a loaded machine, where 88 ms was once measured.
constexpr auto kReleaseBound = std::chrono::milliseconds(250);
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
  EXPECT_LT(took, kReleaseBound);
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
  EXPECT_LT(took, kReleaseBound);
  EXPECT_FALSE(m_notifications.WaitFor(kQuietMs));
  EXPECT_EQ(servers.Stun().CountLines("request"), 0);
}

}  // namespace
}  // namespace p2p::traversal
