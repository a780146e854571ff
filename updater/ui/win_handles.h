// Owners for the Win32 handles the user interface creates. Each handle is released in exactly one
// place: the owner's destructor or Reset.
#pragma once

#include <windows.h>

#include <utility>

template <typename Handle, typename Closer>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : m_handle(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  Handle Get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  Handle Release() { return std::exchange(m_handle, nullptr); }
  void Reset(Handle handle = nullptr) {
    Handle old = std::exchange(m_handle, handle);
    if (old) Closer()(old);
  }
  // For APIs that write a new handle through a pointer; the old one is released first.
  Handle* Receive() {
    Reset();
    return &m_handle;
  }

 private:
  Handle m_handle = nullptr;
};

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
struct ModuleCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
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
using UniqueModule = UniqueHandle<HMODULE, ModuleCloser>;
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
