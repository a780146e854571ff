// Calls a caller's notification callback. On 32-bit Windows the callback may have been written
// __stdcall (it removes its four arguments from the stack) or __cdecl (it leaves them for the
// caller): the call goes through a small routine that keeps the stack pointer in a register both
// conventions preserve and restores it afterwards, so either works.
#pragma once

#include <cstdint>

#include "p2p/api/pontel.h"

namespace p2p::traversal {

void CallNotify(P2PA_NOTIFY_CALLBACK callback, int32_t result, P2PE_NOTIFY_TYPE type, void* payload,
                int32_t user);

}  // namespace p2p::traversal
