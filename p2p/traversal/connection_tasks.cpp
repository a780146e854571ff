// The connection's task threads (one event thread per task, started on demand and ended when the
// task has nothing left to do), their pauses, and the calls of the caller's callback, which a
// close waits for.
#include "common/platform/periods.h"
#include "p2p/traversal/connection.h"
#include "p2p/traversal/connection_internal.h"
#include "p2p/traversal/notify_call.h"
#include "p2p/traversal/table_states.h"

namespace p2p::traversal {

namespace {

// The callbacks the current thread is inside, innermost first, so that a close from inside one
// does not wait for itself.
struct CallbackFrame {
  const CConnection* connection;
  const CallbackFrame* previous;
};
thread_local const CallbackFrame* t_callbacks = nullptr;

}  // namespace

uint32_t CConnection::TaskTrampoline(void* context, platform::EventHandle) {
  TaskThread* t = static_cast<TaskThread*>(context);
  CConnection& c = *t->owner;
  Entry entry(c);
  uint32_t result = c.Closing() ? 0 : c.RunTask(t->task);
  if (result != 0 && !c.Closing()) return result;
  // The handler wants to end. Someone may have asked for the task again since it decided; under
  // the task mutex either this sees that and goes on, or the starter sees `ending` and starts a
  // new thread.
  std::lock_guard<std::mutex> tasks(c.m_taskMutex);
  if (!c.Closing() && c.TaskWanted(t->task)) return 1;
  t->ending.store(true);
  return 0;
}

uint32_t CConnection::RunTask(int task) {
  switch (task) {
    case kTaskGather:
      return RunGathering();
    case kTaskRelay:
      return RunRelay();
    case kTaskPeerRelay:
      return RunPeerRelayConnect();
    case kTaskViaRelay:
      return RunViaRelayDestination();
    case kTaskKeepAlive:
      return RunKeepAlive();
    default:
      return RunLinkTest(task - kTaskTest0);
  }
}

bool CConnection::TaskWanted(int task) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const ConnectionTable& t = m_table;
  switch (task) {
    case kTaskGather:
      return t.slots[kSlotLocal].state == kSlotPending ||
             SlotRunning(t.slots[kSlotTraversal].state);
    case kTaskRelay:
      return SlotRunning(t.slots[kSlotRelay].state);
    case kTaskPeerRelay:
      return SlotRunning(t.slots[kSlotPeerRelay].state);
    case kTaskViaRelay:
      return t.viaRelay.state == kTestTesting;
    case kTaskKeepAlive:
      return t.keepAlive.state == kKeepAliveWaiting || t.keepAlive.state == kKeepAliveAnswered;
    default: {
      const int record = task - kTaskTest0;
      // The TCP record never runs: no TCP path exists.
      if (record == kSlotTcp) return false;
      const uint16_t s = t.tests[record].state;
      return s == kTestTesting || s == kTestSucceeded;
    }
  }
}

void CConnection::StartTask(int task) {
  std::lock_guard<std::mutex> tasks(m_taskMutex);
  if (Closing()) return;
  TaskThread& t = m_tasks[task];
  if (t.thread.IsRunning() && !t.ending.load()) {
    platform::SetEventObject(t.trigger);
    return;
  }
  // A thread that has decided to end is past its handler: reaping it is quick.
  t.thread.Stop(kThreadGraceMs);
  t.ending.store(false);
  if (t.thread.Start(&t.trigger, &CConnection::TaskTrampoline, &t)) {
    platform::SetEventObject(t.trigger);
  }
}

bool CConnection::Pause(uint32_t ms) {
  platform::WaitForAnyEvent(&m_wake, 1, platform::Period(ms));
  return !Closing();
}

void CConnection::Notify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload) {
  // Counted before the closing check: a close either stops this callback from starting or waits
  // for it to return.
  m_calling.fetch_add(1);
  P2PA_NOTIFY_CALLBACK callback = Closing() ? nullptr : m_callback.load();
  if (callback) {
    CallbackFrame frame{this, t_callbacks};
    t_callbacks = &frame;
    CallNotify(callback, result, type, payload, m_user.load());
    t_callbacks = frame.previous;
  }
  m_calling.fetch_sub(1);
}

void CConnection::WaitForOtherCallbacks() const {
  int own = 0;
  for (const CallbackFrame* f = t_callbacks; f; f = f->previous) {
    if (f->connection == this) ++own;
  }
  while (m_calling.load() > own) platform::SleepMs(1);
}

}  // namespace p2p::traversal
