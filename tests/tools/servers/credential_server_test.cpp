// The reference credential server as a process, through the library's own credential exchange:
// each failure switch gives the outcome the library must survive, and SIGTERM stops it cleanly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "tests/p2p/support/child_process.h"
#include "tools/servers/credential_service.h"

namespace {

using p2p::traversal::CredentialResult;

// The 60 s answer wait becomes 600 ms.
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", "100", 1) == 0;
constexpr int kPort = 3443;

TEST(CredentialServerTest, EachSwitchGivesItsOutcome) {
  ASSERT_TRUE(kScaled);
  p2ptest::TempFolder folder;
  ASSERT_TRUE(p2ptest::MakeCertificate(folder.Path()));
  const std::string address = p2ptest::UniqueLoopbackPrefix() + "1";
  const std::string client = p2ptest::UniqueLoopbackPrefix() + "9";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int family;
    CredentialResult result;
  } cases[] = {{"accepts family 1", {}, 1, CredentialResult::kAccepted},
               {"accepts family 2", {}, 2, CredentialResult::kAccepted},
               {"wrong answer type", {"--wrong-type"}, 1, CredentialResult::kWrongAnswer},
               {"TLS refused", {"--refuse-tls"}, 1, CredentialResult::kHandshakeFailed},
               {"silent", {"--silent"}, 1, CredentialResult::kNoAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {CREDENTIAL_SERVER_PATH,
                                     "--listen",
                                     address + ":" + std::to_string(kPort),
                                     "--cert",
                                     folder.Path() + "/cert.pem",
                                     "--key",
                                     folder.Path() + "/key.pem"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    p2ptest::ChildProcess server(argv);
    ASSERT_TRUE(server.WaitForLine("ready", 10000)) << server.Output();
    char user[p2p::traversal::kCredentialTextSize] = {};
    char pass[p2p::traversal::kCredentialTextSize] = {};
    CredentialResult result = p2p::traversal::ExchangeCredentials(
        address.c_str(), kPort, c.family, client.c_str(), nullptr, user, pass);
    EXPECT_EQ(result, c.result);
    if (result == CredentialResult::kAccepted) {
      EXPECT_EQ(std::strlen(user), 40u);
      char expected[64];
      p2p::traversal::MakePassword(user, expected);
      EXPECT_STREQ(pass, expected);
      EXPECT_TRUE(server.WaitForLine("accepted=1", 1000));
    }
    EXPECT_EQ(server.Stop(5000), 0);
    EXPECT_TRUE(server.WaitForLine("stopped", 1000));
  }
}

// A client that connects and then says nothing holds the server's attention for up to 10 s; the
// others must be served meanwhile, within the library's (here 600 ms) wait, several at once.
TEST(CredentialServerTest, AnIdleConnectionDoesNotStallOthers) {
  ASSERT_TRUE(kScaled);
  p2ptest::TempFolder folder;
  ASSERT_TRUE(p2ptest::MakeCertificate(folder.Path()));
  const std::string address = p2ptest::UniqueLoopbackPrefix() + "1";
  p2ptest::ChildProcess server({CREDENTIAL_SERVER_PATH, "--listen",
                                address + ":" + std::to_string(kPort), "--cert",
                                folder.Path() + "/cert.pem", "--key", folder.Path() + "/key.pem"});
  ASSERT_TRUE(server.WaitForLine("ready", 10000)) << server.Output();

  uint32_t serverNet = 0;
  ASSERT_TRUE(platform::ParseIpv4(address.c_str(), &serverNet));
  platform::Socket idle = platform::OpenTcpSocket();
  ASSERT_TRUE(platform::ConnectTcp(idle.Get(), serverNet, kPort, 5000, nullptr));

  // Two peers and a relay exchange credentials at the same moment.
  std::vector<std::future<CredentialResult>> exchanges;
  for (int i = 0; i < 3; ++i) {
    exchanges.push_back(std::async(std::launch::async, [&address, i] {
      char user[p2p::traversal::kCredentialTextSize] = {};
      char pass[p2p::traversal::kCredentialTextSize] = {};
      const std::string client = "192.0.2." + std::to_string(10 + i);
      return p2p::traversal::ExchangeCredentials(address.c_str(), kPort, 1 + i % 2, client.c_str(),
                                                 nullptr, user, pass);
    }));
  }
  for (auto& e : exchanges) EXPECT_EQ(e.get(), CredentialResult::kAccepted);
  EXPECT_TRUE(server.WaitForLines("accepted=1", 3, 1000)) << server.Output();
  // The idle client is still connected; stopping the server ends its wait at once.
  EXPECT_EQ(server.Stop(2000), 0);
  EXPECT_TRUE(server.WaitForLine("stopped", 1000));
}

// More connections than the server holds at once, each connected and then silent, half of them
// stopped in the middle of a TLS handshake record. The server keeps answering the library: a new
// connection pushes out the oldest idle one. Its own 10 s wait is not scaled here, so nothing else
// would free a place in time.
TEST(CredentialServerTest, AFloodOfIdleConnectionsDoesNotStopIt) {
  ASSERT_TRUE(kScaled);
  constexpr size_t kHeld = servers::CCredentialService::kMaxConnections;
  constexpr size_t kFlood = kHeld + 200;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kFlood + 100) GTEST_SKIP() << "needs " << kFlood + 100 << " descriptors";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  p2ptest::TempFolder folder;
  ASSERT_TRUE(p2ptest::MakeCertificate(folder.Path()));
  const std::string address = p2ptest::UniqueLoopbackPrefix() + "1";
  p2ptest::ChildProcess server(
      {CREDENTIAL_SERVER_PATH, "--listen", address + ":" + std::to_string(kPort), "--cert",
       folder.Path() + "/cert.pem", "--key", folder.Path() + "/key.pem"},
      {"VELMORA_TIME_DIVISOR=1"});
  ASSERT_TRUE(server.WaitForLine("ready", 10000)) << server.Output();
  uint32_t serverNet = 0;
  ASSERT_TRUE(platform::ParseIpv4(address.c_str(), &serverNet));

  // A TLS handshake record header announcing 512 bytes that never come.
  const uint8_t partialRecord[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  std::vector<platform::Socket> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    platform::Socket s = platform::OpenTcpSocket();
    ASSERT_TRUE(platform::ConnectTcp(s.Get(), serverNet, kPort, 5000, nullptr)) << i;
    if (i % 2) {
      ASSERT_EQ(platform::SendStream(s.Get(), partialRecord, sizeof partialRecord),
                static_cast<int>(sizeof partialRecord));
    }
    flood.push_back(std::move(s));
  }
  // Until the server has taken the whole flood, every connection beyond what it holds has pushed
  // out an older one (or, on a very slow machine, outlived its wait): one line each.
  ASSERT_TRUE(server.WaitForLines(" at=", kFlood - kHeld, 20000)) << server.CountLines(" at=");

  std::vector<std::future<CredentialResult>> exchanges;
  for (int i = 0; i < 3; ++i) {
    exchanges.push_back(std::async(std::launch::async, [&address, i] {
      char user[p2p::traversal::kCredentialTextSize] = {};
      char pass[p2p::traversal::kCredentialTextSize] = {};
      const std::string client = "192.0.2." + std::to_string(20 + i);
      return p2p::traversal::ExchangeCredentials(address.c_str(), kPort, 1, client.c_str(), nullptr,
                                                 user, pass);
    }));
  }
  for (auto& e : exchanges) EXPECT_EQ(e.get(), CredentialResult::kAccepted);
  EXPECT_TRUE(server.WaitForLines("accepted=1", 3, 1000));
  EXPECT_EQ(server.Stop(5000), 0);
  EXPECT_TRUE(server.WaitForLine("stopped", 1000));
}

TEST(CredentialServerTest, NobodyListeningIsAConnectFailure) {
  char user[p2p::traversal::kCredentialTextSize] = {};
  char pass[p2p::traversal::kCredentialTextSize] = {};
  const std::string address = p2ptest::UniqueLoopbackPrefix() + "1";
  EXPECT_EQ(p2p::traversal::ExchangeCredentials(address.c_str(), kPort + 1, 1, "127.0.0.1", nullptr,
                                                user, pass),
            CredentialResult::kConnectFailed);
  EXPECT_EQ(p2p::traversal::ExchangeCredentials("not an address", kPort, 1, "127.0.0.1", nullptr,
                                                user, pass),
            CredentialResult::kConnectFailed);
}

TEST(UserNameTest, FortyHexDigitsThatDifferCallToCall) {
  char a[64], b[64];
  p2p::traversal::MakeUserName("192.0.2.2", a);
  p2p::traversal::MakeUserName("192.0.2.2", b);
  EXPECT_EQ(std::strlen(a), 40u);
  EXPECT_EQ(std::strspn(a, "0123456789abcdef"), 40u);
  EXPECT_STRNE(a, b);
}

}  // namespace
