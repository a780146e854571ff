// Predicates on the states of the connection's table rows, shared by the files that read them.
#pragma once

#include <cstdint>

#include "p2p/traversal/connection.h"

namespace p2p::traversal {

// A local slot whose task runs: it asks for its address, or keeps refreshing the one it has.
inline bool SlotRunning(uint16_t state) {
  return state == kSlotPending || state == kSlotHasAddress;
}

// A link test that runs: testing, or succeeded and re-testing to keep the path open.
inline bool TestRunning(uint16_t state) { return state == kTestTesting || state == kTestSucceeded; }

}  // namespace p2p::traversal
