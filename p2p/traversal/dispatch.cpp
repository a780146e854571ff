// Every datagram of the connection socket, on the receive thread: media and file-transfer
// packets to the caller, the peer's binding requests to their answer (peer_requests.cpp), and
// each answer to one of the connection's own requests to the row of the table that asked with
// its transaction id, whose concern takes it (keep_alive.cpp, link_checks.cpp, gathering.cpp,
// relay_allocation.cpp, peer_relay.cpp) with the message types its request is answered with.
//
// An answer counts only when it comes from where its request went (the server, the tested
// candidate, the relayed address the request was sent to and through); anyone else on the
// path who guesses an id gets nothing.
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/wire/packets.h"

namespace p2p::traversal {

namespace {

// A text attribute (ERROR-CODE, REMOTE-FLAG) as a NUL-terminated text.
template <size_t N>
void ReadText(const wire::Message& m, uint16_t type, char (&out)[N]) {
  std::memset(out, 0, N);
  const wire::Attribute* a = wire::FindAttribute(m, type);
  if (!a) return;
  const size_t n = a->length < N - 1 ? a->length : N - 1;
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

// The row of the table whose request carried a transaction id.
struct CConnection::Asker {
  enum Row { kNobody, kKeepAlive, kTest, kSlot, kViaRelay } row = kNobody;
  int index = 0;
};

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
  const int family = m.kind == wire::kKindFamily1 ? 1 : 2;
  if (family == 2) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_table.sessionType == P2PE_SESSION_NO_RELAY) return;
  }
  if (m.type == wire::kBindingRequest) {
    AnswerBindingRequest(family, m, sourceNet, sourcePort);
    return;
  }
  ReceivedAnswer answer;
  answer.family = family;
  answer.type = m.type;
  answer.sourceNet = sourceNet;
  answer.sourcePort = sourcePort;
  answer.hasMapped = ReadMapped(m, &answer.mappedNet, &answer.mappedPort);
  ReadText(m, wire::kErrorCode, answer.errorCode);
  ReadText(m, wire::kRemoteFlag, answer.remoteFlag);
  RouteAnswer(m.transactionId, answer);
}

void CConnection::RouteAnswer(const char* id, const ReceivedAnswer& answer) {
  // Matching the id, checking the source and taking the answer happen under one hold of the
  // lock: a request started anew meanwhile (a new id, another destination) never takes an answer
  // meant for the old one.
  std::unique_lock<std::mutex> lock(m_lock);
  const Asker asker = AskerLocked(id);
  if (asker.row == Asker::kNobody) return;
  if (!FromAskedLocked(asker, answer.sourceNet, answer.sourcePort)) return;
  switch (asker.row) {
    case Asker::kKeepAlive:
      OnKeepAliveAnswerLocked(answer);
      return;
    case Asker::kTest:
      OnLinkTestAnswer(asker.index, answer, lock);
      return;
    case Asker::kSlot:
      if (asker.index <= kSlotTraversal) {
        OnTraversalAnswer(asker.index, answer, lock);
      } else if (asker.index == kSlotRelay) {
        OnRelayAnswer(answer, lock);
      } else {
        OnPeerRelayConnectAnswer(answer, lock);
      }
      return;
    case Asker::kViaRelay:
      OnViaRelayAnswer(answer, lock);
      return;
    case Asker::kNobody:
      return;
  }
}

CConnection::Asker CConnection::AskerLocked(const char* id) const {
  const ConnectionTable& t = m_table;
  if (IdMatches(id, t.keepAlive.transaction)) return {Asker::kKeepAlive, 0};
  for (int r = 0; r < kTestCount; ++r) {
    if (IdMatches(id, t.tests[r].transaction)) return {Asker::kTest, r};
  }
  for (int s = 0; s < kSlotCount; ++s) {
    if (IdMatches(id, t.slots[s].transaction)) return {Asker::kSlot, s};
  }
  if (IdMatches(id, t.viaRelay.transaction)) return {Asker::kViaRelay, 0};
  return {};
}

bool CConnection::FromAskedLocked(const Asker& asker, uint32_t sourceNet,
                                  uint16_t sourcePort) const {
  switch (asker.row) {
    case Asker::kKeepAlive:
      return FromActivePeer(sourceNet, sourcePort);
    case Asker::kTest:
      return CandidateAt(m_table.tests[asker.index].candidate, sourceNet, sourcePort);
    case Asker::kSlot:
      // Only the traversal slot of the first four asks anyone: the STUN server.
      if (asker.index <= kSlotTraversal) return ServerAt(m_environment.stun, sourceNet, sourcePort);
      if (asker.index == kSlotRelay) return FromRelayLocked(sourceNet, sourcePort);
      // The connect is asked at the peer's relayed address, the candidate record 4 tests.
      return CandidateAt(m_table.tests[kSlotRelay].candidate, sourceNet, sourcePort);
    case Asker::kViaRelay:
      // Asked at the own relayed address.
      return CandidateAt(m_table.slots[kSlotRelay].candidate, sourceNet, sourcePort);
    case Asker::kNobody:
      break;
  }
  return false;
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

}  // namespace p2p::traversal
