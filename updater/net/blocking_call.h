// Runs the WinINet calls that can block for a long time (sending a request, writing and reading a
// body) on a thread of its own, so that an owner that cancels the transfer can stop waiting for
// them. Closing the handles does not break such a call everywhere: Wine's WinINet keeps a blocked
// read going until the server sends again or the receive time-out (60 s) passes. A call given up
// this way is left behind: it runs to its end on the runner's thread, touching only state that
// the call itself holds, and the thread then ends by itself.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

class BlockingCallRunner {
 public:
  BlockingCallRunner() = default;
  // Leaves the thread to end by itself once its call (if any) returns.
  ~BlockingCallRunner();
  BlockingCallRunner(const BlockingCallRunner&) = delete;
  BlockingCallRunner& operator=(const BlockingCallRunner&) = delete;

  // Runs `call` on the runner thread and waits until it returns or `abort` is signalled. False
  // when abort came first (or no thread could be started): the call is then left behind, and the
  // next Run starts a fresh thread. `call` must own (by value or shared pointer) everything it
  // touches.
  bool Run(std::function<void()> call, HANDLE abort);

  // What the runner's thread shares with its owner; the thread keeps it alive on its own.
  struct Shared;

 private:
  void Abandon();
  std::shared_ptr<Shared> m_shared;
};
