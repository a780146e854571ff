// Link tests of the peer's candidates (records 0 to 4), the connect through the peer's relay
// (slot 5), the via-relay destination on the own relay, and the choice of the active channel:
// activation and the caller's negotiation outcome.
#include <cstring>

#include "common/platform/periods.h"
#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/credential.h"
#include "p2p/traversal/request_series.h"
#include "p2p/traversal/table_states.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

namespace {

// An answered test repeats about every 10 s, which keeps the path's NAT holes open.
constexpr uint32_t kRetestMs = 10000;
// The connect through the peer's relay asks again every 2 s until the peer has made this host its
// destination (REMOTE-FLAG "1").
constexpr uint32_t kReconnectMs = 2000;
constexpr uint32_t kLastChanceMs = 1000;

}  // namespace

P2PS_TM_CANDIDATE SanitizedCandidate(const P2PS_TM_CANDIDATE& given) {
  P2PS_TM_CANDIDATE c = given;
  // A caller's text without its terminator must not run into the next field.
  c.name[sizeof c.name - 1] = '\0';
  c.ip[sizeof c.ip - 1] = '\0';
  c.transport[sizeof c.transport - 1] = '\0';
  c.priority[sizeof c.priority - 1] = '\0';
  c.type[sizeof c.type - 1] = '\0';
  c.userName[sizeof c.userName - 1] = '\0';
  c.password[sizeof c.password - 1] = '\0';
  return c;
}

int32_t CConnection::StartLinkTest(const P2PS_TM_CANDIDATE* peer, bool testOnly) {
  Entry entry(*this);
  if (!peer) return -1;
  const P2PS_TM_CANDIDATE c = SanitizedCandidate(*peer);
  const int index = CandidateIndex(c);
  int task = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!BetterThanChannelLocked(c)) return 2;
    if (index == kUnusableIndex) return 3;
    if (index == kSlotRelay && m_table.sessionType == P2PE_SESSION_NO_RELAY) return 3;
    if (index == kSlotPeerRelay) {
      if (m_table.slots[kSlotRelay].state != kSlotHasAddress) return 3;
      LocalSlot& via = m_table.viaRelay;
      via.candidate = c;
      via.answer = kAnswerNone;
      wire::NextTransactionId(via.transaction, sizeof via.transaction);
      via.state = kTestTesting;
      task = kTaskViaRelay;
    } else {
      LinkTestRecord& record = m_table.tests[index];
      std::memset(&record, 0, sizeof record);
      record.testOnly = testOnly ? 1 : 0;
      record.candidate = c;
      wire::NextTransactionId(record.transaction, sizeof record.transaction);
      if (index == kSlotRelay) {
        // The record waits until the connect through the peer's relay gets REMOTE-FLAG "1".
        LocalSlot& slot = m_table.slots[kSlotPeerRelay];
        wire::NextTransactionId(slot.transaction, sizeof slot.transaction);
        if (!SlotRunning(slot.state)) slot.state = kSlotPending;
        task = kTaskPeerRelay;
      } else {
        record.state = kTestTesting;
        task = kTaskTest0 + index;
      }
    }
  }
  StartTask(task);
  return 0;
}

uint32_t CConnection::RunLinkTest(int record) {
  // No TCP path exists: the TCP record stays testing and sends nothing.
  if (record == kSlotTcp) return 0;
  const int family = record == kSlotRelay ? 2 : 1;
  uint8_t request[wire::kMaxMessageSize];
  size_t length = 0;
  uint32_t net = 0;
  uint16_t port = 0;
  // The test this run sends for. A new P2PA_StartLinkTest on the same record gives it a new id;
  // the run then stops and the next one sends the new test, which must not inherit this one's
  // failure.
  char transaction[wire::kTransactionTextSize];
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LinkTestRecord& r = m_table.tests[record];
    if (!TestRunning(r.state)) return 0;
    r.answer = kAnswerNone;
    std::memcpy(transaction, r.transaction, sizeof transaction);
    length = wire::BuildBindingRequest(family, r.transaction, r.candidate.userName, 0, request);
    if (!platform::ParseIpv4(r.candidate.ip, &net)) net = 0;
    port = static_cast<uint16_t>(r.candidate.port & 0xFFFF);
  }
  // With m_lock held.
  auto status = [this, record, &transaction] {
    const LinkTestRecord& r = m_table.tests[record];
    if (std::strcmp(r.transaction, transaction) != 0 || !TestRunning(r.state)) {
      return RequestState::kStopped;
    }
    return AnswerState(r.answer);
  };
  const SeriesEnd end = RequestSeries(
      status,
      [&] {
        if (net != 0) SendTo(net, port, request, length);
      },
      kLastChanceMs);
  // A test started again goes on in this thread, which finds the task still wanted.
  if (end == SeriesEnd::kClosing || end == SeriesEnd::kStopped) return 0;
  if (end == SeriesEnd::kAnswered) {
    bool succeeded = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      succeeded = m_table.tests[record].state == kTestSucceeded;
    }
    if (succeeded && !Pause(kRetestMs)) return 0;
    RequestState now = RequestState::kWaiting;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      now = status();
    }
    if (now == RequestState::kAnswered) return 1;
    if (now == RequestState::kStopped) return 0;
  }
  FailRecord(record, false, transaction);
  return 0;
}

