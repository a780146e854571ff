// Two connections of one library reaching each other on loopback through their local
// candidates, the way two peers do after exchanging candidates, and the checks of data on the
// active channel both ways. Shared by the test that links the library in and the tests that load
// the built library (natively and under Wine).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/p2p/support/notification_recorder.h"
#include "tests/p2p/support/pontel_api.h"

namespace p2ptest {

// A test's bounded wait for one notification, whatever the time divisor.
constexpr int kNotificationWaitMs = 20000;

class ConnectionPair {
 public:
  explicit ConnectionPair(const PontelApi& api) : m_api(api) {
    for (int i = 0; i < 2; ++i) g_recorders[i] = &m_recorders[i];
  }
  ~ConnectionPair() {
    for (int i = 0; i < 2; ++i) {
      if (m_handles[i]) m_api.CloseConnection(&m_handles[i]);
      g_recorders[i] = nullptr;
    }
  }
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  // Opens both and starts their sockets; local[i] is each one's "rtp-ice-udp" candidate.
  ::testing::AssertionResult Open(P2PE_SESSION_TYPE type = P2PE_SESSION_DEFAULT,
                                  bool allowOwnRelay = true) {
    for (int i = 0; i < 2; ++i) {
      if (m_api.OpenConnection(&m_handles[i], type, allowOwnRelay ? 1 : 0, &RecordNotification,
                               i) != 0 ||
          !m_handles[i]) {
        return ::testing::AssertionFailure() << "open " << i;
      }
      int32_t r = m_api.StartLink(m_handles[i], 0, &m_local[i]);
      if (r != 0) return ::testing::AssertionFailure() << "StartLink " << i << " gave " << r;
      if (std::strcmp(m_local[i].name, "rtp-ice-udp") != 0 || m_local[i].port == 0) {
        return ::testing::AssertionFailure() << "candidate " << i << " " << m_local[i].name;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Each tests the other's local candidate and waits for its notification 1.
  ::testing::AssertionResult Link() {
    for (int i = 0; i < 2; ++i) {
      int32_t r = m_api.StartLinkTest(m_handles[i], &m_local[1 - i], 0);
      if (r != 0) return ::testing::AssertionFailure() << "StartLinkTest " << i << " gave " << r;
    }
    for (int i = 0; i < 2; ++i) {
      if (!m_recorders[i].WaitFor(P2PE_NOTIFY_LINK, 0, 1, kNotificationWaitMs)) {
        return ::testing::AssertionFailure() << "no notification 1 on " << i << "\n"
                                             << m_recorders[i].Describe();
      }
      // The local candidate as the other side sees it: this side's own address and port.
      Notification n = m_recorders[i].Get(P2PE_NOTIFY_LINK, 0);
      if (std::strcmp(n.candidate.ip, m_local[i].ip) != 0 || n.candidate.port != m_local[i].port) {
        return ::testing::AssertionFailure()
               << "seen as " << n.candidate.ip << ":" << n.candidate.port << ", expected "
               << m_local[i].ip << ":" << m_local[i].port;
      }
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Activate() {
    for (int i = 0; i < 2; ++i) {
      int32_t r = m_api.ActiveChannel(m_handles[i], &m_local[1 - i]);
      if (r != 0) return ::testing::AssertionFailure() << "ActiveChannel " << i << " gave " << r;
    }
    return ::testing::AssertionSuccess();
  }

  P2PA_HANDLE& Handle(int i) { return m_handles[i]; }
  const P2PS_TM_CANDIDATE& Local(int i) const { return m_local[i]; }
  NotificationRecorder& Recorder(int i) { return m_recorders[i]; }

 private:
  const PontelApi& m_api;
  NotificationRecorder m_recorders[2];
  P2PA_HANDLE m_handles[2] = {nullptr, nullptr};
  P2PS_TM_CANDIDATE m_local[2]{};
};

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// RTP media and file-transfer packets of every type from `from` to `to` on the active channel,
// arriving as notifications 5 and 6 with every field and byte intact.
inline void ExpectDataBothWays(const PontelApi& api, ConnectionPair& pair) {
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    SCOPED_TRACE("from " + std::to_string(from));
    NotificationRecorder& receiver = pair.Recorder(to);
    const size_t mediaBefore = receiver.Count(P2PE_NOTIFY_MEDIA);
    const size_t sizes[] = {1, 160, 1200, 8000};
    for (size_t k = 0; k < 4; ++k) {
      std::vector<uint8_t> payload = Pattern(sizes[k], static_cast<uint8_t>(from * 50 + k));
      P2PS_MEDIA_PACKET_RTP packet{};
      packet.marker = k & 1;
      packet.padding = 0;
      packet.csrcCount = static_cast<uint8_t>(k);
      for (uint8_t c = 0; c < packet.csrcCount; ++c) packet.csrc[c] = 0x01020300u + c;
      packet.payloadType = 96;
      packet.sequence = static_cast<uint16_t>(1000 + k);
      packet.timestamp = 0x80000000u + static_cast<uint32_t>(k) * 160;
      packet.ssrc = 0xCAFE0000u + static_cast<uint32_t>(from);
      packet.payload = payload.data();
      packet.payloadLength = static_cast<int32_t>(payload.size());
      ASSERT_EQ(api.SendMediaData(pair.Handle(from), &packet), 0);
      ASSERT_TRUE(receiver.WaitFor(P2PE_NOTIFY_MEDIA, 0, mediaBefore + k + 1, kNotificationWaitMs))
          << receiver.Describe();
      Notification n = receiver.Get(P2PE_NOTIFY_MEDIA, 0, mediaBefore + k);
      EXPECT_EQ(n.bytes, payload);
      EXPECT_EQ(n.media.sequence, packet.sequence);
      EXPECT_EQ(n.media.timestamp, packet.timestamp);
      EXPECT_EQ(n.media.ssrc, packet.ssrc);
      EXPECT_EQ(n.media.marker, packet.marker);
      EXPECT_EQ(n.media.payloadType, 96);
      EXPECT_EQ(n.media.csrcCount, packet.csrcCount);
      for (uint8_t c = 0; c < packet.csrcCount; ++c) EXPECT_EQ(n.media.csrc[c], packet.csrc[c]);
    }

    const size_t ftBefore = receiver.Count(P2PE_NOTIFY_FT);
    std::vector<uint8_t> data = Pattern(1300, static_cast<uint8_t>(from + 9));
    P2PS_FT_BODY_DATA dataBody{7, 65535, static_cast<int32_t>(data.size()), data.data()};
    P2PS_FT_BODY_PAIR pairBody{12, 34, 0, nullptr};
    uint32_t entries[] = {1, 2, 65535, 40000};
    P2PS_FT_BODY_LIST listBody{4, entries};
    P2PS_FT_PACKET_RTP packets[3] = {{0, P2P_FT_TYPE_DATA, 11, &dataBody},
                                     {0, P2P_FT_TYPE_PAIR, 12, &pairBody},
                                     {0, P2P_FT_TYPE_LIST, 13, &listBody}};
    for (size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(api.SendFTData(pair.Handle(from), &packets[k]), 0);
      ASSERT_TRUE(receiver.WaitFor(P2PE_NOTIFY_FT, 0, ftBefore + k + 1, kNotificationWaitMs));
    }
    Notification d = receiver.Get(P2PE_NOTIFY_FT, 0, ftBefore);
    EXPECT_EQ(d.ftType, P2P_FT_TYPE_DATA);
    EXPECT_EQ(d.ftSequence, 11);
    EXPECT_EQ(d.ftFirst, 7u);
    EXPECT_EQ(d.ftSecond, 65535u);
    EXPECT_EQ(d.bytes, data);
    Notification p = receiver.Get(P2PE_NOTIFY_FT, 0, ftBefore + 1);
    EXPECT_EQ(p.ftType, P2P_FT_TYPE_PAIR);
    EXPECT_EQ(p.ftFirst, 12u);
    EXPECT_EQ(p.ftSecond, 34u);
    Notification l = receiver.Get(P2PE_NOTIFY_FT, 0, ftBefore + 2);
    EXPECT_EQ(l.ftType, P2P_FT_TYPE_LIST);
    EXPECT_EQ(l.entries, std::vector<uint32_t>(entries, entries + 4));
  }
}

// Calls back into the library from inside notifications: activation from inside notification 1,
// a send and a close from inside notification 5 (receive thread), and a close from inside
// notification 4 (keep-alive thread), which follows within `lossWaitMs` of the peer's close.
inline void ExpectCallsFromInsideNotifications(const PontelApi& api, int lossWaitMs) {
  ConnectionPair pair(api);
  // Activation from inside notification 1 (receive thread).
  std::atomic<int> activated{-9};
  pair.Recorder(0).SetHook([&](const Notification& n) {
    if (n.type == P2PE_NOTIFY_LINK && n.result == 0) {
      activated.store(api.ActiveChannel(pair.Handle(0), &pair.Local(1)));
    }
  });
  ASSERT_TRUE(pair.Open());
  ASSERT_TRUE(pair.Link());
  EXPECT_EQ(activated.load(), 0);
  ASSERT_EQ(api.ActiveChannel(pair.Handle(1), &pair.Local(0)), 0);

  // A reply and a close from inside notification 5, on connection 1's receive thread.
  std::atomic<int> closed{-9};
  pair.Recorder(1).SetHook([&](const Notification& n) {
    if (n.type != P2PE_NOTIFY_MEDIA) return;
    uint8_t reply[4] = {1, 2, 3, 4};
    P2PS_MEDIA_PACKET_RTP packet{};
    packet.payload = reply;
    packet.payloadLength = 4;
    api.SendMediaData(pair.Handle(1), &packet);
    closed.store(api.CloseConnection(&pair.Handle(1)));
  });
  uint8_t payload[8] = {};
  P2PS_MEDIA_PACKET_RTP packet{};
  packet.payload = payload;
  packet.payloadLength = 8;
  ASSERT_EQ(api.SendMediaData(pair.Handle(0), &packet), 0);
  // Recorded after the hook has returned, so its close and the handle it cleared are seen here.
  ASSERT_TRUE(pair.Recorder(1).WaitFor(P2PE_NOTIFY_MEDIA, 0, 1, kNotificationWaitMs));
  ASSERT_TRUE(pair.Recorder(0).WaitFor(P2PE_NOTIFY_MEDIA, 0, 1, kNotificationWaitMs));
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(pair.Handle(1), nullptr);

  // A close from inside notification 4, on connection 0's keep-alive thread.
  pair.Recorder(0).SetHook([&](const Notification& n) {
    if (n.type == P2PE_NOTIFY_CHANNEL_LOST) closed.store(api.CloseConnection(&pair.Handle(0)));
  });
  closed.store(-9);
  ASSERT_TRUE(pair.Recorder(0).WaitFor(P2PE_NOTIFY_CHANNEL_LOST, 0, 1, lossWaitMs));
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(pair.Handle(0), nullptr);
}

}  // namespace p2ptest
