// Captures this process's debugger output (OutputDebugStringA/W) for assertions. Windows raises
// DBG_PRINTEXCEPTION_C / DBG_PRINTEXCEPTION_WIDE_C for each line; a vectored handler sees them
// before the system swallows them, exactly as a debugger would.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "updater/framework/text_encoding.h"

namespace testsupport {

class DebugCapture {
 public:
  DebugCapture() {
    Current() = this;
    m_handler = AddVectoredExceptionHandler(1, &DebugCapture::Handler);
  }
  ~DebugCapture() {
    RemoveVectoredExceptionHandler(m_handler);
    Current() = nullptr;
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Everything written so far, wide lines converted from UTF-16 to UTF-8.
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  bool Contains(const std::string& piece) { return Text().find(piece) != std::string::npos; }

 private:
  static DebugCapture*& Current() {
    static DebugCapture* current = nullptr;
    return current;
  }
  static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
    DebugCapture* self = Current();
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (!self || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (r->ExceptionCode == 0x40010006L) {  // DBG_PRINTEXCEPTION_C
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_text.append(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
    } else if (r->ExceptionCode == 0x4001000AL) {  // DBG_PRINTEXCEPTION_WIDE_C
      const wchar_t* w = reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]);
      std::string s = w ? framework::ToMultiByte(w, CP_UTF8) : std::string();
      if (!s.empty()) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_text += s;
      }
      // The system follows up with the ANSI form; skip it so a line is not recorded twice.
      return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  void* m_handler = nullptr;
  std::mutex m_mutex;
  std::string m_text;
};

}  // namespace testsupport
#endif
