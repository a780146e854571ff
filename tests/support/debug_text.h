// Expected debugger output for DebugCapture. Older Wine versions pass OutputDebugStringW on as
// OutputDebugStringA in the ANSI code page, newer ones (and Windows) as UTF-16; a capture holds
// one form or the other.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace testsupport {

inline std::string Encoded(const std::wstring& text, UINT codePage) {
  int n = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n,
                        nullptr, nullptr);
  return bytes;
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
