// Two Pontel peers (p2pcaller, which loads libpontel.so) reach each other through real NATs:
// each behind its own router namespace (natlab.sh up-pair), or both on one LAN, with the reference
// STUN, credential and relay servers on the public side. Each case asserts which candidate became
// the active channel, or that no path was left, and that media and file-transfer packets arrive
// byte for byte both ways. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p/support/capture.h"
#include "tests/p2p/support/pair_lab.h"
#include "tests/p2p/support/peer_pair.h"
#include "tests/p2p/support/reference_servers.h"
#include "tools/p2pcaller/peer_text.h"

namespace {

const char kLabBase[] = "ppair";
// A tenth of the real periods: a retry series takes 3.4 s, long enough for the second peer's
// candidates to reach the first while its link tests still run on a busy machine.
const char kDivisor[] = "VELMORA_TIME_DIVISOR=10";
const char kRelayIp[] = "203.0.113.12";
const int kRelayPort = 3480;

using p2ptest::InNamespace;
using p2ptest::PairLab;

enum class Path { kLocal, kTraversal, kRelay, kNoPath, kChannelLost };

struct Case {
  const char* name;
  const char* kindA;
  const char* kindB;
  Path path;
  std::vector<std::string> flagsA;
  std::vector<std::string> flagsB;
  std::vector<std::string> relayFlags;
  bool capture = false;            // check raw data and the RTP stream on the wire at peer b
  bool file = false;               // peer a also sends a file to peer b
  const char* noPathBecause = "";  // an event line both peers show before "nopath"
  bool relayByGathering = false;   // each peer's relay candidate comes before any failed test
};

// Position of the first line starting with `prefix` and holding `text`, or the line count.
size_t FirstLine(const std::vector<std::string>& lines, const std::string& prefix,
                 const std::string& text = "") {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, prefix.size(), prefix) == 0 && lines[i].find(text) != std::string::npos)
      return i;
  }
  return lines.size();
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PeerMatrixTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0) p2ptest::RunShell(std::string(NATLAB_SCRIPT) + " clean-stale " + kLabBase);
  }
};

