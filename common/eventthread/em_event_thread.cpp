#include "em_event_thread.h"

namespace {
const char kCreateFailed[] = "--------create thread failed!--------------\n";
const char kTerminated[] = "--------thread is terminated !--------------\n";
constexpr unsigned kFailureStopMs = 100;
constexpr unsigned kAfterTerminateMs = 50;
}  // namespace

CEMEventThread::~CEMEventThread() { Stop(kFailureStopMs); }

int CEMEventThread::Start(platform::EventHandle* trigger, EventHandler handler, void* context) {
  if (m_running.load()) return 0;
  ReapThread();  // a thread that ended by itself is joined or its handle closed here

  if (!m_stopEvent) m_stopEvent = platform::CreateEventObject(true, false);
  if (!m_doneEvent) m_doneEvent = platform::CreateEventObject(true, false);
  if (!m_stopEvent || !m_doneEvent) {
    Stop(kFailureStopMs);
    return 0;
  }
  platform::ResetEventObject(m_stopEvent);
  platform::ResetEventObject(m_doneEvent);

  m_waitHandles.clear();
  m_waitHandles.push_back(m_stopEvent);
  if (trigger) m_waitHandles.push_back(*trigger);

  m_handler.store(handler);
  m_context = context;
  // Marked running before the thread exists: a handler that ends at once then clears the flag
  // after this store, never before it.
  m_running.store(true);
#ifdef _WIN32
  m_thread = CreateThread(nullptr, 0, &CEMEventThread::ThreadBody, this, 0, nullptr);
  m_haveThread = m_thread != nullptr;
#else
  m_haveThread = pthread_create(&m_thread, nullptr, &CEMEventThread::ThreadBody, this) == 0;
#endif
  if (!m_haveThread) {
    m_running.store(false);
    platform::DebugOutput(kCreateFailed);
    Stop(kFailureStopMs);
    return 0;
  }
  return 1;
}

void CEMEventThread::Stop(unsigned waitMs) {
  m_handler.store(nullptr);
  m_threadId.store(0);

  if (m_haveThread) {
    if (m_running.load()) {
      platform::SetEventObject(m_stopEvent);
      platform::EventHandle done = m_doneEvent;
      platform::WaitForAnyEvent(&done, 1, waitMs);
      platform::ResetEventObject(m_doneEvent);
    }
    if (m_running.load()) {
      platform::DebugOutput(kTerminated);
#ifdef _WIN32
      TerminateThread(m_thread, 0xFFFFFFFFu);
      m_running.store(false);
      platform::SleepMs(kAfterTerminateMs);
#endif
      // Natively the join in ReapThread waits for the handler to return.
    }
    ReapThread();
  }

  platform::CloseEventObject(m_stopEvent);
  platform::CloseEventObject(m_doneEvent);
  m_stopEvent = nullptr;
  m_doneEvent = nullptr;
  m_waitHandles.clear();
  m_waitHandles.shrink_to_fit();
}

void CEMEventThread::ReapThread() {
  if (!m_haveThread) return;
#ifdef _WIN32
  WaitForSingleObject(m_thread, INFINITE);  // returns at once: the thread has ended
  CloseHandle(m_thread);
  m_thread = nullptr;
#else
  pthread_join(m_thread, nullptr);
#endif
  m_haveThread = false;
  m_running.store(false);
}

#ifdef _WIN32
DWORD WINAPI CEMEventThread::ThreadBody(void* arg) {
  if (!arg) return 0;
  static_cast<CEMEventThread*>(arg)->RunLoop();
  return 1;
}
#else
void* CEMEventThread::ThreadBody(void* arg) {
  if (arg) static_cast<CEMEventThread*>(arg)->RunLoop();
  return nullptr;
}
#endif

void CEMEventThread::RunLoop() {
  m_threadId.store(platform::CurrentThreadId());
  const platform::EventHandle* handles = m_waitHandles.data();
  const size_t count = m_waitHandles.size();
  for (;;) {
    int index = platform::WaitForAnyEvent(handles, count, platform::kWaitForever);
    if (index == 0) break;
    if (index < 0) {
      // A failed wait (say, a closed trigger) waits again, but only on the stop event for a
      // moment, so that it neither spins nor misses a stop.
      if (platform::WaitForAnyEvent(handles, 1, 10) == 0) break;
      continue;
    }
    EventHandler handler = m_handler.load();
    if (handler && handler(m_context, handles[index]) == 0) break;
  }
  m_handler.store(nullptr);
  m_threadId.store(0);
  platform::ResetEventObject(m_stopEvent);
  m_running.store(false);
  platform::SetEventObject(m_doneEvent);
}
