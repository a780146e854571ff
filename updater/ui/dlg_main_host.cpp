// The main dialog as the update cycle's host: the application's launch parameters and policy,
// the main client, other programs, the configuration database and the debugger.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "common/platform/periods.h"
#include "updater/app/main_client.h"
#include "updater/app/velupdater_app.h"
#include "updater/store/config_store.h"
#include "updater/ui/dlg_main.h"
#include "updater/workflow/client_process.h"
#include "updater/workflow/file_helpers.h"

// The launch mode is read from and written to the application's launch parameters, so a change
// here is what every later reader of m_app.Launch() sees.
int32_t CDlgMain::LaunchMode() const { return m_app.Launch().launchMode; }

void CDlgMain::SetLaunchMode(int32_t mode) { m_app.Launch().launchMode = mode; }

int32_t CDlgMain::UpdatePolicy() const { return m_app.UpdatePolicy(); }

std::wstring CDlgMain::InstallFolder() const {
  return GetInstallFolder(m_app.Launch().mainProgramFolder);
}

std::wstring CDlgMain::MainProgramName() const { return m_app.Launch().mainProgramName; }

// EnumWindows calls CVelupdaterApp::NotifyMainClient once for each top-level window and passes the
// address of `processIds`; the call returns only after the last window, so the vector on the stack
// stays valid throughout.
void CDlgMain::AskMainClientsToClose(std::vector<DWORD>& processIds) {
  EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));
}

void CDlgMain::TellMainClient(ULONG_PTR code) {
  HWND client = m_app.FindMainClientWindow();
  // The message is sent only when a main client window is found and is still a window; it carries
  // this dialog's handle and the launch verification code.
  if (client && IsWindow(client))
    SendToMainClient(client, GetSafeHwnd(), code, m_app.Launch().verificationCode);
}

bool CDlgMain::ProcessAlive(DWORD processId) { return ClientProcessRunning(processId); }

bool CDlgMain::TerminateClient(DWORD processId) { return TerminateClientProcess(processId); }

void CDlgMain::StartProgram(const std::wstring& path) {
  ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOW);
}

void CDlgMain::PostLaunchClient(UINT delayMs) {
  PostMessageW(GetSafeHwnd(), UM_LAUNCH_CLIENT, delayMs, 0);
}

void CDlgMain::Pause(UINT delayMs) { Sleep(platform::Period(delayMs)); }

void CDlgMain::EndProgram() { PostQuitMessage(0); }

// ReplyMessage(0) lets the thread that sent the current message continue with result 0 while this
// handler goes on running.
void CDlgMain::ReleaseDownloadWorker() { ReplyMessage(0); }

std::wstring CDlgMain::ConfigString(int id) {
  std::wstring value;
  // Any nonzero status from GetConfigString gives an empty string, so callers cannot tell a
  // missing entry from an empty one.
  if (GetConfigString(value, id) != 0) value.clear();
  return value;
}

// Short-circuit: the pending flag is written only after the table is confirmed, and either nonzero
// status makes the result false.
bool CDlgMain::SetInstallPending() { return EnsureConfigTable() == 0 && SetConfigPending(1) == 0; }

void CDlgMain::DebugLine(const std::wstring& line) { OutputDebugStringW(line.c_str()); }
