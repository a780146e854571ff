// Dialog windows made from dialog templates in the program's resources, run modally
// (DoModal) or modeless (Create), with their messages dispatched to handlers that the derived
// class registers in its constructor.
//
// A handler returns the message result, or std::nullopt to hand the message to the default
// dialog handling. Classes that must see a message before the handlers override WindowProc and
// fall back to CDialog::WindowProc.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace framework {

class CDialog {
 public:
  using MessageHandler = std::function<std::optional<LRESULT>(WPARAM, LPARAM)>;
  using CommandHandler = std::function<void()>;

  explicit CDialog(UINT templateId);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog until EndDialog and returns its result; -1 when the window cannot be created.
  INT_PTR DoModal(HWND owner = nullptr);
  // Creates the dialog modeless; it is visible only when its template says so.
  bool Create(HWND owner);
  // Ends a modal dialog with `result`; destroys a modeless one.
  void EndDialog(INT_PTR result);
  void DestroyWindow();

  HWND GetSafeHwnd() const { return m_hwnd; }
  HWND GetDlgItem(int id) const { return m_hwnd ? ::GetDlgItem(m_hwnd, id) : nullptr; }
  UINT TemplateId() const { return m_templateId; }
  bool IsModal() const { return m_modal; }

 protected:
  void OnMessage(UINT message, MessageHandler handler);
  // Notification `code` (BN_CLICKED, EN_SETFOCUS, ...) from control `id`.
  void OnCommand(int id, UINT code, CommandHandler handler);

  // Called once the controls exist. True lets the system give the focus to the first control.
  virtual bool OnInitDialog() { return true; }
  // The Enter key and a button with id IDOK; the Escape key, the close box and IDCANCEL.
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  virtual std::optional<LRESULT> WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> DispatchCommand(WPARAM wParam);

  UINT m_templateId;
  HWND m_hwnd = nullptr;
  bool m_modal = false;
  std::map<UINT, MessageHandler> m_messages;
  std::map<std::pair<int, UINT>, CommandHandler> m_commands;
};

}  // namespace framework
