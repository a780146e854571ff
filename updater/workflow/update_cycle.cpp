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
}

void CUpdateCycle::RestartCheck() {
  CancelDownloads();
  ClearDownloadData();
  m_clientProcesses.clear();
  m_view.StopTimer(TIMER_CLIENT_WAIT);
  m_timers[TimerSlot(TIMER_CLIENT_WAIT)] = false;
  BeginCheck();
}
