// The download step: queue the download set on the worker, follow its events with progress, and
// decide after each finished file whether to wait, retry, report, or install.
#include <cwchar>

#include "updater/base/file_helpers.h"
#include "updater/manifest/versions.h"
#include "updater/workflow/text_fields.h"
#include "updater/workflow/update_cycle.h"

namespace {

std::wstring KbText(int64_t bytes) { return FormatSizeKb(static_cast<uint32_t>(bytes)); }

}  // namespace

DownloadItem* CUpdateCycle::FindItem(const wchar_t* key) {
  auto found = m_items.find(key);
  return found == m_items.end() ? nullptr : found->second.get();
}

void CUpdateCycle::RefreshProgress() {
  if (m_cycleTotal <= 0) return;
  // In floating point: a hundred times a count near the 64-bit limit does not fit. More bytes
  // than announced show as 100.
  long double share = static_cast<long double>(m_cycleDone) * 100 / m_cycleTotal;
  int percent = share >= 100 ? 100 : share <= 0 ? 0 : static_cast<int>(share);
  m_view.SetProgress(percent);
  m_view.SetTrayTip(Text(23) + L": " + std::to_wstring(percent) + L"/%");
  m_view.SetStatusText(Text(23) + L": " + KbText(m_cycleDone) + L"/" + KbText(m_cycleTotal));
}

void CUpdateCycle::QueueDownloads() {
  HandlerScope scope(*this);
  // The files go to the update folder, which the configuration worker may be emptying.
  if (WaitForConfigureWorker(m_downloadsDeferred)) return;
  m_view.ShowProgress(true);
  ShowStatus(Text(23) + L"...");
  int queued = 0;
  for (auto& [name, item] : m_items) {
    if (item->status != ItemPending && item->status != ItemDownloadFailed) continue;
    item->status = ItemPending;
    DownloadJob job = {};
    job.force = 0;
    job.totalSize = ItemSize(*item);
    CopyField(job.expectedMd5, FieldText(item->entry.hash));
    if (m_releaseKeys.required) CopyField(job.expectedSha256, FieldText(item->entry.sha256));
    CopyField(job.key, name);
    std::wstring folder;
    if (item->kind == kItemPackage) {
      folder = GetTemporaryFolder() + L"/";
      CopyField(job.url, m_baseUrl + FieldText(item->entry.name));
    } else {
      folder = m_updateFolder + L"/";
      CopyField(job.url, m_baseUrl + L"patch/" + FieldText(item->entry.name));
    }
    // The install name's folders are kept below the destination. Both separators count, so
    // that a name written with "\" does not end up as one odd file name.
    std::wstring target = FieldText(item->entry.target);
    size_t slash = target.find_last_of(L"/\\");
    if (slash != std::wstring::npos) {
      folder += target.substr(0, slash);
      target = target.substr(slash + 1);
    }
    CopyField(job.fileName, target);
    CopyField(job.destination, folder);
    m_transport.QueueDownload(job);
    ++queued;
  }
  if (queued > 0) {
    m_cycleDone = SumItemSizes(m_items, false);
    RefreshProgress();
    m_state = Downloading;
  }
  m_transport.StartDownloads();
}

