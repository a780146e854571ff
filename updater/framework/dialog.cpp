/*
 * Connects the Win32 dialog procedure to a CDialog object. The object pointer travels as the
 * creation parameter and is stored in DWLP_USER at WM_INITDIALOG, and each later message is read
 * back from there and routed to WindowProc, which consults the registered message and command
 * maps. DialogProc then turns the optional result into what the dialog manager expects: FALSE for
 * default handling, the value itself for a few messages, otherwise DWLP_MSGRESULT plus TRUE.
 */
#include "updater/framework/dialog.h"

namespace framework {
namespace {

// Messages whose result a dialog procedure returns directly instead of through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
  // These messages expect a brush, a comparison or an index as the procedure's own return value,
  // not in DWLP_MSGRESULT.
  switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
      return true;
    default:
      return false;
  }
}

}  // namespace

CDialog::CDialog(UINT templateId) : m_templateId(templateId) {}

CDialog::~CDialog() {
  // A modeless dialog may outlive nothing that refers to this object.
  if (m_hwnd && !m_modal) ::DestroyWindow(m_hwnd);
  // With DWLP_USER cleared, any later message for a window still alive finds no object and gets
  // default handling.
  if (m_hwnd) SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
}

INT_PTR CDialog::DoModal(HWND owner) {
  // An object drives at most one window at a time, so a second DoModal or Create while one exists
  // fails.
  if (m_hwnd) return -1;
  m_modal = true;
  INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), owner,
                                   &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
  // Reset only after DialogBoxParamW returns, so an EndDialog called during the loop still takes
  // the modal path.
  m_modal = false;
  return result;
}

bool CDialog::Create(HWND owner) {
  if (m_hwnd) return false;
  m_modal = false;
  HWND hwnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), owner,
                                 &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
  return hwnd != nullptr;
}

void CDialog::EndDialog(INT_PTR result) {
  if (!m_hwnd) return;
  // A modeless dialog has no loop to hand a result to, so `result` is dropped.
  if (m_modal)
    ::EndDialog(m_hwnd, result);
  else
    ::DestroyWindow(m_hwnd);
}

void CDialog::DestroyWindow() {
  if (m_hwnd) ::DestroyWindow(m_hwnd);
}

void CDialog::OnMessage(UINT message, MessageHandler handler) {
  m_messages[message] = std::move(handler);
}

void CDialog::OnCommand(int id, UINT code, CommandHandler handler) {
  // A later registration for the same id and code replaces the earlier handler.
  m_commands[{id, code}] = std::move(handler);
}

std::optional<LRESULT> CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_COMMAND never reaches m_messages, so a handler registered with OnMessage(WM_COMMAND) is not
  // called.
  if (message == WM_COMMAND) return DispatchCommand(wParam);
  auto found = m_messages.find(message);
  if (found == m_messages.end()) return std::nullopt;
  return found->second(wParam, lParam);
}

std::optional<LRESULT> CDialog::DispatchCommand(WPARAM wParam) {
  // Example: pressing Enter sends wParam MAKEWPARAM(IDOK, BN_CLICKED); with no handler for that
  // pair, OnOK runs.
  int id = LOWORD(wParam);
  UINT code = HIWORD(wParam);
  auto found = m_commands.find({id, code});
  if (found != m_commands.end()) {
    found->second();
    return 0;
  }
  // A registered handler for IDOK or IDCANCEL takes precedence over OnOK and OnCancel.
  if (code == BN_CLICKED && id == IDOK) {
    OnOK();
    return 0;
  }
  if (code == BN_CLICKED && id == IDCANCEL) {
    OnCancel();
    return 0;
  }
  return std::nullopt;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The first message carrying the creation parameter. Messages before it, such as WM_SETFONT,
  // find DWLP_USER empty and return FALSE.
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    self->m_hwnd = hwnd;
    return self->OnInitDialog() ? TRUE : FALSE;
  }
  auto* self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!self) return FALSE;
  if (message == WM_NCDESTROY) {
    // The system's own clean-up of the dialog runs after this; the object lets go of the window.
    self->WindowProc(message, wParam, lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    // After the last message, GetSafeHwnd returns null and the destructor no longer touches the
    // window.
    self->m_hwnd = nullptr;
    return FALSE;
  }
  std::optional<LRESULT> result = self->WindowProc(message, wParam, lParam);
  // Destruction is a notification: the default handling must run whatever a handler did.
  if (!result || message == WM_DESTROY) return FALSE;
  if (ReturnsResultDirectly(message)) return static_cast<INT_PTR>(*result);
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, *result);
  return TRUE;
}

}  // namespace framework
