// Every datagram of the connection socket, on the receive thread: media and file-transfer
// packets to the caller, the peer's binding requests answered, and the answers to the
// connection's own requests matched by transaction id against the table.
//
// An answer counts only when it comes from where its request went (the server, the tested
// candidate, the relayed address the request was sent to and through); anyone else on the
// path who guesses an id gets nothing.
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/table_states.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/packets.h"

namespace p2p::traversal {

namespace {

// A text attribute (ERROR-CODE, REMOTE-FLAG) as a NUL-terminated text.
void ReadText(const wire::Message& m, uint16_t type, char* out, size_t size) {
  std::memset(out, 0, size);
  const wire::Attribute* a = wire::FindAttribute(m, type);
  if (!a) return;
  const size_t n = a->length < size - 1 ? a->length : size - 1;
  std::memcpy(out, a->value, n);
}

// A MAPPED-ADDRESS that names somewhere: an IPv4 address and port, neither of them zero.
bool ReadMapped(const wire::Message& m, uint32_t* net, uint16_t* port) {
  const wire::Attribute* a = wire::FindAttribute(m, wire::kMappedAddress);
  return a && wire::DecodeAddressValue(*a, net, port) && *net != 0 && *port != 0;
}

bool ServerAt(const P2PS_SERVERINFO& server, uint32_t net, uint16_t port) {
  uint32_t serverNet = 0;
  return platform::ParseIpv4(server.ip, &serverNet) && serverNet == net && server.port == port;
}

}  // namespace

uint32_t CConnection::DispatchTrampoline(platform::NativeSocket, uint32_t sourceNet,
                                         uint16_t sourcePort, const uint8_t* data, size_t length,
                                         void* connection) {
  static_cast<CConnection*>(connection)->Dispatch(sourceNet, sourcePort, data, length);
  return 1;
}

void CConnection::Dispatch(uint32_t sourceNet, uint16_t sourcePort, const uint8_t* data,
                           size_t length) {
  Entry entry(*this);
  if (Closing()) return;
  // What shows the channel alive: a datagram that makes sense, from the active candidate (which
  // is the relayed address when the channel goes through a relay). Junk sent to the port, or
  // anything from elsewhere, must not hide a channel that has gone.
  const bool fromPeer = FromActivePeer(sourceNet, sourcePort);
  switch (wire::Classify(data, length)) {
    case wire::kKindMedia:
      if (wire::DecodeMedia(data, length, &m_media)) {
        if (fromPeer) m_lastActivity.store(platform::TickCount());
        Notify(0, P2PE_NOTIFY_MEDIA, &m_media);
        wire::FreeMedia(&m_media);
      }
      return;
    case wire::kKindFileTransfer:
      if (wire::DecodeFileTransfer(data, length, &m_fileTransfer)) {
        if (fromPeer) m_lastActivity.store(platform::TickCount());
        Notify(0, P2PE_NOTIFY_FT, &m_fileTransfer);
        wire::FreeFileTransfer(&m_fileTransfer);
      }
      return;
    case wire::kKindFamily1:
    case wire::kKindFamily2:
      break;
    default:
      return;
  }
  wire::Message& m = *m_message;
  if (!wire::ParseMessage(data, length, &m)) return;
  if (fromPeer) m_lastActivity.store(platform::TickCount());
  if (m.kind == wire::kKindFamily1) {
    DispatchFamily1(m, sourceNet, sourcePort);
  } else {
    DispatchFamily2(m, sourceNet, sourcePort);
  }
}

bool CConnection::FromActivePeer(uint32_t sourceNet, uint16_t sourcePort) const {
  const uint64_t active = m_activeEndpoint.load();
  return active != 0 && active == ((static_cast<uint64_t>(sourceNet) << 16) | sourcePort);
}

bool CConnection::FromRelayLocked(uint32_t sourceNet, uint16_t sourcePort) const {
  // Allocations go to the relay server, refreshes to the relayed address itself.
  const LocalSlot& slot = m_table.slots[kSlotRelay];
  return ServerAt(m_environment.relay, sourceNet, sourcePort) ||
         (slot.state == kSlotHasAddress && CandidateAt(slot.candidate, sourceNet, sourcePort));
}

void CConnection::AnswerBindingRequest(int family, const wire::Message& m, uint32_t sourceNet,
                                       uint16_t sourcePort) {
  char user[kUserNameTextSize];
  const bool hasUser = ReadUserName(m, user);
  bool known = false;
  if (hasUser && user[0]) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (family == 1) {
      for (int i = kSlotRawUdp; i <= kSlotRelay && !known; ++i) {
        known = std::strcmp(m_table.slots[i].candidate.userName, user) == 0;
      }
    } else {
      known = std::strcmp(m_table.slots[kSlotRelay].candidate.userName, user) == 0;
    }
    // While a channel is active the peer's keep-alive names the candidate the peer sends to. On
    // a relayed channel that is a relay candidate of the peer's side, which this host knows as
    // its active candidate or a tested one; it is answered so that the peer's keep-alive sees
    // the channel alive.
    if (!known && m_table.active) {
      known = std::strcmp(m_table.activeCandidate.userName, user) == 0;
      for (int i = 0; i < kTestCount && !known; ++i) {
        known = std::strcmp(m_table.tests[i].candidate.userName, user) == 0;
      }
    }
  }
  uint8_t answer[wire::kMaxMessageSize];
  const size_t length =
      known ? wire::BuildBindingResponse(family, m.transactionId, sourceNet, sourcePort, answer)
            : wire::BuildBindingError(family, m.transactionId, hasUser ? "441" : "432", answer);
  SendTo(sourceNet, sourcePort, answer, length);
}

