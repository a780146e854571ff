/*
 * Runs the updater's main dialog, which is often hidden: it connects window messages, button
 * clicks and timers to the update cycle, lays out its texts and links, and keeps a tray icon and a
 * please-wait dialog. Initialisation marks the window as the running updater, creates the
 * please-wait dialog and the tray owner, prepares the workers and then starts either a check or a
 * configuration. Destruction undoes these steps in order. While m_visible is 0 the window stays
 * hidden even when shown, and only a tray click or a second instance's handshake sets it to 1.
 * Enter, Escape and Cancel end the dialog only when the cycle is idle or the user confirms.
 */
#include "updater/ui/dlg_main.h"

#include <commctrl.h>

#include "updater/app/velupdater_app.h"
#include "updater/base/file_helpers.h"
#include "updater/base/ui_texts.h"
#include "updater/store/config_store.h"
#include "updater/ui/about_dlg.h"
#include "updater/ui/browser_launch.h"
#include "updater/ui/dialog_actions.h"
#include "updater/ui/layout.h"
#include "updater/ui/product_site.h"
#include "updater/ui/resource.h"

namespace {

RECT RectInDialog(HWND control) {
  RECT r = {};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void MoveControl(HWND control, const RECT& r) {
  SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// The configured address for a link, or `fallback` when the client's configuration has none or
// one that is not a plain web address (a stored program path or "file:" address would otherwise
// be run by a click).
std::wstring ConfiguredAddress(int id, const std::wstring& fallback) {
  std::wstring value;
  if (GetConfigString(value, id) != 0 || !IsWebAddress(value)) return fallback;
  return value;
}

HICON LoadIconSized(int id, int metricX, int metricY) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                       GetSystemMetrics(metricX), GetSystemMetrics(metricY), 0));
}

}  // namespace

// With no transport supplied, the dialog's own network transport is used; the cycle receives the
// dialog, the host and whichever transport was chosen.
CDlgMain::CDlgMain(CVelupdaterApp& app, IUpdateTransport* transport)
    : framework::CDialog(IDD),
      m_app(app),
      m_language(app.UiLanguage()),
      m_host(app),
      m_transport(transport ? *transport : m_netTransport),
      m_cycle(*this, m_host, m_transport) {
  // When the cycle decides to configure, the dialog shows the please-wait window and starts the
  // configuration worker.
  m_cycle.SetConfigureHandler([this] { ApplyUpdateFolderNow(); });
  m_bigIcon.Reset(LoadIconSized(IDR_MAINFRAME, SM_CXICON, SM_CYICON));
  m_smallIcon.Reset(LoadIconSized(IDR_MAINFRAME, SM_CXSMICON, SM_CYSMICON));

  OnMessage(WM_WINDOWPOSCHANGING, [this](WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    // A hidden updater must not flash up when the dialog manager shows the window.
    if (m_visible == 0) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
    return std::nullopt;
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> std::optional<LRESULT> {
    OnDestroy();
    return std::nullopt;
  });
  OnMessage(WM_SYSCOMMAND, [this](WPARAM wParam, LPARAM) { return OnSysCommand(wParam); });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) { return OnPaint(); });
  OnMessage(WM_QUERYDRAGICON, [this](WPARAM, LPARAM) -> std::optional<LRESULT> {
    return reinterpret_cast<LRESULT>(m_bigIcon.Get());
  });
  // Closing the window goes through the same path as the Cancel button, including the question
  // while an update runs; returning 0 keeps the default close handling out.
  OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) -> std::optional<LRESULT> {
    OnCancelButton();
    return 0;
  });
  OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) -> std::optional<LRESULT> {
    OnWorkflowTimer(static_cast<UINT>(id));
    return 0;
  });
  // Download events go through the dialog's handler, manifest events straight to the cycle, which
  // receives the job pointer carried in lParam.
  OnMessage(UM_DOWNLOAD_EVENT, [this](WPARAM code, LPARAM job) -> std::optional<LRESULT> {
    return OnDownloadEvent(code, job);
  });
  OnMessage(UM_MANIFEST_EVENT, [this](WPARAM code, LPARAM job) -> std::optional<LRESULT> {
    return m_cycle.OnManifestEvent(code, reinterpret_cast<DownloadJob*>(job));
  });
  OnMessage(UM_TRAY_NOTIFY, [this](WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    OnTrayNotify(lParam);
    return 0;
  });
  OnMessage(UM_LAUNCH_CLIENT, [this](WPARAM delay, LPARAM) -> std::optional<LRESULT> {
    OnLaunchClient(delay);
    return 0;
  });
  OnMessage(UM_SERVICE_ANSWER, [this](WPARAM result, LPARAM answer) -> std::optional<LRESULT> {
    OnServiceAnswer(result, answer);
    return 0;
  });
  OnCommand(IDC_ACTION, BN_CLICKED, [this] { OnActionButton(); });
  OnCommand(IDC_CANCEL_BUTTON, BN_CLICKED, [this] { OnCancelButton(); });
  // The box keeps its selection across focus changes: the dialog manager would otherwise select
  // everything when the focus comes back.
  OnCommand(IDC_RELEASE_NOTES, EN_KILLFOCUS, [this] {
    if (m_notes) SendMessageW(m_notes, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&m_savedSelection));
  });
  OnCommand(IDC_RELEASE_NOTES, EN_SETFOCUS, [this] {
    if (m_notes) SendMessageW(m_notes, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&m_savedSelection));
  });
}

