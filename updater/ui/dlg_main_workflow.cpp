// The update workflow's entry points in the main dialog. The window calls them for its buttons,
// timers and worker messages; the update workflow fills them in.
#include "updater/ui/dlg_main.h"

void CDlgMain::PrepareWorkers() {}

void CDlgMain::StopWorkers() {}

void CDlgMain::ClearDownloadData() {}

void CDlgMain::BeginCheck() {}

void CDlgMain::FetchManifest() {}

void CDlgMain::QueueDownloads() {}

void CDlgMain::InstallUpdate(int) {}

bool CDlgMain::StartConfigurationWorker() { return true; }

LRESULT CDlgMain::OnDownloadEvent(WPARAM, LPARAM) { return m_closing ? 1 : 0; }

void CDlgMain::OnServiceAnswer(WPARAM, LPARAM) {}

void CDlgMain::OnLaunchClient(WPARAM) {}

void CDlgMain::OnWorkflowTimer(UINT id) { KillTimer(GetSafeHwnd(), id); }

void CDlgMain::RestartUpdateCheck() {
  // The workflow cancels the downloads, empties the download set and the manifest data, clears
  // the client process list and stops the client-wait timer here before beginning again.
  BeginCheck();
}
