#include "common/eventthread/em_event_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#ifdef _WIN32
#include "tests/support/debug_capture.h"
#endif

namespace {

using platform::EventHandle;

struct Event {
  explicit Event(bool manual) : handle(platform::CreateEventObject(manual, false)) {}
  ~Event() { platform::CloseEventObject(handle); }
  EventHandle handle;
};

// Counts calls and signals `called` so the test can wait without sleeping.
struct Counter {
  std::atomic<int> calls{0};
  int stopAfter = 1 << 30;
  Event called{false};
  static uint32_t Handle(void* ctx, EventHandle) {
    auto* self = static_cast<Counter*>(ctx);
    int n = ++self->calls;
    platform::SetEventObject(self->called.handle);
    return n >= self->stopAfter ? 0 : 1;
  }
};

bool WaitFor(EventHandle e, uint32_t ms = 5000) {
  return platform::WaitForAnyEvent(&e, 1, ms) == 0;
}

bool WaitUntilStopped(const CEMEventThread& t) {
  for (int i = 0; i < 500 && t.IsRunning(); ++i) platform::SleepMs(10);
  return !t.IsRunning();
}

TEST(EventThread, HandlerReturningZeroEndsThread) {
  Event trigger(false);
  Counter counter;
  counter.stopAfter = 1;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Counter::Handle, &counter));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(counter.called.handle));
  EXPECT_TRUE(WaitUntilStopped(thread));
  EXPECT_EQ(0u, thread.ThreadId());
  platform::SetEventObject(trigger.handle);  // nobody waits any more
  thread.Stop(100);
  EXPECT_EQ(1, counter.calls.load());
  // The object can run a new thread afterwards.
  counter.calls = 0;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Counter::Handle, &counter));
  ASSERT_TRUE(WaitFor(counter.called.handle));
  thread.Stop(1000);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(EventThread, StopOnNeverStartedObjectOnlyClearsFields) {
  CEMEventThread thread;
  thread.Stop(100);
  thread.Stop(0);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0u, thread.ThreadId());
}

TEST(EventThread, ManualResetTriggerGivesBackToBackCalls) {
  Event trigger(true);
  Counter counter;
  counter.stopAfter = 50;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Counter::Handle, &counter));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitUntilStopped(thread));
  EXPECT_EQ(50, counter.calls.load());
}

TEST(EventThread, AutoResetTriggerGivesOneCallPerSignal) {
  Event trigger(false);
  Counter counter;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Counter::Handle, &counter));
  for (int i = 1; i <= 3; ++i) {
    platform::SetEventObject(trigger.handle);
    ASSERT_TRUE(WaitFor(counter.called.handle));
    EXPECT_EQ(i, counter.calls.load());
  }
  thread.Stop(1000);
}

TEST(EventThread, NullTriggerRunsUntilStopped) {
  Counter counter;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(nullptr, &Counter::Handle, &counter));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(0, thread.Start(nullptr, &Counter::Handle, &counter));  // one thread per object
  thread.Stop(1000);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0, counter.calls.load());
}

// The handler blocks on an event of the test until Stop's stop event wakes it up.
struct Waiter {
  Event entered{true};
  EventHandle* stopEvent = nullptr;
  Event release{true};
  static uint32_t Handle(void* ctx, EventHandle) {
    auto* self = static_cast<Waiter*>(ctx);
    platform::SetEventObject(self->entered.handle);
    platform::WaitForAnyEvent(&self->release.handle, 1, 10000);
    return 1;
  }
};

TEST(EventThread, StopWhileHandlerWaitsWithinGracePeriod) {
  Event trigger(false);
  Waiter waiter;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Waiter::Handle, &waiter));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(waiter.entered.handle));
  // Release the handler shortly after Stop started waiting; Stop must not terminate it.
  CEMEventThread releaser;
  struct Ctx {
    Waiter* w;
  } ctx{&waiter};
  Event go(true);
  ASSERT_EQ(1, releaser.Start(
                   &go.handle,
                   [](void* c, EventHandle) -> uint32_t {
                     platform::SleepMs(50);
                     platform::SetEventObject(static_cast<Ctx*>(c)->w->release.handle);
                     return 0;
                   },
                   &ctx));
  platform::SetEventObject(go.handle);
#ifdef _WIN32
  testsupport::DebugCapture capture;
#endif
  thread.Stop(5000);
  EXPECT_FALSE(thread.IsRunning());
#ifdef _WIN32
  EXPECT_FALSE(capture.Contains("thread is terminated"));
#endif
  releaser.Stop(1000);
}

// A handler that stops its own thread (as a caller stopping the library from inside a
// notification does), optionally starts it again right away, and asks to go on: the stop must win.
struct SelfStopper {
  CEMEventThread* thread = nullptr;
  EventHandle* trigger = nullptr;
  Counter* restartWith = nullptr;  // null: no restart
  std::atomic<int> calls{0};
  std::atomic<uint32_t> stopTookMs{0};
  std::atomic<int> startResult{-1};
  std::atomic<uint32_t> threadId{0};
  Event done{true};
  static uint32_t Handle(void* ctx, EventHandle) {
    auto* self = static_cast<SelfStopper*>(ctx);
    self->calls++;
    self->threadId = platform::CurrentThreadId();
    const uint32_t before = platform::TickCount();
    self->thread->Stop(5000);
    self->stopTookMs = platform::TickCount() - before;
    if (self->restartWith) {
      self->startResult = self->thread->Start(self->trigger, &Counter::Handle, self->restartWith);
    }
    platform::SetEventObject(self->done.handle);
    return 1;
  }
};

