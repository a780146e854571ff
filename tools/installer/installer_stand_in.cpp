// Stand-in for the client's full installer package: records that it was started, and how, then
// ends. The record goes to the file named by VELMORA_INSTALLER_LOG (inherited from whoever started
// the updater), else to the installer's own path + ".log":
//
//   started pid=<n> exe=<own path> args=<command line>
#include <windows.h>

#include <string>

#include "updater/framework/text_encoding.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  wchar_t target[MAX_PATH] = {};
  std::wstring log = GetEnvironmentVariableW(L"VELMORA_INSTALLER_LOG", target, MAX_PATH) > 0
                         ? std::wstring(target)
                         : std::wstring(own) + L".log";
  const std::wstring line = L"started pid=" + std::to_wstring(GetCurrentProcessId()) + L" exe=" +
                            own + L" args=" + GetCommandLineW() + L"\r\n";
  const std::string bytes = framework::ToMultiByte(line, CP_UTF8);
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
