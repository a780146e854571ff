// Predicates on the states of the connection's table rows, shared by the files that read them.
#pragma once

#include <cstdint>

#include "p2p/traversal/connection.h"
#include "p2p/traversal/request_series.h"

namespace p2p::traversal {

// A local slot whose task runs: it asks for its address, or keeps refreshing the one it has.
inline bool SlotRunning(uint16_t state) {
  return state == kSlotPending || state == kSlotHasAddress;
}

// A link test that runs: testing, or succeeded and re-testing to keep the path open.
inline bool TestRunning(uint16_t state) { return state == kTestTesting || state == kTestSucceeded; }

// Where a slot's request stands: its task runs while the slot is pending or refreshes its address.
inline RequestState SlotRequest(const LocalSlot& slot) {
  if (!SlotRunning(slot.state)) return RequestState::kStopped;
  return AnswerState(slot.answer);
}

}  // namespace p2p::traversal
