/*
 * Checks that CReceiveLoop binds a UDP socket, runs a receive thread that hands each nonempty
 * datagram to a callback along with the context pointer given to Start, and returns from Close
 * promptly. The callback Record appends into a shared Received record and signals its event when
 * the datagram "last" arrives. The test waits on that event before reading what the thread wrote.
 * Open has to succeed before Start will.
 */
#include "p2p/traversal/receive_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/platform/event.h"
#include "p2p/wire/udp.h"

namespace p2p::traversal {
namespace {

struct Received {
  std::atomic<int> count{0};
  std::vector<std::string> datagrams;  // written by the receive thread before `arrived` is set
  platform::EventHandle arrived = platform::CreateEventObject(true, false);
  ~Received() { platform::CloseEventObject(arrived); }
};

// Callback handed to Start. Its last argument is the context pointer, here the Received record. It
// returns 1 for every datagram.
uint32_t Record(platform::NativeSocket, uint32_t, uint16_t, const uint8_t* data, size_t length,
                void* connection) {
  auto* r = static_cast<Received*>(connection);
  r->datagrams.emplace_back(reinterpret_cast<const char*>(data), length);
  r->count.fetch_add(1);
  if (length == 4 && std::string(reinterpret_cast<const char*>(data), 4) == "last") {
    platform::SetEventObject(r->arrived);
  }
  return 1;
}

class ReceiveLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::StartSockets()); }
  void TearDown() override { platform::StopSockets(); }
};

TEST_F(ReceiveLoopTest, EmptyDatagramIsNotDispatched) {
  Received received;
  CReceiveLoop loop;
  ASSERT_TRUE(loop.Open("127.0.0.1", 0));
  ASSERT_NE(loop.BoundPort(), 0);
  ASSERT_TRUE(loop.Start(&Record, &received));

  platform::Socket sender = wire::OpenBoundUdpSocket("127.0.0.1", 0);
  ASSERT_TRUE(sender.Valid());
  // The zero-length send reports 0 bytes sent, and the loop must drop that datagram rather than
  // call Record with it.
  ASSERT_EQ(platform::SendTo(sender.Get(), loop.BoundAddress(), loop.BoundPort(), "", 0), 0);
  ASSERT_TRUE(wire::SendDatagram(sender.Get(), loop.BoundAddress(), loop.BoundPort(), "x", 1));
  ASSERT_TRUE(wire::SendDatagram(sender.Get(), loop.BoundAddress(), loop.BoundPort(), "last", 4));
  ASSERT_EQ(platform::WaitForAnyEvent(&received.arrived, 1, 5000), 0);

  auto start = std::chrono::steady_clock::now();
  loop.Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(100));
  // Two calls, not three, show that the empty datagram was never dispatched.
  ASSERT_EQ(received.count.load(), 2);
  EXPECT_EQ(received.datagrams[0], "x");
  EXPECT_EQ(received.datagrams[1], "last");
}

TEST_F(ReceiveLoopTest, StartNeedsAnOpenSocket) {
  CReceiveLoop loop;
  // Start on a loop that was never opened fails, and Open rejects an address with an octet above
  // 255.
  EXPECT_FALSE(loop.Start(&Record, nullptr));
  EXPECT_FALSE(loop.Open("300.1.1.1", 0));
}

}  // namespace
}  // namespace p2p::traversal
