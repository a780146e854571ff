// The relay allocation (slot 4, on the relay server): when this host asks for one by itself, the
// task that asks and refreshes it about every 10 s (which keeps the allocation alive), and the
// relay's answers.
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/request_series.h"
#include "p2p/traversal/table_states.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

namespace {

bool IsSymmetricLike(int32_t natType) {
  // Symmetric NAT, symmetric UDP firewall, and 7, which a newer peer may report for a NAT no
  // hole punching gets through.
  return natType == 4 || natType == 5 || natType == 7;
}

}  // namespace

bool CConnection::AutomaticRelayWanted() const {
  const ConnectionTable& t = m_table;
  if (t.sessionType == P2PE_SESSION_NO_RELAY || !OwnRelayAllowed() ||
      t.slots[kSlotRelay].state != kSlotIdle) {
    return false;
  }
  const P2PS_STUN_NATTYPE& peer = t.peerNat;
  const P2PS_STUN_NATTYPE& own = m_environment.ownNat;
  if (!peer.localIp[0] || !peer.mappedIp[0] || !own.localIp[0] || !own.mappedIp[0]) return false;
  // Behind the same public address the peers reach each other locally; a host on its own public
  // address, or a peer on its, needs no relay either.
  if (std::strcmp(own.mappedIp, peer.mappedIp) == 0 ||
      std::strcmp(own.mappedIp, own.localIp) == 0 ||
      std::strcmp(peer.mappedIp, peer.localIp) == 0) {
    return false;
  }
  return IsSymmetricLike(peer.natType) || IsSymmetricLike(own.natType);
}

void CConnection::StartRelayTask() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[kSlotRelay];
    slot.state = kSlotPending;
    // Before any gathering without relay the slot has no id yet; an empty id would match every
    // answer that carries none, so the allocation gets its own.
    if (!slot.transaction[0]) wire::NextTransactionId(slot.transaction, sizeof slot.transaction);
  }
  StartTask(kTaskRelay);
}

uint32_t CConnection::RunRelay() {
  const ConnectionEnvironment environment = Environment();
  if (!ObtainSlotCredentials(kSlotRelay, environment.relay, 2, environment.localIp,
                             kPayloadRelay)) {
    return 0;
  }

  uint8_t request[wire::kMaxMessageSize];
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    LocalSlot& slot = m_table.slots[kSlotRelay];
    if (!SlotRunning(slot.state)) return 0;
    slot.answer = kAnswerNone;
    length = wire::BuildAllocateRequest(slot.transaction, slot.candidate.userName, request);
  }
  uint32_t relayNet = 0;
  platform::ParseIpv4(environment.relay.ip, &relayNet);
  const SeriesEnd end = RequestSeries([this] { return SlotRequest(m_table.slots[kSlotRelay]); },
                                      [&] {
                                        uint32_t net = relayNet;
                                        uint16_t port = environment.relay.port;
                                        {
                                          std::lock_guard<std::mutex> lock(m_lock);
                                          const LocalSlot& slot = m_table.slots[kSlotRelay];
                                          // A refresh goes to the relayed address itself.
                                          if (slot.state == kSlotHasAddress) {
                                            if (!platform::ParseIpv4(slot.candidate.ip, &net))
                                              net = 0;
                                            port =
                                                static_cast<uint16_t>(slot.candidate.port & 0xFFFF);
                                          }
                                        }
                                        if (net != 0) SendTo(net, port, request, length);
                                      },
                                      kLastChanceMs);
  return AfterSlotSeries(kSlotRelay, end, kPayloadRelay);
}

void CConnection::OnRelayAnswer(const ReceivedAnswer& a, std::unique_lock<std::mutex>& lock) {
  LocalSlot& slot = m_table.slots[kSlotRelay];
  P2PS_TM_CANDIDATE payload;
  bool gathered = false;
  bool failed = false;
  switch (a.type) {
    case wire::kAllocateResponse:
      if (a.family != 2) return;
      slot.answer = kAnswered;
      if (slot.state == kSlotPending && a.hasMapped) {
        slot.state = kSlotHasAddress;
        SetCandidateAddress(slot.candidate, a.mappedNet, a.mappedPort);
        payload = slot.candidate;
        gathered = true;
      } else {
        // No relayed address to take: the allocation failed.
        failed = FailPendingSlotLocked(kSlotRelay);
      }
      break;
    case wire::kAllocateErrorResponse:
      if (a.family != 2) return;
      // "300" asks the client to try again later: the retries go on.
      if (std::strcmp(a.errorCode, "300") == 0) return;
      slot.answer = kAnswerError;
      if (SlotRunning(slot.state)) {
        slot.state = kSlotFailed;
        failed = true;
      }
      break;
    case wire::kBindingErrorResponse:
      if (a.family != 1) return;
      failed = FailPendingSlotLocked(kSlotRelay);
      break;
    default:
      return;
  }
  lock.unlock();
  if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
  if (failed) {
    NotifyInteger(1, P2PE_NOTIFY_GATHER, kPayloadRelay);
    Fallback(0);
  }
}

}  // namespace p2p::traversal
