// Conversions between UTF-16 text and a multi-byte code page (CP_ACP, CP_UTF8, ...). Characters
// the code page lacks become its default character; a text that cannot be converted at all gives
// an empty result. No exceptions.
#pragma once

#include <windows.h>

#include <string>

namespace framework {

inline std::string ToMultiByte(const std::wstring& text, UINT codePage) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  int n = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), length, &bytes[0], n, nullptr, nullptr);
  return bytes;
}

inline std::wstring FromMultiByte(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return std::wstring();
  const int length = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), length, &text[0], n);
  return text;
}

}  // namespace framework
