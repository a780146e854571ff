// The reference servers as a deployment runs them: the systemd units pass systemd's own check,
// and each server runs from its shipped configuration file alone (addresses moved to loopback,
// certificate paths to a test folder), taking its listen addresses, certificate, key and shared
// secret from it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"
#include "tests/p2p/support/child_process.h"

namespace {

using p2p::traversal::CredentialResult;

// The credential exchange's 60 s answer wait becomes 600 ms.
const bool kScaled = setenv("VELMORA_TIME_DIVISOR", "100", 1) == 0;
const char kUser[] = "0123456789abcdef0123456789abcdef01234567";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Every unit, with this build's programs in place of the installed ones, as instance "test":
// systemd-analyze verify succeeds and has nothing to say.
TEST(ServerDeployTest, UnitsPassSystemdVerification) {
  p2ptest::TempFolder folder;
  for (const char* server : {"stun", "credential", "relay"}) {
    SCOPED_TRACE(server);
    const std::string unit = std::string("velmora-") + server + "@.service";
    std::string text = ReadText(std::string(SERVER_DEPLOY_DIR) + "/" + unit);
    ASSERT_NE(text.find("ExecStart=/opt/velmora/bin/" + std::string(server) +
                        "_server --config "
                        "/etc/velmora/" +
                        server + "-%i.conf"),
              std::string::npos)
        << text;
    WriteText(folder.Path() + "/" + unit,
              Replaced(text, "/opt/velmora/bin/", FolderOf(STUN_SERVER_PATH) + "/"));
    const std::string instance = std::string("velmora-") + server + "@test.service";
    std::string output;
    EXPECT_EQ(p2ptest::RunShell("cd " + folder.Path() + " && ln -sf " + unit + " " + instance +
                                    " && systemd-analyze verify --man=no ./" + instance,
                                &output),
              0)
        << output;
    EXPECT_EQ(output, "");
  }
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    ASSERT_TRUE(p2ptest::MakeCertificate(m_folder.Path()));
    const std::string prefix = p2ptest::UniqueLoopbackPrefix();
    for (int i = 0; i < 4; ++i) m_address[i] = prefix + std::to_string(i + 1);
    m_client = p2ptest::UniqueLoopbackPrefix() + "9";
  }
  // The shipped configuration file of `server`, moved onto this test's addresses and folder.
  std::string Config(const char* server, const std::string& name = "") {
    std::string text = ReadText(std::string(SERVER_DEPLOY_DIR) + "/" + server + "-main.conf");
    EXPECT_FALSE(text.empty());
    for (int i = 0; i < 3; ++i)
      text = Replaced(text, "203.0.113.1" + std::to_string(i), m_address[i]);
    text = Replaced(text, "/etc/velmora/tls/", m_folder.Path() + "/");
    const std::string path = m_folder.Path() + "/" + server + name + ".conf";
    WriteText(path, text);
    return path;
  }
  CredentialResult Exchange(const std::string& address, int port, int family, char* user) {
    char password[p2p::traversal::kCredentialTextSize] = {};
    return p2p::traversal::ExchangeCredentials(address.c_str(), static_cast<uint16_t>(port), family,
                                               m_client.c_str(), nullptr, user, password);
  }
  // One request from the client address to `address`:`port`, and the answer within 3 s.
  bool Ask(const std::string& address, int port, const uint8_t* request, size_t length,
           p2p::wire::Message* answer) {
    uint32_t client = 0, server = 0;
    platform::ParseIpv4(m_client.c_str(), &client);
    platform::ParseIpv4(address.c_str(), &server);
    platform::Socket s = platform::OpenUdpSocket();
    if (!platform::BindIpv4(s.Get(), client, 0)) return false;
    platform::SendTo(s.Get(), server, static_cast<uint16_t>(port), request, length);
    if (platform::WaitReadable(s.Get(), 3000, nullptr) != platform::WaitResult::kReady)
      return false;
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int got = platform::ReceiveFrom(s.Get(), buffer, sizeof buffer, &from, &fromPort);
    return got > 0 && p2p::wire::ParseMessage(buffer, static_cast<size_t>(got), answer);
  }
  static std::string AddressOf(const p2p::wire::Message& message, uint16_t type) {
    const p2p::wire::Attribute* attribute = p2p::wire::FindAttribute(message, type);
    uint32_t net = 0;
    uint16_t port = 0;
    if (!attribute || !p2p::wire::DecodeAddressValue(*attribute, &net, &port)) return "";
    char text[20];
    platform::FormatIpv4(net, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }

  p2ptest::TempFolder m_folder;
  std::string m_address[4];
  std::string m_client;
};

TEST_F(ServerConfigTest, StunServerAnswersOnTheAddressesOfItsFile) {
  p2ptest::ChildProcess server({STUN_SERVER_PATH, "--config", Config("stun")});
  ASSERT_TRUE(server.WaitForLine("ready", 10000)) << server.Output();
  uint8_t request[p2p::wire::kMaxMessageSize];
  size_t n = p2p::wire::BuildBindingRequest(1, "4711", kUser, 0, request);
  std::unique_ptr<p2p::wire::Message> answer(new p2p::wire::Message);
  ASSERT_TRUE(Ask(m_address[0], 3478, request, n, answer.get())) << server.Output();
  EXPECT_EQ(answer->type, p2p::wire::kBindingResponse);
  EXPECT_EQ(AddressOf(*answer, p2p::wire::kChangedAddress), m_address[1] + ":3479");
  EXPECT_EQ(server.Stop(5000), 0);
  EXPECT_TRUE(server.WaitForLine("stopped", 1000));
}

// The shipped file holds the library's key, so the library's passwords pass; a file with
// another key turns them away: the server checks with the key of its file.
TEST_F(ServerConfigTest, CredentialServerTakesItsKeyFromItsFile) {
  struct Case {
    const char* name;
    bool otherKey;
    CredentialResult result;
  } cases[] = {{"the library's key", false, CredentialResult::kAccepted},
               {"another key", true, CredentialResult::kWrongAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = Config("credential");
    if (c.otherKey) {
      const std::string text = ReadText(config);
      WriteText(config, Replaced(text, "shared-secret = 4038c7", "shared-secret = 5038c7"));
    }
    p2ptest::ChildProcess server({CREDENTIAL_SERVER_PATH, "--config", config});
    ASSERT_TRUE(server.WaitForLine("ready", 10000)) << server.Output();
    char user[p2p::traversal::kCredentialTextSize] = {};
    EXPECT_EQ(Exchange(m_address[0], 3443, 1, user), c.result) << server.Output();
    EXPECT_TRUE(server.WaitForLine(c.otherKey ? "accepted=0" : "accepted=1", 2000))
        << server.Output();
    EXPECT_EQ(server.Stop(5000), 0);
  }
}

// The relay listens where its file says, hands out relayed addresses on its relay-ip, and the
// command line still overrides the file.
TEST_F(ServerConfigTest, RelayServerRunsFromItsFile) {
  p2ptest::ChildProcess server({RELAY_SERVER_PATH, "--config", Config("relay")});
  ASSERT_TRUE(server.WaitForLine("ready " + m_address[2] + ":3480", 10000)) << server.Output();
  char user[p2p::traversal::kCredentialTextSize] = {};
  ASSERT_EQ(Exchange(m_address[2], 3480, 2, user), CredentialResult::kAccepted) << server.Output();
  uint8_t request[p2p::wire::kMaxMessageSize];
  size_t n = p2p::wire::BuildAllocateRequest("4712", user, request);
  std::unique_ptr<p2p::wire::Message> answer(new p2p::wire::Message);
  ASSERT_TRUE(Ask(m_address[2], 3480, request, n, answer.get())) << server.Output();
  EXPECT_EQ(answer->type, p2p::wire::kAllocateResponse);
  EXPECT_EQ(AddressOf(*answer, p2p::wire::kMappedAddress)
                .compare(0, m_address[2].size() + 1, m_address[2] + ":"),
            0);
  EXPECT_EQ(server.Stop(5000), 0);

  p2ptest::ChildProcess moved(
      {RELAY_SERVER_PATH, "--config", Config("relay"), "--listen", m_address[3] + ":3481"});
  EXPECT_TRUE(moved.WaitForLine("ready " + m_address[3] + ":3481", 10000)) << moved.Output();
}

// A file that cannot be read or holds no options stops the server at once with a reason.
TEST_F(ServerConfigTest, ABadFileIsRefused) {
  struct Case {
    const char* name;
    const char* text;  // null: no file at all
  } cases[] = {{"missing file", nullptr},
               {"a line that names no option", "listen = 127.0.0.1:1\n--cert = x\n"},
               {"a blank inside a name", "max allocations = 5\n"},
               {"a shared secret that is no key", "shared-secret = 1234\n"},
               {"an unknown option", "colour = blue\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_folder.Path() + "/bad.conf";
    std::remove(path.c_str());
    if (c.text) WriteText(path, ReadText(Config("relay")) + c.text);
    p2ptest::ChildProcess server({RELAY_SERVER_PATH, "--config", path});
    EXPECT_EQ(server.Wait(10000), 2) << server.Output();
    EXPECT_EQ(server.CountLines("ready"), 0);
  }
}

}  // namespace