TEST_P(PeerMatrixTest, PeersFindTheirPath) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!p2ptest::PontelHasConnections()) GTEST_SKIP() << "the library has no connection exports yet";
  const Case& c = GetParam();
  static int serial = 0;
  const std::string name =
      std::string(kLabBase) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  PairLab lab(name, std::string(c.kindA) + " " + c.kindB);
  ASSERT_TRUE(lab.Up()) << lab.Log();

  p2ptest::ServerLayout layout;
  layout.primaryIp = "203.0.113.10";
  layout.alternateIp = "203.0.113.11";
  layout.launcher = InNamespace(lab.Namespace("pub"));
  p2ptest::ReferenceServers servers(layout, {}, {});
  p2ptest::TempFolder relayFolder;
  ASSERT_TRUE(p2ptest::MakeCertificate(relayFolder.Path()));
  std::vector<std::string> relayArgs = InNamespace(lab.Namespace("pub"));
  relayArgs.insert(
      relayArgs.end(),
      {RELAY_SERVER_PATH, "--listen", std::string(kRelayIp) + ":" + std::to_string(kRelayPort),
       "--cert", relayFolder.Path() + "/cert.pem", "--key", relayFolder.Path() + "/key.pem"});
  relayArgs.insert(relayArgs.end(), c.relayFlags.begin(), c.relayFlags.end());
  p2ptest::ChildProcess relay(relayArgs);
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(relay.WaitForLine("ready", 10000)) << relay.Output();

  const bool lan = std::string(c.kindA) == "lan";
  const std::string local[2] = {lan ? "198.51.100.2" : "192.0.2.2",
                                lan ? "198.51.100.3" : "192.0.2.66"};
  const std::string publicIp[2] = {lan ? "198.51.100.2" : "203.0.113.1",
                                   lan ? "198.51.100.3" : "203.0.113.2"};

  p2ptest::PeerPair pair;
  std::unique_ptr<p2ptest::Capture> capture;
  if (c.capture) {
    capture.reset(
        new p2ptest::Capture(InNamespace(lab.Namespace("b")), "eth0", pair.Folder() + "/b.pcapng"));
    ASSERT_TRUE(capture->WaitStarted(10000));
  }
  std::string file = pair.Folder() + "/file.bin";
  if (c.file) {
    ASSERT_EQ(p2ptest::RunShell("head -c 300000 /dev/urandom > " + file), 0);
  }
  for (int side = 0; side < 2; ++side) {
    std::vector<std::string> argv = InNamespace(lab.Namespace(side ? "b" : "a"));
    argv.insert(argv.end(), {P2PCALLER_PATH, "--peer", "--role", std::to_string(side), "--stun",
                             servers.StunEndpoint(), "--credential", servers.CredentialEndpoint(),
                             "--relay", std::string(kRelayIp) + ":" + std::to_string(kRelayPort),
                             "--local", local[side], "--inbox", pair.Inbox(side), "--outbox",
                             pair.Outbox(side), "--timeout-ms", "90000"});
    const std::vector<std::string>& flags = side ? c.flagsB : c.flagsA;
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (c.file && side == 0) argv.insert(argv.end(), {"--send-file", file});
    if (c.file && side == 1) argv.insert(argv.end(), {"--receive-file", file + ".received"});
    pair.Start(side, argv, {kDivisor});
  }
  const std::string logs = "\n" + lab.Log();
  auto Logs = [&] { return pair.Log(0) + pair.Log(1) + "--- relay\n" + relay.Output(); };

  if (c.path == Path::kNoPath) {
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(pair.WaitFor(side, "nopath", 60000, "bye")) << Logs();
      EXPECT_EQ(pair.Process(side).Wait(20000), 0) << Logs();
      EXPECT_TRUE(pair.Lines(side, "active").empty()) << Logs();
      EXPECT_TRUE(pair.Lines(side, "recv-").empty()) << Logs();
      for (const std::string& line : pair.Lines(side, "gathered ")) {
        EXPECT_TRUE(p2pcaller::Field(line, "type") != "relay" || *c.noPathBecause) << Logs();
      }
      if (*c.noPathBecause) {
        EXPECT_FALSE(pair.Lines(side, c.noPathBecause).empty()) << Logs();
      }
    }
    return;
  }

  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(pair.WaitFor(side, "complete", 60000, "bye")) << Logs();
  }
  // Which candidate carries the channel.
  for (int side = 0; side < 2; ++side) {
    const std::string active = p2ptest::After(pair.Lines(side, "active "), "active ");
    ASSERT_FALSE(active.empty()) << Logs();
    switch (c.path) {
      case Path::kLocal:
        // The raw-UDP or the ICE-style local candidate, whichever the tests found first.
        EXPECT_TRUE(p2pcaller::Field(active, "type") == "local" ||
                    p2pcaller::Field(active, "type") == "local_udp")
            << Logs();
        EXPECT_EQ(p2pcaller::Field(active, "ip"), local[side]) << Logs();
        break;
      case Path::kTraversal:
      case Path::kChannelLost:
        EXPECT_EQ(p2pcaller::Field(active, "type"), "traversal") << Logs();
        EXPECT_EQ(p2pcaller::Field(active, "ip"), publicIp[side]) << Logs();
        break;
      case Path::kRelay:
        EXPECT_EQ(p2pcaller::Field(active, "type"), "relay") << Logs();
        EXPECT_EQ(p2pcaller::Field(active, "ip"), kRelayIp) << Logs();
        break;
      default:
        break;
    }
    EXPECT_EQ(p2pcaller::Field(active, "rc"), "0") << Logs();
  }
  // The automatic relay rule of the gathering, not the fallback after failed link tests.
  for (int side = 0; side < 2 && c.relayByGathering; ++side) {
    const std::vector<std::string> lines = pair.Lines(side, "");
    const size_t relay = FirstLine(lines, "gathered ", "type=relay");
    EXPECT_LT(relay, lines.size()) << Logs();
    EXPECT_LT(relay, FirstLine(lines, "link result=1")) << Logs();
  }
  // Media and file-transfer packets both ways, byte for byte.
  EXPECT_EQ(pair.CompareBursts(), "") << Logs();
  if (c.file) {
    std::string sent = p2ptest::After(pair.Lines(0, "file-sent "), "file-sent ");
    std::string received = p2ptest::After(pair.Lines(1, "file-received "), "file-received ");
    EXPECT_EQ(p2pcaller::Field(sent, "fnv"), p2pcaller::Field(received, "fnv")) << Logs();
    EXPECT_EQ(p2pcaller::Field(received, "size"), "300000") << Logs();
    EXPECT_EQ(p2ptest::RunShell("cmp " + file + " " + file + ".received"), 0);
  }

  if (c.path == Path::kChannelLost) {
    // Cut the path at peer a's router; both keep-alives go unanswered. The capture on a's LAN
    // side sees what a sends and what still reaches it.
    p2ptest::Capture afterCut(InNamespace(lab.Namespace("ra")), "lan",
                              pair.Folder() + "/cut.pcapng");
    ASSERT_TRUE(afterCut.WaitStarted(10000));
    ASSERT_EQ(p2ptest::RunShell("ip netns exec " + lab.Namespace("ra") +
                                " iptables -w -I FORWARD -p udp -j DROP"),
              0);
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(pair.WaitFor(side, "lost result=0 payload=1", 60000)) << Logs();
    }
    afterCut.Stop();
    // Binding requests from a since anything last reached it: the keep-alives left unanswered.
    int unanswered = 0;
    for (const p2ptest::Datagram& d : afterCut.Datagrams()) {
      if (d.destination.compare(0, local[0].size() + 1, local[0] + ":") == 0) {
        unanswered = 0;
      } else if (d.source.compare(0, local[0].size() + 1, local[0] + ":") == 0 &&
                 d.hex.compare(0, 4, "0001") == 0) {
        ++unanswered;
      }
    }
    EXPECT_EQ(unanswered, 9) << Logs();
    for (int side = 0; side < 2; ++side) pair.Command(side, "close");
  }
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(pair.Process(side).Wait(20000), 0) << Logs();
    // The last lines may still be on their way through the signalling files.
    EXPECT_TRUE(pair.WaitFor(side, "bye", 5000)) << Logs();
    EXPECT_FALSE(pair.Lines(side, "closed rc=0 handle=null").empty()) << Logs();
  }

  if (capture) {
    capture->Stop();
    // P2PA_SendData has no notification on the receiving side: its datagrams, unchanged, on the
    // wire.
    std::vector<p2ptest::Datagram> datagrams = capture->Datagrams();
    std::vector<std::string> raw = pair.Lines(0, "sent-raw ");
    ASSERT_FALSE(raw.empty());
    for (const std::string& line : raw) {
      const std::string hex = p2pcaller::Field(line, "hex");
      bool seen = false;
      for (const p2ptest::Datagram& d : datagrams)
        seen |= d.hex == hex && d.destination.compare(0, local[1].size(), local[1]) == 0;
      EXPECT_TRUE(seen) << line;
    }
    // The media stream through tshark's RTP dissector: every packet a sent, in its fields.
    const std::string port =
        p2pcaller::Field(p2ptest::After(pair.Lines(1, "start-link "), "start-link "), "port");
    std::string rtp = capture->Tshark("-d udp.port==" + port +
                                      ",rtp -Y \"rtp.ssrc==0x5a5a0000\" -T fields -e rtp.seq -e "
                                      "rtp.timestamp -e rtp.p_type -e rtp.marker -e rtp.cc");
    std::vector<std::string> expected;
    for (const std::string& line : pair.Lines(0, "sent-media ")) {
      expected.push_back(p2pcaller::Field(line, "seq") + "\t" + p2pcaller::Field(line, "ts") +
                         "\t" + p2pcaller::Field(line, "pt") + "\t" +
                         p2pcaller::Field(line, "marker") + "\t" + p2pcaller::Field(line, "cc"));
    }
    std::vector<std::string> dissected;
    std::istringstream lines(rtp);
    std::string l;
    while (std::getline(lines, l)) dissected.push_back(l);
    std::sort(expected.begin(), expected.end());
    std::sort(dissected.begin(), dissected.end());
    EXPECT_EQ(dissected, expected) << rtp;
  }
}

