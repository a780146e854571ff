// NAT types found by a real Pontel caller behind real NATs: network namespaces joined by veth
// pairs, iptables rules in a router namespace (natlab.sh), the reference servers in a server
// namespace and p2pcaller (which loads libpontel.so) in a client namespace. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/p2p/support/reference_servers.h"

namespace {

const char kLabBase[] = "pnat";
// Periods ten times shorter: a round series takes 3.41 s, the credential wait 6 s. No shorter:
// the first waits of a series (10 and 30 ms) must outlast the STUN server's answers on a loaded
// machine. A request sent again brings one more answer, every datagram uses up one of the
// series' nine waits, and the duplicates of Test I's answers could use up the waits meant for
// Test II's (an open host reported as type 5).
const char kDivisor[] = "VELMORA_TIME_DIVISOR=10";

std::vector<std::string> InNamespace(const std::string& ns) {
  return {"/usr/bin/env", "ip", "netns", "exec", ns};
}

// One laboratory, removed on every path out of the test.
class Lab {
 public:
  Lab(const std::string& name, const std::string& kind) : m_name(name) {
    m_up = p2ptest::RunShell(std::string(NATLAB_SCRIPT) + " up " + name + " " + kind, &m_log) == 0;
  }
  ~Lab() { p2ptest::RunShell(std::string(NATLAB_SCRIPT) + " down " + m_name); }
  bool Up() const { return m_up; }
  const std::string& Log() const { return m_log; }
  std::string Namespace(const char* role) const { return m_name + "-" + role; }

 private:
  std::string m_name;
  std::string m_log;
  bool m_up = false;
};

struct Case {
  const char* name;
  const char* kind;  // natlab.sh kind
  std::vector<std::string> stunFlags;
  std::vector<std::string> credentialFlags;
  int result;
  int natType;
};

class NatMatrixTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0) {
      p2ptest::RunShell(std::string(NATLAB_SCRIPT) + " clean-stale " + kLabBase);
    }
  }
};

TEST_P(NatMatrixTest, CallerReportsTheNatType) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const Case& c = GetParam();
  static int serial = 0;
  const std::string name =
      std::string(kLabBase) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  Lab lab(name, c.kind);
  ASSERT_TRUE(lab.Up()) << lab.Log();

  p2ptest::ServerLayout layout;
  layout.primaryIp = "203.0.113.10";
  layout.alternateIp = "203.0.113.11";
  layout.launcher = InNamespace(lab.Namespace("srv"));
  p2ptest::ReferenceServers servers(layout, c.stunFlags, c.credentialFlags);
  ASSERT_TRUE(servers.WaitReady(10000));

  const bool publicHost = std::string(c.kind) == "open" || std::string(c.kind) == "firewall";
  const std::string local = publicHost ? "198.51.100.2" : "192.0.2.2";
  std::vector<std::string> caller = InNamespace(lab.Namespace("cli"));
  caller.insert(caller.end(),
                {P2PCALLER_PATH, "--stun", servers.StunEndpoint(), "--credential",
                 servers.CredentialEndpoint(), "--local", local, "--timeout-ms", "20000"});
  p2ptest::ChildProcess run(caller, {kDivisor});
  ASSERT_EQ(run.Wait(30000), 0) << run.Output();

  std::smatch m;
  const std::string output = run.Output();
  ASSERT_TRUE(std::regex_search(
      output, m, std::regex("result=(\\d+) nattype=(\\d+) .* local=(\\S*) mapped=(\\S*)")))
      << output;
  EXPECT_EQ(std::stoi(m[1]), c.result) << output;
  EXPECT_EQ(std::stoi(m[2]), c.natType) << output << servers.Stun().Output();
  EXPECT_EQ(m[3], local);
  if (c.result == 0) {
    EXPECT_EQ(m[4], publicHost ? local : "203.0.113.1");
  } else {
    EXPECT_EQ(m[4], "");
    EXPECT_EQ(servers.Stun().CountLines("request"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NatMatrixTest,
    ::testing::Values(Case{"Open", "open", {}, {}, 0, 1},
                      Case{"FullCone", "fullcone", {}, {}, 0, 3},
                      Case{"RestrictedCone", "restricted", {}, {}, 0, 6},
                      Case{"PortRestrictedCone", "portrestricted", {}, {}, 0, 2},
                      Case{"Symmetric", "symmetric", {}, {}, 0, 4},
                      Case{"SymmetricUdpFirewall", "firewall", {}, {}, 0, 5},
                      Case{
                          "NoChangedAddress", "portrestricted", {"--no-changed-address"}, {}, 0, 0},
                      Case{"CredentialFailure", "portrestricted", {}, {"--refuse-tls"}, 2, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
