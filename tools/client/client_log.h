// The stand-in client's record of what it received: one UTF-8 line per event, appended and
// closed at once, so that a test can read the file while the client still runs.
#pragma once

#include <string>

class ClientLog {
 public:
  explicit ClientLog(std::wstring path) : m_path(std::move(path)) {}
  void Line(const std::wstring& text) const;

 private:
  std::wstring m_path;
};
