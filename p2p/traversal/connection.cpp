/*
 * Builds and runs the connection object. Open fills its six local candidate slots from a fixed
 * table, and StartLink makes the socket and receive thread once. The fallback either starts the
 * own relay task or reports no path, and sends use a single atomic endpoint. A per-thread chain of
 * Entry objects counts every thread inside the connection in m_busy and lets Destroy tell whether
 * it was called from a notification. The destructor waits for that count to reach zero. Shared
 * helpers map candidates to slots, rank them, and print the table.
 */
#include "p2p/traversal/connection.h"

#include <cstdio>
#include <new>

#include "common/platform/periods.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/connection_reaper.h"
#include "p2p/traversal/credential.h"
#include "p2p/traversal/discovery.h"
#include "p2p/wire/packets.h"
#include "p2p/wire/udp.h"

namespace p2p::traversal {

namespace {

// This is the top of the calling thread's chain of Entry objects. Each Entry links to the one it
// was made under, so nested entries into one or several connections unwind in order.
thread_local const CConnection::Entry* t_top = nullptr;

// One row of the candidate fields that Open copies into the slot with the same index.
struct SlotSpec {
  const char* name;
  const char* transport;
  const char* type;
  const char* priority;
  uint8_t kind;
  int32_t viaRelay;
};

// The six local candidates as built at open.
constexpr SlotSpec kSlotSpecs[kSlotCount] = {
    {"raw-udp", "udp", "local_udp", "1.2", 1, 0},
    {"tcp", "tcp", "local_tcp", "1.1", 3, 0},
    {"rtp-ice-udp", "udp", "local", "1.0", 2, 0},
    {"rtp-ice-rtp", "rtp", "traversal", "0.8", 2, 0},
    {"rtp-ice-relay", "udp", "relay", "0.1", 2, 0},
    {"rtp-ice-traversal", "rtp", "traversal", "0.1", 2, 1},
};

// Formats one candidate on one line. The port is masked to 16 bits and the user name is cut to 8
// characters.
void AppendCandidate(std::string& out, const P2PS_TM_CANDIDATE& c) {
  char line[640];
  std::snprintf(line, sizeof line, "%-17s %s:%u kind=%u prio=%s type=%s via=%d user=%.8s", c.name,
                c.ip[0] ? c.ip : "-", static_cast<unsigned>(c.port & 0xFFFF),
                static_cast<unsigned>(c.kind), c.priority, c.type, static_cast<int>(c.viaRelay),
                c.userName);
  out += line;
}

}  // namespace

// ---- helpers shared by the connection's files ----

int CompareNoCase(const char* a, const char* b) {
  // Only ASCII A to Z is folded, and other bytes compare as unsigned. The loop stops at the first
  // difference or at the shared terminator. For example, "Abc" against "abd" gives 'c' minus 'd',
  // which is -1.
  for (;; ++a, ++b) {
    int ca = (*a >= 'A' && *a <= 'Z') ? *a + 32 : static_cast<unsigned char>(*a);
    int cb = (*b >= 'A' && *b <= 'Z') ? *b + 32 : static_cast<unsigned char>(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// False when the candidate's text does not parse as IPv4. Only the low 16 bits of the candidate's
// port count.
bool CandidateAt(const P2PS_TM_CANDIDATE& candidate, uint32_t addressNet, uint16_t port) {
  uint32_t net = 0;
  return platform::ParseIpv4(candidate.ip, &net) && net == addressNet &&
         (candidate.port & 0xFFFF) == port;
}

void SetCandidateAddress(P2PS_TM_CANDIDATE& candidate, uint32_t addressNet, uint16_t port) {
  // The field is zeroed first, so no tail of an older, longer address text remains after the new
  // one.
  std::memset(candidate.ip, 0, sizeof candidate.ip);
  platform::FormatIpv4(addressNet, candidate.ip, sizeof candidate.ip);
  candidate.port = port;
}

bool IsKind2Type(const P2PS_TM_CANDIDATE& candidate, const char* type) {
  return candidate.kind == 2 && std::strcmp(candidate.type, type) == 0;
}

bool ReadUserName(const wire::Message& message, char (&out)[kUserNameTextSize]) {
  std::memset(out, 0, sizeof out);
  const wire::Attribute* a = wire::FindAttribute(message, wire::kUserName);
  if (!a) return false;
  // The attribute's value is cut so that one byte stays for the terminator. A missing attribute
  // leaves out empty and gives false.
  const size_t n = a->length < kUserNameTextSize - 1 ? a->length : kUserNameTextSize - 1;
  std::memcpy(out, a->value, n);
  return true;
}

// Kinds 1 and 3 map directly to their slots. Kind 2 maps by type, and a "traversal" candidate goes
// to slot 5 when viaRelay is set, otherwise to slot 3. Any other kind or type gives
// kUnusableIndex.
int CandidateIndex(const P2PS_TM_CANDIDATE& c) {
  if (c.kind == 1) return kSlotRawUdp;
  if (c.kind == 3) return kSlotTcp;
  if (c.kind != 2) return kUnusableIndex;
  if (std::strcmp(c.type, "local") == 0) return kSlotLocal;
  if (std::strcmp(c.type, "traversal") == 0) return c.viaRelay ? kSlotPeerRelay : kSlotTraversal;
  if (std::strcmp(c.type, "relay") == 0) return kSlotRelay;
  return kUnusableIndex;
}

// The lower kind wins, except that a kind-3 candidate beats a kind-2 candidate with priority
// "0.1". Between two kind-2 candidates, the higher priority text wins, compared without case. For
// example, "1.0" beats "0.8", because '1' minus '0' is greater than 0. An equal candidate is never
// better, so it never replaces the channel.
bool BetterThan(const P2PS_TM_CANDIDATE& n, const P2PS_TM_CANDIDATE& a) {
  if (n.kind == 3 && a.kind == 2 && std::strcmp(a.priority, "0.1") == 0) return true;
  if (n.kind < a.kind) return true;
  if (n.kind != a.kind || n.kind != 2) return false;
  return CompareNoCase(n.priority, a.priority) > 0;
}

// The output has a header line, then the active candidate, six slot rows, the via-relay row
// (printed with index 5), five test rows, and finally the keep-alive line.
std::string FormatTable(const ConnectionTable& t) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "session=%d relayGathering=%u active=%u noOwnRelay=%u peerNat=%d %s/%s\n",
                static_cast<int>(t.sessionType), t.relayGathering, t.active, t.noOwnRelay,
                static_cast<int>(t.peerNat.natType), t.peerNat.localIp, t.peerNat.mappedIp);
  out += line;
  out += "active      ";
  AppendCandidate(out, t.activeCandidate);
  out += "\n";
  auto row = [&](const char* label, int index, unsigned state, unsigned answer, const char* tx,
                 const P2PS_TM_CANDIDATE& c) {
    std::snprintf(line, sizeof line, "%-9s %d state=%u answer=%u tx=%-11.11s ", label, index, state,
                  answer, tx[0] ? tx : "-");
    out += line;
    AppendCandidate(out, c);
    out += "\n";
  };
  for (int i = 0; i < kSlotCount; ++i) {
    const LocalSlot& s = t.slots[i];
    row("slot", i, s.state, s.answer, s.transaction, s.candidate);
  }
  row("via-relay", 5, t.viaRelay.state, t.viaRelay.answer, t.viaRelay.transaction,
      t.viaRelay.candidate);
  for (int i = 0; i < kTestCount; ++i) {
    const LinkTestRecord& r = t.tests[i];
    row(r.testOnly ? "test-only" : "test", i, r.state, r.answer, r.transaction, r.candidate);
  }
  std::snprintf(line, sizeof line, "keepalive   state=%u tx=%s\n", t.keepAlive.state,
                t.keepAlive.transaction[0] ? t.keepAlive.transaction : "-");
  out += line;
  return out;
}

// ---- entry chain ----

CConnection::Entry::Entry(CConnection& connection) : m_connection(connection), m_previous(t_top) {
  // The count is raised for the Entry's whole scope, and the Entry is pushed on this thread's
  // chain. The destructor pops it again, which needs entries on one thread to end in the reverse
  // of the order they were made.
  m_connection.m_busy.fetch_add(1);
  t_top = this;
}

CConnection::Entry::~Entry() {
  t_top = m_previous;
  m_connection.m_busy.fetch_sub(1);
}

// Walks this thread's whole chain. The result is true when any enclosing entry belongs to this
// connection, however deeply it is nested.
bool CConnection::Entry::Inside(const CConnection* connection) {
  for (const Entry* e = t_top; e; e = e->m_previous) {
    if (&e->m_connection == connection) return true;
  }
  return false;
}

// ---- life cycle ----

CConnection::CConnection() : m_message(new (std::nothrow) wire::Message) {
  // A failed allocation or event leaves a null member. Construction goes on regardless, and Valid
  // reports the failure.
  m_wake = platform::CreateEventObject(true, false);
  m_tasks = new (std::nothrow) TaskThread[kTaskCount];
  // Without the task records, no trigger events are made, and Valid fails on m_tasks.
  if (!m_tasks) return;
  for (int i = 0; i < kTaskCount; ++i) {
    m_tasks[i].owner = this;
    m_tasks[i].task = i;
    m_tasks[i].trigger = platform::CreateEventObject(true, false);
  }
}

bool CConnection::Valid() const {
  if (!m_message || !m_wake || !m_tasks) return false;
  for (int i = 0; i < kTaskCount; ++i) {
    if (!m_tasks[i].trigger) return false;
  }
  return true;
}

CConnection::~CConnection() {
  // Closing first stops new callbacks and wakes every pause. Then other threads' callbacks are let
  // return before the wait on m_busy.
  BeginClose();
  WaitForOtherCallbacks();
  // Every thread leaves the connection's code within a slice once closing; the object must not
  // go while one is still inside.
  while (m_busy.load() > 0) platform::SleepMs(1);
  // The socket closes only once no thread is inside. The task threads then get their grace time to
  // stop. Their trigger events are closed, and the records freed, only after every thread has been
  // stopped.
  m_receive.Close();
  if (m_tasks) {
    for (int i = 0; i < kTaskCount; ++i) m_tasks[i].thread.Stop(kThreadGraceMs);
    for (int i = 0; i < kTaskCount; ++i) platform::CloseEventObject(m_tasks[i].trigger);
    delete[] m_tasks;
  }
  platform::CloseEventObject(m_wake);
  // These free the buffers of the last received packets, which were kept alive for the callback.
  wire::FreeMedia(&m_media);
  wire::FreeFileTransfer(&m_fileTransfer);
}

void CConnection::Destroy(CConnection* connection, CConnectionReaper& reaper) {
  if (!connection) return;
  if (Entry::Inside(connection)) {
    // Called from inside the connection (a notification): stop everything now and let the other
    // threads' callbacks return, so that none calls the caller once this one has returned; the
    // object is freed on a thread of its own once this thread has left the connection's code.
    connection->BeginClose();
    connection->WaitForOtherCallbacks();
    reaper.Reap(connection);
    return;
  }
  // From outside the connection, the delete runs on the caller's thread and blocks until every
  // other thread has left.
  delete connection;
}

void CConnection::BeginClose() {
  {
    // m_closing is set under the task mutex, so a task start holding that mutex either sees the
    // flag or completes before it is set.
    std::lock_guard<std::mutex> tasks(m_taskMutex);
    m_closing.store(true);
  }
  // Once the callback is cleared, it is no longer there for a new notification. The wake event
  // then ends every pending pause.
  m_callback.store(nullptr);
  if (m_wake) platform::SetEventObject(m_wake);
}

void CConnection::Open(const ConnectionEnvironment& environment, int32_t sessionType,
                       bool allowOwnRelay, P2PA_NOTIFY_CALLBACK callback, int32_t user) {
  Entry entry(*this);
  // User names and passwords are made before the lock is taken, so the lock is not held over that
  // work.
  char users[kSlotCount][kCredentialTextSize] = {};
  char passwords[kSlotCount][kCredentialTextSize] = {};
  for (int i = 0; i < kSlotCount; ++i) {
    MakeUserName(environment.localIp, users[i]);
    MakePassword(users[i], passwords[i]);
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_environment = environment;
    // The whole table is reset, so any earlier slot, test, or active state is gone after Open.
    std::memset(&m_table, 0, sizeof m_table);
    m_table.sessionType = sessionType;
    // The table stores the negation: noOwnRelay is 1 when the own relay is not allowed, and
    // OwnRelayAllowed reads it as such.
    m_table.noOwnRelay = allowOwnRelay ? 0 : 1;
    for (int i = 0; i < kSlotCount; ++i) {
      P2PS_TM_CANDIDATE& c = m_table.slots[i].candidate;
      CopyText(c.name, kSlotSpecs[i].name);
      CopyText(c.transport, kSlotSpecs[i].transport);
      CopyText(c.type, kSlotSpecs[i].type);
      CopyText(c.priority, kSlotSpecs[i].priority);
      c.kind = kSlotSpecs[i].kind;
      c.viaRelay = kSlotSpecs[i].viaRelay;
      CopyText(c.userName, users[i]);
      CopyText(c.password, passwords[i]);
    }
  }
  // The user value and callback are stored only after the table has been filled.
  m_user.store(user);
  m_callback.store(callback);
}

void CConnection::SetEnvironment(const ConnectionEnvironment& environment) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_environment = environment;
}

ConnectionEnvironment CConnection::Environment() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_environment;
}

