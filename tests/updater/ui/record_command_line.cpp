// Stand-in browser for the link tests: writes the command line it was started with to the file
// named by VELMORA_RECORD_FILE (UTF-8), completely or not at all, and ends.
#include <windows.h>

#include <string>

#include "updater/framework/text_encoding.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  wchar_t target[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(L"VELMORA_RECORD_FILE", target, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  std::string text = framework::ToMultiByte(GetCommandLineW(), CP_UTF8);
  std::wstring partial = std::wstring(target) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  // The test polls for the final name; the rename makes the whole line appear at once.
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
