#include "safe_name.h"

#include <cwchar>

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

wchar_t AsciiUpper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices in every folder, also with an extension
// ("nul.txt") and with trailing spaces before it.
bool IsDeviceName(const std::wstring& component) {
  std::wstring stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = AsciiUpper(c);
  static const wchar_t* const kPlain[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* name : kPlain) {
    if (stem == name) return true;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0)) {
    // Windows also takes the superscript digits 1, 2 and 3 here.
    return (stem[3] >= L'0' && stem[3] <= L'9') || stem[3] == 0xB9 || stem[3] == 0xB2 ||
           stem[3] == 0xB3;
  }
  return false;
}

bool IsSafeComponent(const std::wstring& component) {
  if (component.empty()) return false;
  // Windows drops trailing dots and spaces, so "..", ". ." and "a." would not mean what they say.
  wchar_t last = component.back();
  if (last == L'.' || last == L' ') return false;
  for (wchar_t c : component) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::wcschr(L"<>\"|?*:", c)) return false;
  }
  return !IsDeviceName(component);
}

}  // namespace

bool IsSafeRelativePath(const std::wstring& path) {
  if (path.empty() || IsSeparator(path.front())) return false;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (!IsSafeComponent(path.substr(start, end - start))) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool IsSafeFileName(const std::wstring& name) {
  for (wchar_t c : name) {
    if (IsSeparator(c)) return false;
  }
  return IsSafeRelativePath(name);
}
