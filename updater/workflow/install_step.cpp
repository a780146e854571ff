// The install step: move the downloaded files into place (or start the full installer), close the
// main client when it holds files, schedule what cannot be moved now, report the outcome, and
// start the main client again.
#include "updater/base/file_helpers.h"
#include "updater/manifest/md5_checksum.h"
#include "updater/manifest/versions.h"
#include "updater/workflow/install_moves.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

namespace {

// A client that ignores the close request is ended once the wait counter passes this.
constexpr int32_t kClientWaitLimit = 10;
constexpr int32_t kClientWaitAfterTermination = 5;

bool WaitsForInstall(const DownloadItem& item) {
  return item.status == ItemDownloaded || item.status == ItemInstallFailed;
}

}  // namespace

void CUpdateCycle::InstallUpdate(int closedByUpdater) {
  HandlerScope scope(*this);
  // The configuration worker moves the same files out of the same update folder: two movers on one
  // set would mix the install. The pass runs once the worker has finished.
  if (WaitForConfigureWorker(m_installDeferred)) {
    m_deferredInstallClosedByUpdater = closedByUpdater;
    return;
  }
  m_view.EnableCancelButton(false);
  ShowStatus(Text(33));
  m_view.SetProgress(0);
  const int itemCount = static_cast<int>(m_items.size());
  bool failure = false;
  bool delayed = false;
  bool clientRestartSuffices = false;
  NoteFilesAlreadyInPlace();
  if (!EveryWaitingFileAsSigned()) {
    RefuseChangedFiles();
    return;
  }

  for (;;) {
    if (InstallPass(itemCount, delayed, failure) == PassEnd::kStopped) return;
    if (!failure) break;
    // A scheduled move that fails (it needs rights the updater does not ask for) would fail again
    // at every further question: the install has failed, and Retry is the way on.
    if (delayed) break;
    int answer = m_view.ShowMessage(Text(34), MB_OKCANCEL | MB_ICONEXCLAMATION);
    if (answer == IDOK) {
      if (AskClientsToClose()) return;
    } else {
      std::wstring version =
          GetFileVersionText(JoinPath(m_host.InstallFolder(), m_host.MainProgramName()));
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

// The configuration worker may have moved the waiting files in while the install waited for it:
// a file whose download is gone from the update folder but whose destination holds exactly it
// needs no move, and its missing source is no failure.
void CUpdateCycle::NoteFilesAlreadyInPlace() {
  for (auto& [name, itemPtr] : m_items) {
    DownloadItem& item = *itemPtr;
    if (!WaitsForInstall(item) || item.kind == kItemPackage) continue;
    const std::wstring relative = FieldText(item.entry.target);
    if (FileExists(JoinPath(m_updateFolder, relative))) continue;
    const std::wstring destination = JoinPath(m_host.InstallFolder(), relative);
    std::wstring digest;
    if (CMD5Checksum::DigestFile(destination, digest) && digest == FieldText(item.entry.hash) &&
        StillAsSigned(item, destination))
      item.status = ItemInstalled;
  }
}

CUpdateCycle::PassEnd CUpdateCycle::InstallPass(int itemCount, bool delayed, bool& failure) {
  m_state = Installing;
  // The main program goes last, once everything it needs is in place; so does every other entry
  // marked as main.
  std::vector<DownloadItem*> files, mains;
  for (auto& [name, itemPtr] : m_items) {
    DownloadItem& item = *itemPtr;
    if (!WaitsForInstall(item)) continue;
    if (item.entry.mainFlag == 1) {
      mains.push_back(&item);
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
    files.push_back(&item);
  }
  int installedBefore = 0;
  for (const auto& [name, item] : m_items) installedBefore += item->status == ItemInstalled ? 1 : 0;
  std::vector<DownloadItem*> order = files;
  order.insert(order.end(), mains.begin(), mains.end());
  // Every source is there, and as signed, before anything moves.
  for (DownloadItem* item : order) {
    if (!FileExists(JoinPath(m_updateFolder, FieldText(item->entry.target)))) {
      ReportMissingSource();
      return PassEnd::kStopped;
    }
    if (!StillAsSigned(*item, InstallSource(*item))) {
      EveryWaitingFileAsSigned();
      RefuseChangedFiles();
      return PassEnd::kStopped;
    }
  }
  if (order.empty()) return PassEnd::kFinished;
  if (delayed) {
    ScheduleItems(files, mains, installedBefore, itemCount, failure);
  } else if (!MoveItems(order, failure)) {
    // A file changed since it was checked: a signed release counts it as a failed download.
    if (!EveryWaitingFileAsSigned())
      RefuseChangedFiles();
    else
      ReportMissingSource();
    return PassEnd::kStopped;
  }
  int installed = 0;
  for (const auto& [name, item] : m_items) installed += item->status == ItemInstalled ? 1 : 0;
  if (itemCount >= 1) m_view.SetProgress(installed * 100 / itemCount);
  return PassEnd::kFinished;
}

bool CUpdateCycle::MoveItems(const std::vector<DownloadItem*>& order, bool& failure) {
  std::vector<FileMove> moves;
  for (const DownloadItem* item : order)
    moves.push_back({FieldText(item->entry.target), FieldText(item->entry.hash),
                     m_releaseKeys.required ? FieldText(item->entry.sha256) : std::wstring()});
  MovesResult result = MoveFilesIntoPlace(m_host.InstallFolder(), moves);
  switch (result.outcome) {
    case MovesOutcome::kMoved:
      for (DownloadItem* item : order) item->status = ItemInstalled;
      return true;
    case MovesOutcome::kSourceUnusable:
      // No longer the file that was verified: as if it were missing.
      return false;
    case MovesOutcome::kDestinationHeld:
    case MovesOutcome::kMoveFailed:
      for (size_t index : result.failed) order[index]->status = ItemInstallFailed;
      break;
    case MovesOutcome::kLeftForRecovery:
      // The install folder waits to be put back: nothing of this set is in place.
      for (DownloadItem* item : order) item->status = ItemInstallFailed;
      break;
  }
  failure = true;
  m_state = InstallFailed;
  return true;
}

void CUpdateCycle::ScheduleItems(const std::vector<DownloadItem*>& files,
                                 const std::vector<DownloadItem*>& mains, int installedBefore,
                                 int itemCount, bool& failure) {
  // A pass cut short must be put back before moves are scheduled over it.
  const RecoveryOutcome earlier = RecoverInterruptedInstall(m_host.InstallFolder());
  const bool blocked = earlier == RecoveryOutcome::kBusy || earlier == RecoveryOutcome::kFailed;
  int installed = installedBefore;
  auto schedule = [&](DownloadItem& item) {
    if (!blocked && ScheduleMoveAtReboot(m_host.InstallFolder(), FieldText(item.entry.target))) {
      item.status = ItemInstalled;
      ++installed;
    } else {
      item.status = ItemInstallFailed;
      failure = true;
      m_state = InstallFailed;
    }
  };
  for (DownloadItem* item : files) schedule(*item);
  if (installed != itemCount - static_cast<int>(mains.size())) return;
  for (DownloadItem* item : mains) schedule(*item);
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
    if (closedByUpdater) PostClientRestart();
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
  if (closedByUpdater) PostClientRestart();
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

void CUpdateCycle::PostClientRestart() {
  if (m_host.PostLaunchClient(kClientRestartDelayMs)) ++m_clientRestartsPosted;
}

void CUpdateCycle::OnLaunchClient(UINT delayMs) {
  HandlerScope scope(*this);
  // The install's own restart requests come as the same message as the worker's end, and a worker
  // may have started (a 202 during the outcome's message box) before such a request is handled:
  // the worker has ended once more of these messages have come than the install posted.
  if (m_clientRestartsPosted > 0)
    --m_clientRestartsPosted;
  else
    m_configureRunning = false;
  m_view.HideDialog();
  m_view.ShowTrayIcon(false);
  m_view.HidePleaseWait();
  m_host.Pause(delayMs);
  m_host.StartProgram(JoinPath(m_host.InstallFolder(), m_host.MainProgramName()));
  if (m_host.LaunchMode() == kLaunchConfigureSecond) {
    m_state = Idle;
    // The program ends: nothing that waited for the worker runs any more.
    m_restartDeferred = m_fetchDeferred = m_downloadsDeferred = m_installDeferred = false;
    m_host.EndProgram();
  } else {
    m_host.SetLaunchMode(kLaunchBackground);
  }
}