void CConnection::FailRecord(int record, bool peerRelayConnect, const char* transaction) {
  bool failed = false;
  bool testOnly = false;
  P2PS_TM_CANDIDATE tested;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LinkTestRecord& r = m_table.tests[record];
    // A test started again meanwhile is not the one that failed.
    if (transaction && std::strcmp(r.transaction, transaction) != 0) return;
    if (peerRelayConnect) {
      // The record is idle while the connect runs; the connect slot decides.
      LocalSlot& slot = m_table.slots[kSlotPeerRelay];
      if (SlotRunning(slot.state)) {
        slot.state = kSlotFailed;
        r.state = kTestFailed;
        failed = true;
      }
    } else if (TestRunning(r.state)) {
      r.state = kTestFailed;
      failed = true;
    }
    testOnly = r.testOnly != 0;
    tested = r.candidate;
  }
  if (!failed) return;
  if (testOnly) {
    Notify(0, P2PE_NOTIFY_NOPATH, nullptr);
    return;
  }
  NotifyCandidate(1, P2PE_NOTIFY_LINK, tested);
  Fallback(1);
}

uint32_t CConnection::RunPeerRelayConnect() {
  const ConnectionEnvironment environment = Environment();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.slots[kSlotPeerRelay].state != kSlotPending) return 0;
  }
  // The relay whose credentials the slot holds. The peer's relay accepts this host only with
  // credentials it has exchanged itself, so a link test started again with another relay
  // candidate exchanges them anew there.
  uint32_t credentialNet = 0;
  uint16_t credentialPort = 0;
  bool haveCredentials = false;

  uint8_t request[wire::kMaxMessageSize];
  size_t length = 0;
  // The id this round asks with: a P2PA_StartLinkTest again gives the slot a new one, and the
  // next round asks with that, at the candidate that test gave, instead of failing for lack of
  // answers to the old one.
  char transaction[wire::kTransactionTextSize] = {};
  // With m_lock held.
  auto status = [this, &transaction] {
    const LocalSlot& slot = m_table.slots[kSlotPeerRelay];
    if (!SlotRunning(slot.state) || std::strcmp(slot.transaction, transaction) != 0) {
      return RequestState::kStopped;
    }
    return slot.answer == kAnswerNone ? RequestState::kWaiting : RequestState::kAnswered;
  };
  for (;;) {
    P2PS_TM_CANDIDATE relay;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!SlotRunning(m_table.slots[kSlotPeerRelay].state)) return 0;
      relay = m_table.tests[kSlotRelay].candidate;
    }
    uint32_t net = 0;
    if (!platform::ParseIpv4(relay.ip, &net)) net = 0;
    const uint16_t port = static_cast<uint16_t>(relay.port & 0xFFFF);
    if (!haveCredentials || net != credentialNet || port != credentialPort) {
      char user[kCredentialTextSize] = {};
      char pass[kCredentialTextSize] = {};
      const CredentialResult r =
          ExchangeCredentials(relay.ip, port, 2, environment.localIp, &m_closing, user, pass);
      if (Closing()) return 0;
      if (r != CredentialResult::kAccepted) {
        FailRecord(kSlotRelay, true);
        return 0;
      }
      std::lock_guard<std::mutex> lock(m_lock);
      LocalSlot& slot = m_table.slots[kSlotPeerRelay];
      CopyText(slot.candidate.userName, user);
      CopyText(slot.candidate.password, pass);
      credentialNet = net;
      credentialPort = port;
      haveCredentials = true;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      LocalSlot& slot = m_table.slots[kSlotPeerRelay];
      if (!SlotRunning(slot.state)) return 0;
      // Tested anew while the credentials were exchanged: start over with that test's relay.
      if (std::strcmp(m_table.tests[kSlotRelay].candidate.ip, relay.ip) != 0 ||
          m_table.tests[kSlotRelay].candidate.port != relay.port) {
        continue;
      }
      slot.answer = kAnswerNone;
      std::memcpy(transaction, slot.transaction, sizeof transaction);
      length = wire::BuildConnectRequest(slot.transaction, slot.candidate.userName, request);
    }
    const SeriesEnd end = RequestSeries(
        status,
        [&] {
          if (net != 0) SendTo(net, port, request, length);
        },
        kLastChanceMs);
    if (end == SeriesEnd::kClosing) return 0;
    // Asked anew: the next round asks with the new id; ended: the round's start ends the task.
    if (end == SeriesEnd::kStopped) continue;
    if (end == SeriesEnd::kTimedOut) {
      FailRecord(kSlotRelay, true);
      return 0;
    }
    bool hasAddress = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      hasAddress = m_table.slots[kSlotPeerRelay].state == kSlotHasAddress;
    }
    if (hasAddress && !Pause(kReconnectMs)) return 0;
  }
}

