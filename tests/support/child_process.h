// A Windows program started by a test, ended (forcibly, if need be) when the owner goes away.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `commandLine` is passed to CreateProcessW as it stands (quote the program path yourself).
  bool Start(const std::wstring& commandLine) {
    Kill();
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
      return false;
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_id = info.dwProcessId;
    return true;
  }

  // True when the process ended within `timeoutMs`; this thread's messages keep flowing.
  bool WaitForExit(DWORD timeoutMs) { return m_process && WaitPumping(m_process, timeoutMs); }
  bool Running() const { return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }
  DWORD ExitCode() const {
    DWORD code = STILL_ACTIVE;
    if (m_process) GetExitCodeProcess(m_process, &code);
    return code;
  }
  DWORD Id() const { return m_id; }
  HANDLE Handle() const { return m_process; }

  void Kill() {
    if (!m_process) return;
    if (Running()) {
      TerminateProcess(m_process, 1);
      WaitForSingleObject(m_process, 5000);
    }
    CloseHandle(m_process);
    m_process = nullptr;
    m_id = 0;
  }

 private:
  HANDLE m_process = nullptr;
  DWORD m_id = 0;
};

// The first top-level window, shown or hidden, of process `processId` for which `accept` holds.
inline HWND FindProcessWindow(DWORD processId, const std::function<bool(HWND)>& accept) {
  struct Search {
    DWORD processId;
    const std::function<bool(HWND)>* accept;
    HWND found;
    static BOOL CALLBACK Visit(HWND window, LPARAM context) {
      auto* s = reinterpret_cast<Search*>(context);
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner != s->processId || !(*s->accept)(window)) return TRUE;
      s->found = window;
      return FALSE;
    }
  } search{processId, &accept, nullptr};
  EnumWindows(&Search::Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

}  // namespace testsupport
#endif
