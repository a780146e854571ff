// Frees connections that were closed from inside their own notifications.
#pragma once

#include <atomic>
#include <mutex>

namespace p2p::traversal {

class CConnection;

// Frees connections closed from inside their own notifications, each on a thread of its own,
// and keeps the library loaded until they are done: on Windows each such thread holds a reference
// to the library's module and drops it as it exits; natively the reaper (the library's, destroyed
// when the library is unloaded) joins them.
class CConnectionReaper {
 public:
  CConnectionReaper();
  ~CConnectionReaper();
  CConnectionReaper(const CConnectionReaper&) = delete;
  CConnectionReaper& operator=(const CConnectionReaper&) = delete;

  void Reap(CConnection* connection);

#ifndef _WIN32
  // One thread freeing one connection.
  struct Worker;

 private:
  std::mutex m_lock;
  Worker* m_workers = nullptr;
#endif
};

}  // namespace p2p::traversal