uint32_t CConnection::RunViaRelayDestination() {
  uint8_t request[wire::kMaxMessageSize];
  size_t length = 0;
  uint32_t relayNet = 0;
  uint16_t relayPort = 0;
  // A P2PA_StartLinkTest again gives the slot a new id: this run then ends without a verdict and
  // the next one asks with the new id.
  char transaction[wire::kTransactionTextSize];
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const LocalSlot& via = m_table.viaRelay;
    std::memcpy(transaction, via.transaction, sizeof transaction);
    const P2PS_TM_CANDIDATE& own = m_table.slots[kSlotRelay].candidate;
    if (via.state != kTestTesting) return 0;
    uint32_t peerNet = 0;
    platform::ParseIpv4(via.candidate.ip, &peerNet);
    length = wire::BuildSetActiveDestinationRequest(
        via.transaction, own.userName, peerNet, static_cast<uint16_t>(via.candidate.port & 0xFFFF),
        request);
    if (!platform::ParseIpv4(own.ip, &relayNet)) relayNet = 0;
    relayPort = static_cast<uint16_t>(own.port & 0xFFFF);
  }
  // With m_lock held.
  auto status = [this, &transaction] {
    const LocalSlot& via = m_table.viaRelay;
    if (std::strcmp(via.transaction, transaction) != 0) return RequestState::kStopped;
    switch (via.state) {
      case kTestTesting:
        return RequestState::kWaiting;
      case kTestSucceeded:
        return RequestState::kAnswered;
      case kTestFailed:
        return RequestState::kFailed;
      default:
        return RequestState::kStopped;
    }
  };
  const SeriesEnd end = RequestSeries(
      status,
      [&] {
        if (relayNet != 0) SendTo(relayNet, relayPort, request, length);
      },
      kLastChanceMs);
  // Answers (and error answers) take their effect in the dispatch.
  if (end != SeriesEnd::kTimedOut) return 0;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.viaRelay.state == kTestTesting &&
        std::strcmp(m_table.viaRelay.transaction, transaction) == 0) {
      m_table.slots[kSlotRelay].state = kSlotEnded;
      m_table.viaRelay.state = kTestFailed;
      failed = true;
    }
  }
  if (failed) Fallback(0);
  return 0;
}

P2PS_TM_CANDIDATE CConnection::LocalAsSeenLocked(int record, uint32_t mappedNet,
                                                 uint16_t mappedPort) const {
  const LocalSlot& own = m_table.slots[record];
  if (own.state == kSlotHasAddress && CandidateAt(own.candidate, mappedNet, mappedPort)) {
    return own.candidate;
  }
  for (int i = kSlotRawUdp; i <= kSlotRelay; ++i) {
    if (CandidateAt(m_table.slots[i].candidate, mappedNet, mappedPort)) {
      return m_table.slots[i].candidate;
    }
  }
  P2PS_TM_CANDIDATE seen;
  uint32_t localNet = 0;
  if (!platform::ParseIpv4(m_environment.localIp, &localNet)) {
    seen = own.candidate;
  } else if (mappedNet == localNet) {
    seen = m_table.slots[kSlotLocal].candidate;
  } else {
    seen = m_table.slots[kSlotTraversal].candidate;
  }
  SetCandidateAddress(seen, mappedNet, mappedPort);
  return seen;
}