CDlgMain::~CDlgMain() {
  // The window's destruction handling uses the members; it must run while they still exist, not
  // later in the base class's destructor.
  framework::CDialog::DestroyWindow();
}

std::wstring CDlgMain::Text(int id) const { return GetUiText(id, m_language); }

bool CDlgMain::OnInitDialog() {
  HWND window = GetSafeHwnd();
  // The launch mode decides three things below: whether the window is marked as the running
  // updater, whether the tray icon shows, and whether a check or a configuration starts.
  int mode = m_app.Launch().launchMode;
  m_host.SetWindow(window);
  // A second configuring updater leaves the mark alone; m_marked records whether this window set
  // it, so OnDestroy removes only its own mark.
  if (mode != kLaunchConfigureSecond) m_marked = MarkRunningUpdater(window);
  AddAboutMenuItem();
  SetWindowIcons();

  m_pleaseWait.SetMessage(Text(44));
  // The message is set before creation because the please-wait dialog reads it only when it is
  // created.
  m_pleaseWait.Create(window);

  m_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // The icon counts as not shown until ShowTrayIcon(true), so a shell restart before then adds
  // nothing.
  m_tray.SetShown(false);

  m_status = GetDlgItem(IDC_STATUS);
  m_progress = GetDlgItem(IDC_PROGRESS);
  m_notes = GetDlgItem(IDC_RELEASE_NOTES);
  m_action = GetDlgItem(IDC_ACTION);
  PrepareProgressBar();

  // Example: an install folder of "C:\\App" gives "C:\\App/update"; the cycle receives the same
  // path.
  m_updateFolder = GetInstallFolder(m_app.Launch().mainProgramFolder) + L"/update";
  m_cycle.SetUpdateFolder(m_updateFolder);

  SetWindowTextW(window, Text(1).c_str());
  SetDlgItemTextW(window, IDC_ACTION, Text(5).c_str());
  SetDlgItemTextW(window, IDC_CANCEL_BUTTON, Text(4).c_str());

  LayoutHomePageLine();
  LayoutManualDownloadLine();

  m_tray.SetOwner(window, UM_TRAY_NOTIFY);
  // Only an interactive launch shows the tray icon at once; other modes stay without an icon.
  if (mode == kLaunchInteractive) ShowTrayIcon(true);

  // The workers are prepared before either branch below, since both a configuration and a check
  // may need them right away.
  PrepareWorkers();

  if (mode == kLaunchConfigure || mode == kLaunchConfigureSecond) {
    // Through the cycle, so that it knows the worker runs: a check a second updater asks for
    // meanwhile must not fill the update folder the worker is emptying.
    m_cycle.RequestConfigure();
  } else {
    BeginCheck();
  }
  return true;
}

void CDlgMain::AddAboutMenuItem() { AddAboutItem(GetSystemMenu(GetSafeHwnd(), FALSE), Text(40)); }

void CDlgMain::SetWindowIcons() {
  SendMessageW(GetSafeHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcon.Get()));
  SendMessageW(GetSafeHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon.Get()));
}

void CDlgMain::PrepareProgressBar() {
  if (!m_progress) return;
  SendMessageW(m_progress, PBM_SETRANGE, 0, MAKELPARAM(1, 100));
  SendMessageW(m_progress, PBM_SETPOS, 0, 0);
  ShowWindow(m_progress, SW_HIDE);
}

