// The p2p_standins program (tests/p2p/support/standins_main.cpp) as seen from a test: started in
// its own process, so that the test process has no socket and never starts Windows Sockets itself;
// its ports and counts are read from its status file.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/platform/event.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#else
#include <unistd.h>

#include "tests/p2p/support/child_process.h"
#endif

namespace p2ptest {

class StandIns {
 public:
  StandIns() {
    static int started = 0;
#ifdef _WIN32
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const unsigned long pid = GetCurrentProcessId();
#else
    const char folder[] = "/tmp/";
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    m_status = std::string(folder) + "p2p-standins-" + std::to_string(pid) + "-" +
               std::to_string(++started) + ".txt";
    std::remove(m_status.c_str());
#ifdef _WIN32
    std::wstring line = L"\"" + testsupport::HostPath(STANDINS_PATH) + L"\" \"";
    for (char c : m_status) line += static_cast<wchar_t>(c);
    line += L"\" " + std::to_wstring(pid);
    m_process.Start(line);
#else
    m_process.reset(new ChildProcess({STANDINS_PATH, m_status}));
#endif
  }
  ~StandIns() {
#ifdef _WIN32
    m_process.Kill();
#else
    m_process.reset();
#endif
    std::remove(m_status.c_str());
    std::remove((m_status + ".new").c_str());
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The status file appeared with every port within the time.
  bool WaitReady(int timeoutMs = 20000) { return WaitValue("hold", 1, timeoutMs); }

  // A value of the status file, -1 when it has none (yet).
  int Value(const std::string& key) const {
    std::ifstream in(m_status);
    std::string word;
    while (in >> word) {
      if (word.compare(0, key.size() + 1, key + "=") == 0) {
        return std::stoi(word.substr(key.size() + 1));
      }
    }
    return -1;
  }

  // Polls the status file until `key` reaches `atLeast` (every 20 ms, at most timeoutMs).
  bool WaitValue(const std::string& key, int atLeast, int timeoutMs) const {
    for (int waited = 0;; waited += 20) {
      if (Value(key) >= atLeast) return true;
      if (waited >= timeoutMs) return false;
      platform::SleepMs(20);
    }
  }

  uint16_t Port(const std::string& key) const { return static_cast<uint16_t>(Value(key)); }

 private:
  std::string m_status;
#ifdef _WIN32
  testsupport::ChildProcess m_process;
#else
  std::unique_ptr<ChildProcess> m_process;
#endif
};

}  // namespace p2ptest
