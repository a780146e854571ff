// The two requests to relays around a relayed link: the connect through the peer's relay (slot
// 5), asked again every 2 s until the peer has made this host its destination, after which the
// relay record's link test takes over; and the via-relay destination on the own relay, which
// makes the peer the destination of the own allocation. Each with its answers.
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/credential.h"
#include "p2p/traversal/request_series.h"
#include "p2p/traversal/table_states.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

namespace {

// The connect through the peer's relay asks again every 2 s until the peer has made this host its
// destination (REMOTE-FLAG "1").
constexpr uint32_t kReconnectMs = 2000;

}  // namespace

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

void CConnection::OnPeerRelayConnectAnswer(const ReceivedAnswer& a,
                                           std::unique_lock<std::mutex>& lock) {
  if (a.family != 2) return;
  LocalSlot& slot = m_table.slots[kSlotPeerRelay];
  if (a.type == wire::kConnectErrorResponse) {
    m_table.tests[kSlotRelay].answer = kAnswered;
    lock.unlock();
    FailRecord(kSlotRelay, true);
    return;
  }
  if (a.type != wire::kConnectResponse) return;
  P2PS_TM_CANDIDATE payload;
  bool gathered = false;
  bool handOver = false;
  bool unusable = false;
  slot.answer = kAnswered;
  if (slot.state == kSlotPending) {
    if (a.hasMapped) {
      slot.state = kSlotHasAddress;
      SetCandidateAddress(slot.candidate, a.mappedNet, a.mappedPort);
      payload = slot.candidate;
      gathered = true;
    } else {
      // The relay did not say where it sees this host: the connect failed.
      unusable = true;
    }
  }
  if (slot.state == kSlotHasAddress && std::strcmp(a.remoteFlag, "1") == 0) {
    m_table.tests[kSlotRelay].state = kTestTesting;
    slot.state = kSlotHandedOver;
    handOver = true;
  }
  lock.unlock();
  if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
  if (handOver) StartTask(kTaskTest0 + kSlotRelay);
  if (unusable) FailRecord(kSlotRelay, true);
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

void CConnection::OnViaRelayAnswer(const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock) {
  if (a.family != 2) return;
  LocalSlot& via = m_table.viaRelay;
  if (a.type == wire::kSetActiveDestinationResponse) {
    via.answer = kAnswered;
    via.state = kTestSucceeded;
    return;
  }
  if (a.type != wire::kSetActiveDestinationErrorResponse) return;
  via.state = kTestFailed;
  via.answer = kAnswered;
  LocalSlot& relay = m_table.slots[kSlotRelay];
  if (relay.state != kSlotHasAddress) return;
  relay.state = kSlotEnded;
  lock.unlock();
  Fallback(0);
}

}  // namespace p2p::traversal
