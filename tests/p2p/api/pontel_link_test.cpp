// Two connections in the built library, loaded the way the main client loads it (under Wine:
// Pontel.dll through LoadLibrary and the decorated names), reach each other on loopback and
// exchange media and file-transfer packets both ways.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/p2p/support/link_scenario.h"

namespace {

TEST(PontelLinkTest, TwoConnectionsLinkAndExchangeData) {
  // Retry intervals twenty times shorter in the library, which reads this once.
#ifdef _WIN32
  ASSERT_EQ(_putenv("VELMORA_TIME_DIVISOR=20"), 0);
#else
  ASSERT_EQ(setenv("VELMORA_TIME_DIVISOR", "20", 1), 0);
#endif
  p2ptest::LoadedPontel library(PONTEL_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded());
  const p2ptest::PontelApi& api = library.Api();
  ASSERT_TRUE(api.Complete());
  // Wine binds no loopback address but 127.0.0.1.
  api.SetServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
  {
    p2ptest::ConnectionPair pair(api);
    ASSERT_TRUE(pair.Open());
    EXPECT_GE(pair.Local(0).port, 34101u);
    ASSERT_TRUE(pair.Link());
    ASSERT_TRUE(pair.Activate());
    p2ptest::ExpectDataBothWays(api, pair);
    EXPECT_EQ(api.CloseConnection(&pair.Handle(0)), 0);
    EXPECT_EQ(pair.Handle(0), nullptr);
  }
  api.TraversalRelease();
}

}  // namespace
