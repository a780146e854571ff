// A connection: one attempt to reach one peer. It owns six local candidates and the tasks that
// give them public addresses, five link tests of the peer's candidates, the active channel and
// its keep-alive, and one UDP socket whose receive thread dispatches every datagram.
//
// The state every thread shares is one table (ConnectionTable), guarded by one short lock that
// is never held across a send, a sleep, a credential exchange or a callback:
//
//   row          state                              answer  transaction  candidate
//   slot 0..5    idle/pending/has/failed/ended/...  0/1/2   text         own candidate
//   via-relay    idle/testing/succeeded/failed      0/1/2   text         peer "traversal" cand.
//   test 0..4    idle/testing/succeeded/failed      0/1/2   text         peer candidate tested
//   keep-alive   -/waiting/answered/lost            -       text         (the active candidate)
//
// Files: connection.cpp (this object, slots, fallback), connection_tasks.cpp (task threads, pauses,
// callbacks), connection_reaper.cpp (freeing a connection closed from inside), request_series.h
// (the request series every task sends), gathering.cpp (local and server-reflexive gathering,
// what the slot tasks share), relay_allocation.cpp (the own relay allocation), link_checks.cpp
// (link tests), peer_relay.cpp (connect through the peer's relay, via-relay destination),
// channel_choice.cpp (activation and negotiation), keep_alive.cpp (the active channel's
// keep-alive), dispatch.cpp (received datagrams, answers routed by transaction id to the file of
// the request's concern), peer_requests.cpp (the peer's binding requests answered),
// channel_send.cpp (data, media, file transfer); table_states.h (predicates on the table's states).
//
// An answer handler (On...Answer) is called by the dispatch with m_lock held through `lock`, once
// the answer's id and source have been matched under it; it takes the answer into its row and
// releases the lock before any notification or task start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/eventthread/em_event_thread.h"
#include "common/platform/event.h"
#include "common/platform/socket.h"
#include "p2p/api/pontel.h"
#include "p2p/traversal/receive_loop.h"
#include "p2p/wire/message.h"

namespace p2p::traversal {

enum SlotIndex : int {
  kSlotRawUdp = 0,
  kSlotTcp = 1,
  kSlotLocal = 2,
  kSlotTraversal = 3,
  kSlotRelay = 4,
  kSlotPeerRelay = 5,
  kSlotCount = 6,
};
constexpr int kTestCount = 5;
// A candidate that no record or slot can take.
constexpr int kUnusableIndex = -1;

enum SlotState : uint16_t {
  kSlotIdle = 0,
  kSlotPending = 1,
  kSlotHasAddress = 2,
  kSlotFailed = 3,
  kSlotEnded = 4,
  kSlotHandedOver = 5,
};

enum TestState : uint16_t {
  kTestIdle = 0,
  kTestTesting = 1,
  kTestSucceeded = 2,
  kTestFailed = 3,
};

enum AnswerFlag : uint16_t {
  kAnswerNone = 0,
  kAnswered = 1,
  kAnswerError = 2,
};

enum KeepAliveState : uint16_t {
  kKeepAliveOff = 0,
  kKeepAliveWaiting = 1,
  kKeepAliveAnswered = 2,
  kKeepAliveLost = 3,
};

// Notification payload integers of the gathering notifications.
constexpr intptr_t kPayloadTraversal = 2;
constexpr intptr_t kPayloadRelay = 3;
constexpr intptr_t kPayloadChannelLost = 1;

// A local slot, and the via-relay destination slot (which uses the test states).
struct LocalSlot {
  uint16_t state;
  uint16_t answer;
  char transaction[wire::kTransactionTextSize];
  P2PS_TM_CANDIDATE candidate;
};

struct LinkTestRecord {
  uint16_t state;
  uint8_t testOnly;
  uint16_t answer;
  char transaction[wire::kTransactionTextSize];
  P2PS_TM_CANDIDATE candidate;
};

struct KeepAliveRecord {
  uint16_t state;
  char transaction[56];
};

struct ConnectionTable {
  int32_t sessionType;
  uint8_t relayGathering;
  uint8_t active;
  uint16_t noOwnRelay;
  P2PS_STUN_NATTYPE peerNat;
  P2PS_TM_CANDIDATE activeCandidate;
  LocalSlot slots[kSlotCount];
  LocalSlot viaRelay;
  LinkTestRecord tests[kTestCount];
  KeepAliveRecord keepAlive;
};

// The table as text, one row per line, for tests and diagnostics.
std::string FormatTable(const ConnectionTable& table);

// What a connection takes from the library-wide state, copied by the exports that need it, so
// that the caller's later settings calls never race the connection's threads.
struct ConnectionEnvironment {
  char localIp[20];
  P2PS_SERVERINFO stun;
  P2PS_SERVERINFO credential;
  P2PS_SERVERINFO relay;
  // This host's NAT type, local and mapped address from discovery (zeroes before it finished).
  P2PS_STUN_NATTYPE ownNat;
};

// request_series.h
enum class RequestState : int;
enum class SeriesEnd : int;
// connection_internal.h
struct ReceivedAnswer;

// Index of a peer candidate: the record and the local slot with the same index.
int CandidateIndex(const P2PS_TM_CANDIDATE& candidate);
// Whether candidate n is better than the active candidate a (the caller handles "no channel").
bool BetterThan(const P2PS_TM_CANDIDATE& n, const P2PS_TM_CANDIDATE& a);

class CConnection {
 public:
  // What a send gives when nothing can go out: no channel, or a packet that is no datagram.
  static constexpr int32_t kSendRefused = 2;

