// The updater's application object: the launch parameters, the instance mutex and the values
// start-up reads from the configuration, and the start-up sequence itself.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/app/launch_parameters.h"
#include "updater/framework/unique_handle.h"
#include "updater/framework/win_app.h"

class CVelupdaterApp : public framework::CWinApp {
 public:
  // Creates the main dialog with the given visibility flag, makes it the main window and runs it
  // modally. Supplied by the program, which knows the dialog.
  using MainDialogRunner = std::function<void(CVelupdaterApp& app, int visibility)>;

  explicit CVelupdaterApp(MainDialogRunner runMainDialog);
  ~CVelupdaterApp() override;

  // The application object of this process, or null.
  static CVelupdaterApp* Current();

  bool InitInstance() override;
  int ExitInstance() override;

  void ParseLaunchParameters();

  // The main client's window, also stored as the launching window handle; null when none.
  HWND FindMainClientWindow();
  // EnumWindows callback: asks each main client window to close and appends its process id to
  // the std::vector<DWORD> that `processIds` points to. Always continues.
  static BOOL CALLBACK NotifyMainClient(HWND window, LPARAM processIds);

  LaunchParameters& Launch() { return m_launch; }
  const LaunchParameters& Launch() const { return m_launch; }
  int32_t UpdatePolicy() const { return m_updatePolicy; }
  const std::wstring& UiLanguage() const { return m_uiLanguage; }
  int ModernShell() const { return m_modernShell; }

 private:
  enum class InstanceClaim { kRun, kEnd, kHandedOver };

  void CopySelfToMainProgramFolder();
  InstanceClaim ClaimInstance();
  void CheckOperatingSystem();

  MainDialogRunner m_runMainDialog;
  LaunchParameters m_launch;
  wchar_t m_instanceName[64] = {};
  framework::UniqueKernelHandle m_instanceMutex;
  bool m_ownsMutex = false;
  int32_t m_updatePolicy = 1;
  std::wstring m_uiLanguage;
  int m_modernShell = 1;
  bool m_comInitialized = false;
  framework::UniqueModule m_richEdit;
};
