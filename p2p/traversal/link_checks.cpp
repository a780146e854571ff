// Link tests of the peer's candidates (records 0 to 4), each a task that sends binding requests to
// the tested candidate and repeats an answered test about every 10 s, and their answers.
#include <cstring>

#include "common/platform/periods.h"
#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/request_series.h"
#include "p2p/traversal/table_states.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

namespace {

// An answered test repeats about every 10 s, which keeps the path's NAT holes open.
constexpr uint32_t kRetestMs = 10000;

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

void CConnection::OnLinkTestAnswer(int record, const ReceivedAnswer& a,
                                   std::unique_lock<std::mutex>& lock) {
  LinkTestRecord& r = m_table.tests[record];
  // Records 0 to 3 ask in family 1, the relay record in family 2; an error answer counts in
  // family 1 for every record.
  const bool answered = a.type == wire::kBindingResponse &&
                        (a.family == 1 ? record <= kSlotTraversal : record == kSlotRelay);
  if (answered) {
    r.answer = kAnswered;
    if (r.state != kTestTesting) return;
    r.state = kTestSucceeded;
    P2PS_TM_CANDIDATE payload = r.candidate;
    if (a.family == 1) {
      payload = a.hasMapped ? LocalAsSeenLocked(record, a.mappedNet, a.mappedPort)
                            : m_table.slots[record].candidate;
    }
    if (BetterThanChannelLocked(r.candidate)) SetActiveCandidateLocked(r.candidate);
    lock.unlock();
    NotifyCandidate(0, P2PE_NOTIFY_LINK, payload);
    return;
  }
  if (a.family != 1 || a.type != wire::kBindingErrorResponse) return;
  r.answer = kAnswerError;
  if (r.state != kTestTesting) return;
  lock.unlock();
  FailRecord(record, false);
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

}  // namespace p2p::traversal