  CConnection();
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // False when the object could not get its buffers, events or task records (out of memory).
  bool Valid() const;

  // Builds the six local candidates; `environment` gives the host address for their user names.
  void Open(const ConnectionEnvironment& environment, int32_t sessionType, bool allowOwnRelay,
            P2PA_NOTIFY_CALLBACK callback, int32_t user);
  // Frees the connection; a fence for its callbacks. No callback starts once this is called, and
  // it returns only when no other thread of the connection is inside a callback, however long
  // the caller's code takes there (no thread is ever stopped inside it). From inside the
  // connection (a notification) the object itself is freed by `reaper` on a thread of its own
  // once the calling thread has left the connection's code.
  static void Destroy(CConnection* connection, class CConnectionReaper& reaper);

  void SetEnvironment(const ConnectionEnvironment& environment);
  void SetPeerNat(const P2PS_STUN_NATTYPE* peer);
  int32_t StartLink(int32_t mode, P2PS_TM_CANDIDATE* out);
  int32_t StartGathering(bool relay);
  int32_t StartLinkTest(const P2PS_TM_CANDIDATE* peer, bool testOnly);
  void SetNegotiateResult(const P2PS_TM_CANDIDATE* candidate, int32_t result);
  int32_t ActivateChannel(const P2PS_TM_CANDIDATE* candidate);
  int32_t SendData(const void* data, int32_t length);
  int32_t SendMedia(const P2PS_MEDIA_PACKET_RTP* packet);
  int32_t SendFileTransfer(const P2PS_FT_PACKET_RTP* packet);

  // A consistent copy of the whole shared state.
  ConnectionTable Table() const;
  // Marks a thread as inside the connection (connection_internal.h).
  class Entry;

 private:
  enum Task : int {
    kTaskGather = 0,
    kTaskRelay,
    kTaskPeerRelay,
    kTaskViaRelay,
    kTaskKeepAlive,
    kTaskTest0,  // kTaskTest0 + record index
    kTaskCount = kTaskTest0 + kTestCount,
  };
  struct TaskThread;

  // connection.cpp, connection_tasks.cpp
  static uint32_t TaskTrampoline(void* context, platform::EventHandle signalled);
  uint32_t RunTask(int task);
  bool TaskWanted(int task) const;
  void StartTask(int task);
  void BeginClose();
  bool Closing() const { return m_closing.load(); }
  // Waits until no thread but this one is inside a callback of the connection (closing only).
  void WaitForOtherCallbacks() const;
  // Sleeps a period of the time seam; false when the connection is closing.
  bool Pause(uint32_t ms);
  // request_series.h: the request series of every task. `state` (called with m_lock held) says
  // where the request stands; `send` sends it once; `lastChanceMs` (0 for none) waits after the
  // last interval for a late answer.
  template <typename State, typename Send>
  SeriesEnd RequestSeries(State state, Send send, uint32_t lastChanceMs);
  void Notify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload);
  void NotifyCandidate(int32_t result, P2PE_NOTIFY_TYPE type, const P2PS_TM_CANDIDATE& candidate);
  void NotifyInteger(int32_t result, P2PE_NOTIFY_TYPE type, intptr_t value);
  void Fallback(int mode);
  ConnectionEnvironment Environment() const;
  void SendTo(const char* ip, uint32_t port, const uint8_t* data, size_t length);
  void SendTo(uint32_t net, uint16_t port, const uint8_t* data, size_t length);
  bool OwnRelayAllowed() const { return m_table.noOwnRelay == 0; }
  void SetActiveCandidateLocked(const P2PS_TM_CANDIDATE& candidate);
  // A channel is active: the flag is set and the active candidate has an address to send to.
  // The flag alone (a negotiation outcome before any test succeeded) names no channel.
  bool ChannelActiveLocked() const;
  // Whether candidate n would replace the current channel (always, when there is none).
  bool BetterThanChannelLocked(const P2PS_TM_CANDIDATE& n) const;
  // One datagram to the active candidate; false when there is none.
  bool SendToChannel(const uint8_t* data, size_t length);

