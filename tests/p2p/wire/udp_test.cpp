#include "p2p/wire/udp.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/socket.h"

namespace p2p::wire {
namespace {

// A loopback address of its own, so that other tests binding the probe range elsewhere on
// loopback cannot take our ports. On Windows only 127.0.0.1 is certain to be bound.
std::string TestAddress() {
#ifdef _WIN32
  return "127.0.0.1";
#else
  return "127.91.23.5";
#endif
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::StartSockets()); }
  void TearDown() override { platform::StopSockets(); }
};

TEST_F(UdpTest, ProbeSkipsPortsThatAreTaken) {
  const std::string address = TestAddress();
  const uint16_t first = ProbeFreePort(address.c_str());
  ASSERT_GE(first, kFirstProbePort);
  platform::Socket a = OpenBoundUdpSocket(address.c_str(), first);
  platform::Socket b = OpenBoundUdpSocket(address.c_str(), first + 1);
  ASSERT_TRUE(a.Valid());
  ASSERT_TRUE(b.Valid());
  const uint16_t next = ProbeFreePort(address.c_str());
  EXPECT_GE(next, first + 2);
  // The probed port can be bound right afterwards.
  platform::Socket c = OpenBoundUdpSocket(address.c_str(), next);
  EXPECT_TRUE(c.Valid());
}

TEST_F(UdpTest, ProbeOfAnUnusableAddressFindsNothing) {
  EXPECT_EQ(ProbeFreePort("not an address"), 0);
#ifndef _WIN32
  // Not an address of this host: every bind fails. (Wine lets such a bind through.)
  EXPECT_EQ(ProbeFreePort("192.0.2.250"), 0);
#endif
}

TEST_F(UdpTest, PortZeroLetsTheSystemChoose) {
  platform::Socket s = OpenBoundUdpSocket(TestAddress().c_str(), 0);
  ASSERT_TRUE(s.Valid());
  uint16_t port = 0;
  ASSERT_TRUE(platform::LocalEndpoint(s.Get(), nullptr, &port));
  EXPECT_NE(port, 0);
}

TEST_F(UdpTest, SendsAreSkippedOnInvalidSocketsAndAddresses) {
  const char data[] = "x";
  EXPECT_FALSE(SendDatagram(platform::kInvalidSocket, "127.0.0.1", 9, data, 1));
  platform::Socket s = OpenBoundUdpSocket(TestAddress().c_str(), 0);
  EXPECT_FALSE(SendDatagram(s.Get(), "127.0.0", 9, data, 1));
  EXPECT_TRUE(SendDatagram(s.Get(), TestAddress().c_str(), 9, data, 1));
}

TEST_F(UdpTest, LocalAddressIsDottedText) {
  char address[20] = {};
  if (!FindLocalAddress(address, sizeof address)) GTEST_SKIP() << "host name does not resolve";
  uint32_t parsed = 0;
  EXPECT_TRUE(platform::ParseIpv4(address, &parsed)) << address;
}

TEST(Ipv4TextTest, ParsesAndFormatsStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.0.0.0", true},    {"255.255.255.255", true}, {"192.168.1.20", true},
               {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.", false},
               {"1..2.3", false},    {"a.b.c.d", false},        {"", false},
               {"1.2.3.4 ", false}};
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(platform::ParseIpv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      char back[20];
      platform::FormatIpv4(address, back, sizeof back);
      EXPECT_STREQ(back, c.text);
    }
  }
}

}  // namespace
}  // namespace p2p::wire
