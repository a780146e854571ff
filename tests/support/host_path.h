// Paths of the build tree as a Windows program under Wine sees them: "/x/y" is "Z:\x\y".
#pragma once
#ifdef _WIN32
#include <string>

namespace testsupport {

inline std::wstring HostPath(const char* unixPath) {
  std::wstring path = L"Z:";
  for (const char* p = unixPath; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
  return path;
}
inline std::wstring HostPath(const std::string& unixPath) { return HostPath(unixPath.c_str()); }

}  // namespace testsupport
#endif
