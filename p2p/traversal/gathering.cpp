// Gathering the local candidates' addresses: the local one (slot 2) at once, the server-reflexive
// one (slot 3) through the STUN server, whose task repeats its request about every 10 s once
// answered, which keeps the NAT mapping alive; and what the slot tasks (this one and the relay
// allocation) share: credentials, a slot's failure, the end of a request series.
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

// A refresh of an answered request: often enough for NAT mappings that are kept 30 s or more
// and for the relay's 120 s lifetime.
constexpr uint32_t kRefreshMs = 10000;

}  // namespace

int32_t CConnection::StartGathering(bool relay) {
  Entry entry(*this);
  if (relay) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_table.sessionType == P2PE_SESSION_NO_RELAY) return 3;
      m_table.relayGathering = 1;
      if (!OwnRelayAllowed()) return 2;
    }
    StartRelayTask();
    return 0;
  }
  bool automaticRelay = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_table.relayGathering = 0;
    if (!m_tasks[kTaskGather].thread.IsRunning()) {
      wire::NextTransactionId(m_table.slots[kSlotTraversal].transaction,
                              sizeof m_table.slots[kSlotTraversal].transaction);
      // An allocation in flight keeps its id: its answers would no longer match.
      LocalSlot& relay = m_table.slots[kSlotRelay];
      if (!SlotRunning(relay.state))
        wire::NextTransactionId(relay.transaction, sizeof relay.transaction);
    }
    // Pending before the thread starts: a thread started first could find nothing to do and end
    // before the slots were marked.
    m_table.slots[kSlotLocal].state = kSlotPending;
    m_table.slots[kSlotTraversal].state = kSlotPending;
    automaticRelay = AutomaticRelayWanted();
  }
  StartTask(kTaskGather);
  if (automaticRelay) StartRelayTask();
  return 0;
}

// A slot still pending takes user name and password from its server's credential exchange
// (family 1 at the credential server, family 2 at the relay). False when the task must end: the
// connection is closing, or the exchange failed, which ends the slot and starts the fallback.
bool CConnection::ObtainSlotCredentials(int slotIndex, const P2PS_SERVERINFO& server, int family,
                                        const char* localIp, intptr_t payload) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.slots[slotIndex].state != kSlotPending) return true;
  }
  char user[kCredentialTextSize] = {};
  char pass[kCredentialTextSize] = {};
  const CredentialResult r =
      ExchangeCredentials(server.ip, server.port, family, localIp, &m_closing, user, pass);
  if (Closing()) return false;
  if (r == CredentialResult::kAccepted) {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[slotIndex];
    CopyText(slot.candidate.userName, user);
    CopyText(slot.candidate.password, pass);
    return true;
  }
  FailSlot(slotIndex, 2, payload);
  return false;
}

bool CConnection::FailPendingSlotLocked(int slotIndex) {
  LocalSlot& slot = m_table.slots[slotIndex];
  if (slot.state != kSlotPending) return false;
  slot.answer = kAnswerError;
  slot.state = kSlotFailed;
  return true;
}

// A slot still running fails: its gathering failure is reported once, then the fallback follows.
void CConnection::FailSlot(int slotIndex, int32_t result, intptr_t payload) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[slotIndex];
    if (SlotRunning(slot.state)) {
      slot.state = kSlotFailed;
      failed = true;
    }
  }
  if (failed) {
    NotifyInteger(result, P2PE_NOTIFY_GATHER, payload);
    Fallback(0);
  }
}

uint32_t CConnection::RunGathering() {
  // The local candidate has its address since StartLink.
  bool localReady = false;
  P2PS_TM_CANDIDATE local;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[kSlotLocal];
    if (slot.state == kSlotPending) {
      slot.state = kSlotHasAddress;
      local = slot.candidate;
      localReady = true;
    }
  }
  if (localReady) NotifyCandidate(0, P2PE_NOTIFY_GATHER, local);

  const ConnectionEnvironment environment = Environment();
  if (!ObtainSlotCredentials(kSlotTraversal, environment.credential, 1, environment.localIp,
                             kPayloadTraversal)) {
    return 0;
  }

  uint8_t request[wire::kMaxMessageSize];
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[kSlotTraversal];
    if (!SlotRunning(slot.state)) return 0;
    slot.answer = kAnswerNone;
    length = wire::BuildBindingRequest(1, slot.transaction, slot.candidate.userName, 0, request);
  }
  uint32_t stunNet = 0;
  platform::ParseIpv4(environment.stun.ip, &stunNet);
  const SeriesEnd end = RequestSeries([this] { return SlotRequest(m_table.slots[kSlotTraversal]); },
                                      [&] {
                                        // An unset or unreadable server still costs the whole
                                        // series, then the slot fails.
                                        if (stunNet != 0)
                                          SendTo(stunNet, environment.stun.port, request, length);
                                      },
                                      kLastChanceMs);
  return AfterSlotSeries(kSlotTraversal, end, kPayloadTraversal);
}

// Activation (idle) and the dispatch (failed on an error answer) end the task without a word; an
// answered slot asks again after the refresh period; anything else fails the slot.
uint32_t CConnection::AfterSlotSeries(int slotIndex, SeriesEnd end, intptr_t payload) {
  if (end == SeriesEnd::kClosing || end == SeriesEnd::kStopped) return 0;
  if (end == SeriesEnd::kAnswered) {
    bool hasAddress = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      hasAddress = m_table.slots[slotIndex].state == kSlotHasAddress;
    }
    if (hasAddress && !Pause(kRefreshMs)) return 0;
    RequestState now = RequestState::kWaiting;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      now = SlotRequest(m_table.slots[slotIndex]);
    }
    if (now == RequestState::kAnswered) return 1;
    if (now == RequestState::kStopped) return 0;
  }
  FailSlot(slotIndex, 1, payload);
  return 0;
}

void CConnection::OnTraversalAnswer(int slotIndex, const ReceivedAnswer& a,
                                    std::unique_lock<std::mutex>& lock) {
  LocalSlot& slot = m_table.slots[slotIndex];
  P2PS_TM_CANDIDATE payload;
  bool gathered = false;
  bool failed = false;
  if (a.family != 1) return;
  if (a.type == wire::kBindingResponse) {
    slot.answer = kAnswered;
    if (slot.state == kSlotPending && a.hasMapped) {
      slot.state = kSlotHasAddress;
      SetCandidateAddress(slot.candidate, a.mappedNet, a.mappedPort);
      payload = slot.candidate;
      gathered = true;
    } else if (slotIndex == kSlotTraversal) {
      // An answer without an address to take fails the slot as an error answer does; asking
      // again would only hear the same.
      failed = FailPendingSlotLocked(slotIndex);
    }
  } else if (a.type == wire::kBindingErrorResponse && slotIndex == kSlotTraversal) {
    failed = FailPendingSlotLocked(slotIndex);
  } else {
    return;
  }
  lock.unlock();
  if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
  if (failed) {
    NotifyInteger(1, P2PE_NOTIFY_GATHER, kPayloadTraversal);
    Fallback(0);
  }
}

}  // namespace p2p::traversal
