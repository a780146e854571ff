// A one-way flag that threads of a test set and wait for with a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace p2ptest {

class Flag {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
  }
  // Whether the flag was set within the time.
  bool Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;
};

}  // namespace p2ptest
