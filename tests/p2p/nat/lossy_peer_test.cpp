// Two Pontel peers behind their NATs as in the peer matrix, but peer a's router has a bad public
// link: the packets cross it through impaired_link, which drops, delays (150 ms ± 50 ms, so they
// also arrive out of order) and duplicates them, seeded. A path that two peers find on a clean
// network they still find, and a file still arrives whole; the library's retry intervals and the
// file transfer's repeats absorb the loss. Each case prints a "figure" line: time from the first
// link test to the active channel on each side, and the file transfer's throughput, rounds and
// resent chunks. Needs root.
//
//   PONTEL_LOSSY_RUNS=N      runs of each case (default 1); the last line gives median and worst
//   PONTEL_LOSSY_ALL=1       also the clean baselines and the relayed path at 30 % loss
//   PONTEL_LOSSY_DIVISOR=N   the library's time divisor (default 2)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/p2p/support/pair_lab.h"
#include "tests/p2p/support/peer_pair.h"
#include "tests/p2p/support/reference_servers.h"
#include "tools/p2pcaller/peer_text.h"

namespace {

using p2ptest::InNamespace;

const char kLabBase[] = "plossy";
const char kRelayIp[] = "203.0.113.12";
const int kRelayPort = 3480;
const int kFileBytes = 200000;
// The library's time divisor, the same for a clean and a bad link so that their figures
// compare. Only periods are divided, not the way through: at a tenth, a retry series (3.4 s) can
// end before the other peer's first packet, 150 ms late, has opened its NAT for the answers, and
// a credential exchange's wait (6 s) is short for TCP's own retransmissions at 30 % loss.
const int kDivisor = 2;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

struct Case {
  const char* name;
  const char* kind;  // both routers
  const char* path;  // the active candidate's type on a clean network
  double loss;       // per packet and direction on peer a's router's public link
  bool always;       // run without PONTEL_LOSSY_ALL
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The figures of every run of a case, for the summary after the last one.
struct Figures {
  std::vector<long> connectMs;
  std::vector<double> throughput;
  std::vector<long> resent;
};
std::map<std::string, Figures> g_figures;

long Median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

class LossyPeerTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0) p2ptest::RunShell(std::string(NATLAB_SCRIPT) + " clean-stale " + kLabBase);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, f] : g_figures) {
      std::vector<long> throughput;
      for (double t : f.throughput) throughput.push_back(static_cast<long>(t * 1000));
      std::printf(
          "summary case=%s runs=%zu connect_ms_median=%ld connect_ms_worst=%ld "
          "kbytes_per_s_median=%ld kbytes_per_s_worst=%ld resent_median=%ld resent_worst=%ld\n",
          name.c_str(), f.connectMs.size(), Median(f.connectMs),
          *std::max_element(f.connectMs.begin(), f.connectMs.end()), Median(throughput),
          *std::min_element(throughput.begin(), throughput.end()), Median(f.resent),
          *std::max_element(f.resent.begin(), f.resent.end()));
    }
    std::fflush(stdout);
    g_figures.clear();
  }

  void RunOnce(const Case& c, int run);
};