TEST(EventThread, StopFromOwnThreadSignalsWithoutWaitingOrTerminating) {
  Event trigger(true);  // stays signalled: a loop that went on would call the handler again
  CEMEventThread thread;
  SelfStopper stopper;
  stopper.thread = &thread;
#ifdef _WIN32
  testsupport::DebugCapture capture;
#endif
  ASSERT_EQ(1, thread.Start(&trigger.handle, &SelfStopper::Handle, &stopper));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(stopper.done.handle));
  EXPECT_LT(stopper.stopTookMs.load(), 1000u);  // it did not wait out its 5 s for itself
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0u, thread.ThreadId());
  thread.Stop(1000);  // reaps the thread from here
  EXPECT_EQ(1, stopper.calls.load());
#ifdef _WIN32
  EXPECT_FALSE(capture.Contains("thread is terminated")) << capture.Text();
#endif
}

TEST(EventThread, RestartFromOwnThreadRunsAFreshThread) {
  Event trigger(true);
  CEMEventThread thread;
  Counter next;
  SelfStopper stopper;
  stopper.thread = &thread;
  stopper.trigger = &trigger.handle;
  stopper.restartWith = &next;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &SelfStopper::Handle, &stopper));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(stopper.done.handle));
  EXPECT_EQ(1, stopper.startResult.load());
  ASSERT_TRUE(WaitFor(next.called.handle));
  EXPECT_TRUE(thread.IsRunning());
  // The new thread runs the new handler; the old one ended without calling anything again.
  EXPECT_NE(0u, thread.ThreadId());
  EXPECT_NE(stopper.threadId.load(), thread.ThreadId());
  thread.Stop(1000);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(1, stopper.calls.load());
}

// The owner destroyed by the handler, on the worker's own thread (a caller closing a connection
// from inside its notification), with or without a Stop first: the thread ends by itself.
struct SelfDestroyer {
  std::atomic<CEMEventThread*> thread{nullptr};
  bool stopFirst = false;
  std::atomic<int> calls{0};
  static uint32_t Handle(void* ctx, EventHandle) {
    auto* self = static_cast<SelfDestroyer*>(ctx);
    CEMEventThread* thread = self->thread.exchange(nullptr);
    if (thread && self->stopFirst) thread->Stop(100);
    delete thread;
    self->calls++;
    return 1;
  }
};

TEST(EventThread, DestroyedFromOwnThreadEndsByItself) {
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped, then destroyed" : "destroyed");
    Event trigger(true);
    SelfDestroyer destroyer;
    destroyer.stopFirst = stopFirst;
    CEMEventThread* thread = new CEMEventThread;
    destroyer.thread = thread;
    ASSERT_EQ(1, thread->Start(&trigger.handle, &SelfDestroyer::Handle, &destroyer));
    platform::SetEventObject(trigger.handle);
    for (int i = 0; i < 500 && destroyer.calls.load() == 0; ++i) platform::SleepMs(10);
    EXPECT_EQ(1, destroyer.calls.load());
    EXPECT_EQ(nullptr, destroyer.thread.load());
  }
}

#ifdef _WIN32
TEST(EventThread, HandlerOverrunningGracePeriodIsTerminated) {
  Event trigger(false);
  Waiter waiter;  // never released
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Waiter::Handle, &waiter));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(waiter.entered.handle));
  testsupport::DebugCapture capture;
  DWORD before = GetTickCount();
  thread.Stop(100);
  DWORD took = GetTickCount() - before;
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(capture.Contains("--------thread is terminated !--------------\n"));
  EXPECT_GE(took, 140u);  // the grace period plus the 50 ms pause
}
#else
TEST(EventThread, NativeStopWaitsForOverrunningHandler) {
  Event trigger(false);
  Waiter waiter;
  CEMEventThread thread;
  ASSERT_EQ(1, thread.Start(&trigger.handle, &Waiter::Handle, &waiter));
  platform::SetEventObject(trigger.handle);
  ASSERT_TRUE(WaitFor(waiter.entered.handle));
  // Released only after the grace period has run out: Stop must still wait for the handler.
  CEMEventThread releaser;
  Event go(true);
  ASSERT_EQ(1, releaser.Start(
                   &go.handle,
                   [](void* c, EventHandle) -> uint32_t {
                     platform::SleepMs(300);
                     platform::SetEventObject(static_cast<Waiter*>(c)->release.handle);
                     return 0;
                   },
                   &waiter));
  platform::SetEventObject(go.handle);
  thread.Stop(20);
  EXPECT_FALSE(thread.IsRunning());
  // Had Stop returned early, the handler would still be inside `waiter`, which the test is
  // about to destroy; the release event being set proves the handler finished first.
  EXPECT_TRUE(WaitFor(waiter.release.handle, 0));
  releaser.Stop(1000);
}
#endif

}  // namespace