  // gathering.cpp
  void FailSlot(int slotIndex, int32_t result, intptr_t payload);
  // With m_lock held: a pending slot whose answer carries no usable address fails (answer flag
  // 2); true when the caller must give the slot's failure notification and the fallback.
  bool FailPendingSlotLocked(int slotIndex);
  bool ObtainSlotCredentials(int slotIndex, const P2PS_SERVERINFO& server, int family,
                             const char* localIp, intptr_t payload);
  uint32_t RunGathering();
  // What a slot's task does once its request series has ended; the task's result.
  uint32_t AfterSlotSeries(int slotIndex, SeriesEnd end, intptr_t payload);
  // Slots 0 to 3 (only the traversal slot asks).
  void OnTraversalAnswer(int slotIndex, const ReceivedAnswer& a,
                         std::unique_lock<std::mutex>& lock);

  // relay_allocation.cpp
  uint32_t RunRelay();
  void StartRelayTask();
  // With m_lock held.
  bool AutomaticRelayWanted() const;
  void OnRelayAnswer(const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock);

  // link_checks.cpp
  uint32_t RunLinkTest(int record);
  // Fails record `record` and gives its single notification (1 or 3), then the fallback; only the
  // caller that moves the record out of testing/succeeded notifies.
  // With `transaction`, only while the record still runs that test.
  void FailRecord(int record, bool alsoPeerRelaySlot, const char* transaction = nullptr);
  P2PS_TM_CANDIDATE LocalAsSeenLocked(int record, uint32_t mappedNet, uint16_t mappedPort) const;
  void OnLinkTestAnswer(int record, const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock);

  // peer_relay.cpp
  uint32_t RunPeerRelayConnect();
  uint32_t RunViaRelayDestination();
  void OnPeerRelayConnectAnswer(const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock);
  void OnViaRelayAnswer(const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock);

  // channel_choice.cpp
  void StopSupersededLocked();
  // Whether the active candidate is the own relay allocation while it has its address.
  bool ThroughOwnRelayLocked() const;
  void EndLocalTasksLocked();

  // dispatch.cpp
  struct Asker;
  static uint32_t DispatchTrampoline(platform::NativeSocket s, uint32_t sourceNet,
                                     uint16_t sourcePort, const uint8_t* data, size_t length,
                                     void* connection);
  void Dispatch(uint32_t sourceNet, uint16_t sourcePort, const uint8_t* data, size_t length);
  // An answer to the handler of the row that asked with `id`, when it comes from where that
  // row's request went.
  void RouteAnswer(const char* id, const ReceivedAnswer& answer);
  Asker AskerLocked(const char* id) const;
  bool FromAskedLocked(const Asker& asker, uint32_t sourceNet, uint16_t sourcePort) const;
  // Whether a datagram came from the active candidate's address and port.
  bool FromActivePeer(uint32_t sourceNet, uint16_t sourcePort) const;
  // Whether a relay answer came from the relay server or the own relayed address. With m_lock.
  bool FromRelayLocked(uint32_t sourceNet, uint16_t sourcePort) const;

  // peer_requests.cpp
  void AnswerBindingRequest(int family, const wire::Message& m, uint32_t sourceNet,
                            uint16_t sourcePort);

  // keep_alive.cpp
  void StartKeepAlive();
  uint32_t RunKeepAlive();
  void OnKeepAliveAnswerLocked(const ReceivedAnswer& a);

  // Held for the whole life of the connection: its tasks open TCP sockets for credential
  // exchanges as well, and a host process need not have started Windows Sockets itself.
  platform::SocketsReference m_sockets;

  mutable std::mutex m_lock;  // guards m_table, m_environment, m_callback's user value
  ConnectionTable m_table{};
  ConnectionEnvironment m_environment{};

  std::atomic<P2PA_NOTIFY_CALLBACK> m_callback{nullptr};
  std::atomic<int32_t> m_user{0};
  std::atomic<bool> m_closing{false};
  // Threads (and exports) inside the connection's code; the object is freed only at zero.
  std::atomic<int> m_busy{0};
  // Callbacks in progress on any thread; a close waits for the others' to return.
  std::atomic<int> m_calling{0};
  // Serialises P2PA_StartLink: the socket and the receive thread are made once.
  std::mutex m_linkMutex;
  // Set on close: every pause of every task ends at once.
  platform::EventHandle m_wake = nullptr;
  // Milliseconds tick of the last sensible datagram from the active candidate.
  std::atomic<uint32_t> m_lastActivity{0};
  // Where sends go: the active candidate's address (network order) << 16 | port; 0 for none.
  std::atomic<uint64_t> m_activeEndpoint{0};

  std::mutex m_taskMutex;  // serialises starting and ending task threads
  TaskThread* m_tasks = nullptr;
  CReceiveLoop m_receive;

  // Receive-thread only: the message being dispatched, and the last received packets (their
  // buffers live during the callback).
  std::unique_ptr<wire::Message> m_message;
  P2PS_MEDIA_PACKET_RTP m_media{};
  P2PS_FT_PACKET_RTP m_fileTransfer{};
};

}  // namespace p2p::traversal