void CConnection::DispatchFamily1(const wire::Message& m, uint32_t sourceNet, uint16_t sourcePort) {
  if (m.type == wire::kBindingRequest) {
    AnswerBindingRequest(1, m, sourceNet, sourcePort);
    return;
  }
  const char* id = m.transactionId;
  if (m.type == wire::kBindingResponse) {
    uint32_t mappedNet = 0;
    uint16_t mappedPort = 0;
    const bool hasMapped = ReadMapped(m, &mappedNet, &mappedPort);
    bool linked = false;
    bool gathered = false;
    bool unusable = false;
    P2PS_TM_CANDIDATE payload;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (IdMatches(id, m_table.keepAlive.transaction)) {
        if (FromActivePeer(sourceNet, sourcePort)) m_table.keepAlive.state = kKeepAliveAnswered;
        return;
      }
      for (int r = kSlotRawUdp; r <= kSlotTraversal; ++r) {
        LinkTestRecord& record = m_table.tests[r];
        if (!IdMatches(id, record.transaction)) continue;
        if (!CandidateAt(record.candidate, sourceNet, sourcePort)) return;
        record.answer = kAnswered;
        if (record.state == kTestTesting) {
          record.state = kTestSucceeded;
          payload =
              hasMapped ? LocalAsSeenLocked(r, mappedNet, mappedPort) : m_table.slots[r].candidate;
          if (BetterThanChannelLocked(record.candidate)) {
            SetActiveCandidateLocked(record.candidate);
          }
          linked = true;
        }
        break;
      }
      if (!linked) {
        for (int s = kSlotRawUdp; s <= kSlotTraversal; ++s) {
          LocalSlot& slot = m_table.slots[s];
          if (!IdMatches(id, slot.transaction)) continue;
          // Only the traversal slot asks anyone: the STUN server.
          if (!ServerAt(m_environment.stun, sourceNet, sourcePort)) return;
          slot.answer = kAnswered;
          if (slot.state == kSlotPending && hasMapped) {
            slot.state = kSlotHasAddress;
            SetCandidateAddress(slot.candidate, mappedNet, mappedPort);
            payload = slot.candidate;
            gathered = true;
          } else if (s == kSlotTraversal) {
            // An answer without an address to take fails the slot as an error answer does;
            // asking again would only hear the same.
            unusable = FailPendingSlotLocked(s);
          }
          break;
        }
      }
    }
    if (linked) NotifyCandidate(0, P2PE_NOTIFY_LINK, payload);
    if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
    if (unusable) {
      NotifyInteger(1, P2PE_NOTIFY_GATHER, kPayloadTraversal);
      Fallback(0);
    }
    return;
  }
  if (m.type == wire::kBindingErrorResponse) {
    intptr_t failedSlot = 0;
    int failedRecord = -1;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (IdMatches(id, m_table.keepAlive.transaction)) {
        if (FromActivePeer(sourceNet, sourcePort)) m_table.keepAlive.state = kKeepAliveAnswered;
        return;
      }
      LocalSlot& traversal = m_table.slots[kSlotTraversal];
      LocalSlot& relay = m_table.slots[kSlotRelay];
      if (IdMatches(id, traversal.transaction) && traversal.state == kSlotPending) {
        if (!ServerAt(m_environment.stun, sourceNet, sourcePort)) return;
        traversal.answer = kAnswerError;
        traversal.state = kSlotFailed;
        failedSlot = kPayloadTraversal;
      } else if (IdMatches(id, relay.transaction) && relay.state == kSlotPending) {
        if (!FromRelayLocked(sourceNet, sourcePort)) return;
        relay.answer = kAnswerError;
        relay.state = kSlotFailed;
        failedSlot = kPayloadRelay;
      } else {
        for (int r = 0; r < kTestCount; ++r) {
          LinkTestRecord& record = m_table.tests[r];
          if (!IdMatches(id, record.transaction)) continue;
          if (!CandidateAt(record.candidate, sourceNet, sourcePort)) return;
          record.answer = kAnswerError;
          if (record.state == kTestTesting) failedRecord = r;
          break;
        }
      }
    }
    if (failedSlot != 0) {
      NotifyInteger(1, P2PE_NOTIFY_GATHER, failedSlot);
      Fallback(0);
    }
    if (failedRecord >= 0) FailRecord(failedRecord, false);
  }
}