void CConnection::SetPeerNat(const P2PS_STUN_NATTYPE* peer) {
  Entry entry(*this);
  std::lock_guard<std::mutex> lock(m_lock);
  // The peer's NAT record is cleared first, so a null peer leaves it all zero.
  std::memset(&m_table.peerNat, 0, sizeof m_table.peerNat);
  if (!peer) return;
  m_table.peerNat.natType = peer->natType;
  // The caller's texts may lack their terminators.
  std::memcpy(m_table.peerNat.localIp, peer->localIp, sizeof peer->localIp - 1);
  std::memcpy(m_table.peerNat.mappedIp, peer->mappedIp, sizeof peer->mappedIp - 1);
}

int32_t CConnection::StartLink(int32_t mode, P2PS_TM_CANDIDATE* out) {
  Entry entry(*this);
  // The environment is copied once under the lock, and the rest of the call works on that copy.
  const ConnectionEnvironment environment = Environment();
  P2PS_TM_CANDIDATE copy;
  if (mode == 0) {
    // m_linkMutex serialises mode 0, so two callers cannot both open a socket.
    std::lock_guard<std::mutex> link(m_linkMutex);
    if (m_receive.Socket() != platform::kInvalidSocket) {
      // Started already: the socket stays, with the candidates the peer may have been given, and
      // the task threads that send on it; the caller gets the same candidate again.
      {
        std::lock_guard<std::mutex> lock(m_lock);
        copy = m_table.slots[kSlotLocal].candidate;
      }
      if (out) *out = copy;
      return 0;
    }
    bool opened = false;
    // Each attempt probes a fresh free port, because a probed port may be taken before the bind.
    for (int attempt = 0; attempt < wire::kProbeAttempts && !opened; ++attempt) {
      opened = m_receive.Open(environment.localIp, wire::ProbeFreePort(environment.localIp));
    }
    if (!opened) return -1;
    // If the receive thread cannot start, the socket is closed again, so a later call starts over
    // from the beginning.
    if (!m_receive.Start(&CConnection::DispatchTrampoline, this)) {
      m_receive.Close();
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The raw UDP slot and the local ICE slot share the one socket's address and bound port.
      for (int slot : {kSlotRawUdp, kSlotLocal}) {
        P2PS_TM_CANDIDATE& c = m_table.slots[slot].candidate;
        CopyText(c.ip, environment.localIp);
        c.port = m_receive.BoundPort();
      }
      copy = m_table.slots[kSlotLocal].candidate;
    }
    if (out) *out = copy;
    return 0;
  }
  if (mode == 1) {
    // Mode 1 only probes a port and records it in the TCP slot. Any other mode returns -1 and
    // leaves out untouched.
    const uint16_t port = wire::ProbeFreePort(environment.localIp);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      P2PS_TM_CANDIDATE& c = m_table.slots[kSlotTcp].candidate;
      CopyText(c.ip, environment.localIp);
      c.port = port;
      copy = c;
    }
    if (out) *out = copy;
    // No TCP path exists; the caller learns the candidate and that nothing was opened.
    return -1;
  }
  return -1;
}

