// The choice of the active channel: activation by the caller, the caller's negotiation outcome,
// and what an active channel ends (superseded link tests, local tasks no longer needed).
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"

namespace p2p::traversal {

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
