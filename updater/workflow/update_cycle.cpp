// The pieces of the update cycle that all steps share: timers, the status line, the action
// button's retry targets and the restart of a check.
#include "updater/workflow/update_cycle.h"

namespace {

int TimerSlot(UINT id) {
  if (id == TIMER_CLIENT_WAIT) return 0;
  if (id == TIMER_QUERY_RETRY) return 1;
  if (id == TIMER_DOWNLOAD_RETRY) return 2;
  return -1;
}

}  // namespace

CUpdateCycle::CUpdateCycle(IUpdateView& view, IWorkflowHost& host, IUpdateTransport& transport)
    : m_view(view), m_host(host), m_transport(transport) {}

bool CUpdateCycle::TimerRunning(UINT id) const {
  int slot = TimerSlot(id);
  return slot >= 0 && m_timers[slot];
}

void CUpdateCycle::StartTimer(UINT id, UINT periodMs) {
  int slot = TimerSlot(id);
  if (slot < 0) return;
  m_timers[slot] = true;
  m_view.StartTimer(id, periodMs);
}

void CUpdateCycle::OnTimer(UINT id) {
  int slot = TimerSlot(id);
  if (slot < 0) return;
  HandlerScope scope(*this);
  // One-shot: the handler that runs now may start it again.
  m_view.StopTimer(id);
  m_timers[slot] = false;
  switch (id) {
    case TIMER_CLIENT_WAIT:
      OnClientWaitTick();
      break;
    case TIMER_QUERY_RETRY:
      BeginCheck();
      ++m_queryRetries;
      break;
    case TIMER_DOWNLOAD_RETRY:
      if (m_state == ManifestFailed)
        FetchManifest();
      else if (m_state == DownloadFailed)
        QueueDownloads();
      ++m_downloadRetries;
      break;
  }
}

// The caption tells the user what the button does; what it does follows from the state, which the
// caption was set from.
void CUpdateCycle::OnActionButton() {
  HandlerScope scope(*this);
  ClearBalloon();
  m_view.EnableActionButton(false);
  switch (m_state) {
    case UpdateAvailable:
    case DownloadFailed:
      QueueDownloads();
      break;
    case ReadyToInstall:
    case InstallFailed:
      InstallUpdate(0);
      break;
    case ManifestFailed:
      FetchManifest();
      break;
    case CheckFailed:
      BeginCheck();
      break;
    default:
      break;
  }
}

void CUpdateCycle::ShowStatus(const std::wstring& text) {
  m_view.SetStatusText(text);
  m_view.SetTrayTip(text);
}

void CUpdateCycle::ClearBalloon() { m_view.ShowTrayBalloon(L"", Text(8)); }

bool CUpdateCycle::Unattended() const {
  return m_host.LaunchMode() == kLaunchBackground && m_host.UpdatePolicy() == 2;
}

bool CUpdateCycle::BackgroundAndHidden() const {
  return m_host.LaunchMode() == kLaunchBackground && !m_view.DialogVisible();
}

void CUpdateCycle::ClearDownloadData() {
  m_items.clear();
  m_cycleTotal = 0;
  m_cycleDone = 0;
  ClearManifest();
}

void CUpdateCycle::CancelDownloads() {
  // Stopping the worker drains its queue on this thread, and a drained job whose file is
  // already in place still reports itself done. Acting on that here would run a completion (even
  // an install) in the middle of a restart; the cycle that follows fetches what it needs anyway.
  ++m_cancellingDownloads;
  m_transport.CancelDownloads();
  --m_cancellingDownloads;
  m_manifestOutstanding = false;
}

void CUpdateCycle::RestartCheck() {
  HandlerScope scope(*this);
  // The new check supersedes what the old cycle was about to fetch or install.
  m_fetchDeferred = m_downloadsDeferred = m_installDeferred = false;
  CancelDownloads();
  ClearDownloadData();
  m_clientProcesses.clear();
  m_view.StopTimer(TIMER_CLIENT_WAIT);
  m_timers[TimerSlot(TIMER_CLIENT_WAIT)] = false;
  BeginCheck();
}

CUpdateCycle::HandlerScope::~HandlerScope() {
  if (--m_cycle.m_handlerDepth == 0) m_cycle.RunDeferredRequests();
}

// A new check drops the download set, the client wait and the client process list: in the middle
// of a download or an install that would leave a half-fetched set or a client that was asked to
// close and is never started again. The install is under way also while the client is waited
// for (the state then reads InstallFailed until the pass runs again).
bool CUpdateCycle::InstallUnderWay() const {
  return m_state == Installing || TimerRunning(TIMER_CLIENT_WAIT);
}

// A new check would fill the update folder while the configuration worker empties it: a check
// waits for a configure request that waits, and for the worker (it ends in OnLaunchClient).
bool CUpdateCycle::RestartMustWait() const {
  return m_handlerDepth > 0 || m_state == Downloading || InstallUnderWay() || m_configureDeferred ||
         m_configureRunning;
}

// The configuration worker moves whatever the update folder holds: not while the manifest or the
// files are still arriving there, nor while the install step works on them. After a failed
// download the folder holds part of a set, which must not go in alone; the pending flag stays
// set, so a later configure start or the next update finishes the job.
bool CUpdateCycle::ConfigureMustWait() const {
  return m_handlerDepth > 0 || m_manifestOutstanding || m_state == Downloading ||
         m_state == DownloadFailed || m_state == ReadyToInstall || InstallUnderWay();
}

void CUpdateCycle::RequestRestart() {
  if (m_closing) return;
  if (RestartMustWait()) {
    m_restartDeferred = true;
    return;
  }
  m_restartDeferred = false;
  RestartCheck();
}

void CUpdateCycle::RequestConfigure() {
  // A second worker would only find the first one's folder, and its end would start the client
  // while the first still moves files.
  if (m_closing || m_configureRunning) return;
  if (ConfigureMustWait()) {
    m_configureDeferred = true;
    return;
  }
  m_configureDeferred = false;
  if (!m_configure) return;
  m_configureRunning = true;
  m_configure();
}

bool CUpdateCycle::WaitForConfigureWorker(bool& deferred) {
  if (!m_configureRunning) return false;
  deferred = true;
  return true;
}

void CUpdateCycle::RunDeferredRequests() {
  if (m_closing) {
    m_restartDeferred = m_configureDeferred = m_fetchDeferred = m_downloadsDeferred = false;
    m_installDeferred = false;
    return;
  }
  // The folder is applied before a new check starts to fill it again.
  if (m_configureDeferred && !ConfigureMustWait()) RequestConfigure();
  if (m_restartDeferred && !RestartMustWait()) RequestRestart();
  if (m_configureRunning) return;
  if (m_fetchDeferred) {
    m_fetchDeferred = false;
    FetchManifest();
  } else if (m_downloadsDeferred) {
    m_downloadsDeferred = false;
    QueueDownloads();
  } else if (m_installDeferred) {
    m_installDeferred = false;
    InstallUpdate(m_deferredInstallClosedByUpdater);
  }
}