LRESULT CUpdateCycle::DispatchJobEvent(WPARAM code, DownloadJob* job,
                                       const JobEventHandlers& handlers) {
  if (m_closing) return 1;
  if (!job || m_cancellingDownloads) return 0;
  switch (code) {
    case 0:
    case kDownloadFailed:
    case kDownloadCompleted: {
      // The worker frees its job as soon as it continues; the handling below may show message
      // boxes, so it works on a copy and lets the worker go first.
      DownloadJob copy = *job;
      m_host.ReleaseDownloadWorker();
      HandlerScope scope(*this);
      if (code == kDownloadCompleted) {
        NoteJobCompleted(copy);
        (this->*handlers.completed)(copy);
      } else {
        (this->*handlers.failed)(copy);
      }
      break;
    }
    case kDownloadStarted:
      NoteJobStarted(*job);
      (this->*handlers.started)(*job);
      break;
    case kDownloadProgress:
      NoteJobProgress(*job);
      (this->*handlers.progress)(*job);
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CUpdateCycle::OnDownloadEvent(WPARAM code, DownloadJob* job) {
  static const JobEventHandlers kFileHandlers = {
      &CUpdateCycle::OnJobStarted, &CUpdateCycle::OnJobProgress, &CUpdateCycle::OnJobCompleted,
      &CUpdateCycle::OnJobFailed};
  return DispatchJobEvent(code, job, kFileHandlers);
}

LRESULT CUpdateCycle::OnManifestEvent(WPARAM code, DownloadJob* job) {
  static const JobEventHandlers kManifestHandlers = {
      &CUpdateCycle::OnManifestStarted, &CUpdateCycle::OnManifestProgress,
      &CUpdateCycle::OnManifestJobCompleted, &CUpdateCycle::OnManifestJobFailed};
  return DispatchJobEvent(code, job, kManifestHandlers);
}

void CUpdateCycle::NoteJobStarted(const DownloadJob& job) {
  m_host.DebugLine(Text(22) + L"：" + FieldText(job.fileName) + L"\n");
}

void CUpdateCycle::NoteJobProgress(const DownloadJob& job) {
  m_host.DebugLine(Text(24) + L"：" + FieldText(job.fileName) + L", " + Text(28) + L"：" +
                   KbText(job.totalSize) + L"，" + Text(29) + L"：" + KbText(job.received) + L"\n");
}

void CUpdateCycle::NoteJobCompleted(const DownloadJob& job) {
  m_host.DebugLine(Text(26) + L"：" + FieldText(job.fileName) + L"\n");
}

void CUpdateCycle::OnJobStarted(DownloadJob& job) {
  if (DownloadItem* item = FindItem(FieldText(job.key).c_str())) item->status = ItemDownloading;
  m_cycleDone = SumItemSizes(m_items, false);
  RefreshProgress();
}

void CUpdateCycle::OnJobProgress(DownloadJob& job) {
  m_cycleDone = AddByteCounts(m_cycleDone, job.lastPiece);
  RefreshProgress();
}

void CUpdateCycle::ReportFailedDownloads(const std::wstring& failedList) {
  ShowStatus(Text(27));
  m_view.ShowDialog();
  m_view.ShowMessage(Text(27) + L"：\n" + failedList, MB_OK | MB_ICONERROR);
  m_view.SetActionButton(Text(6), true);
  m_view.BringToForeground();
}

void CUpdateCycle::OnJobCompleted(const DownloadJob& job) {
  DownloadItem* item = FindItem(FieldText(job.key).c_str());
  // A job of an earlier cycle (the set was rebuilt meanwhile) has nothing to report.
  if (!item) return;
  item->status = ItemDownloaded;
  m_cycleDone = SumItemSizes(m_items, false);
  RefreshProgress();

  std::wstring failed;
  switch (CollectFailedItems(m_items, failed)) {
    case kItemsOutstanding:
      return;
    case kSomeFailed: {
      m_state = DownloadFailed;
      // With a retry due the step goes on; without one it is given up and a later Retry starts
      // a fresh round of attempts.
      const bool retryDue = TimerRunning(TIMER_DOWNLOAD_RETRY);
      if (!retryDue) m_downloadRetries = 0;
      if (m_host.LaunchMode() != kLaunchBackground) {
        ReportFailedDownloads(failed);
      } else if (!retryDue) {
        // Unattended, nobody would press Retry: give up only when no retry is due. A file that
        // failed before the last one finished is fetched again like a last file that failed.
        m_host.EndProgram();
      }
      return;
    }
    case kNoneFailed:
      break;
  }
  bool package = false;
  for (const auto& [name, each] : m_items) package = package || each->kind == kItemPackage;
  m_state = ReadyToInstall;
  m_view.SetProgress(100);
  m_view.SetTrayTip(Text(32));
  m_view.SetStatusText(Text(25));
  m_view.SetActionButton(Text(7), true);
  if (m_host.UpdatePolicy() != 2 || package) {
    m_view.ShowTrayIcon(true);
    m_view.ShowTrayBalloon(Text(32), Text(8));
  } else {
    m_view.EnableActionButton(false);
    InstallUpdate(0);
  }
  m_downloadRetries = 0;
}

void CUpdateCycle::OnJobFailed(const DownloadJob& job) {
  DownloadItem* item = FindItem(FieldText(job.key).c_str());
  if (!item) return;
  if (m_downloadRetries <= kLastRetryCounter) {
    item->status = ItemDownloadFailed;
    ShowStatus(Text(46));
    if (!BackgroundAndHidden()) {
      m_view.ShowDialog();
      m_view.SetActionButton(Text(5), false);
      m_view.BringToForeground();
    }
    m_state = DownloadFailed;
    StartTimer(TIMER_DOWNLOAD_RETRY, kDownloadRetryMs);
    return;
  }
  // The attempts are used up: this file is given up, and the step with it once nothing is
  // outstanding. The counter starts again only then; reset at the first file given up, it would
  // give every file still on its way a fresh round of retries, and files that keep failing
  // together (a full disk) would be fetched for ever.
  item->status = ItemDownloadFailed;
  std::wstring failed;
  if (CollectFailedItems(m_items, failed) != kSomeFailed) return;
  m_downloadRetries = 0;
  m_state = DownloadFailed;
  if (BackgroundAndHidden())
    m_host.EndProgram();
  else
    ReportFailedDownloads(failed);
}
