#include "updater/app/velupdater_app.h"

#include <commctrl.h>
#include <objbase.h>

#include <cwchar>
#include <cwctype>

#include "updater/app/instance_handshake.h"
#include "updater/app/main_client.h"
#include "updater/base/file_helpers.h"
#include "updater/base/ui_texts.h"
#include "updater/store/config_store.h"
#include "updater/workflow/install_moves.h"

namespace {

std::wstring Trim(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::iswspace(text[begin])) ++begin;
  while (end > begin && std::iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

CVelupdaterApp::CVelupdaterApp(MainDialogRunner runMainDialog)
    : m_runMainDialog(std::move(runMainDialog)) {}

CVelupdaterApp::~CVelupdaterApp() = default;

CVelupdaterApp* CVelupdaterApp::Current() {
  return dynamic_cast<CVelupdaterApp*>(framework::CWinApp::Current());
}

void CVelupdaterApp::ParseLaunchParameters() {
  ParseLaunchCommandLine(ArgumentString(), GetCommandLineW(), m_launch);
}

bool CVelupdaterApp::InitInstance() {
  ParseLaunchParameters();
  // An install pass that was cut short (crash, kill, power cut) is finished or rolled back before
  // anything else touches the install folder, in every launch mode. A pass another updater is
  // still running holds its journal and is left alone.
  RecoverInterruptedInstall(GetInstallFolder(m_launch.mainProgramFolder));
  SetConfigMainProgramFolder(m_launch.mainProgramFolder);
  CopySelfToMainProgramFolder();

  switch (ClaimInstance()) {
    case InstanceClaim::kHandedOver:
      // No main window exists, so the framework ends the process at once.
      return true;
    case InstanceClaim::kEnd:
      return false;
    case InstanceClaim::kRun:
      break;
  }

  CheckOperatingSystem();
  INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX), 0xFF};
  InitCommonControlsEx(&controls);
  framework::CWinApp::InitInstance();

  // Every text from here on, message boxes included, is in this language.
  std::wstring language;
  GetConfigString(language, kConfigUiLanguage);
  language = Trim(language);
  m_uiLanguage = language.empty() ? L"chs" : language;

  if (!SocketStartup()) {
    MessageBoxW(nullptr, GetUiText(41, m_uiLanguage).c_str(), GetUiText(1, m_uiLanguage).c_str(),
                MB_OK | MB_ICONSTOP);
    return false;
  }
  // The updater hosts no ActiveX controls, so control containment needs nothing here.
  SetRegistryKey(L"velupdater");
  m_launch.mainWindowTitle = GetUiText(2, m_uiLanguage);

  HRESULT com = CoInitialize(nullptr);
  m_comInitialized = SUCCEEDED(com);
  if (!m_richEdit) m_richEdit.Reset(LoadLibraryW(L"RICHED20.DLL"));

  m_updatePolicy = GetUpdatePolicy();

  bool hidden = m_launch.launchMode == kLaunchBackground ||
                m_launch.launchMode == kLaunchConfigure ||
                m_launch.launchMode == kLaunchConfigureSecond;
  if (m_runMainDialog) m_runMainDialog(*this, hidden ? 0 : 1);
  return false;
}

int CVelupdaterApp::ExitInstance() {
  CloseConfig();
  // Only a successful CoInitialize may be balanced; the hand-over path never called it.
  if (m_comInitialized) CoUninitialize();
  m_comInitialized = false;
  if (m_instanceMutex && m_ownsMutex) ReleaseMutex(m_instanceMutex.Get());
  m_instanceMutex.Reset();
  m_ownsMutex = false;
  return framework::CWinApp::ExitInstance();
}

void CVelupdaterApp::CopySelfToMainProgramFolder() {
  wchar_t path[256] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, 256);
  // A truncated path names no file; there is nothing sensible to copy then.
  if (length == 0 || length >= 256) return;
  std::wstring ownFolder, ownName;
  SplitPath(path, ownFolder, ownName);
  // Exact comparison: folders that differ in letter case still get the copy.
  if (m_launch.mainProgramFolder.empty() || m_launch.mainProgramFolder == ownFolder) return;
  std::wstring target = m_launch.mainProgramFolder + L"\\" + ownName;
  CopyFileW(path, target.c_str(), FALSE);
}

CVelupdaterApp::InstanceClaim CVelupdaterApp::ClaimInstance() {
  wcsncpy(m_instanceName, kInstanceName, 63);
  m_instanceName[63] = L'\0';
  m_instanceMutex.Reset(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, m_instanceName));
  if (!m_instanceMutex) {
    HANDLE created = CreateMutexW(nullptr, TRUE, m_instanceName);
    DWORD error = GetLastError();
    m_instanceMutex.Reset(created);
    // Two updaters that both found no mutex race to create it; the loser sees it exists and
    // goes the way of a second instance. So does an updater that can neither open nor create it
    // (an updater of another integrity level holds it, or the name is taken by another kind of
    // object): running beside the holder would let two updaters install at once.
    if (created && error != ERROR_ALREADY_EXISTS) {
      m_ownsMutex = true;
      return InstanceClaim::kRun;
    }
  }
  HWND running = FindRunningUpdaterWindow();
  if (running) {
    SendInstanceHandshake(running, m_launch.launchMode);
    SetForegroundWindow(running);
    return InstanceClaim::kHandedOver;
  }
  if (m_launch.launchMode != kLaunchConfigure) return InstanceClaim::kEnd;
  m_launch.launchMode = kLaunchConfigureSecond;
  return InstanceClaim::kRun;
}

void CVelupdaterApp::CheckOperatingSystem() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  static_assert(sizeof(OSVERSIONINFOW) == 276, "the record size the check relies on");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(&version)) return;
#pragma GCC diagnostic pop
  // The classic tray icon for shells older than Windows XP (NT 5.1).
  if (version.dwPlatformId == 0 || version.dwPlatformId == 1) m_modernShell = 0;
  if (version.dwPlatformId == 2 &&
      (version.dwMajorVersion < 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion == 0)))
    m_modernShell = 0;
}

HWND CVelupdaterApp::FindMainClientWindow() {
  HWND window = LocateMainClientWindow(m_launch.launchingWindowHandle, m_launch.mainWindowTitle);
  m_launch.launchingWindowHandle = static_cast<int32_t>(reinterpret_cast<intptr_t>(window));
  return window;
}

BOOL CALLBACK CVelupdaterApp::NotifyMainClient(HWND window, LPARAM processIds) {
  if (!IsMainClientWindow(window)) return TRUE;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  auto* list = reinterpret_cast<std::vector<DWORD>*>(processIds);
  if (processId != 0 && list) list->push_back(processId);
  CVelupdaterApp* app = Current();
  if (app)
    SendToMainClient(window, app->MainWindowHandle(), kClientCloseRequest,
                     app->Launch().verificationCode);
  return TRUE;
}
