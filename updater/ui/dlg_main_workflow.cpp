// The update cycle's entry points as the main dialog's window reaches them: its initialisation
// and destruction, buttons, timers and the workers' messages.
#include "updater/app/velupdater_app.h"
#include "updater/base/file_helpers.h"
#include "updater/store/config_store.h"
#include "updater/ui/dlg_main.h"

void CDlgMain::PrepareWorkers() {
  if (&m_transport == &m_netTransport)
    m_netTransport.Prepare(GetSafeHwnd(), m_app.Launch().mainProgramFolder);
}

void CDlgMain::StopWorkers() {
  m_configurationWorker.Stop();
  m_netTransport.Shutdown();
}

void CDlgMain::ClearDownloadData() { m_cycle.ClearDownloadData(); }

void CDlgMain::BeginCheck() { m_cycle.BeginCheck(); }

bool CDlgMain::StartConfigurationWorker() {
  // The worker ends by asking the application's main window, this dialog, to start the client.
  // It cannot outlive the window: destruction stops it first. The pending flag goes only once
  // every waiting file is in place; otherwise the next configure start finishes the job.
  HWND window = GetSafeHwnd();
  return m_configurationWorker.Start(m_host.InstallFolder(), [window](ApplyOutcome outcome) {
    if (outcome == ApplyOutcome::kApplied) SetConfigPending(0);
    PostMessageW(window, UM_LAUNCH_CLIENT, 0, 0);
  });
}

LRESULT CDlgMain::OnDownloadEvent(WPARAM code, LPARAM job) {
  return m_cycle.OnDownloadEvent(code, reinterpret_cast<DownloadJob*>(job));
}

void CDlgMain::OnServiceAnswer(WPARAM result, LPARAM answer) {
  m_cycle.OnServiceAnswer(result, reinterpret_cast<const ServiceAnswer*>(answer));
}

void CDlgMain::OnLaunchClient(WPARAM delayMs) {
  m_cycle.OnLaunchClient(static_cast<UINT>(delayMs));
}

void CDlgMain::OnWorkflowTimer(UINT id) { m_cycle.OnTimer(id); }

void CDlgMain::RestartUpdateCheck() { m_cycle.RequestRestart(); }