void CConnection::DispatchFamily2(const wire::Message& m, uint32_t sourceNet, uint16_t sourcePort) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.sessionType == P2PE_SESSION_NO_RELAY) return;
  }
  const char* id = m.transactionId;
  uint32_t mappedNet = 0;
  uint16_t mappedPort = 0;
  const bool hasMapped = ReadMapped(m, &mappedNet, &mappedPort);
  P2PS_TM_CANDIDATE payload;
  switch (m.type) {
    case wire::kBindingRequest:
      AnswerBindingRequest(2, m, sourceNet, sourcePort);
      return;
    case wire::kBindingResponse: {
      bool linked = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (IdMatches(id, m_table.keepAlive.transaction)) {
          if (FromActivePeer(sourceNet, sourcePort)) m_table.keepAlive.state = kKeepAliveAnswered;
          return;
        }
        LinkTestRecord& record = m_table.tests[kSlotRelay];
        if (!IdMatches(id, record.transaction)) return;
        if (!CandidateAt(record.candidate, sourceNet, sourcePort)) return;
        record.answer = kAnswered;
        if (record.state == kTestTesting) {
          record.state = kTestSucceeded;
          if (BetterThanChannelLocked(record.candidate)) {
            SetActiveCandidateLocked(record.candidate);
          }
          payload = record.candidate;
          linked = true;
        }
      }
      if (linked) NotifyCandidate(0, P2PE_NOTIFY_LINK, payload);
      return;
    }
    case wire::kAllocateResponse: {
      bool gathered = false;
      bool unusable = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        LocalSlot& slot = m_table.slots[kSlotRelay];
        if (!IdMatches(id, slot.transaction) || !FromRelayLocked(sourceNet, sourcePort)) return;
        slot.answer = kAnswered;
        if (slot.state == kSlotPending && hasMapped) {
          slot.state = kSlotHasAddress;
          SetCandidateAddress(slot.candidate, mappedNet, mappedPort);
          payload = slot.candidate;
          gathered = true;
        } else {
          // No relayed address to take: the allocation failed.
          unusable = FailPendingSlotLocked(kSlotRelay);
        }
      }
      if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
      if (unusable) {
        NotifyInteger(1, P2PE_NOTIFY_GATHER, kPayloadRelay);
        Fallback(0);
      }
      return;
    }
    case wire::kAllocateErrorResponse: {
      char code[21];
      ReadText(m, wire::kErrorCode, code, sizeof code);
      // "300" asks the client to try again later: the retries go on.
      if (std::strcmp(code, "300") == 0) return;
      bool failed = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        LocalSlot& slot = m_table.slots[kSlotRelay];
        if (!IdMatches(id, slot.transaction) || !FromRelayLocked(sourceNet, sourcePort)) return;
        slot.answer = kAnswerError;
        if (SlotRunning(slot.state)) {
          slot.state = kSlotFailed;
          failed = true;
        }
      }
      if (failed) {
        NotifyInteger(1, P2PE_NOTIFY_GATHER, kPayloadRelay);
        Fallback(0);
      }
      return;
    }
    case wire::kSetActiveDestinationResponse: {
      std::lock_guard<std::mutex> lock(m_lock);
      LocalSlot& via = m_table.viaRelay;
      // Asked at the own relayed address.
      if (IdMatches(id, via.transaction) &&
          CandidateAt(m_table.slots[kSlotRelay].candidate, sourceNet, sourcePort)) {
        via.answer = kAnswered;
        via.state = kTestSucceeded;
      }
      return;
    }
    case wire::kSetActiveDestinationErrorResponse: {
      bool fallback = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        LocalSlot& via = m_table.viaRelay;
        if (!IdMatches(id, via.transaction) ||
            !CandidateAt(m_table.slots[kSlotRelay].candidate, sourceNet, sourcePort)) {
          return;
        }
        via.state = kTestFailed;
        via.answer = kAnswered;
        LocalSlot& relay = m_table.slots[kSlotRelay];
        if (relay.state == kSlotHasAddress) {
          relay.state = kSlotEnded;
          fallback = true;
        }
      }
      if (fallback) Fallback(0);
      return;
    }
    case wire::kConnectResponse: {
      char remote[21];
      ReadText(m, wire::kRemoteFlag, remote, sizeof remote);
      bool gathered = false;
      bool handOver = false;
      bool unusable = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        LocalSlot& slot = m_table.slots[kSlotPeerRelay];
        // Asked at the peer's relayed address, the candidate record 4 tests.
        if (!IdMatches(id, slot.transaction) ||
            !CandidateAt(m_table.tests[kSlotRelay].candidate, sourceNet, sourcePort)) {
          return;
        }
        slot.answer = kAnswered;
        if (slot.state == kSlotPending) {
          if (hasMapped) {
            slot.state = kSlotHasAddress;
            SetCandidateAddress(slot.candidate, mappedNet, mappedPort);
            payload = slot.candidate;
            gathered = true;
          } else {
            // The relay did not say where it sees this host: the connect failed.
            unusable = true;
          }
        }
        if (slot.state == kSlotHasAddress && std::strcmp(remote, "1") == 0) {
          m_table.tests[kSlotRelay].state = kTestTesting;
          slot.state = kSlotHandedOver;
          handOver = true;
        }
      }
      if (gathered) NotifyCandidate(0, P2PE_NOTIFY_GATHER, payload);
      if (handOver) StartTask(kTaskTest0 + kSlotRelay);
      if (unusable) FailRecord(kSlotRelay, true);
      return;
    }
    case wire::kConnectErrorResponse: {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!IdMatches(id, m_table.slots[kSlotPeerRelay].transaction) ||
            !CandidateAt(m_table.tests[kSlotRelay].candidate, sourceNet, sourcePort)) {
          return;
        }
        m_table.tests[kSlotRelay].answer = kAnswered;
      }
      FailRecord(kSlotRelay, true);
      return;
    }
    default:
      return;
  }
}

}  // namespace p2p::traversal
