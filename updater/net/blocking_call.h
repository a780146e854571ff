// Runs the WinINet calls that can block for a long time (sending a request, writing and reading a
// body) on a thread of its own, so that an owner that cancels the transfer can stop waiting for
// them. Closing the handles does not break such a call everywhere: Wine's WinINet keeps a blocked
// read going until the server sends again or the receive time-out (60 s) passes. A call given up
// this way is left behind: it runs to its end on the runner's thread, touching only state that
// the call itself holds, and the thread then ends by itself.
//
// The hand-over uses a slim lock and a condition variable rather than events: a body is read in
// some ten thousand pieces per 200 MiB, and under Wine an event round trip through the server
// costs about forty times as much.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

class BlockingCallRunner {
 public:
  BlockingCallRunner() = default;
  // Leaves the thread to end by itself once its call (if any) returns.
  ~BlockingCallRunner();
  BlockingCallRunner(const BlockingCallRunner&) = delete;
  BlockingCallRunner& operator=(const BlockingCallRunner&) = delete;

  // Runs `call` on the runner thread and waits until it returns or `aborted` is raised (followed
  // by Interrupt). False when the abort came first (or no thread could be started): the call is
  // then left behind, and the next Run starts a fresh thread. `call` must own (by value or shared
  // pointer) everything it touches.
  bool Run(std::function<void()> call, const std::atomic<bool>& aborted);

  // Wakes a Run that waits, from any thread, so that it sees the raised abort flag.
  void Interrupt();

  // What the runner's thread shares with its owner; the thread keeps it alive on its own.
  struct Shared;

 private:
  void Abandon();
  std::shared_ptr<Shared> Current();

  // Guards m_shared between the owner (who replaces it) and Interrupt (another thread).
  SRWLOCK m_guard = SRWLOCK_INIT;
  std::shared_ptr<Shared> m_shared;
};
