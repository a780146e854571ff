// The program around the update cycle, as the cycle sees it: the application object's launch
// parameters and policy, the main client, other programs, the configuration database and the
// debugger. The main dialog owns one and names its window; the dialog itself stays a view.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "updater/workflow/workflow_host.h"

class CVelupdaterApp;

class CAppWorkflowHost : public IWorkflowHost {
 public:
  explicit CAppWorkflowHost(CVelupdaterApp& app);

  // The window that receives UM_LAUNCH_CLIENT and is named to the main client as the sender.
  void SetWindow(HWND window) { m_window = window; }
  // The language of the release notes: the application's UI language unless the dialog sets
  // another.
  void SetUiLanguage(const std::wstring& language) { m_language = language; }

  int32_t LaunchMode() const override;
  void SetLaunchMode(int32_t mode) override;
  int32_t UpdatePolicy() const override;
  std::wstring UiLanguage() const override { return m_language; }
  std::wstring InstallFolder() const override;
  std::wstring MainProgramName() const override;
  void AskMainClientsToClose(std::vector<DWORD>& processIds) override;
  void TellMainClient(ULONG_PTR code) override;
  bool ProcessAlive(DWORD processId) override;
  bool TerminateClient(DWORD processId) override;
  void StartProgram(const std::wstring& path) override;
  bool PostLaunchClient(UINT delayMs) override;
  void Pause(UINT delayMs) override;
  void EndProgram() override;
  void ReleaseDownloadWorker() override;
  std::wstring ConfigString(int id) override;
  bool SetInstallPending() override;
  void DebugLine(const std::wstring& line) override;

 private:
  CVelupdaterApp& m_app;
  HWND m_window = nullptr;
  std::wstring m_language;
};