void CDlgMain::LayoutHomePageLine() {
  HWND label = GetDlgItem(IDC_HOMEPAGE_LABEL);
  HWND link = GetDlgItem(IDC_HOMEPAGE_LINK);
  if (label) {
    std::wstring text = Text(43) + L":";
    SetWindowTextW(label, text.c_str());
    if (link) {
      HomeLineLayout layout =
          LayoutHomeLine(RectInDialog(label), RectInDialog(link), MeasureText(label, text).cx);
      MoveControl(label, layout.label);
      MoveControl(link, layout.link);
    }
  }
  // The link target is set before subclassing, so it applies even if the control cannot be
  // subclassed.
  m_homeLink.SetURL(ConfiguredAddress(kConfigHomePage, kProductSite));
  if (!m_homeLink.SubclassDlgItem(IDC_HOMEPAGE_LINK, GetSafeHwnd())) return;
  // Whatever the configuration points at, the link reads as the product site.
  SetWindowTextW(link, kProductSite);
  m_homeLink.SetUnderline(true);
  m_homeLink.PositionWindow();
}

void CDlgMain::LayoutManualDownloadLine() {
  HWND before = GetDlgItem(IDC_MANUAL_BEFORE);
  if (!before) return;
  HWND link = GetDlgItem(IDC_MANUAL_LINK);
  HWND after = GetDlgItem(IDC_MANUAL_AFTER);

  std::wstring beforeText = Text(48);
  SetWindowTextW(before, beforeText.c_str());
  // The leading text is widened to its measured width, and the link is moved to start at its right
  // edge on the same top line.
  RECT beforeRect = WidenToText(RectInDialog(before), MeasureText(before, beforeText).cx);
  MoveControl(before, beforeRect);
  if (!link) return;
  MoveControl(link, MoveRectTo(RectInDialog(link), beforeRect.right, beforeRect.top));

  m_manualLink.SetURL(ConfiguredAddress(kConfigManualDownloadPage,
                                        std::wstring(kProductSite) + kManualDownloadPath));
  if (m_manualLink.SubclassDlgItem(IDC_MANUAL_LINK, GetSafeHwnd())) {
    SetWindowTextW(link, Text(50).c_str());
    // The link gets fixed colours, orange and red; which colour the link control uses in which
    // state is up to that control.
    m_manualLink.SetColours(RGB(251, 134, 56), RGB(255, 0, 0));
    m_manualLink.SetUnderline(true);
    m_manualLink.PositionWindow();
  }
  if (!after) return;
  RECT linkRect = RectInDialog(link);
  RECT afterRect = RectInDialog(after);
  // The trailing text starts at the link's right edge after the link has sized itself, and keeps
  // its own top.
  afterRect = MoveRectTo(afterRect, linkRect.right, afterRect.top);
  std::wstring afterText = Text(49);
  SetWindowTextW(after, afterText.c_str());
  MoveControl(after, WidenToText(afterRect, MeasureText(after, afterText).cx));
}

void CDlgMain::ShowTrayIcon(bool show) {
  if (!show) {
    m_tray.SetShown(false);
    m_tray.Remove();
    return;
  }
  m_tray.SetShown(true);
  // The tray image is loaded once and reused; the modern or classic image is chosen by the shell
  // style the application reports.
  if (!m_trayImage) {
    int id = m_app.ModernShell() ? IDI_TRAY : IDI_TRAY_CLASSIC;
    m_trayImage.Reset(LoadIconSized(id, SM_CXSMICON, SM_CYSMICON));
  }
  m_tray.SetIcon(m_trayImage.Get());
}

void CDlgMain::OnActionButton() { m_cycle.OnActionButton(); }

void CDlgMain::OnCancelButton() {
  // The question is asked only while the cycle is not idle; choosing Cancel in the box keeps the
  // dialog and the update running.
  if (CancelNeedsQuestion(m_cycle.State()) &&
      MessageBoxW(GetSafeHwnd(), Text(9).c_str(), Text(1).c_str(), MB_OKCANCEL | MB_ICONQUESTION) ==
          IDCANCEL) {
    return;
  }
  // The cycle is told it is closing before the dialog ends.
  m_cycle.SetClosing();
  EndDialog(IDCANCEL);
}