bool CConnection::ThroughOwnRelayLocked() const {
  const LocalSlot& relay = m_table.slots[kSlotRelay];
  const P2PS_TM_CANDIDATE& a = m_table.activeCandidate;
  return relay.state == kSlotHasAddress && IsKind2Type(a, "relay") &&
         std::strcmp(a.ip, relay.candidate.ip) == 0 && a.port == relay.candidate.port;
}

void CConnection::StopSupersededLocked() {
  const P2PS_TM_CANDIDATE& a = m_table.activeCandidate;
  if (a.kind == 2 && std::strcmp(a.priority, "0.1") == 0) {
    m_table.tests[kSlotRelay].state = kTestIdle;
    return;
  }
  const bool all = a.kind == 1 || (a.kind == 2 && std::strcmp(a.priority, "1.0") == 0);
  for (LinkTestRecord& r : m_table.tests) {
    if (all || r.candidate.kind >= a.kind) r.state = kTestIdle;
  }
}

void CConnection::EndLocalTasksLocked() {
  const P2PS_TM_CANDIDATE& a = m_table.activeCandidate;
  // A channel through the own relay keeps its allocation refreshed; without the refresh the
  // relay drops it after its lifetime and the channel with it.
  const bool keepRelay = ThroughOwnRelayLocked();
  for (int i = kSlotRawUdp; i <= kSlotRelay; ++i) {
    if (i == kSlotRelay && keepRelay) continue;
    m_table.slots[i].state = kSlotIdle;
  }
  if (!OwnRelayAllowed() && a.kind == 2 && std::strcmp(a.type, "relay") != 0) {
    m_table.slots[kSlotPeerRelay].state = kSlotHandedOver;
  }
}

int32_t CConnection::ActivateChannel(const P2PS_TM_CANDIDATE* candidate) {
  Entry entry(*this);
  if (!candidate) return -1;
  const P2PS_TM_CANDIDATE c = SanitizedCandidate(*candidate);
  int32_t result = 2;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (CandidateIndex(c) == kSlotRelay && m_table.sessionType == P2PE_SESSION_NO_RELAY) return 3;
    if (BetterThanChannelLocked(c)) {
      // Through the own relay, everything goes to the own relayed address, which the relay
      // forwards to the destination the peer was made.
      if (OwnRelayAllowed() && IsKind2Type(c, "relay")) {
        SetActiveCandidateLocked(m_table.slots[kSlotRelay].candidate);
      } else {
        SetActiveCandidateLocked(c);
      }
      result = 0;
    }
    m_table.active = 1;
    StopSupersededLocked();
    EndLocalTasksLocked();
  }
  StartKeepAlive();
  return result;
}

void CConnection::SetNegotiateResult(const P2PS_TM_CANDIDATE* candidate, int32_t result) {
  Entry entry(*this);
  if (result == 1) {
    if (!candidate) return;
    const P2PS_TM_CANDIDATE c = SanitizedCandidate(*candidate);
    bool matched = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (int i = kSlotRawUdp; i <= kSlotRelay && !matched; ++i) {
        LocalSlot& slot = m_table.slots[i];
        if (slot.candidate.kind == c.kind && CompareNoCase(slot.candidate.name, c.name) == 0 &&
            CompareNoCase(slot.candidate.userName, c.userName) == 0) {
          slot.state = kSlotEnded;
          matched = true;
        }
      }
    }
    if (matched) Fallback(0);
    return;
  }
  if (result == 2) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_table.active = 1;
      StopSupersededLocked();
      if (candidate && candidate->kind == 2) {
        const P2PS_TM_CANDIDATE c = SanitizedCandidate(*candidate);
        const bool keepRelay = ThroughOwnRelayLocked();
        for (int i = 0; i < kSlotCount; ++i) {
          LocalSlot& slot = m_table.slots[i];
          if (i == kSlotRelay && keepRelay) continue;
          if (i == kSlotTcp || i == kSlotRelay ||
              CompareNoCase(slot.candidate.priority, c.priority) <= 0) {
            slot.state = kSlotIdle;
          }
        }
      }
    }
    StartKeepAlive();
    return;
  }
  if (result == 3) Fallback(1);
}

}  // namespace p2p::traversal
