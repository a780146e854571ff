// Two connections in the built library, loaded the way the main client loads it (under Wine:
// Pontel.dll through LoadLibrary and the decorated names), reach each other on loopback, exchange
// media and file-transfer packets both ways, and call the library back from inside notifications
// on the library's own threads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/p2p/support/link_scenario.h"
#ifndef _WIN32
#include "tests/p2p/support/child_process.h"
#endif

namespace {

// Retry intervals twenty times shorter in the library, which reads this once: a series of nine
// sends takes 1.7 s.
#ifdef _WIN32
const bool kScaled = _putenv("VELMORA_TIME_DIVISOR=20") == 0;
#else
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", "20", 1) == 0;
#endif
constexpr int kLossWaitMs = 3 * 34100 / 20 + 5000;

class PontelLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    ASSERT_TRUE(m_library.Loaded());
    ASSERT_TRUE(m_library.Api().Complete());
#ifdef _WIN32
    // Wine binds no loopback address but 127.0.0.1.
    m_library.Api().SetServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
#else
    // A loopback address of this process's own, so that the port range is not shared.
    m_library.Api().SetServerInfo(nullptr, nullptr, nullptr,
                                  (p2ptest::UniqueLoopbackPrefix() + "9").c_str());
#endif
  }
  void TearDown() override {
    if (m_library.Loaded()) m_library.Api().TraversalRelease();
  }

  p2ptest::LoadedPontel m_library{PONTEL_LIBRARY_PATH};
};

TEST_F(PontelLinkTest, TwoConnectionsLinkAndExchangeData) {
  const p2ptest::PontelApi& api = m_library.Api();
  p2ptest::ConnectionPair pair(api);
  ASSERT_TRUE(pair.Open());
  EXPECT_GE(pair.Local(0).port, 34101u);
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(pair.Activate());
  p2ptest::ExpectDataBothWays(api, pair);
  EXPECT_EQ(api.CloseConnection(&pair.Handle(0)), 0);
  EXPECT_EQ(pair.Handle(0), nullptr);
}

TEST_F(PontelLinkTest, CallsFromInsideNotificationsAreSafe) {
  p2ptest::ExpectCallsFromInsideNotifications(m_library.Api(), kLossWaitMs);
}

}  // namespace
