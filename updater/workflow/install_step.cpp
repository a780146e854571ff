// The install step: move the downloaded files into place (or start the full installer), close the
// main client when it holds files, schedule what cannot be moved now, report the outcome, and
// start the main client again.
#include "updater/base/file_helpers.h"
#include "updater/manifest/versions.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

namespace {

constexpr DWORD kMoveNow = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
constexpr DWORD kMoveAtReboot = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT;
// A client that ignores the close request is ended once the wait counter passes this.
constexpr int32_t kClientWaitLimit = 10;
constexpr int32_t kClientWaitAfterTermination = 5;

bool WaitsForInstall(const DownloadItem& item) {
  return item.status == ItemDownloaded || item.status == ItemInstallFailed;
}

}  // namespace

void CUpdateCycle::InstallUpdate(int closedByUpdater) {
  HandlerScope scope(*this);
  m_view.EnableCancelButton(false);
  ShowStatus(Text(33));
  m_view.SetProgress(0);
  const int itemCount = static_cast<int>(m_items.size());
  bool failure = false;
  bool delayed = false;
  bool clientRestartSuffices = false;
  if (!EveryWaitingFileAsSigned()) {
    RefuseChangedFiles();
    return;
  }

  for (;;) {
    if (InstallPass(itemCount, delayed, failure) == PassEnd::kStopped) return;
    if (!failure) break;
    int answer = m_view.ShowMessage(Text(34), MB_OKCANCEL | MB_ICONEXCLAMATION);
    if (answer == IDOK) {
      if (AskClientsToClose()) return;
    } else {
      std::wstring version =
          GetFileVersionText(m_host.InstallFolder() + L"\\" + m_host.MainProgramName());
      if (!version.empty() && CompareVersions(version, kPendingFlagClientVersion) != -1 &&
          m_host.SetInstallPending())
        clientRestartSuffices = true;
    }
    // What could not be moved now is moved at the next system start.
    failure = false;
    delayed = true;
  }
  FinishInstall(closedByUpdater, delayed, clientRestartSuffices);
}

CUpdateCycle::PassEnd CUpdateCycle::InstallPass(int itemCount, bool delayed, bool& failure) {
  m_state = Installing;
  int installed = 0;
  int progress = 0;
  DownloadItem* deferredMain = nullptr;
  for (auto& [name, itemPtr] : m_items) {
    DownloadItem& item = *itemPtr;
    if (WaitsForInstall(item)) {
      // The main program goes last, once everything it needs is in place.
      if (item.entry.mainFlag == 1) {
        deferredMain = &item;
        continue;
      }
      if (item.kind == kItemPackage) {
        if (AskClientsToClose()) return PassEnd::kStopped;
        if (!StartPackage(item)) {
          RefuseChangedFiles();
          return PassEnd::kStopped;
        }
        m_state = Idle;
        m_host.EndProgram();
        return PassEnd::kStopped;
      }
      if (!FileExists(m_updateFolder + L"/" + FieldText(item.entry.target))) {
        ReportMissingSource();
        return PassEnd::kStopped;
      }
      if (!StillAsSigned(item, InstallSource(item))) {
        EveryWaitingFileAsSigned();
        RefuseChangedFiles();
        return PassEnd::kStopped;
      }
      MoveItem(item, delayed, failure);
    }
    if (item.status == ItemInstalled) {
      ++installed;
      progress += 100;
    }
    if (itemCount >= 1) m_view.SetProgress(progress / itemCount);
  }
  if (deferredMain && installed == itemCount - 1 && WaitsForInstall(*deferredMain)) {
    if (!FileExists(m_updateFolder + L"/" + FieldText(deferredMain->entry.target))) {
      ReportMissingSource();
      return PassEnd::kStopped;
    }
    if (!StillAsSigned(*deferredMain, InstallSource(*deferredMain))) {
      EveryWaitingFileAsSigned();
      RefuseChangedFiles();
      return PassEnd::kStopped;
    }
    MoveItem(*deferredMain, delayed, failure);
    if (deferredMain->status == ItemInstalled) ++installed;
    m_view.SetProgress(installed * 100 / itemCount);
  }
  return PassEnd::kFinished;
}

