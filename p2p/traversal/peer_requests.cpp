// The peer's binding requests to this host (its link tests and keep-alives), answered: with a
// binding response naming where the request came from when the user name is one this host gave
// out, with an error otherwise.
#include <cstring>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/wire/builders.h"

namespace p2p::traversal {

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

}  // namespace p2p::traversal