// Any relay that holds the shared key serves any client: two relays, two pairs of peers behind
// symmetric NATs at once, and in each pair the peers use different relays (a and d the first, b
// and c the second). Each pair gets its relayed channel and its packets through.
TEST(TwoRelaysTest, TwoRelaysServeTwoPairsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!p2ptest::PontelHasConnections()) GTEST_SKIP() << "the library has no connection exports yet";
  const std::string name = std::string(kLabBase) + "-" + std::to_string(getpid()) + "-relays";
  PairLab lab(name, "symmetric", "up-two-pairs");
  ASSERT_TRUE(lab.Up()) << lab.Log();

  p2ptest::ServerLayout layout;
  layout.primaryIp = "203.0.113.10";
  layout.alternateIp = "203.0.113.11";
  layout.launcher = InNamespace(lab.Namespace("pub"));
  p2ptest::ReferenceServers servers(layout, {}, {});
  p2ptest::TempFolder certificate;
  ASSERT_TRUE(p2ptest::MakeCertificate(certificate.Path()));
  const std::string relayAddress[2] = {std::string(kRelayIp) + ":" + std::to_string(kRelayPort),
                                       "203.0.113.13:" + std::to_string(kRelayPort)};
  std::unique_ptr<p2ptest::ChildProcess> relay[2];
  for (int r = 0; r < 2; ++r) {
    std::vector<std::string> argv = InNamespace(lab.Namespace("pub"));
    argv.insert(argv.end(),
                {RELAY_SERVER_PATH, "--listen", relayAddress[r], "--cert",
                 certificate.Path() + "/cert.pem", "--key", certificate.Path() + "/key.pem"});
    relay[r].reset(new p2ptest::ChildProcess(argv));
  }
  ASSERT_TRUE(servers.WaitReady(10000));
  for (int r = 0; r < 2; ++r) ASSERT_TRUE(relay[r]->WaitForLine("ready", 10000));

  struct Peer {
    const char* ns;
    const char* local;
    int relay;
  } peers[2][2] = {{{"a", "192.0.2.2", 0}, {"b", "192.0.2.66", 1}},
                   {{"c", "192.0.2.130", 1}, {"d", "192.0.2.194", 0}}};
  p2ptest::PeerPair pair[2];
  for (int p = 0; p < 2; ++p) {
    for (int side = 0; side < 2; ++side) {
      const Peer& peer = peers[p][side];
      std::vector<std::string> argv = InNamespace(lab.Namespace(peer.ns));
      argv.insert(argv.end(),
                  {P2PCALLER_PATH, "--peer", "--role", std::to_string(side), "--stun",
                   servers.StunEndpoint(), "--credential", servers.CredentialEndpoint(), "--relay",
                   relayAddress[peer.relay], "--local", peer.local, "--inbox", pair[p].Inbox(side),
                   "--outbox", pair[p].Outbox(side), "--timeout-ms", "90000"});
      pair[p].Start(side, argv, {kDivisor});
    }
  }
  auto Logs = [&] {
    return "--- pair 1\n" + pair[0].Log(0) + pair[0].Log(1) + "--- pair 2\n" + pair[1].Log(0) +
           pair[1].Log(1) + "--- relay 1\n" + relay[0]->Output() + "--- relay 2\n" +
           relay[1]->Output();
  };
  for (int p = 0; p < 2; ++p) {
    for (int side = 0; side < 2; ++side)
      ASSERT_TRUE(pair[p].WaitFor(side, "complete", 60000, "bye")) << Logs();
  }
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    for (int side = 0; side < 2; ++side) {
      const std::string active = p2ptest::After(pair[p].Lines(side, "active "), "active ");
      EXPECT_EQ(p2pcaller::Field(active, "type"), "relay") << Logs();
      const std::string ip = p2pcaller::Field(active, "ip");
      EXPECT_TRUE(ip == kRelayIp || ip == "203.0.113.13") << Logs();
    }
    EXPECT_EQ(pair[p].CompareBursts(), "") << Logs();
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(pair[p].Process(side).Wait(20000), 0) << Logs();
      EXPECT_TRUE(pair[p].WaitFor(side, "bye", 5000)) << Logs();
    }
  }
  // Each relay held an allocation for one peer of each pair: a and d on the first, b and c on
  // the second (each peer's public address is its router's, 203.0.113.1 to .4).
  const char* owners[2][2] = {{"203.0.113.1:", "203.0.113.4:"}, {"203.0.113.2:", "203.0.113.3:"}};
  for (int r = 0; r < 2; ++r) {
    for (const char* owner : owners[r])
      EXPECT_GE(relay[r]->CountLines(std::string("owner=") + owner), 1) << owner << Logs();
  }
}

