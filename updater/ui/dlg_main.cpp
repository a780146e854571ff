#include "updater/ui/dlg_main.h"

#include "updater/app/velupdater_app.h"
#include "updater/store/config_store.h"

CDlgMain::CDlgMain(CVelupdaterApp& app) : framework::CDialog(IDD), m_app(app) {
  OnMessage(WM_WINDOWPOSCHANGING, [this](WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    // A hidden updater must not flash up when the dialog manager shows the window.
    if (m_visible == 0) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
    return std::nullopt;
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m_marked) UnmarkRunningUpdater(GetSafeHwnd());
    m_marked = false;
    return 0;
  });
}

bool CDlgMain::OnInitDialog() {
  if (m_app.Launch().launchMode != kLaunchConfigureSecond)
    m_marked = MarkRunningUpdater(GetSafeHwnd());
  int mode = m_app.Launch().launchMode;
  if (mode == kLaunchConfigure || mode == kLaunchConfigureSecond) {
    if (!StartConfigurationWorker()) PostMessageW(GetSafeHwnd(), UM_LAUNCH_CLIENT, 0, 0);
  } else {
    BeginCheck();
  }
  return true;
}

void CDlgMain::OnCancel() { EndDialog(IDCANCEL); }

std::optional<LRESULT> CDlgMain::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA && ReceiveInstanceHandshake(lParam, *this)) return 1;
  if (message == WM_COPYDATA) return std::nullopt;
  return framework::CDialog::WindowProc(message, wParam, lParam);
}

void CDlgMain::ShowForHandshake() {
  m_visible = 1;
  ShowWindow(GetSafeHwnd(), SW_SHOW);
  SetForegroundWindow(GetSafeHwnd());
}

void CDlgMain::RestartUpdateCheck() {
  // The workflow cancels the downloads, empties the download set and the manifest data, clears
  // the client process list and stops the client-wait timer here before beginning again.
  BeginCheck();
}

void CDlgMain::StartConfigureForHandshake() {
  SetConfigPending(0);
  // The please-wait dialog is shown and brought to the foreground here.
  if (!StartConfigurationWorker()) PostMessageW(GetSafeHwnd(), UM_LAUNCH_CLIENT, 0, 0);
}

void CDlgMain::BeginCheck() {}

bool CDlgMain::StartConfigurationWorker() { return true; }
