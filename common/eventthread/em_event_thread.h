// CEMEventThread: a worker thread that waits on its own stop event and one trigger event and calls
// a handler each time the trigger is found signalled, until the handler returns 0 or the owner
// stops it. The trigger belongs to the owner; it is never reset or closed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/platform/event.h"

#ifndef _WIN32
#include <pthread.h>
#endif

// A zero result ends the thread; any other result lets it wait again.
using EventHandler = uint32_t (*)(void* context, platform::EventHandle signalled);

class CEMEventThread {
 public:
  CEMEventThread();
  // From another thread: Stop(100). From the worker's own thread (a handler destroying its owner):
  // the thread is told to end and frees its own state when the handler returns.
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
  // Called by a handler on the worker's own thread (a caller stopping the library from inside a
  // notification), Stop only signals: the thread ends as soon as the handler returns, without
  // calling it again or waiting on the trigger again (the owner may close it right away), and it
  // touches nothing of this object after that, so a Start right away runs a fresh thread beside
  // it. Such a thread is joined by the next Stop or the destructor on another thread (or by a
  // Start, once it has ended).
  void Stop(unsigned waitMs);

  // True while the thread runs (the "thread handle is valid" test owners make before Start).
  bool IsRunning() const { return m_running.load(); }
  uint32_t ThreadId() const { return m_threadId.load(); }

  // Windows: a thread started in a DLL holds a reference to the DLL until its very last
  // instruction (FreeLibraryAndExitThread), so that a FreeLibrary of the caller never unmaps code
  // a thread still runs. The DLL's unload (DLL_PROCESS_DETACH, under the loader lock) therefore
  // finds every such thread past its last instruction, and must not wait for any: a thread
  // leaving needs the loader lock itself. A DLL calls this from its DllMain on process detach;
  // from then on Stop and the destructor only release what they hold.
  static void ModuleUnloading();

 private:
  // Everything one thread uses. The object hands it over when the thread is stopped from itself,
  // so that a thread started next never shares events, handler or flags with the old one.
  struct Run;
#ifdef _WIN32
  static DWORD WINAPI ThreadBody(void* run);
#else
  static void* ThreadBody(void* run);
#endif
  static void RunLoop(Run* run);
  // Waits for a run told to stop (Windows: terminates it after waitMs), joins it and frees it.
  static void Finish(std::unique_ptr<Run> run, unsigned waitMs);
  // Finishes the runs stopped from their own thread, except the calling thread's own (and, with
  // onlyEnded, those still running).
  void ReapOrphans(unsigned waitMs, bool onlyEnded = false);
  void AddOrphan(std::unique_ptr<Run> run);
  // Hands a run of the calling thread over to that thread, which frees it when it ends.
  static void Detach(std::unique_ptr<Run> run);

  std::atomic<uint32_t> m_threadId{0};
  std::atomic<bool> m_running{false};
  // The current thread's state, touched by the owner only (Start, Stop, destructor).
  std::unique_ptr<Run> m_run;
  // Runs stopped from their own thread, linked through the records (no allocation to fail).
  Run* m_orphans = nullptr;
};
