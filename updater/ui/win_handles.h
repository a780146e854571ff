// Owners for the Win32 handles the user interface creates. Each handle is released in exactly one
// place: the owner's destructor or Reset.
#pragma once

#include <windows.h>

#include <utility>

#include "updater/framework/unique_handle.h"

template <typename Handle, typename Closer>
using UniqueHandle = framework::UniqueResource<Handle, Closer>;

struct HkeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
struct IconCloser {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct CursorCloser {
  void operator()(HCURSOR cursor) const { DestroyCursor(cursor); }
};
struct GdiCloser {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
struct WindowCloser {
  // A window can already be gone with its parent; destroying it again would only fail.
  void operator()(HWND window) const {
    if (IsWindow(window)) DestroyWindow(window);
  }
};

using UniqueHkey = UniqueHandle<HKEY, HkeyCloser>;
using UniqueIcon = UniqueHandle<HICON, IconCloser>;
using UniqueCursor = UniqueHandle<HCURSOR, CursorCloser>;
using UniqueFont = UniqueHandle<HFONT, GdiCloser>;
using UniqueModule = framework::UniqueModule;
using UniqueWindow = UniqueHandle<HWND, WindowCloser>;

// A window's device context for the duration of a scope.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : m_window(window), m_dc(GetDC(window)) {}
  ~WindowDc() {
    if (m_dc) ReleaseDC(m_window, m_dc);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC Get() const { return m_dc; }

 private:
  HWND m_window;
  HDC m_dc;
};

// Selects an object into a device context for the duration of a scope.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object)
      : m_dc(dc), m_old(object ? SelectObject(dc, object) : nullptr) {}
  ~SelectedObject() {
    if (m_old) SelectObject(m_dc, m_old);
  }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC m_dc;
  HGDIOBJ m_old;
};
