// Shared by the discovery tests: a recorder for notification 0 and a fixture that places the
// reference servers and the discovery socket on loopback addresses of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "p2p/traversal/discovery.h"
#include "tests/p2p/support/reference_servers.h"

namespace p2p::traversal {

// Holds the last notification and a count of them; fields are written under the mutex, and tests
// that run several cases set count back to 0 themselves.
struct Notifications {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int32_t result = -1;
  P2PS_STUN_NATTYPE nat{};
  int32_t user = 0;

  // True once any notification has arrived, false after timeoutMs without one; the predicate also
  // covers wakeups that happened before the wait began.
  bool WaitFor(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count > 0; });
  }
};

// The callback's only context is the user integer, so this global points it at the running
// fixture's recorder.
inline Notifications* g_notifications = nullptr;

inline void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload,
                                 int32_t user) {
  std::lock_guard<std::mutex> lock(g_notifications->mutex);
  EXPECT_EQ(type, P2PE_NOTIFY_NATTYPE);
  g_notifications->count++;
  g_notifications->result = result;
  g_notifications->nat = *static_cast<P2PS_STUN_NATTYPE*>(payload);
  g_notifications->user = user;
  g_notifications->changed.notify_all();
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_notifications = &m_notifications;
    m_prefix = p2ptest::UniqueLoopbackPrefix();
    m_layout.primaryIp = m_prefix + "1";
    m_layout.alternateIp = m_prefix + "2";
  }
  void TearDown() override {
    // Release comes before the global is cleared, because OnNotify dereferences it without a
    // check.
    m_discovery.Release();
    g_notifications = nullptr;
  }

  // A credentialPort of 0 keeps the layout's port; any other value replaces it, e.g. layout port
  // plus one for a port nobody listens on.
  DiscoveryConfig Config(int credentialPort = 0) {
    DiscoveryConfig config{};
    std::strcpy(config.stun.ip, m_layout.primaryIp.c_str());
    config.stun.port = static_cast<uint16_t>(m_layout.primaryPort);
    std::strcpy(config.credential.ip, m_layout.primaryIp.c_str());
    config.credential.port =
        static_cast<uint16_t>(credentialPort ? credentialPort : m_layout.credentialPort);
    std::strcpy(config.localIp, (m_prefix + "9").c_str());
    return config;
  }

  Notifications m_notifications;
  std::string m_prefix;
  p2ptest::ServerLayout m_layout;
  CDiscovery m_discovery;
};

}  // namespace p2p::traversal
