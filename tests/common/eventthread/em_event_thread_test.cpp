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