const std::vector<std::string> kNoOwnRelay = {"--no-own-relay"};
const std::vector<std::string> kNoRelaySession = {"--session", "2"};

INSTANTIATE_TEST_SUITE_P(
    Pairs, PeerMatrixTest,
    ::testing::Values(
        Case{"SameLan", "lan", "lan", Path::kLocal, {}, {}, {}},
        Case{"FullCone", "fullcone", "fullcone", Path::kTraversal, {}, {}, {}, true, true},
        Case{"PortRestricted", "portrestricted", "portrestricted", Path::kTraversal, {}, {}, {}},
        Case{"SymmetricToPortRestricted",
             "symmetric",
             "portrestricted",
             Path::kRelay,
             {},
             kNoOwnRelay,
             {}},
        Case{"SymmetricBoth",
             "symmetric",
             "symmetric",
             Path::kRelay,
             {},
             {},
             {},
             false,
             false,
             "",
             true},
        Case{"SymmetricBothNoRelaySession",
             "symmetric",
             "symmetric",
             Path::kNoPath,
             kNoRelaySession,
             kNoRelaySession,
             {}},
        Case{"RelayRefusesAllocation",
             "symmetric",
             "symmetric",
             Path::kNoPath,
             {},
             {},
             {"--allocate-error", "486"},
             false,
             false,
             "gather-failed result=1 what=3"},
        Case{"RelayAnswers300",
             "symmetric",
             "symmetric",
             Path::kNoPath,
             {},
             {},
             {"--allocate-error", "300"},
             false,
             false,
             "gather-failed result=1 what=3"},
        Case{"KeepAliveLost",
             "portrestricted",
             "portrestricted",
             Path::kChannelLost,
             {"--hold"},
             {"--hold"},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
