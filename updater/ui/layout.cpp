#include "updater/ui/layout.h"

#include "updater/ui/win_handles.h"

namespace {

constexpr int kStaticTextSlack = 2;
constexpr int kLinkGap = 5;
constexpr int kPleaseWaitMargin = 10;
// A few pixels beyond the bare text so the line does not touch the margins after rounding.
constexpr int kPleaseWaitExtra = 5;

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

SIZE MeasureText(HWND control, const std::wstring& text) {
  SIZE size = {0, 0};
  std::wstring measured = text;
  if (measured.empty()) {
    int length = GetWindowTextLengthW(control);
    if (length > 0) {
      measured.resize(static_cast<size_t>(length) + 1);
      measured.resize(static_cast<size_t>(GetWindowTextW(control, &measured[0], length + 1)));
    }
  }
  WindowDc dc(control);
  if (!dc.Get()) return size;
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  SelectedObject selected(dc.Get(), font);
  GetTextExtentPoint32W(dc.Get(), measured.c_str(), static_cast<int>(measured.size()), &size);
  return size;
}

POINT CenteredOrigin(const RECT& work, SIZE window) {
  // The work area need not start at the screen's origin (a task bar at the top or left).
  return POINT{work.left + (Width(work) - window.cx) / 2, work.top + (Height(work) - window.cy) / 2};
}

void CenterInWorkArea(HWND window) {
  // The work area of the monitor that shows the window (the primary one when it is on none), so
  // that the dialog does not open across two monitors.
  RECT work = {};
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    work = monitor.rcWork;
  } else if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
    return;
  }
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return;
  POINT origin = CenteredOrigin(work, SIZE{Width(rect), Height(rect)});
  SetWindowPos(window, nullptr, origin.x, origin.y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

RECT WidenToText(const RECT& rect, int textWidth) {
  RECT r = rect;
  r.right = r.left + textWidth + kStaticTextSlack;
  return r;
}

RECT MoveRectTo(const RECT& rect, int left, int top) {
  return RECT{left, top, left + Width(rect), top + Height(rect)};
}

HomeLineLayout LayoutHomeLine(const RECT& label, const RECT& link, int labelTextWidth) {
  HomeLineLayout layout;
  layout.label = WidenToText(label, labelTextWidth);
  layout.link = MoveRectTo(link, layout.label.right + kLinkGap, layout.label.top);
  return layout;
}

RECT FitLinkRect(const RECT& rect, SIZE text, bool verticallyCentred, bool rightAligned) {
  RECT r = rect;
  if (verticallyCentred) {
    int centre = (rect.top + rect.bottom) / 2;
    r.top = centre - text.cy / 2;
    r.bottom = r.top + text.cy;
  } else {
    r.bottom = r.top + text.cy;
  }
  if (rightAligned) {
    r.left = r.right - text.cx;
  } else {
    r.right = r.left + text.cx;
  }
  return r;
}

PleaseWaitLayout LayoutPleaseWait(const RECT& label, const RECT& client, int textWidth) {
  PleaseWaitLayout layout = {false, 0, label};
  if (Width(label) >= textWidth) return layout;
  layout.changed = true;
  RECT inset = client;
  InflateRect(&inset, -kPleaseWaitMargin, -kPleaseWaitMargin);
  if (Width(inset) < textWidth) {
    layout.dialogGrowth = textWidth - Width(inset) + kPleaseWaitExtra;
    inset.right += layout.dialogGrowth;
  }
  layout.label = RECT{inset.left, label.top, inset.right, label.top + Height(label)};
  return layout;
}
