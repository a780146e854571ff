// A plain top-level window with static controls, standing in for a dialog that hosts links: it
// hands its children's click and colour messages to the links as a dialog does.
#pragma once
#include <windows.h>

#include <vector>

#include "updater/ui/hyperlink.h"

namespace testsupport {

// Owns one top-level window, never shown, and one font that it sets on every static it adds. The
// host passes each parent message to the registered links in order, and the first link that
// handles it supplies the result.
class LinkHost {
 public:
  LinkHost() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &LinkHost::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.lpszClassName = L"VelmoraLinkHost";
    // Registering fails for every host after the first, because the class already exists; that
    // failure is ignored and the later windows reuse the class.
    RegisterClassW(&wc);
    m_window = CreateWindowExW(0, wc.lpszClassName, L"links", WS_OVERLAPPEDWINDOW, 50, 50, 500, 200,
                               nullptr, nullptr, wc.hInstance, nullptr);
    // The pointer is stored only after creation returns, so messages sent during creation find
    // null in Proc and go to DefWindowProc.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_font = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                         L"SimSun");
  }
  ~LinkHost() {
    // The window, and with it every child that uses the font, is destroyed before the font is
    // deleted.
    DestroyWindow(m_window);
    DeleteObject(m_font);
  }
  LinkHost(const LinkHost&) = delete;
  LinkHost& operator=(const LinkHost&) = delete;

  HWND Window() const { return m_window; }

  HWND AddStatic(int id, const wchar_t* text, DWORD style, RECT rect) {
    HWND control = CreateWindowExW(0, L"STATIC", text, WS_CHILD | WS_VISIBLE | style, rect.left,
                                   rect.top, rect.right - rect.left, rect.bottom - rect.top,
                                   m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    return control;
  }
  // Stores a raw pointer with no ownership; the link must stay alive as long as the host window
  // can still receive messages.
  void Host(CHyperLink* link) { m_links.push_back(link); }

  RECT RectOf(HWND control) const {
    RECT r;
    GetWindowRect(control, &r);
    // Maps both corners from screen coordinates to the host's client area, the same coordinates
    // AddStatic's rectangle uses.
    MapWindowPoints(nullptr, m_window, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LinkHost* self = reinterpret_cast<LinkHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
      for (CHyperLink* link : self->m_links) {
        LRESULT result = 0;
        if (link->OnParentMessage(message, wParam, lParam, &result)) return result;
      }
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND m_window = nullptr;
  HFONT m_font = nullptr;
  std::vector<CHyperLink*> m_links;
};

}  // namespace testsupport