ConnectionTable CConnection::Table() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_table;
}

void CConnection::NotifyCandidate(int32_t result, P2PE_NOTIFY_TYPE type,
                                  const P2PS_TM_CANDIDATE& candidate) {
  // The callback gets its own copy: the table may change while it runs.
  P2PS_TM_CANDIDATE copy = candidate;
  Notify(result, type, &copy);
}

void CConnection::NotifyInteger(int32_t result, P2PE_NOTIFY_TYPE type, intptr_t value) {
  // The integer travels as the pointer value itself, not as an address of anything.
  Notify(result, type, reinterpret_cast<void*>(value));
}

// Decides what follows a failure. It does nothing while the channel flag is set or while another
// path may still come. When allowed and the relay slot is idle, it starts the own relay task, and
// otherwise it notifies NOPATH. With mode 1, it waits while any test record is testing, succeeded,
// or in state 4 or 5. With any other mode, it waits while the traversal slot is pending.
void CConnection::Fallback(int mode) {
  bool startRelay = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const ConnectionTable& t = m_table;
    if (t.active) return;
    if (mode == 1) {
      for (const LinkTestRecord& r : t.tests) {
        if (r.state == kTestTesting || r.state == kTestSucceeded || r.state == 4 || r.state == 5) {
          return;
        }
      }
    } else if (t.slots[kSlotTraversal].state == kSlotPending) {
      return;
    }
    // Example: the own relay is allowed, the relay slot is idle, and the session is not NO_RELAY,
    // so the relay task starts. A pending relay slot, or one that has its address, waits instead.
    // A NO_RELAY session goes on to NOPATH. Without the own relay, the call waits until test
    // record 4 has failed.
    const bool noRelaySession = t.sessionType == P2PE_SESSION_NO_RELAY;
    const uint16_t relay = t.slots[kSlotRelay].state;
    if (OwnRelayAllowed()) {
      if (relay == kSlotIdle && !noRelaySession) {
        startRelay = true;
      } else if ((relay == kSlotPending || relay == kSlotHasAddress) && !noRelaySession) {
        return;
      }
    } else if (!noRelaySession && t.tests[kSlotRelay].state != kTestFailed) {
      // The path through the peer's relay may still come.
      return;
    }
  }
  // The task start and the notification happen after the lock has been released.
  if (startRelay) {
    StartRelayTask();
  } else {
    Notify(0, P2PE_NOTIFY_NOPATH, nullptr);
  }
}

