#include "p2p/traversal/connection_reaper.h"

#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "p2p/traversal/connection.h"

namespace p2p::traversal {

#ifdef _WIN32
namespace {
struct ReapJob {
  CConnection* connection;
  HMODULE module;
};
DWORD WINAPI ReapThread(void* argument) {
  ReapJob job = *static_cast<ReapJob*>(argument);
  delete static_cast<ReapJob*>(argument);
  delete job.connection;
  // The module reference goes with the thread's very last instruction.
  FreeLibraryAndExitThread(job.module, 0);
  return 0;
}
}  // namespace

CConnectionReaper::CConnectionReaper() = default;
CConnectionReaper::~CConnectionReaper() = default;

void CConnectionReaper::Reap(CConnection* connection) {
  HMODULE module = nullptr;
  // The library stays loaded until the thread has freed the connection.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ReapThread), &module)) {
    module = nullptr;
  }
  auto* job = new (std::nothrow) ReapJob{connection, module};
  HANDLE thread = module && job ? CreateThread(nullptr, 0, &ReapThread, job, 0, nullptr) : nullptr;
  if (thread) {
    CloseHandle(thread);
    return;
  }
  // No thread: the connection stays allocated (stopped) rather than freed under its own feet.
  delete job;
  if (module) FreeLibrary(module);
}
#else
struct CConnectionReaper::Worker {
  pthread_t thread{};
  CConnection* connection = nullptr;
  std::atomic<bool> done{false};
  Worker* next = nullptr;
};

namespace {
void* ReapWorker(void* argument) {
  auto* worker = static_cast<CConnectionReaper::Worker*>(argument);
  delete worker->connection;
  worker->done.store(true);
  return nullptr;
}
}  // namespace

CConnectionReaper::CConnectionReaper() = default;

CConnectionReaper::~CConnectionReaper() {
  std::lock_guard<std::mutex> lock(m_lock);
  while (Worker* w = m_workers) {
    m_workers = w->next;
    pthread_join(w->thread, nullptr);
    delete w;
  }
}

void CConnectionReaper::Reap(CConnection* connection) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Workers that have finished are joined here, so that the list stays short.
  for (Worker** link = &m_workers; *link;) {
    Worker* w = *link;
    if (w->done.load()) {
      pthread_join(w->thread, nullptr);
      *link = w->next;
      delete w;
    } else {
      link = &w->next;
    }
  }
  // Without memory or a thread the connection stays allocated (stopped) rather than freed under
  // its own feet.
  auto* worker = new (std::nothrow) Worker;
  if (!worker) return;
  worker->connection = connection;
  if (pthread_create(&worker->thread, nullptr, &ReapWorker, worker) != 0) {
    delete worker;
    return;
  }
  worker->next = m_workers;
  m_workers = worker;
}
#endif

}  // namespace p2p::traversal
