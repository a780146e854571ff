// CEMEventThread: a worker thread that waits on its own stop event and one trigger event and calls
// a handler each time the trigger is found signalled, until the handler returns 0 or the owner
// stops it. The trigger belongs to the owner; it is never reset or closed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/platform/event.h"

#ifndef _WIN32
#include <pthread.h>
#endif

// A zero result ends the thread; any other result lets it wait again.
using EventHandler = uint32_t (*)(void* context, platform::EventHandle signalled);

class CEMEventThread {
 public:
  CEMEventThread() = default;
  virtual ~CEMEventThread();
  CEMEventThread(const CEMEventThread&) = delete;
  CEMEventThread& operator=(const CEMEventThread&) = delete;

  // trigger may be null (the thread then only waits for Stop). Returns 1 started, 0 failed.
  // A second Start while the thread still runs fails: one object runs one thread at a time.
  int Start(platform::EventHandle* trigger, EventHandler handler, void* context);

  // Asks the thread to end and waits at most waitMs for it. Windows: a thread still running
  // then is terminated, with a debugger message and a 50 ms pause. Native build: there is no safe
  // forced termination, so after the same message Stop waits until the handler returns; it never
  // frees state the thread still uses.
  void Stop(unsigned waitMs);

  // True while the thread runs (the "thread handle is valid" test owners make before Start).
  bool IsRunning() const { return m_running.load(); }
  uint32_t ThreadId() const { return m_threadId.load(); }

 private:
#ifdef _WIN32
  static DWORD WINAPI ThreadBody(void* arg);
#else
  static void* ThreadBody(void* arg);
#endif
  void RunLoop();
  void ReapThread();

  std::atomic<uint32_t> m_threadId{0};
  std::atomic<bool> m_running{false};
  platform::EventHandle m_stopEvent = nullptr;
  platform::EventHandle m_doneEvent = nullptr;
  std::atomic<EventHandler> m_handler{nullptr};
  void* m_context = nullptr;
  std::vector<platform::EventHandle> m_waitHandles;

  // The thread object itself; touched by the owner only (Start, Stop, destructor), so the thread
  // can end at any moment without racing the owner over it. Closed or joined exactly once.
  bool m_haveThread = false;
#ifdef _WIN32
  HANDLE m_thread = nullptr;
#else
  pthread_t m_thread{};
#endif
};
