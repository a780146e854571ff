// Library-wide NAT-type discovery: credentials from the credential server, then the RFC 3489
// test sequence against the STUN server, reported once as notification 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/eventthread/em_event_thread.h"
#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/api/pontel.h"
#include "p2p/traversal/credential.h"

namespace p2p::traversal {

enum NatType : int32_t {
  kNatUnknown = 0,
  kNatOpen = 1,
  kNatPortRestrictedCone = 2,
  kNatFullCone = 3,
  kNatSymmetric = 4,
  kNatSymmetricFirewall = 5,
  kNatRestrictedCone = 6,
};

// Receive time-outs of one round series (and pauses between sends elsewhere): nine steps, 34.1 s
// in all, doubling early so that a loss on a good path costs little, then growing linearly so a
// slow server still gets its half minute.
constexpr uint32_t kRetryIntervalsMs[9] = {100, 300, 700, 1500, 3100, 4700, 6300, 7900, 9500};
// A Test I' that never gets an answer would start series forever; two series are enough to tell
// a lost datagram from a NAT that drops the changed address.
constexpr int kMaxChangedAddressSeries = 2;

// What discovery needs from the library settings, copied at start so that later settings calls
// never race the discovery thread.
struct DiscoveryConfig {
  P2PS_SERVERINFO stun;
  P2PS_SERVERINFO credential;
  char localIp[20];
};

class CDiscovery {
 public:
  CDiscovery() = default;
  ~CDiscovery() { Release(); }
  CDiscovery(const CDiscovery&) = delete;
  CDiscovery& operator=(const CDiscovery&) = delete;

  // Releases, then opens the discovery socket on the first free probe port of the local address
  // and starts the discovery thread. False when the socket cannot be opened or the thread not
  // started. config.localIp must be set.
  bool Start(const DiscoveryConfig& config, P2PA_NOTIFY_CALLBACK callback, int32_t user);

  // Stops discovery; no notification follows. Wakes every wait of the thread at once, so the
  // 100 ms grace of the thread stop is not used up in normal operation.
  void Release();

  // The record notification 0 carries.
  const P2PS_STUN_NATTYPE& NatRecord() const { return m_nat; }
  // A copy of the record of the last finished discovery (zeroes before one finished), safe to
  // take on any thread while discovery runs.
  P2PS_STUN_NATTYPE NatSnapshot() const;
  // The session credentials of the last successful exchange (empty before).
  const char* SessionUserName() const { return m_userName; }
  const char* SessionPassword() const { return m_password; }
  // The discovery socket's port, 0 when closed.
  uint16_t SocketPort() const;

 private:
  static uint32_t Handler(void* context, platform::EventHandle signalled);
  void Run();
  void RunTestSequence();
  void Notify(int32_t result);
  void CloseSocket();

  // Windows Sockets stay started from Start to the end of Release, while the socket exists.
  std::unique_ptr<platform::SocketsReference> m_sockets;
  DiscoveryConfig m_config{};
  P2PS_STUN_NATTYPE m_nat{};
  mutable std::mutex m_publishedLock;
  P2PS_STUN_NATTYPE m_published{};
  char m_userName[kCredentialTextSize] = {};
  char m_password[kCredentialTextSize] = {};
  std::atomic<platform::NativeSocket> m_socket{platform::kInvalidSocket};
  platform::EventHandle m_trigger = nullptr;
  CEMEventThread m_thread;
  std::atomic<bool> m_stopped{true};
  // Counts starts, so that a run can tell whether a new one began from inside its callback.
  std::atomic<uint32_t> m_generation{0};
  std::atomic<P2PA_NOTIFY_CALLBACK> m_callback{nullptr};
  std::atomic<int32_t> m_user{0};
  // The callback in progress (0 or 1); a release from another thread waits for it to return.
  std::atomic<int> m_calling{0};
};

}  // namespace p2p::traversal
