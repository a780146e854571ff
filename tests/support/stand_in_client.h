// The stand-in main client (tools/client, Velmora.exe) run by a test, with its log.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"

namespace testsupport {

struct StandInClientOptions {
  std::wstring title = L"Velmora管理";
  std::wstring code;  // empty: the client's default
  bool ignoreClose = false;
  bool hang = false;  // stops taking messages once its window is up
  std::wstring hold;
};

class StandInClient {
 public:
  // `exe` is the client's path, `log` a file for its record (created by the client).
  StandInClient(std::wstring exe, std::wstring log)
      : m_exe(std::move(exe)), m_log(std::move(log)) {}

  // Starts the client and waits until its window is up; false when it does not appear.
  bool Start(const StandInClientOptions& options = {}) {
    std::wstring line =
        Quoted(m_exe) + L" --log " + Quoted(m_log) + L" --title " + Quoted(options.title);
    if (!options.code.empty()) line += L" --code " + Quoted(options.code);
    if (options.ignoreClose) line += L" --ignore-close";
    if (options.hang) line += L" --hang";
    if (!options.hold.empty()) line += L" --hold " + Quoted(options.hold);
    if (!m_process.Start(line)) return false;
    return WaitUntil([&] { return LogContains("ready "); }, 20000) && Window() != nullptr;
  }

  HWND Window() const {
    return FindProcessWindow(m_process.Id(), [](HWND window) {
      return reinterpret_cast<UINT_PTR>(GetPropW(window, L"zuv_ari_dorezori")) == 225;
    });
  }

  std::string Log() const {
    std::ifstream in(std::filesystem::path(m_log), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool LogContains(const std::string& piece) const {
    return Log().find(piece) != std::string::npos;
  }
  bool WaitForLog(const std::string& piece, DWORD timeoutMs = 10000) const {
    return WaitUntil([&] { return LogContains(piece); }, timeoutMs);
  }

  ChildProcess& Process() { return m_process; }

 private:
  std::wstring m_exe;
  std::wstring m_log;
  ChildProcess m_process;
};

}  // namespace testsupport
#endif
