/*
 * Carries out the update cycle's requests with the application object and Win32: launch settings
 * go to and from the application's launch parameters, config calls go to the config store, and
 * messages to the main client name the window set by SetWindow. SetWindow must come before
 * TellMainClient and PostLaunchClient, as both use that window.
 */
#include "updater/app/app_workflow_host.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "common/platform/periods.h"
#include "updater/app/main_client.h"
#include "updater/app/velupdater_app.h"
#include "updater/base/file_helpers.h"
#include "updater/base/window_messages.h"
#include "updater/store/config_store.h"
#include "updater/workflow/client_process.h"

// The language is copied once here; a later SetUiLanguage replaces it.
CAppWorkflowHost::CAppWorkflowHost(CVelupdaterApp& app)
    : m_app(app), m_language(app.UiLanguage()) {}

int32_t CAppWorkflowHost::LaunchMode() const { return m_app.Launch().launchMode; }

void CAppWorkflowHost::SetLaunchMode(int32_t mode) { m_app.Launch().launchMode = mode; }

int32_t CAppWorkflowHost::UpdatePolicy() const { return m_app.UpdatePolicy(); }

std::wstring CAppWorkflowHost::InstallFolder() const {
  return GetInstallFolder(m_app.Launch().mainProgramFolder);
}

std::wstring CAppWorkflowHost::MainProgramName() const { return m_app.Launch().mainProgramName; }

void CAppWorkflowHost::AskMainClientsToClose(std::vector<DWORD>& processIds) {
  EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));
}

// Nothing is sent when no main client window is found or it has already gone.
void CAppWorkflowHost::TellMainClient(ULONG_PTR code) {
  HWND client = m_app.FindMainClientWindow();
  if (client && IsWindow(client))
    SendToMainClient(client, m_window, code, m_app.Launch().verificationCode);
}

bool CAppWorkflowHost::ProcessAlive(DWORD processId) { return ClientProcessRunning(processId); }

bool CAppWorkflowHost::TerminateClient(DWORD processId) {
  return TerminateClientProcess(processId);
}

void CAppWorkflowHost::StartProgram(const std::wstring& path) {
  ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOW);
}

bool CAppWorkflowHost::PostLaunchClient(UINT delayMs) {
  return PostMessageW(m_window, UM_LAUNCH_CLIENT, delayMs, 0) != FALSE;
}

void CAppWorkflowHost::Pause(UINT delayMs) { Sleep(platform::Period(delayMs)); }

void CAppWorkflowHost::EndProgram() { PostQuitMessage(0); }

// ReplyMessage answers a message sent from another thread with 0 now, so that thread stops waiting
// while this one goes on.
void CAppWorkflowHost::ReleaseDownloadWorker() { ReplyMessage(0); }

std::wstring CAppWorkflowHost::ConfigString(int id) {
  std::wstring value;
  // Any nonzero result from the store yields an empty string.
  if (GetConfigString(value, id) != 0) value.clear();
  return value;
}

bool CAppWorkflowHost::SetInstallPending() {
  // The pending flag is only set once the table call returned 0.
  return EnsureConfigTable() == 0 && SetConfigPending(1) == 0;
}

void CAppWorkflowHost::DebugLine(const std::wstring& line) { OutputDebugStringW(line.c_str()); }
