// Geometry of the dialogs. The computations are plain functions over rectangles so they can be
// checked without windows; the window-facing helpers only measure and move.
#pragma once

#include <windows.h>

#include <string>

// Extent of `text` in the font the control reports (the system font when it reports none). An
// empty `text` measures the control's own text.
SIZE MeasureText(HWND control, const std::wstring& text = std::wstring());

// Top-left corner (screen coordinates) that centres a window of `window` size in the work area
// `work`, wherever that area lies on the screen.
POINT CenteredOrigin(const RECT& work, SIZE window);
// Moves `window` to the centre of the work area of its monitor (the primary monitor's when the
// window is on none).
void CenterInWorkArea(HWND window);

// `rect` with its width set to `textWidth` plus the 2 pixels static controls need so the last
// glyph is not clipped; position and height stay.
RECT WidenToText(const RECT& rect, int textWidth);
// `rect` moved so its top-left corner is (left, top); size stays.
RECT MoveRectTo(const RECT& rect, int left, int top);

// The home-page line: the label sized to its text, the link (size kept) 5 pixels to its right.
struct HomeLineLayout {
  RECT label;
  RECT link;
};
HomeLineLayout LayoutHomeLine(const RECT& label, const RECT& link, int labelTextWidth);

// The link sized to its text: the text height, vertically centred when `verticallyCentred`,
// otherwise from the top; the text width, kept at the right edge when `rightAligned`.
RECT FitLinkRect(const RECT& rect, SIZE text, bool verticallyCentred, bool rightAligned);

// The please-wait line: a label narrower than its text is widened to span the dialog's client
// area less 10-pixel margins, and the dialog grows when even that is too narrow.
struct PleaseWaitLayout {
  bool changed;      // the label was narrower than its text
  int dialogGrowth;  // pixels to add to the dialog's width, 0 when it is wide enough
  RECT label;        // the label's new rectangle in client coordinates
};
PleaseWaitLayout LayoutPleaseWait(const RECT& label, const RECT& client, int textWidth);
