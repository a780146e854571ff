// The reference STUN server as a process: which socket answers each CHANGE-REQUEST, what the
// answer carries, the failure switches, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/child_process.h"

namespace {

using p2p::wire::Message;

constexpr int kPrimaryPort = 3478;
constexpr int kAlternatePort = 3479;
// A fixed 40-character user name goes into every binding request these tests send.
const char kUser[] = "0123456789abcdef0123456789abcdef01234567";

class StunServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary and alternate endpoints share one prefix and end in 1 and 2. The client takes a
    // prefix from a second call and ends in 9, so the mapped address can be told apart from either
    // server address.
    const std::string prefix = p2ptest::UniqueLoopbackPrefix();
    m_primary = prefix + "1";
    m_alternate = prefix + "2";
    m_client = p2ptest::UniqueLoopbackPrefix() + "9";
  }

  // Starts the server on the two fixed endpoints, adds `flags` at the end, and waits up to 10 s
  // for its "ready" line. A missed line is only an EXPECT failure, so the caller still gets the
  // process, and its later Ask calls fail instead.
  std::unique_ptr<p2ptest::ChildProcess> StartServer(std::vector<std::string> flags) {
    std::vector<std::string> argv = {STUN_SERVER_PATH, "--primary",
                                     m_primary + ":" + std::to_string(kPrimaryPort), "--alternate",
                                     m_alternate + ":" + std::to_string(kAlternatePort)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::unique_ptr<p2ptest::ChildProcess> server(new p2ptest::ChildProcess(argv));
    EXPECT_TRUE(server->WaitForLine("ready", 10000)) << server->Output();
    return server;
  }

  // Sends a binding request to the primary endpoint and returns the answer's source and message,
  // or false when none came within timeoutMs.
  bool Ask(uint32_t change, std::string* source, int* sourcePort, Message* answer,
           int timeoutMs = 3000) {
    uint32_t client = 0, primary = 0;
    platform::ParseIpv4(m_client.c_str(), &client);
    platform::ParseIpv4(m_primary.c_str(), &primary);
    platform::Socket s = platform::OpenUdpSocket();
    // The socket binds to the client address on port 0, so the system picks the port. The
    // mapped-address checks later compare against exactly this address and port.
    if (!platform::BindIpv4(s.Get(), client, 0)) return false;
    uint8_t request[p2p::wire::kMaxMessageSize];
    size_t n = p2p::wire::BuildBindingRequest(1, "4711", kUser, change, request);
    platform::SendTo(s.Get(), primary, kPrimaryPort, request, n);
    // The default wait is 3 s. The silent test passes 300 ms because there it expects nothing to
    // arrive.
    if (platform::WaitReadable(s.Get(), timeoutMs, nullptr) != platform::WaitResult::kReady) {
      return false;
    }
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int got = platform::ReceiveFrom(s.Get(), buffer, sizeof buffer, &from, &fromPort);
    if (got <= 0 || !p2p::wire::ParseMessage(buffer, static_cast<size_t>(got), answer)) {
      return false;
    }
    char text[20];
    platform::FormatIpv4(from, text, sizeof text);
    *source = text;
    *sourcePort = fromPort;
    uint16_t localPort = 0;
    // This reads back the port the system chose. It is stored only when an answer was parsed, so
    // m_lastClientPort belongs to the last Ask that succeeded.
    platform::LocalEndpoint(s.Get(), nullptr, &localPort);
    m_lastClientPort = localPort;
    return true;
  }

  std::string m_primary, m_alternate, m_client;
  uint16_t m_lastClientPort = 0;
};

TEST_F(StunServerTest, AnswersFromTheSocketTheChangeRequestSelects) {
  auto server = StartServer({});
  struct Case {
    uint32_t change;
    bool otherAddress;
    bool otherPort;
  } cases[] = {{0, false, false}, {2, false, true}, {4, true, false}, {6, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    std::string source;
    int sourcePort = 0;
    std::unique_ptr<Message> answer(new Message);
    ASSERT_TRUE(Ask(c.change, &source, &sourcePort, answer.get()));
    EXPECT_EQ(source, c.otherAddress ? m_alternate : m_primary);
    EXPECT_EQ(sourcePort, c.otherPort ? kAlternatePort : kPrimaryPort);
    EXPECT_EQ(answer->type, p2p::wire::kBindingResponse);
    EXPECT_STREQ(answer->transactionId, "4711");

    uint32_t address = 0;
    uint16_t port = 0;
    const p2p::wire::Attribute* mapped =
        p2p::wire::FindAttribute(*answer, p2p::wire::kMappedAddress);
    ASSERT_NE(mapped, nullptr);
    ASSERT_TRUE(p2p::wire::DecodeAddressValue(*mapped, &address, &port));
    char text[20];
    platform::FormatIpv4(address, text, sizeof text);
    EXPECT_EQ(text, m_client);
    EXPECT_EQ(port, m_lastClientPort);

    // CHANGED-ADDRESS must name the alternate endpoint in every case, whichever socket sent the
    // answer.
    const p2p::wire::Attribute* changed =
        p2p::wire::FindAttribute(*answer, p2p::wire::kChangedAddress);
    ASSERT_NE(changed, nullptr);
    ASSERT_TRUE(p2p::wire::DecodeAddressValue(*changed, &address, &port));
    platform::FormatIpv4(address, text, sizeof text);
    EXPECT_EQ(text, m_alternate);
    EXPECT_EQ(port, kAlternatePort);
  }
  // A clean stop means exit code 0 and then a "stopped" line within one second.
  EXPECT_EQ(server->Stop(5000), 0);
  EXPECT_TRUE(server->WaitForLine("stopped", 1000));
}

TEST_F(StunServerTest, NoChangedAddressSwitchLeavesItOut) {
  auto server = StartServer({"--no-changed-address"});
  std::string source;
  int sourcePort = 0;
  std::unique_ptr<Message> answer(new Message);
  ASSERT_TRUE(Ask(0, &source, &sourcePort, answer.get()));
  EXPECT_NE(p2p::wire::FindAttribute(*answer, p2p::wire::kMappedAddress), nullptr);
  EXPECT_EQ(p2p::wire::FindAttribute(*answer, p2p::wire::kChangedAddress), nullptr);
}

// With --silent, the 300 ms wait must end without an answer. The server still prints the request's
// change value, so "change=6" shows that the request did arrive.
TEST_F(StunServerTest, SilentSwitchLogsButNeverAnswers) {
  auto server = StartServer({"--silent"});
  std::string source;
  int sourcePort = 0;
  std::unique_ptr<Message> answer(new Message);
  EXPECT_FALSE(Ask(6, &source, &sourcePort, answer.get(), 300));
  EXPECT_TRUE(server->WaitForLine("change=6", 1000));
}

// Exit code 2 marks a refused command line: an alternate endpoint on the primary's address, or no
// alternate at all.
TEST_F(StunServerTest, RefusesBadArguments) {
  p2ptest::ChildProcess same(
      {STUN_SERVER_PATH, "--primary", m_primary + ":3478", "--alternate", m_primary + ":3479"});
  EXPECT_EQ(same.Wait(5000), 2);
  p2ptest::ChildProcess missing({STUN_SERVER_PATH, "--primary", m_primary + ":3478"});
  EXPECT_EQ(missing.Wait(5000), 2);
}

}  // namespace
