#include "p2p/traversal/notify_call.h"

#if defined(_WIN32) && defined(__i386__)
// Itself __cdecl: pushes the four arguments, calls, and takes the stack pointer back from the
// frame pointer (which both conventions preserve), whatever the callback removed. Naked, so that
// the compiler adds no frame of its own around these instructions.
extern "C" __attribute__((naked)) void __cdecl pontel_call_notify(P2PA_NOTIFY_CALLBACK, int32_t,
                                                                  int32_t, void*, int32_t) {
  __asm__(
      "pushl %ebp\n"
      "movl %esp, %ebp\n"
      "pushl 24(%ebp)\n"  // user
      "pushl 20(%ebp)\n"  // payload
      "pushl 16(%ebp)\n"  // type
      "pushl 12(%ebp)\n"  // result
      "call *8(%ebp)\n"   // the callback
      "movl %ebp, %esp\n"
      "popl %ebp\n"
      "ret\n");
}
#endif

namespace p2p::traversal {

void CallNotify(P2PA_NOTIFY_CALLBACK callback, int32_t result, P2PE_NOTIFY_TYPE type, void* payload,
                int32_t user) {
#if defined(_WIN32) && defined(__i386__)
  pontel_call_notify(callback, result, static_cast<int32_t>(type), payload, user);
#else
  callback(result, type, payload, user);
#endif
}

}  // namespace p2p::traversal
