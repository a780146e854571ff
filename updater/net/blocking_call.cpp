#include "updater/net/blocking_call.h"

#include <atomic>

struct BlockingCallRunner::Shared {
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::function<void()> call;
  std::atomic<bool> quit{false};
  ~Shared() {
    if (wake) CloseHandle(wake);
    if (done) CloseHandle(done);
  }
};

namespace {

DWORD WINAPI RunnerThread(void* parameter) {
  // The thread holds its own reference: the owner may have let go of the state long before a
  // call left behind returns.
  auto* held = static_cast<std::shared_ptr<BlockingCallRunner::Shared>*>(parameter);
  std::shared_ptr<BlockingCallRunner::Shared> shared = std::move(*held);
  delete held;
  for (;;) {
    WaitForSingleObject(shared->wake, INFINITE);
    if (shared->quit.load()) break;
    shared->call();
    shared->call = nullptr;
    if (shared->quit.load()) break;
    SetEvent(shared->done);
  }
  return 0;
}

}  // namespace

BlockingCallRunner::~BlockingCallRunner() { Abandon(); }

void BlockingCallRunner::Abandon() {
  if (!m_shared) return;
  m_shared->quit.store(true);
  SetEvent(m_shared->wake);
  m_shared.reset();
}

bool BlockingCallRunner::Run(std::function<void()> call, HANDLE abort) {
  if (!m_shared) {
    auto shared = std::make_shared<Shared>();
    if (!shared->wake || !shared->done) return false;
    auto* held = new std::shared_ptr<Shared>(shared);
    HANDLE thread = CreateThread(nullptr, 0, &RunnerThread, held, 0, nullptr);
    if (!thread) {
      delete held;
      return false;
    }
    CloseHandle(thread);  // the thread ends by itself; nothing joins it
    m_shared = shared;
  }
  m_shared->call = std::move(call);
  SetEvent(m_shared->wake);
  HANDLE waits[2] = {m_shared->done, abort};
  DWORD count = abort ? 2 : 1;
  if (WaitForMultipleObjects(count, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
  Abandon();
  return false;
}
