// Expected debugger output for DebugCapture. Older Wine versions pass OutputDebugStringW on as
// OutputDebugStringA in the ANSI code page, newer ones (and Windows) as UTF-16; a capture holds
// one form or the other.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "updater/framework/text_encoding.h"

namespace testsupport {

inline std::string Encoded(const std::wstring& text, UINT codePage) {
  return framework::ToMultiByte(text, codePage);
}

// True when `captured` is `expected` in either form.
inline bool IsDebugText(const std::string& captured, const std::wstring& expected) {
  return captured == Encoded(expected, CP_UTF8) || captured == Encoded(expected, CP_ACP);
}

// True when `captured` contains `expected` in either form.
inline bool ContainsDebugText(const std::string& captured, const std::wstring& expected) {
  return captured.find(Encoded(expected, CP_UTF8)) != std::string::npos ||
         captured.find(Encoded(expected, CP_ACP)) != std::string::npos;
}

}  // namespace testsupport
#endif