void CUpdateCycle::MoveItem(DownloadItem& item, bool delayed, bool& failure) {
  std::wstring target = FieldText(item.entry.target);
  std::wstring source = m_updateFolder + L"/" + target;
  std::wstring destination = m_host.InstallFolder() + L"/" + target;
  std::wstring folder, name;
  SplitPath(destination, folder, name);
  if (!folder.empty() && !DirectoryExists(folder)) CreateDirectoryTree(folder);
  if (MoveFileExW(source.c_str(), destination.c_str(), delayed ? kMoveAtReboot : kMoveNow)) {
    item.status = ItemInstalled;
  } else {
    item.status = ItemInstallFailed;
    failure = true;
    m_state = InstallFailed;
  }
}

void CUpdateCycle::ReportMissingSource() {
  if (Unattended()) {
    m_host.EndProgram();
    return;
  }
  ShowStatus(Text(36));
  if (m_view.ShowMessage(Text(36), MB_OK | MB_ICONERROR) == IDOK) m_host.EndProgram();
  m_view.SetActionButton(Text(6), true);
  m_state = InstallFailed;
}

bool CUpdateCycle::AskClientsToClose() {
  m_clientProcesses.clear();
  m_host.AskMainClientsToClose(m_clientProcesses);
  if (m_clientProcesses.empty()) return false;
  StartTimer(TIMER_CLIENT_WAIT, kClientWaitMs);
  return true;
}

void CUpdateCycle::FinishInstall(int closedByUpdater, bool delayed, bool clientRestartSuffices) {
  m_view.EnableCancelButton(true);
  m_view.FocusCancelButton();
  if (m_state == Installing) m_state = Idle;
  if (m_state != Idle) {
    if (Unattended()) {
      m_host.EndProgram();
      return;
    }
    ShowStatus(Text(36));
    m_view.ShowMessage(Text(36), MB_OK | MB_ICONERROR);
    m_view.SetActionButton(Text(6), true);
    return;
  }
  // Scheduled moves still read their sources from the update folder at the next start.
  if (!delayed) DeleteTree(m_updateFolder);
  m_view.SetCancelButton(Text(3), true);
  m_view.SetProgress(100);
  if (Unattended()) {
    m_host.TellMainClient(clientRestartSuffices ? kClientUpdateAfterClientRestart
                          : delayed             ? kClientUpdateAfterReboot
                                                : kClientUpdateInEffect);
    if (closedByUpdater) m_host.PostLaunchClient(kClientRestartDelayMs);
    m_host.EndProgram();
    return;
  }
  if (clientRestartSuffices) {
    ShowStatus(Text(39));
    m_view.ShowMessage(Text(39), MB_OK | MB_ICONINFORMATION);
  } else if (delayed) {
    ShowStatus(Text(38));
    m_view.ShowMessage(Text(38), MB_OK | MB_ICONINFORMATION);
  } else {
    ShowStatus(Text(35));
    m_view.ShowMessage(Text(37), MB_OK | MB_ICONINFORMATION);
  }
  if (closedByUpdater) m_host.PostLaunchClient(kClientRestartDelayMs);
}

void CUpdateCycle::OnClientWaitTick() {
  if (m_items.empty() || m_clientProcesses.empty()) {
    m_clientWaitCounter = 1;
    return;
  }
  ++m_clientWaitCounter;
  if (m_clientWaitCounter > kClientWaitLimit) {
    for (DWORD& id : m_clientProcesses) {
      if (id != 0 && m_host.TerminateClient(id)) id = 0;
    }
    StartTimer(TIMER_CLIENT_WAIT, kClientWaitMs);
    m_clientWaitCounter = kClientWaitAfterTermination;
    return;
  }
  for (DWORD id : m_clientProcesses) {
    if (id != 0 && m_host.ProcessAlive(id)) {
      StartTimer(TIMER_CLIENT_WAIT, kClientWaitMs);
      ++m_clientWaitCounter;
      return;
    }
  }
  m_clientWaitCounter = 1;
  InstallUpdate(1);
}

void CUpdateCycle::OnLaunchClient(UINT delayMs) {
  HandlerScope scope(*this);
  m_configureRunning = false;
  m_view.HideDialog();
  m_view.ShowTrayIcon(false);
  m_view.HidePleaseWait();
  m_host.Pause(delayMs);
  m_host.StartProgram(m_host.InstallFolder() + L"\\" + m_host.MainProgramName());
  if (m_host.LaunchMode() == kLaunchConfigureSecond) {
    m_state = Idle;
    m_host.EndProgram();
  } else {
    m_host.SetLaunchMode(kLaunchBackground);
  }
}