// ---- sending ----

void CConnection::SendTo(const char* ip, uint32_t port, const uint8_t* data, size_t length) {
  uint32_t net = 0;
  // An address text that does not parse drops the datagram silently. Only the low 16 bits of the
  // port are used.
  if (!platform::ParseIpv4(ip, &net)) return;
  SendTo(net, static_cast<uint16_t>(port & 0xFFFF), data, length);
}

void CConnection::SendTo(uint32_t net, uint16_t port, const uint8_t* data, size_t length) {
  wire::SendDatagram(m_receive.Socket(), net, port, data, length);
}

bool CConnection::ChannelActiveLocked() const {
  // The active flag alone, as set by a negotiation outcome, names no channel until an endpoint has
  // been stored.
  return m_table.active && m_activeEndpoint.load() != 0;
}

bool CConnection::BetterThanChannelLocked(const P2PS_TM_CANDIDATE& n) const {
  return !ChannelActiveLocked() || BetterThan(n, m_table.activeCandidate);
}

void CConnection::SetActiveCandidateLocked(const P2PS_TM_CANDIDATE& candidate) {
  m_table.activeCandidate = candidate;
  uint32_t net = 0;
  uint64_t endpoint = 0;
  // The endpoint is the parsed network-order address shifted left 16 bits, OR'd with the port. An
  // unparsable address or a port of 0 stores 0, so the candidate is recorded but every send is
  // refused.
  if (platform::ParseIpv4(candidate.ip, &net) && (candidate.port & 0xFFFF) != 0) {
    endpoint = (static_cast<uint64_t>(net) << 16) | (candidate.port & 0xFFFF);
  }
  m_activeEndpoint.store(endpoint);
}

}  // namespace p2p::traversal