// Enter and Escape end the dialog only when nothing runs; otherwise the cycle goes on unseen.
void CDlgMain::OnOK() {
  if (m_cycle.State() == Idle) {
    EndDialog(IDOK);
  } else {
    ShowWindow(GetSafeHwnd(), SW_HIDE);
  }
}

// Escape follows the same rule as Enter: the dialog ends only when idle, and otherwise the window
// hides and the cycle continues.
void CDlgMain::OnCancel() {
  if (m_cycle.State() == Idle) {
    EndDialog(IDCANCEL);
  } else {
    ShowWindow(GetSafeHwnd(), SW_HIDE);
  }
}

// Mouse moves and other tray messages are ignored; setting m_visible to 1 first stops the position
// handler from stripping the show flag.
void CDlgMain::OnTrayNotify(LPARAM mouseMessage) {
  if (!IsTrayActivation(mouseMessage)) return;
  m_visible = 1;
  ShowWindow(GetSafeHwnd(), SW_SHOWNORMAL);
  SetForegroundWindow(GetSafeHwnd());
}

// The mark is removed before the workers stop, and download data is cleared only after the workers
// are stopped.
void CDlgMain::OnDestroy() {
  if (m_marked) UnmarkRunningUpdater(GetSafeHwnd());
  m_marked = false;
  StopWorkers();
  ClearDownloadData();
  ShowTrayIcon(false);
  m_pleaseWait.DestroyWindow();
}

// Only a minimised window is painted here; otherwise the message goes on to the default handling.
std::optional<LRESULT> CDlgMain::OnPaint() {
  HWND window = GetSafeHwnd();
  if (!IsIconic(window)) return std::nullopt;
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client = {};
  GetClientRect(window, &client);
  // The icon is centred in the client area: a 48-pixel width with a 32-pixel icon gives (48 - 32 +
  // 1) / 2 = 8.
  int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, m_bigIcon.Get());
  EndPaint(window, &paint);
  return 0;
}

std::optional<LRESULT> CDlgMain::OnSysCommand(WPARAM command) {
  if (!IsAboutCommand(command)) return std::nullopt;
  // The About dialog runs modally in the dialog's language, and returning 0 keeps the default
  // system-command handling from also seeing the command.
  CAboutDlg about(m_language);
  about.DoModal(GetSafeHwnd());
  return 0;
}

std::optional<LRESULT> CDlgMain::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A zero value means the message was not registered, and then no message matches it.
  if (m_taskbarCreated != 0 && message == m_taskbarCreated) {
    // The shell restarted and has forgotten the icon.
    if (m_tray.Shown()) m_tray.Readd();
    return std::nullopt;
  }
  if (message == WM_COPYDATA) {
    // Returning 1 tells the sending instance that the handshake was taken; any other copy-data
    // goes on to the default handling.
    if (ReceiveInstanceHandshake(lParam, *this)) return 1;
    return std::nullopt;
  }
  // Each link control gets the first look at colour and command messages, so it can colour itself
  // and handle its own clicks before the dialog does.
  if (message == WM_CTLCOLORSTATIC || message == WM_COMMAND) {
    LRESULT result = 0;
    if (m_homeLink.OnParentMessage(message, wParam, lParam, &result)) return result;
    if (m_manualLink.OnParentMessage(message, wParam, lParam, &result)) return result;
  }
  return framework::CDialog::WindowProc(message, wParam, lParam);
}

// Setting m_visible to 1 before showing keeps the position handler from hiding the window again.
void CDlgMain::ShowForHandshake() {
  m_visible = 1;
  ShowWindow(GetSafeHwnd(), SW_SHOW);
  SetForegroundWindow(GetSafeHwnd());
}

// A configuration requested by another instance goes through the cycle like the one at start-up,
// so the cycle knows a worker is running.
void CDlgMain::StartConfigureForHandshake() { m_cycle.RequestConfigure(); }

void CDlgMain::ApplyUpdateFolderNow() {
  m_pleaseWait.ShowAndActivate();
  // When the worker cannot start, the dialog posts the launch-client message with a delay of 0
  // instead of waiting for a worker that never runs; the please-wait dialog has already been
  // shown.
  if (!StartConfigurationWorker()) PostMessageW(GetSafeHwnd(), UM_LAUNCH_CLIENT, 0, 0);
}
