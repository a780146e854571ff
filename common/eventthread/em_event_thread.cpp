#include "em_event_thread.h"

#include <mutex>
#include <new>
#include <utility>

namespace {
const char kCreateFailed[] = "--------create thread failed!--------------\n";
const char kTerminated[] = "--------thread is terminated !--------------\n";
constexpr unsigned kFailureStopMs = 100;
#ifdef _WIN32
constexpr unsigned kAfterTerminateMs = 50;
#endif
// A thread stopped from itself was told to end long before it is reaped and is only finishing the
// handler that stopped it (a caller's callback); it gets at least this long before Windows
// terminates it.
constexpr unsigned kOrphanGraceMs = 1000;
// Set once the module holding this code is being unloaded (DLL_PROCESS_DETACH).
std::atomic<bool> g_moduleUnloading{false};
}  // namespace

struct CEMEventThread::Run {
  // The object whose running flag and thread id this thread keeps; null once the run was handed
  // over (stopped or destroyed from its own thread). Only this thread clears it.
  CEMEventThread* owner = nullptr;
  std::atomic<EventHandler> handler{nullptr};
  void* context = nullptr;
  platform::EventHandle stopEvent = nullptr;
  platform::EventHandle doneEvent = nullptr;
  // The stop event first, then the trigger (when there is one).
  platform::EventHandle waitHandles[2] = {nullptr, nullptr};
  size_t waitCount = 0;
  // The next run in the owner's list of runs stopped from their own thread.
  Run* nextOrphan = nullptr;
  // Set by a Stop from the thread itself: leave without waiting again.
  std::atomic<bool> stopRequested{false};
  // Set by the thread as its last act but one (signalling the done event is the last).
  std::atomic<bool> ended{false};
  // The object is gone: the thread frees this record when it ends.
  bool detached = false;
#ifdef _WIN32
  HANDLE thread = nullptr;
  // The reference to the module of this code that the thread holds and drops as it exits; null
  // in a program (nothing unloads it).
  HMODULE module = nullptr;
#else
  pthread_t thread{};
#endif
  bool haveThread = false;
  // Held by Start while it creates the thread and stores its handle; the thread takes it once
  // before anything else, so that it never frees its record (destroyed owner) under Start.
  std::mutex starting;

  ~Run() {
    platform::CloseEventObject(stopEvent);
    platform::CloseEventObject(doneEvent);
  }
};

namespace {
// The run whose loop executes on this thread, so that Stop and the destructor can tell a call
// from the worker itself.
thread_local const void* t_currentRun = nullptr;
}  // namespace

CEMEventThread::CEMEventThread() = default;

CEMEventThread::~CEMEventThread() {
  if (m_run && t_currentRun == m_run.get()) {
    m_run->handler.store(nullptr);
    m_run->stopRequested.store(true);
    platform::SetEventObject(m_run->stopEvent);
    Detach(std::move(m_run));
  } else {
    Stop(kFailureStopMs);
  }
  ReapOrphans(kFailureStopMs);
  // Left only when it is this thread's own: it outlives the object.
  while (Run* orphan = m_orphans) {
    m_orphans = orphan->nextOrphan;
    Detach(std::unique_ptr<Run>(orphan));
  }
}

void CEMEventThread::ModuleUnloading() { g_moduleUnloading.store(true); }

int CEMEventThread::Start(platform::EventHandle* trigger, EventHandler handler, void* context) {
  if (m_running.load()) return 0;
  // A thread that ended by itself, and threads stopped from themselves that have ended, are
  // joined here; one still inside its handler is left to the next Stop, so a restart never waits
  // for a caller's callback.
  if (m_run) Finish(std::move(m_run), kFailureStopMs);
  ReapOrphans(kFailureStopMs, true);

  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (run) {
    run->stopEvent = platform::CreateEventObject(true, false);
    run->doneEvent = platform::CreateEventObject(true, false);
  }
  if (!run || !run->stopEvent || !run->doneEvent) {
    run.reset();
    platform::DebugOutput(kCreateFailed);
    Stop(kFailureStopMs);
    return 0;
  }
  run->waitHandles[run->waitCount++] = run->stopEvent;
  if (trigger) run->waitHandles[run->waitCount++] = *trigger;
  run->handler.store(handler);
  run->context = context;
  run->owner = this;

  // In place before the thread exists: its first handler call may already stop or restart it.
  // Marked running likewise, so that a handler that ends at once clears the flag after this store.
  m_run = std::move(run);
  m_running.store(true);
  Run* r = m_run.get();
  std::unique_lock<std::mutex> starting(r->starting);
#ifdef _WIN32
  // In a DLL the thread keeps the DLL loaded for as long as it runs.
  HMODULE module = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&CEMEventThread::ThreadBody), &module) &&
      module != GetModuleHandleW(nullptr) &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&CEMEventThread::ThreadBody), &module)) {
    r->module = module;
  }
  r->thread = CreateThread(nullptr, 0, &CEMEventThread::ThreadBody, r, 0, nullptr);
  r->haveThread = r->thread != nullptr;
  if (!r->haveThread && r->module) {
    FreeLibrary(r->module);
    r->module = nullptr;
  }
#else
  r->haveThread = pthread_create(&r->thread, nullptr, &CEMEventThread::ThreadBody, r) == 0;
