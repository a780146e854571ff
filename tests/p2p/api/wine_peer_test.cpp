// A Windows peer (p2pcaller.exe loading Pontel.dll under Wine, binding the exports with
// GetProcAddress and never starting Windows Sockets itself) and a native peer (p2pcaller loading
// libpontel.so) run the whole calling order against each other on loopback, with the reference
// STUN and credential servers, and exchange media and file-transfer packets both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/p2p/support/peer_pair.h"
#include "tests/p2p/support/reference_servers.h"
#include "tools/p2pcaller/peer_text.h"

namespace {

const std::string kWindowsPeer = std::string(WIN_TREE) + "/tools/p2pcaller/p2pcaller.exe";

std::string WinePath(const std::string& path) {
  std::string host = "Z:" + path;
  std::replace(host.begin(), host.end(), '/', '\\');
  return host;
}

TEST(WinePeerTest, WindowsPeerAndNativePeerExchangeData) {
  struct stat info;
  if (stat(kWindowsPeer.c_str(), &info) != 0) GTEST_SKIP() << "no Windows tree at " << WIN_TREE;
  if (!p2ptest::PontelHasConnections()) GTEST_SKIP() << "the library has no connection exports yet";
  const std::string prefix = p2ptest::UniqueLoopbackPrefix();
  p2ptest::ServerLayout layout;
  layout.primaryIp = prefix + "1";
  layout.alternateIp = prefix + "2";
  p2ptest::ReferenceServers servers(layout, {}, {});
  ASSERT_TRUE(servers.WaitReady(10000));

  p2ptest::PeerPair pair;
  // Wine binds only 127.0.0.1; the native peer takes an address of its own.
  const std::string local[2] = {prefix + "3", "127.0.0.1"};
  const std::vector<std::string> common = {"--peer",
                                           "--stun",
                                           servers.StunEndpoint(),
                                           "--credential",
                                           servers.CredentialEndpoint(),
                                           "--timeout-ms",
                                           "90000"};
  std::vector<std::string> native = {P2PCALLER_PATH, "--role",   "0",
                                     "--local",      local[0],   "--inbox",
                                     pair.Inbox(0),  "--outbox", pair.Outbox(0)};
  native.insert(native.end(), common.begin(), common.end());
  std::vector<std::string> windows = {WINE_RUN,   kWindowsPeer,
                                      "--role",   "1",
                                      "--local",  local[1],
                                      "--inbox",  WinePath(pair.Inbox(1)),
                                      "--outbox", WinePath(pair.Outbox(1))};
  windows.insert(windows.end(), common.begin(), common.end());
  pair.Start(0, native, {"VELMORA_TIME_DIVISOR=10"});
  pair.Start(1, windows, {"VELMORA_TIME_DIVISOR=10"});
  auto Logs = [&] {
    return pair.Log(0) + pair.Log(1) + "--- wine output\n" + pair.Process(1).Output();
  };

  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(pair.WaitFor(side, "complete", 90000, "bye")) << Logs();
  }
  for (int side = 0; side < 2; ++side) {
    const std::string active = p2ptest::After(pair.Lines(side, "active "), "active ");
    // The raw-UDP or the ICE-style local candidate, whichever the tests found first.
    EXPECT_TRUE(p2pcaller::Field(active, "type") == "local" ||
                p2pcaller::Field(active, "type") == "local_udp")
        << Logs();
    EXPECT_EQ(p2pcaller::Field(active, "ip"), local[side]) << Logs();
  }
  EXPECT_EQ(pair.CompareBursts(), "") << Logs();
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(pair.Process(side).Wait(30000), 0) << Logs();
    // The last lines may still be on their way through the signalling files.
    EXPECT_TRUE(pair.WaitFor(side, "bye", 5000)) << Logs();
    EXPECT_FALSE(pair.Lines(side, "closed rc=0 handle=null").empty()) << Logs();
  }
}

}  // namespace
