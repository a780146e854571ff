#include "updater/net/blocking_call.h"

struct BlockingCallRunner::Shared {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::function<void()> call;
  bool pending = false;  // a call waits for the thread
  bool done = false;     // the latest call returned
  bool quit = false;     // the owner has let go: end after the current call
};

namespace {

using Shared = BlockingCallRunner::Shared;

// Holds a slim lock for one scope.
class Exclusive {
 public:
  explicit Exclusive(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
  ~Exclusive() { ReleaseSRWLockExclusive(&m_lock); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  SRWLOCK& m_lock;
};

DWORD WINAPI RunnerThread(void* parameter) {
  // The thread holds its own reference: the owner may have let go of the state long before a
  // call left behind returns.
  auto* held = static_cast<std::shared_ptr<Shared>*>(parameter);
  std::shared_ptr<Shared> shared = std::move(*held);
  delete held;
  for (;;) {
    std::function<void()> call;
    {
      Exclusive lock(shared->lock);
      while (!shared->pending && !shared->quit)
        SleepConditionVariableSRW(&shared->changed, &shared->lock, INFINITE, 0);
      if (shared->quit) break;
      call = std::move(shared->call);
      shared->pending = false;
    }
    call();
    Exclusive lock(shared->lock);
    shared->done = true;
    WakeAllConditionVariable(&shared->changed);
    if (shared->quit) break;
  }
  return 0;
}

}  // namespace

BlockingCallRunner::~BlockingCallRunner() { Abandon(); }

std::shared_ptr<Shared> BlockingCallRunner::Current() {
  AcquireSRWLockShared(&m_guard);
  std::shared_ptr<Shared> shared = m_shared;
  ReleaseSRWLockShared(&m_guard);
  return shared;
}

void BlockingCallRunner::Abandon() {
  std::shared_ptr<Shared> shared;
  {
    Exclusive guard(m_guard);
    shared.swap(m_shared);
  }
  if (!shared) return;
  Exclusive lock(shared->lock);
  shared->quit = true;
  WakeAllConditionVariable(&shared->changed);
}

void BlockingCallRunner::Interrupt() {
  std::shared_ptr<Shared> shared = Current();
  if (!shared) return;
  Exclusive lock(shared->lock);
  WakeAllConditionVariable(&shared->changed);
}

bool BlockingCallRunner::Run(std::function<void()> call, const std::atomic<bool>& aborted) {
  std::shared_ptr<Shared> shared = Current();
  if (!shared) {
    shared = std::make_shared<Shared>();
    auto* held = new std::shared_ptr<Shared>(shared);
    HANDLE thread = CreateThread(nullptr, 0, &RunnerThread, held, 0, nullptr);
    if (!thread) {
      delete held;
      return false;
    }
    CloseHandle(thread);  // the thread ends by itself; nothing joins it
    Exclusive guard(m_guard);
    m_shared = shared;
  }
  bool done;
  {
    Exclusive lock(shared->lock);
    shared->call = std::move(call);
    shared->pending = true;
    shared->done = false;
    WakeAllConditionVariable(&shared->changed);
    // Interrupt wakes this wait under the same lock after the flag is raised, so a raised flag
    // is never slept through.
    while (!shared->done && !aborted.load())
      SleepConditionVariableSRW(&shared->changed, &shared->lock, INFINITE, 0);
    done = shared->done;
  }
  if (!done) Abandon();
  return done;
}
