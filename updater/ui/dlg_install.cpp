/*
 * Sets up the please-wait dialog on creation: the label gets the message, the text's width is
 * measured, LayoutPleaseWait says whether the dialog must widen and where the label goes, and the
 * dialog is centred in the work area last.
 */
#include "updater/ui/dlg_install.h"

#include "updater/ui/layout.h"

namespace {

constexpr int IDC_INSTALL_MESSAGE = 1009;

RECT ClientRectOf(HWND window) {
  RECT r = {};
  GetClientRect(window, &r);
  return r;
}

// Mapping the two corners converts the control's screen rectangle into its parent's client
// coordinates, the coordinates SetWindowPos expects for a child.
RECT RectInParent(HWND control) {
  RECT r = {};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

}  // namespace

CEMDlgInstall::CEMDlgInstall(std::wstring message)
    : framework::CDialog(IDD), m_message(std::move(message)) {}

void CEMDlgInstall::ShowAndActivate() {
  HWND window = GetSafeHwnd();
  if (!window) return;
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
}

bool CEMDlgInstall::OnInitDialog() {
  HWND window = GetSafeHwnd();
  HWND label = GetDlgItem(IDC_INSTALL_MESSAGE);
  if (label) {
    SetWindowTextW(label, m_message.c_str());
    SIZE text = MeasureText(label, m_message);
    // The layout works on the label's rectangle and the dialog's client area, both in the dialog's
    // client coordinates, together with the measured width of the text.
    PleaseWaitLayout layout = LayoutPleaseWait(RectInParent(label), ClientRectOf(window), text.cx);
    if (layout.changed) {
      // Only the width grows, by dialogGrowth, while the height and position are kept; the label
      // is moved after the resize, into the widened client area.
      if (layout.dialogGrowth > 0) {
        RECT frame = {};
        GetWindowRect(window, &frame);
        SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + layout.dialogGrowth,
                     frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      const RECT& r = layout.label;
      SetWindowPos(label, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  // Centring comes after any growth, so it uses the dialog's final size, and it runs even when the
  // label control is missing.
  CenterInWorkArea(window);
  return true;
}
