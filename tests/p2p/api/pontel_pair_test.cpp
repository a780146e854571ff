// Two connections of one loaded library reach each other on loopback and exchange media and
// file-transfer packets, bound by name through the loader (LoadLibrary/GetProcAddress with the
// decorated names under Wine, dlopen natively). The test process never starts Windows Sockets
// itself: the library has to, as it does for the main client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tools/p2pcaller/data_burst.h"
#include "tools/p2pcaller/peer_text.h"
#include "tools/p2pcaller/pontel_binding.h"

namespace {

using p2pcaller::Handle;

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<P2PS_TM_CANDIDATE> linked;
  int linkFailures = 0;
  std::vector<std::string> media;
  std::vector<std::string> fileTransfer;

  template <typename Condition>
  bool WaitUntil(Condition condition, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
  }
};
Events g_events[2];

void PONTEL_CALL OnConnection(int32_t result, P2PE_NOTIFY_TYPE type, void* payload, int32_t user) {
  if (user < 0 || user > 1) return;
  Events& e = g_events[user];
  std::lock_guard<std::mutex> lock(e.mutex);
  if (type == P2PE_NOTIFY_LINK && payload) {
    if (result == 0) {
      e.linked.push_back(*static_cast<P2PS_TM_CANDIDATE*>(payload));
    } else {
      ++e.linkFailures;
    }
  } else if (type == P2PE_NOTIFY_MEDIA && payload) {
    e.media.push_back(p2pcaller::MediaDigest(*static_cast<P2PS_MEDIA_PACKET_RTP*>(payload)));
  } else if (type == P2PE_NOTIFY_FT && payload) {
    e.fileTransfer.push_back(p2pcaller::FtDigest(p2pcaller::CopyFt(*static_cast<P2PS_FT_PACKET_RTP*>(payload))));
  }
  e.changed.notify_all();
}

// The digest after "sent-media rc=R " / "sent-ft rc=R ".
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(PontelPairTest, TwoConnectionsOnLoopbackExchangeMedia) {
  p2pcaller::PontelLibrary library(PONTEL_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded()) << library.Error();
  // The export listing test (check-exports.sh) fails for a missing export; this one needs them.
  if (!library.ConnectionsBound()) GTEST_SKIP() << "the library has no connection exports yet";
  const p2pcaller::PontelExports& e = library.Exports();

  e.SetServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
  Handle handle[2] = {nullptr, nullptr};
  P2PS_TM_CANDIDATE local[2];
  for (int side = 0; side < 2; ++side) {
    ASSERT_EQ(e.OpenConnection(&handle[side], P2PE_SESSION_DEFAULT, 1, &OnConnection, side), 0);
    ASSERT_NE(handle[side], nullptr);
    std::memset(&local[side], 0, sizeof local[side]);
    ASSERT_EQ(e.StartLink(handle[side], 0, &local[side]), 0);
    EXPECT_STREQ(local[side].name, "rtp-ice-udp");
    EXPECT_STREQ(local[side].ip, "127.0.0.1");
    EXPECT_GE(local[side].port, 34101u);
    EXPECT_LE(local[side].port, 34999u);
  }
  ASSERT_NE(local[0].port, local[1].port);

  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(e.StartLinkTest(handle[side], &local[1 - side], 0), 0);
  }
  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(g_events[side].WaitUntil([&] { return !g_events[side].linked.empty(); }, 20000))
        << "side " << side << " link failures " << g_events[side].linkFailures;
    // The candidate as the other connection sees it: one of our own, at our own address (without
    // a gathering, the raw-UDP slot is the first with that address).
    const P2PS_TM_CANDIDATE seen = g_events[side].linked.front();
    EXPECT_STREQ(seen.ip, "127.0.0.1");
    EXPECT_EQ(seen.port, local[side].port);
    EXPECT_EQ(e.SetTMNegotiateResult(handle[side], &seen, 2), 0);
  }

  std::vector<std::string> sent[2][2];  // [side][0 media, 1 file transfer]
  p2pcaller::BurstSize burst;
  burst.media = 6;
  burst.fileTransfer = 6;
  burst.raw = 0;
  for (int side = 0; side < 2; ++side) {
    p2pcaller::SendBurst(e, handle[side], side, burst, [&](const std::string& line) {
      const bool media = line.compare(0, 11, "sent-media ") == 0;
      EXPECT_EQ(p2pcaller::Field(line, "rc"), "0") << line;
      sent[side][media ? 0 : 1].push_back(line.substr(line.find(' ', line.find("rc=")) + 1));
    });
  }
  for (int side = 0; side < 2; ++side) {
    Events& got = g_events[1 - side];
    ASSERT_TRUE(got.WaitUntil([&] { return got.media.size() >= 6 && got.fileTransfer.size() >= 6; }, 10000))
        << "media " << got.media.size() << " file transfer " << got.fileTransfer.size();
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(Sorted(got.media), Sorted(sent[side][0]));
    EXPECT_EQ(Sorted(got.fileTransfer), Sorted(sent[side][1]));
  }

  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(e.CloseConnection(&handle[side]), 0);
    EXPECT_EQ(handle[side], nullptr);
    EXPECT_EQ(e.CloseConnection(&handle[side]), 1);
  }
  e.TraversalRelease();
}

}  // namespace
