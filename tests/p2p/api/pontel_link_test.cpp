// Two connections in the built library, loaded the way the main client loads it (under Wine:
// Pontel.dll through LoadLibrary and the decorated names), reach each other on loopback, exchange
// media and file-transfer packets both ways, and call the library back from inside notifications
// on the library's own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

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

// Lengths no datagram can have are refused before anything is allocated or read: a 32-bit
// process could not allocate them, and the caller's buffers are far shorter than claimed.
TEST_F(PontelLinkTest, SendsRefuseLengthsNoDatagramCanHave) {
  const p2ptest::PontelApi& api = m_library.Api();
  p2ptest::ConnectionPair pair(api);
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(pair.Activate());
  uint8_t small[16] = {};
  P2PS_MEDIA_PACKET_RTP media{};
  media.payload = small;
  media.payloadLength = 0x7FFFFFF0;
  P2PS_MEDIA_PACKET_RTP justTooLong{};
  justTooLong.payload = small;
  justTooLong.payloadLength = 65507 - 12 + 1;
  P2PS_FT_BODY_DATA data{1, 2, 0x7FFFFFFF, small};
  P2PS_FT_PACKET_RTP ftData{0, P2P_FT_TYPE_DATA, 1, &data};
  uint32_t entries[4] = {};
  P2PS_FT_BODY_LIST list{0x7FFFFFFF, entries};
  P2PS_FT_PACKET_RTP ftList{0, P2P_FT_TYPE_LIST, 2, &list};
  struct Case {
    const char* what;
    int32_t got;
  } cases[] = {
      {"raw, 2 GB", api.SendData(pair.Handle(0), small, 0x7FFFFFFF)},
      {"raw, one byte over a datagram", api.SendData(pair.Handle(0), small, 65508)},
      {"media, 2 GB", api.SendMediaData(pair.Handle(0), &media)},
      {"media, one byte over a datagram", api.SendMediaData(pair.Handle(0), &justTooLong)},
      {"file-transfer data, 2 GB", api.SendFTData(pair.Handle(0), &ftData)},
      {"file-transfer list, 2 G entries", api.SendFTData(pair.Handle(0), &ftList)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, 2) << c.what;
  // The connection carries on.
  p2ptest::ExpectDataBothWays(api, pair);
}

// A datagram longer than the receive buffer (32768 bytes) is dropped whole, in both builds; one
// that fits arrives complete.
TEST_F(PontelLinkTest, DatagramsOverTheReceiveBufferAreDropped) {
  const p2ptest::PontelApi& api = m_library.Api();
  p2ptest::ConnectionPair pair(api);
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(pair.Activate());
  const size_t sizes[] = {40000, 32768 + 1, 32768};
  for (size_t size : sizes) {
    std::vector<uint8_t> payload = p2ptest::Pattern(size - 12, static_cast<uint8_t>(size));
    P2PS_MEDIA_PACKET_RTP packet{};
    packet.payloadType = 96;
    packet.sequence = static_cast<uint16_t>(size);
    packet.payload = payload.data();
    packet.payloadLength = static_cast<int32_t>(payload.size());
    ASSERT_EQ(api.SendMediaData(pair.Handle(0), &packet), 0) << size;
  }
  // Datagrams on loopback keep their order: the last one arriving means the others came first.
  ASSERT_TRUE(pair.Recorder(1).WaitFor(P2PE_NOTIFY_MEDIA, 0, 1, p2ptest::kNotificationWaitMs));
  std::vector<p2ptest::Notification> media;
  for (const p2ptest::Notification& n : pair.Recorder(1).All()) {
    if (n.type == P2PE_NOTIFY_MEDIA) media.push_back(n);
  }
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].media.sequence, 32768);
  EXPECT_EQ(media[0].bytes.size(), 32768u - 12);
}

// P2PA_StartLink in mode 0 again, from the caller's thread and from inside a notification on the
// receive thread: the socket, its candidate and its receive thread stay as they are.
TEST_F(PontelLinkTest, StartLinkAgainKeepsTheSocket) {
  const p2ptest::PontelApi& api = m_library.Api();
  p2ptest::ConnectionPair pair(api);
  std::atomic<int> againInside{-9};
  P2PS_TM_CANDIDATE inside{};
  pair.Recorder(1).SetHook([&](const p2ptest::Notification& n) {
    if (n.type == P2PE_NOTIFY_MEDIA && againInside.load() == -9) {
      againInside.store(api.StartLink(pair.Handle(1), 0, &inside));
    }
  });
  ASSERT_TRUE(pair.Open());
  P2PS_TM_CANDIDATE again{};
  EXPECT_EQ(api.StartLink(pair.Handle(0), 0, &again), 0);
  EXPECT_STREQ(again.ip, pair.Local(0).ip);
  EXPECT_EQ(again.port, pair.Local(0).port);
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(pair.Activate());
  p2ptest::ExpectDataBothWays(api, pair);
  EXPECT_EQ(againInside.load(), 0);
  EXPECT_EQ(inside.port, pair.Local(1).port);
  // Both still receive on the one socket each.
  p2ptest::ExpectDataBothWays(api, pair);
}

}  // namespace
