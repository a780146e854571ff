// The peer program (p2pcaller) against the signalling it meets on a busy machine: the other peer
// may have read this side's NAT record, opened, gathered and signalled its candidates before this
// side has read the other's NAT record. Those candidates arrive while this side has no connection
// yet; they must still be link tested once it has one, or this side never tests, never hears
// "nopath" and waits out its whole time. The other peer here is a UDP socket of the test on
// loopback, the servers are the reference STUN and credential servers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/platform/socket.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/child_process.h"
#include "tests/p2p/support/reference_servers.h"
#include "tools/p2pcaller/peer_text.h"

namespace {

void AppendLine(const std::string& path, const std::string& line) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr) << path;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

uint32_t Address(const std::string& text) {
  uint32_t a = 0;
  platform::ParseIpv4(text.c_str(), &a);
  return a;
}

TEST(CallerSignals, CandidatesSignalledBeforeTheConnectionOpensAreTested) {
  const std::string prefix = p2ptest::UniqueLoopbackPrefix();
  p2ptest::ServerLayout layout;
  layout.primaryIp = prefix + "1";
  layout.alternateIp = prefix + "2";
  p2ptest::ReferenceServers servers(layout, {}, {});
  ASSERT_TRUE(servers.WaitReady(10000));

  // The other peer's local candidate: a socket that only listens for the link test.
  platform::SocketsReference sockets;
  platform::Socket peer = platform::OpenUdpSocket();
  const std::string peerIp = prefix + "7";
  ASSERT_TRUE(platform::BindIpv4(peer.Get(), Address(peerIp), 0));
  uint16_t peerPort = 0;
  ASSERT_TRUE(platform::LocalEndpoint(peer.Get(), nullptr, &peerPort));
  P2PS_TM_CANDIDATE candidate{};
  std::snprintf(candidate.name, sizeof candidate.name, "rtp-ice-udp");
  std::snprintf(candidate.ip, sizeof candidate.ip, "%s", peerIp.c_str());
  std::snprintf(candidate.transport, sizeof candidate.transport, "udp");
  std::snprintf(candidate.priority, sizeof candidate.priority, "1.0");
  std::snprintf(candidate.type, sizeof candidate.type, "local");
  std::snprintf(candidate.userName, sizeof candidate.userName, "%s",
                "0123456789abcdef0123456789abcdef01234567");
  std::snprintf(candidate.password, sizeof candidate.password, "%s",
                "76543210fedcba9876543210fedcba9876543210");
  candidate.port = peerPort;
  candidate.kind = 2;
  P2PS_STUN_NATTYPE nat{};
  nat.natType = 4;
  std::snprintf(nat.localIp, sizeof nat.localIp, "%s", peerIp.c_str());
  std::snprintf(nat.mappedIp, sizeof nat.mappedIp, "%s", "203.0.113.2");

  // Everything the other peer signals is waiting before this side starts, so that it reads the
  // candidate together with the NAT record, before it opens its connection.
  p2ptest::TempFolder folder;
  const std::string inbox = folder.Path() + "/a.in";
  AppendLine(inbox, "signal nat " + p2pcaller::NatText(nat));
  AppendLine(inbox, "signal candidate " + p2pcaller::CandidateText(candidate));

  p2ptest::ChildProcess caller(
      {P2PCALLER_PATH, "--peer", "--role", "0", "--stun", servers.StunEndpoint(), "--credential",
       servers.CredentialEndpoint(), "--local", prefix + "9", "--session", "2", "--inbox", inbox,
       "--outbox", folder.Path() + "/a.out", "--timeout-ms", "60000"},
      {"VELMORA_TIME_DIVISOR=10"});
  ASSERT_TRUE(caller.WaitForLine("linktest rc=0 ", 30000)) << caller.Output();
  EXPECT_NE(caller.Output().find("linktest rc=0 " + p2pcaller::CandidateText(candidate)),
            std::string::npos)
      << caller.Output();

  // The test reaches the candidate: a binding request on the wire.
  bool request = false;
  for (int i = 0; i < 20 && !request; ++i) {
    if (platform::WaitReadable(peer.Get(), 1000, nullptr) != platform::WaitResult::kReady) continue;
    uint8_t buffer[2048];
    uint32_t sourceNet = 0;
    uint16_t sourcePort = 0;
    const int n = platform::ReceiveFrom(peer.Get(), buffer, sizeof buffer, &sourceNet, &sourcePort);
    p2p::wire::Message m;
    request = n > 0 && p2p::wire::ParseMessage(buffer, static_cast<size_t>(n), &m) &&
              m.type == p2p::wire::kBindingRequest;
  }
  EXPECT_TRUE(request) << caller.Output();

  // Unanswered, the only test fails and, in a session without relay, no path is left.
  EXPECT_TRUE(caller.WaitForLine("nopath", 30000)) << caller.Output();
  EXPECT_EQ(caller.Wait(20000), 0) << caller.Output();
  EXPECT_TRUE(caller.WaitForLine("bye", 5000)) << caller.Output();
}

}  // namespace
