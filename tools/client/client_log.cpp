/*
 * Appends one UTF-8 line per call, opening and closing the file each time so others can read it
 * meanwhile; an empty path or a failed open drops the line silently.
 */
#include "client_log.h"

#include <windows.h>

#include "updater/framework/text_encoding.h"

void ClientLog::Line(const std::wstring& text) const {
  if (m_path.empty()) return;
  std::string bytes = framework::ToMultiByte(text + L"\n", CP_UTF8);
  HANDLE file = CreateFileW(m_path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}