void LossyPeerTest::RunOnce(const Case& c, int run) {
  static int serial = 0;
  const std::string name =
      std::string(kLabBase) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  p2ptest::PairLab lab(name, std::string(c.kind) + " " + c.kind + " tun");
  ASSERT_TRUE(lab.Up()) << lab.Log();
  const bool impaired = c.loss > 0;
  const std::string seed = std::to_string(1000 + run);
  // Peer a's router has the bad link; every datagram between the peers, and every exchange of
  // peer a with the servers, crosses it once. Peer b's router has a clean one.
  const std::vector<std::string> link = {
      IMPAIRED_LINK_PATH,
      "--seed",
      seed,
      "--loss",
      std::to_string(c.loss),
      "--duplicate",
      impaired ? "0.05" : "0",
      "--delay-ms",
      impaired ? "150" : "0",
      "--jitter-ms",
      impaired ? "50" : "0",
      "--link",
      lab.Namespace("ra") + ":pub=" + lab.Namespace("pub") + ":ra",
      "--loss",
      "0",
      "--duplicate",
      "0",
      "--delay-ms",
      "0",
      "--jitter-ms",
      "0",
      "--link",
      lab.Namespace("rb") + ":pub=" + lab.Namespace("pub") + ":rb"};
  p2ptest::ChildProcess impairment(link);
  ASSERT_TRUE(impairment.WaitForLine("ready", 10000)) << impairment.Output();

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
  p2ptest::ChildProcess relay(relayArgs);
  ASSERT_TRUE(servers.WaitReady(10000));
  ASSERT_TRUE(relay.WaitForLine("ready", 10000)) << relay.Output();

  const std::string local[2] = {"192.0.2.2", "192.0.2.66"};
  const std::string divisor =
      "VELMORA_TIME_DIVISOR=" + std::to_string(EnvNumber("PONTEL_LOSSY_DIVISOR", kDivisor));
  p2ptest::PeerPair pair;
  const std::string file = pair.Folder() + "/file.bin";
  ASSERT_EQ(p2ptest::RunShell("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + file),
            0);
  for (int side = 0; side < 2; ++side) {
    std::vector<std::string> argv = InNamespace(lab.Namespace(side ? "b" : "a"));
    argv.insert(argv.end(),
                {P2PCALLER_PATH, "--peer",
                 "--role",       std::to_string(side),
                 "--stun",       servers.StunEndpoint(),
                 "--credential", servers.CredentialEndpoint(),
                 "--relay",      std::string(kRelayIp) + ":" + std::to_string(kRelayPort),
                 "--local",      local[side],
                 "--inbox",      pair.Inbox(side),
                 "--outbox",     pair.Outbox(side),
                 "--timeout-ms", "240000",
                 "--media",      "0",
                 "--ft",         "0",
                 "--raw",        "0"});
    if (side == 0) argv.insert(argv.end(), {"--send-file", file});
    if (side == 1) argv.insert(argv.end(), {"--receive-file", file + ".received"});
    pair.Start(side, argv, {divisor});
  }
  auto Logs = [&] {
    return pair.Log(0) + pair.Log(1) + "--- link\n" + impairment.Output() + "\n--- relay\n" +
           relay.Output();
  };
  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(pair.WaitFor(side, "complete", 200000, "bye")) << Logs();
  }
  long connectMs = 0;
  for (int side = 0; side < 2; ++side) {
    const std::string active = p2ptest::After(pair.Lines(side, "active "), "active ");
    ASSERT_FALSE(active.empty()) << Logs();
    EXPECT_EQ(p2pcaller::Field(active, "rc"), "0") << Logs();
    // At 10 % the path is the one of a clean network; at 30 % a direct path whose link tests all
    // went unanswered may give way to the relay, which is still a connection.
    if (c.loss <= 0.1) {
      EXPECT_EQ(p2pcaller::Field(active, "type"), c.path) << Logs();
    }
    const long first = pair.MillisecondsAt(side, "linktest ");
    const long activated = pair.MillisecondsAt(side, "active ");
    ASSERT_GE(first, 0) << Logs();
    connectMs = std::max(connectMs, activated - first);
  }
  const std::string sent = p2ptest::After(pair.Lines(0, "file-sent "), "file-sent ");
  const std::string received = p2ptest::After(pair.Lines(1, "file-received "), "file-received ");
  ASSERT_FALSE(sent.empty()) << Logs();
  EXPECT_EQ(p2pcaller::Field(sent, "fnv"), p2pcaller::Field(received, "fnv")) << Logs();
  EXPECT_EQ(p2pcaller::Field(received, "size"), std::to_string(kFileBytes)) << Logs();
  EXPECT_EQ(p2ptest::RunShell("cmp " + file + " " + file + ".received"), 0);
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(pair.Process(side).Wait(30000), 0) << Logs();
  }
  impairment.Stop(5000);

  Figures& f = g_figures[c.name];
  f.connectMs.push_back(connectMs);
  f.throughput.push_back(std::atof(p2pcaller::Field(sent, "mbytes_per_s").c_str()));
  f.resent.push_back(std::atol(p2pcaller::Field(sent, "resent").c_str()));
  std::string counts = impairment.Output();
  counts = counts.substr(counts.find("stopped") == std::string::npos ? counts.size()
                                                                     : counts.find("stopped") + 8);
  if (!counts.empty() && counts.back() == '\n') counts.pop_back();
  std::printf("figure case=%s run=%d connect_ms=%ld file %s link %s\n", c.name, run, connectMs,
              sent.c_str(), counts.c_str());
  std::fflush(stdout);
}

TEST_P(LossyPeerTest, PeersStillConnectAndTransfer) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!p2ptest::PontelHasConnections()) GTEST_SKIP() << "the library has no connection exports yet";
  const Case& c = GetParam();
  if (!c.always && EnvNumber("PONTEL_LOSSY_ALL", 0) == 0) {
    GTEST_SKIP() << "a figure for the report (PONTEL_LOSSY_ALL=1)";
  }
  const int runs = std::max(1, EnvNumber("PONTEL_LOSSY_RUNS", 1));
  for (int run = 0; run < runs && !HasFatalFailure(); ++run) RunOnce(c, run);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LossyPeerTest,
    ::testing::Values(Case{"PortRestrictedClean", "portrestricted", "traversal", 0, false},
                      Case{"PortRestrictedLoss10", "portrestricted", "traversal", 0.1, true},
                      Case{"PortRestrictedLoss30", "portrestricted", "traversal", 0.3, true},
                      Case{"SymmetricRelayClean", "symmetric", "relay", 0, false},
                      Case{"SymmetricRelayLoss10", "symmetric", "relay", 0.1, true},
                      Case{"SymmetricRelayLoss30", "symmetric", "relay", 0.3, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
