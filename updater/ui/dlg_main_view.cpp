// The main dialog as the workflow's view: the status line, tray, buttons, progress bar, release
// notes, message boxes and timers.
#include "updater/ui/dlg_main.h"
// commctrl.h needs the types that dlg_main.h brings with windows.h.
#include <commctrl.h>

#include "common/platform/periods.h"
#include "updater/ui/resource.h"

namespace {

// Balloons stay until the user reacts; the shell clamps the time to its own limits.
constexpr UINT kBalloonTimeoutMs = 300000;

}  // namespace

void CDlgMain::SetStatusText(const std::wstring& text) {
  if (m_status) SetWindowTextW(m_status, text.c_str());
}

void CDlgMain::SetTrayTip(const std::wstring& text) { m_tray.SetTooltipText(text.c_str()); }

void CDlgMain::ShowTrayBalloon(const std::wstring& text, const std::wstring& title) {
  // An empty text is passed on with a zero timeout and no icon, instead of as an info balloon.
  if (text.empty()) {
    m_tray.ShowBalloon(L"", 0, NIIF_NONE, title.c_str());
  } else {
    m_tray.ShowBalloon(text.c_str(), kBalloonTimeoutMs, NIIF_INFO, title.c_str());
  }
}

void CDlgMain::SetActionButton(const std::wstring& caption, bool enabled) {
  // The control handles stay null until the dialog fetches them, so each setter checks for null
  // and does nothing before then.
  if (!m_action) return;
  SetWindowTextW(m_action, caption.c_str());
  EnableWindow(m_action, enabled ? TRUE : FALSE);
}

void CDlgMain::EnableActionButton(bool enabled) {
  if (m_action) EnableWindow(m_action, enabled ? TRUE : FALSE);
}

void CDlgMain::SetCancelButton(const std::wstring& caption, bool enabled) {
  // The Cancel button is looked up by its ID on every call rather than kept in a member.
  HWND cancel = GetDlgItem(IDC_CANCEL_BUTTON);
  if (!cancel) return;
  SetWindowTextW(cancel, caption.c_str());
  EnableWindow(cancel, enabled ? TRUE : FALSE);
}

void CDlgMain::ShowProgress(bool visible) {
  if (m_progress) ShowWindow(m_progress, visible ? SW_SHOW : SW_HIDE);
}

void CDlgMain::SetProgress(int position) {
  // The position goes to the bar as it is; the bar clamps it to the range it was given.
  if (m_progress) SendMessageW(m_progress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CDlgMain::ClearReleaseNotes() {
  if (m_notes) SetWindowTextW(m_notes, L"");
}

void CDlgMain::AppendReleaseNotes(const std::wstring& text) {
  if (!m_notes) return;
  // A selection of {-1, -1} puts the caret after the last character with nothing selected.
  // ST_SELECTION then replaces that empty selection, so the text is appended.
  CHARRANGE end = {-1, -1};
  SendMessageW(m_notes, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&end));
  // The box is an 8-bit rich edit; text given with the UTF-16 code page keeps every character.
  SETTEXTEX how = {ST_SELECTION, 1200};
  SendMessageW(m_notes, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how),
               reinterpret_cast<LPARAM>(text.c_str()));
}

void CDlgMain::FocusReleaseNotes() {
  if (!m_notes) return;
  CHARRANGE none = {0, 0};
  SendMessageW(m_notes, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&none));
  // The stored selection is kept in step with the collapsed one, so a later restore also lands at
  // the start.
  m_savedSelection = none;
  SetFocus(m_notes);
}

int CDlgMain::ShowMessage(const std::wstring& text, UINT type) {
  // The caption is text 1 in the dialog's language, and the result is the ID of the button that
  // was pressed.
  return MessageBoxW(GetSafeHwnd(), text.c_str(), Text(1).c_str(), type);
}

void CDlgMain::ShowDialog() {
  // Sets m_visible as well, so Visibility() reports the dialog as shown.
  m_visible = 1;
  ShowWindow(GetSafeHwnd(), SW_SHOWNORMAL);
}

bool CDlgMain::DialogVisible() const { return IsWindowVisible(GetSafeHwnd()) != FALSE; }

void CDlgMain::BringToForeground() { SetForegroundWindow(GetSafeHwnd()); }

void CDlgMain::ShowPleaseWait() { m_pleaseWait.ShowAndActivate(); }

void CDlgMain::StartTimer(UINT id, UINT periodMs) {
  // A second SetTimer with the same id on this window replaces the running timer rather than
  // adding another.
  SetTimer(GetSafeHwnd(), id, platform::Period(periodMs), nullptr);
}

void CDlgMain::StopTimer(UINT id) { KillTimer(GetSafeHwnd(), id); }

void CDlgMain::EnableCancelButton(bool enabled) {
  if (HWND cancel = GetDlgItem(IDC_CANCEL_BUTTON)) EnableWindow(cancel, enabled ? TRUE : FALSE);
}

void CDlgMain::FocusCancelButton() {
  if (HWND cancel = GetDlgItem(IDC_CANCEL_BUTTON)) SetFocus(cancel);
}

void CDlgMain::HideDialog() { ShowWindow(GetSafeHwnd(), SW_HIDE); }

void CDlgMain::HidePleaseWait() {
  // Nothing happens when the please-wait dialog has no window yet.
  if (HWND pleaseWait = m_pleaseWait.GetSafeHwnd()) ShowWindow(pleaseWait, SW_HIDE);
}
