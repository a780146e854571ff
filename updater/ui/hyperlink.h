// A static text control turned into a web link: link colours (another while the mouse is over
// it), optional underline, hand cursor, a tooltip with the address, sized to its text, and a click
// opens the address in the browser.
#pragma once

#include <windows.h>

#include <string>

#include "updater/ui/browser_launch.h"
#include "updater/ui/win_handles.h"

class CHyperLink {
 public:
  CHyperLink();
  ~CHyperLink();
  CHyperLink(const CHyperLink&) = delete;
  CHyperLink& operator=(const CHyperLink&) = delete;

  // Takes over the static control `id` of `dialog`. False when there is no such control.
  bool SubclassDlgItem(int id, HWND dialog);
  bool Attach(HWND control);
  HWND Handle() const { return m_control; }

  void SetURL(const std::wstring& url);
  const std::wstring& URL() const { return m_url; }
  void SetUnderline(bool underline);
  void SetColours(COLORREF normal, COLORREF hover);
  void SetAutoSize(bool autoSize) { m_autoSize = autoSize; }
  // Sizes the control to its text (when auto-size is on).
  void PositionWindow();

  // Static controls report clicks and ask for colours through their parent; the parent hands
  // those messages here first. True when the message was the link's and `result` is its answer.
  bool OnParentMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

  // What a click does. Public so the parent's keyboard handling can follow the link as well.
  void FollowLink();

  // Where a click goes first and where the browser fallback looks; tests point these away from
  // the machine's real browser.
  void SetShellOpen(ShellOpenFunction shellOpen) { m_shellOpen = std::move(shellOpen); }
  void SetClassesRoot(HKEY root) { m_classesRoot = root; }

  bool Hovering() const { return m_hovering; }
  COLORREF TextColour() const { return m_hovering ? m_hoverColour : m_normalColour; }
  HFONT LinkFont() const { return m_font.Get(); }
  HCURSOR Cursor() const { return m_cursor.Get(); }
  HWND Tooltip() const { return m_tooltip.Get(); }

 private:
  static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR id, DWORD_PTR self);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Detach();
  void CreateLinkFont();
  void LoadDefaultCursor();
  void CreateTooltip();
  void Repaint(bool now);

  COLORREF m_normalColour = RGB(0, 0, 238);
  COLORREF m_hoverColour = RGB(255, 0, 0);
  bool m_hovering = false;
  bool m_underline = false;
  bool m_autoSize = true;
  std::wstring m_url;
  HWND m_control = nullptr;
  HFONT m_originalFont = nullptr;  // the dialog's; not ours to delete
  UniqueFont m_font;
  UniqueCursor m_cursor;
  UniqueWindow m_tooltip;
  ShellOpenFunction m_shellOpen = &ShellOpenUrl;
  HKEY m_classesRoot = HKEY_CLASSES_ROOT;
};
