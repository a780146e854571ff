// Helpers for tests that drive real windows: pumping messages until something happened, and
// pictures of windows as PNG files.
#pragma once
#ifdef _WIN32
#include <windows.h>
// gdiplus.h expects the COM declarations that WIN32_LEAN_AND_MEAN leaves out, and min/max.
#include <ole2.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Dispatches this thread's messages until `done` holds or `timeoutMs` has passed. Waits for
// messages rather than sleeping, so it returns as soon as the condition can have changed.
inline bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 5000) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    // Conditions that depend on other processes (files they write) are re-checked at least
    // every 20 ms even when no message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(20, timeoutMs - elapsed),
                              QS_ALLINPUT);
  }
}

// Dispatches every message already queued, including paints.
inline void PumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

struct OwnWindowSearch {
  const wchar_t* className;
  HWND exclude;
  HWND found;
};

inline BOOL CALLBACK MatchOwnWindow(HWND window, LPARAM context) {
  OwnWindowSearch* s = reinterpret_cast<OwnWindowSearch*>(context);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (window != s->exclude && IsWindowVisible(window) && lstrcmpW(name, s->className) == 0) {
    s->found = window;
    return FALSE;
  }
  return TRUE;
}

// The first visible top-level window of this thread whose class is `className` (for example
// "#32770" for dialogs and message boxes), other than `exclude`, or null.
inline HWND FindOwnWindow(const wchar_t* className, HWND exclude = nullptr) {
  OwnWindowSearch search = {className, exclude, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), &MatchOwnWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Saves what `window` shows on screen as a PNG file. The window is brought to the top and
// repainted first; the pixels are read from the screen, which under Wine is the X display.
inline bool SaveWindowPng(HWND window, const std::wstring& path) {
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
  PumpPending();
  GdiFlush();
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BOOL copied = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);
  bool saved = false;
  if (copied) {
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
      {
        Gdiplus::Bitmap image(bitmap, nullptr);
        // The PNG encoder's class id, as registered by GDI+.
        CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
        saved = image.Save(path.c_str(), &png, nullptr) == Gdiplus::Ok;
      }
      Gdiplus::GdiplusShutdown(token);
    }
  }
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return saved;
}

// A folder for pictures the test suite leaves behind: VELMORA_SCREENSHOT_DIR when set, else the
// working folder of the test.
inline std::wstring ScreenshotFolder() {
  wchar_t buffer[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(L"VELMORA_SCREENSHOT_DIR", buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return buffer;
  n = GetCurrentDirectoryW(MAX_PATH, buffer);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer) : std::wstring(L".");
}

}  // namespace testsupport
#endif
