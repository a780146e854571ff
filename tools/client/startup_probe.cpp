// Demo aid (not shipped): runs the updater's own start-up code against a running main client and
// prints what it finds. It parses the same launch command line as velupdater.exe, reads the
// settings through the same configuration store and looks the client's window up the way the
// install step will; with --close first, it also sends the close request.
//
// usage: updater_startup_probe [--close] <velupdater launch arguments>
#include <windows.h>

#include <string>
#include <vector>

#include "updater/app/velupdater_app.h"
#include "updater/framework/text_encoding.h"
#include "updater/framework/win_app.h"
#include "updater/store/config_store.h"
#include "updater/store/config_table.h"

namespace {

void Print(const std::wstring& text) {
  std::string bytes = framework::ToMultiByte(text + L"\n", CP_UTF8);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

class ProbeApp : public CVelupdaterApp {
 public:
  explicit ProbeApp(bool close) : CVelupdaterApp(nullptr), m_close(close) {}

  bool InitInstance() override {
    ParseLaunchParameters();
    SetConfigMainProgramFolder(Launch().mainProgramFolder);
    Print(L"database: " + MainClientDatabasePath());
    std::wstring language;
    int rc = GetConfigString(language, kConfigUiLanguage);
    Print(L"language (id 2): " + (rc == 0 ? L"\"" + language + L"\"" : L"unreadable"));
    Print(L"update policy (id 17): " + std::to_wstring(GetUpdatePolicy()));

    HWND client = FindMainClientWindow();
    wchar_t title[257] = {};
    if (client) GetWindowTextW(client, title, 256);
    Print(L"main client window: " + std::to_wstring(Launch().launchingWindowHandle) + L" \"" +
          title + L"\"");
    if (m_close) {
      std::vector<DWORD> processIds;
      EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));
      for (DWORD id : processIds) Print(L"close request sent to process " + std::to_wstring(id));
    }
    return false;
  }

 private:
  bool m_close;
};

}  // namespace

int wmain() {
  std::wstring arguments = GetCommandLineW();
  // Skip the program path, as the process entry of a dialog program does.
  size_t at = 0;
  bool quoted = false;
  while (at < arguments.size() && (quoted || arguments[at] != L' ')) {
    if (arguments[at] == L'"') quoted = !quoted;
    ++at;
  }
  while (at < arguments.size() && arguments[at] == L' ') ++at;
  arguments.erase(0, at);
  bool close = arguments.compare(0, 8, L"--close ") == 0;
  if (close) arguments.erase(0, 8);
  ProbeApp app(close);
  return framework::RunApplication(app, nullptr, arguments.c_str());
}
