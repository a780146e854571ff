// P2PA_CloseConnection as a fence for the connection's callbacks, through the built library
// (under Wine: Pontel.dll through LoadLibrary and the decorated names, where a thread that
// outlasts a grace period could be terminated). A close on another thread returns only once a
// callback in progress has returned, however long it takes, and no thread is ever stopped
// inside it; a close from inside a callback returns only once the connection's other callbacks
// have returned, and none follows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/platform/event.h"
#include "tests/p2p/support/flag.h"
#include "tests/p2p/support/link_scenario.h"
#ifdef _WIN32
#include "tests/support/debug_capture.h"
#else
#include "tests/p2p/support/child_process.h"
#endif

namespace {

using p2ptest::Flag;
using p2ptest::Notification;

// Longer than any grace a thread stop gives (the former 5 s drain included).
constexpr int kLongerThanAnyGraceMs = 6000;

class PontelCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_library.Loaded());
    ASSERT_TRUE(m_library.Api().Complete());
#ifdef _WIN32
    // Wine binds no loopback address but 127.0.0.1.
    m_library.Api().SetServerInfo(nullptr, nullptr, nullptr, "127.0.0.1");
#else
    m_library.Api().SetServerInfo(nullptr, nullptr, nullptr,
                                  (p2ptest::UniqueLoopbackPrefix() + "9").c_str());
#endif
  }

  p2ptest::LoadedPontel m_library{PONTEL_LIBRARY_PATH};
};

// The gathering thread's first notification (the local candidate) is held in the caller's code
// while another thread closes the connection.
TEST_F(PontelCloseTest, CloseOnAnotherThreadWaitsForTheCallbackInProgress) {
  const p2ptest::PontelApi& api = m_library.Api();
#ifdef _WIN32
  testsupport::DebugCapture debug;
#endif
  p2ptest::NotificationRecorder recorder;
  p2ptest::g_recorders[0] = &recorder;
  Flag entered, release, closeDone;
  std::atomic<bool> finished{false};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  recorder.SetHook([&](const Notification& n) {
    if (closed.load()) afterClose.fetch_add(1);
    if (n.type == P2PE_NOTIFY_GATHER && n.result == 0 && !entered.IsSet()) {
      entered.Set();
      release.Wait(30000);
      finished.store(true);
    }
  });
  P2PA_HANDLE h = nullptr;
  // No own relay: the failed gathering that follows ends without starting anything else.
  ASSERT_EQ(api.OpenConnection(&h, P2PE_SESSION_DEFAULT, 0, &p2ptest::RecordNotification, 0), 0);
  ASSERT_EQ(api.StartLink(h, 0, nullptr), 0);
  ASSERT_EQ(api.StartGatherAddress(h, 0), 0);
  ASSERT_TRUE(entered.Wait(p2ptest::kNotificationWaitMs));

  std::thread closer([&] {
    api.CloseConnection(&h);
    closed.store(true);
    closeDone.Set();
  });
  EXPECT_FALSE(closeDone.Wait(kLongerThanAnyGraceMs));
  EXPECT_FALSE(finished.load());
  release.Set();
  EXPECT_TRUE(closeDone.Wait(p2ptest::kNotificationWaitMs));
  closer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(afterClose.load(), 0);
#ifdef _WIN32
  EXPECT_FALSE(debug.Contains("thread is terminated")) << debug.Text();
#endif
  p2ptest::g_recorders[0] = nullptr;
}

// Connection 0's gathering thread is inside a slow callback when its receive thread's callback
// (a media packet from connection 1) closes it.
TEST_F(PontelCloseTest, CloseFromInsideACallbackWaitsForTheOtherCallbacks) {
  const p2ptest::PontelApi& api = m_library.Api();
  p2ptest::ConnectionPair pair(api);
  ASSERT_TRUE(pair.Open(P2PE_SESSION_DEFAULT, false));
  Flag entered;
  std::atomic<bool> slowFinished{false};
  std::atomic<bool> finishedAtClose{false};
  std::atomic<int> closeResult{-9};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  pair.Recorder(0).SetHook([&](const Notification& n) {
    if (closed.load()) afterClose.fetch_add(1);
    if (n.type == P2PE_NOTIFY_GATHER && n.result == 0 && !entered.IsSet()) {
      entered.Set();
      // The caller's own work, long enough for the close below to come while it runs.
      Flag().Wait(2500);
      slowFinished.store(true);
    } else if (n.type == P2PE_NOTIFY_MEDIA) {
      closeResult.store(api.CloseConnection(&pair.Handle(0)));
      finishedAtClose.store(slowFinished.load());
      closed.store(true);
    }
  });
  ASSERT_EQ(api.StartGatherAddress(pair.Handle(0), 0), 0);
  ASSERT_TRUE(entered.Wait(p2ptest::kNotificationWaitMs));
  ASSERT_EQ(api.ActiveChannel(pair.Handle(1), &pair.Local(0)), 0);
  uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  P2PS_MEDIA_PACKET_RTP packet{};
  packet.payload = payload;
  packet.payloadLength = 8;
  ASSERT_EQ(api.SendMediaData(pair.Handle(1), &packet), 0);
  // Recorded once the closing callback has returned.
  ASSERT_TRUE(pair.Recorder(0).WaitFor(P2PE_NOTIFY_MEDIA, 0, 1, p2ptest::kNotificationWaitMs));
  EXPECT_EQ(closeResult.load(), 0);
  EXPECT_EQ(pair.Handle(0), nullptr);
  EXPECT_TRUE(finishedAtClose.load());
  // Nothing more from the closed connection, though its peer keeps sending.
  const size_t seen = pair.Recorder(0).All().size();
  ASSERT_EQ(api.SendMediaData(pair.Handle(1), &packet), 0);
  Flag().Wait(500);
  EXPECT_EQ(pair.Recorder(0).All().size(), seen) << pair.Recorder(0).Describe();
  EXPECT_EQ(afterClose.load(), 0);
}

}  // namespace