#endif
  const bool created = r->haveThread;
  starting.unlock();  // from here the record may be the thread's alone
  if (!created) {
    m_running.store(false);
    platform::DebugOutput(kCreateFailed);
    Stop(kFailureStopMs);
    return 0;
  }
  return 1;
}

void CEMEventThread::Stop(unsigned waitMs) {
  m_threadId.store(0);
  if (m_run) {
    m_run->handler.store(nullptr);
    if (t_currentRun == m_run.get()) {
      // From the worker's own thread: it can neither wait for nor kill itself. It ends when the
      // handler returns, and from now on it touches only its own record.
      m_run->stopRequested.store(true);
      platform::SetEventObject(m_run->stopEvent);
      m_run->owner = nullptr;
      AddOrphan(std::move(m_run));
    } else {
      Finish(std::move(m_run), waitMs);
    }
    m_running.store(false);
    m_threadId.store(0);
  }
  ReapOrphans(waitMs);
}

void CEMEventThread::Finish(std::unique_ptr<Run> run, unsigned waitMs) {
  if (!run->haveThread) return;  // never started: only the events go
#ifdef _WIN32
  if (g_moduleUnloading.load()) {
    // Under the loader lock: every thread of this module is past its last instruction here (or
    // gone with the process); waiting would wait for the lock this thread holds.
    CloseHandle(run->thread);
    return;
  }
#endif
  if (!run->ended.load()) {
    platform::SetEventObject(run->stopEvent);
    platform::EventHandle done = run->doneEvent;
    platform::WaitForAnyEvent(&done, 1, waitMs);
    platform::ResetEventObject(run->doneEvent);
  }
  if (!run->ended.load()) {
    platform::DebugOutput(kTerminated);
#ifdef _WIN32
    TerminateThread(run->thread, 0xFFFFFFFFu);
    platform::SleepMs(kAfterTerminateMs);
#endif
    // Natively the join below waits for the handler to return.
  }
#ifdef _WIN32
  WaitForSingleObject(run->thread, INFINITE);  // the thread has ended or been terminated
  CloseHandle(run->thread);
#else
  pthread_join(run->thread, nullptr);
#endif
}

void CEMEventThread::AddOrphan(std::unique_ptr<Run> run) {
  run->nextOrphan = m_orphans;
  m_orphans = run.release();
}

void CEMEventThread::ReapOrphans(unsigned waitMs, bool onlyEnded) {
  for (Run** link = &m_orphans; *link;) {
    Run* orphan = *link;
    if (orphan == t_currentRun || (onlyEnded && !orphan->ended.load())) {
      link = &orphan->nextOrphan;
      continue;
    }
    *link = orphan->nextOrphan;
    orphan->nextOrphan = nullptr;
    Finish(std::unique_ptr<Run>(orphan), waitMs > kOrphanGraceMs ? waitMs : kOrphanGraceMs);
  }
}

void CEMEventThread::Detach(std::unique_ptr<Run> run) {
  run->owner = nullptr;
  run->detached = true;
#ifdef _WIN32
  if (run->thread) CloseHandle(run->thread);
  run->thread = nullptr;
#else
  pthread_detach(pthread_self());
#endif
  run.release();  // freed by the thread itself as it ends
}

#ifdef _WIN32
DWORD WINAPI CEMEventThread::ThreadBody(void* run) {
  if (!run) return 0;
  // Read before the loop: a detached run is freed by the loop itself. Start has stored it before
  // the thread could run (the record's start lock is taken first thing in the loop, and the
  // module is set before CreateThread).
  HMODULE module = static_cast<Run*>(run)->module;
  RunLoop(static_cast<Run*>(run));
  // The module reference goes with the thread's very last instruction.
  if (module) FreeLibraryAndExitThread(module, 1);
  return 1;
}
#else
void* CEMEventThread::ThreadBody(void* run) {
  if (run) RunLoop(static_cast<Run*>(run));
  return nullptr;
}
#endif

void CEMEventThread::RunLoop(Run* run) {
  { std::lock_guard<std::mutex> started(run->starting); }
  t_currentRun = run;
  if (CEMEventThread* owner = run->owner) owner->m_threadId.store(platform::CurrentThreadId());
  const platform::EventHandle* handles = run->waitHandles;
  const size_t count = run->waitCount;
  for (;;) {
    // Stopped from inside the handler: the trigger may be closed already.
    if (run->stopRequested.load()) break;
    int index = platform::WaitForAnyEvent(handles, count, platform::kWaitForever);
    if (index == 0) break;
    if (index < 0) {
      // A failed wait (say, a closed trigger) waits again, but only on the stop event for a
      // moment, so that it neither spins nor misses a stop.
      if (platform::WaitForAnyEvent(handles, 1, 10) == 0) break;
      continue;
    }
    EventHandler handler = run->handler.load();
    if (handler && handler(run->context, handles[index]) == 0) break;
  }
  t_currentRun = nullptr;
  run->handler.store(nullptr);
  if (CEMEventThread* owner = run->owner) {
    owner->m_threadId.store(0);
    owner->m_running.store(false);
  }
  platform::ResetEventObject(run->stopEvent);
  if (run->detached) {
    delete run;
    return;
  }
  run->ended.store(true);
  platform::SetEventObject(run->doneEvent);
}
