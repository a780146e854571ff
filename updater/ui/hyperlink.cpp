/*
 * Subclasses a static control so that it behaves as a link. Attach stores the control and its
 * original font, adds SS_NOTIFY, reconciles the control text with the address, sets an underlined
 * or plain copy of the font, fits the control to its text, loads a hand cursor if none is set, and
 * creates a tooltip. The subclass procedure relays mouse messages to the tooltip, tracks hover to
 * switch colour and tooltip, and sets the cursor. The parent must pass WM_CTLCOLORSTATIC and
 * WM_COMMAND to OnParentMessage to get the colours and clicks. Detach runs from the destructor or
 * on WM_NCDESTROY.
 */
#include "updater/ui/hyperlink.h"

#include <commctrl.h>

#include "updater/ui/layout.h"

namespace {

// The subclass ID pairs SubclassProc in SetWindowSubclass and RemoveWindowSubclass; the tool ID
// names the single tool in the tooltip.
constexpr UINT_PTR kSubclassId = 1;
constexpr UINT_PTR kToolId = 1;
// The hand cursor of the system's help viewer; it exists on systems whose own cursor set has no
// hand.
constexpr int kHelpViewerHandCursor = 106;

std::wstring WindowText(HWND window) {
  int length = GetWindowTextLengthW(window);
  if (length <= 0) return std::wstring();
  // One extra character leaves room for the terminator. The string is then cut to the count
  // actually copied, which can be shorter.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, &text[0], length + 1)));
  return text;
}

RECT RectInParent(HWND control) {
  RECT rect = {};
  GetWindowRect(control, &rect);
  // Mapping two points converts the screen rectangle to the parent's client coordinates.
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The size that also works with the version 5 common controls, should the manifest be missing.
TTTOOLINFOW ToolInfo(HWND control, const std::wstring& text) {
  TTTOOLINFOW info = {};
  info.cbSize = TTTOOLINFOW_V2_SIZE;
  info.hwnd = control;
  info.uId = kToolId;
  // The tool points into `text`'s buffer, so `text` must outlive the message that uses this info.
  info.lpszText = const_cast<wchar_t*>(text.c_str());
  // The tool covers the whole client area, so the tip appears anywhere over the link.
  GetClientRect(control, &info.rect);
  return info;
}

}  // namespace

CHyperLink::CHyperLink() = default;

// Detaching here removes the subclass, so the control never calls back into a destroyed object.
CHyperLink::~CHyperLink() { Detach(); }

bool CHyperLink::SubclassDlgItem(int id, HWND dialog) {
  HWND control = GetDlgItem(dialog, id);
  return control && Attach(control);
}

bool CHyperLink::Attach(HWND control) {
  // A null control is refused, and so is a second attach: a link holds one control.
  if (!control || m_control) return false;
  if (!SetWindowSubclass(control, &CHyperLink::SubclassProc, kSubclassId,
                         reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  m_control = control;
  m_originalFont = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  // SS_NOTIFY makes the static control send STN_CLICKED to its parent.
  SetWindowLongPtrW(control, GWL_STYLE, GetWindowLongPtrW(control, GWL_STYLE) | SS_NOTIFY);
  // With no address set, the control's text becomes the address. With an address set, the text is
  // replaced only when empty. For example, text "Home" with an address already set keeps "Home",
  // and the tooltip shows the address.
  if (m_url.empty()) {
    m_url = WindowText(control);
  } else if (GetWindowTextLengthW(control) == 0) {
    SetWindowTextW(control, m_url.c_str());
  }
  CreateLinkFont();
  PositionWindow();
  if (!m_cursor) LoadDefaultCursor();
  CreateTooltip();
  return true;
}

void CHyperLink::Detach() {
  // The tooltip is destroyed first, while its owner, the control, still exists.
  m_tooltip.Reset();
  if (m_control) {
    RemoveWindowSubclass(m_control, &CHyperLink::SubclassProc, kSubclassId);
    // The link font is released below; the control goes back to the font it came with.
    if (IsWindow(m_control)) {
      SendMessageW(m_control, WM_SETFONT, reinterpret_cast<WPARAM>(m_originalFont), FALSE);
    }
    m_control = nullptr;
  }
  m_font.Reset();
}

void CHyperLink::SetURL(const std::wstring& url) {
  m_url = url;
  if (!m_control) return;
  PositionWindow();
  if (m_tooltip) {
    TTTOOLINFOW info = ToolInfo(m_control, m_url);
    SendMessageW(m_tooltip.Get(), TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
  }
}

void CHyperLink::SetUnderline(bool underline) {
  m_underline = underline;
  if (!m_control) return;
  CreateLinkFont();
  Repaint(false);
}

void CHyperLink::SetColours(COLORREF normal, COLORREF hover) {
  m_normalColour = normal;
  m_hoverColour = hover;
  if (m_control) Repaint(false);
}

void CHyperLink::CreateLinkFont() {
  // On a second call, WM_GETFONT returns the earlier link font. Its description is copied with
  // only the underline changed, so SetUnderline toggles without drifting from the original face.
  HFONT current = reinterpret_cast<HFONT>(SendMessageW(m_control, WM_GETFONT, 0, 0));
  // A null result means the control uses the system font, so DEFAULT_GUI_FONT is described
  // instead.
  if (!current) current = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  LOGFONTW description = {};
  // On any failure the control keeps its current font.
  if (!GetObjectW(current, sizeof(description), &description)) return;
  description.lfUnderline = m_underline ? TRUE : FALSE;
  UniqueFont font(CreateFontIndirectW(&description));
  if (!font) return;
  // The control still draws with the old font until it has the new one; release it only after.
  SendMessageW(m_control, WM_SETFONT, reinterpret_cast<WPARAM>(font.Get()), FALSE);
  m_font = std::move(font);
}

void CHyperLink::PositionWindow() {
  // With auto-size off, only the address and text change; the control is not moved.
  if (!m_control || !m_autoSize) return;
  RECT rect = RectInParent(m_control);
  SIZE text = MeasureText(m_control);
  LONG_PTR style = GetWindowLongPtrW(m_control, GWL_STYLE);
  RECT fitted =
      FitLinkRect(rect, text, (style & SS_CENTERIMAGE) != 0, (style & SS_TYPEMASK) == SS_RIGHT);
  SetWindowPos(m_control, nullptr, fitted.left, fitted.top, fitted.right - fitted.left,
               fitted.bottom - fitted.top, SWP_NOZORDER | SWP_NOACTIVATE);
  // The control may have changed size, so the tool rectangle is updated to match.
  if (m_tooltip) {
    TTTOOLINFOW info = ToolInfo(m_control, m_url);
    SendMessageW(m_tooltip.Get(), TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&info));
  }
}

void CHyperLink::LoadDefaultCursor() {
  wchar_t folder[MAX_PATH] = {};
  UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
  // Zero means failure, and a length of MAX_PATH or more means the buffer was too small.
  if (length == 0 || length >= MAX_PATH) return;
  std::wstring path = std::wstring(folder) + L"\\winhlp32.exe";
  // Loaded as a data file, only the module's resources are mapped and none of its code runs.
  UniqueModule viewer(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!viewer) return;
  HCURSOR shared = LoadCursorW(viewer.Get(), MAKEINTRESOURCEW(kHelpViewerHandCursor));
  // The loaded cursor belongs to the module, which is freed below; keep a copy of our own.
  if (shared) m_cursor.Reset(CopyCursor(shared));
}

void CHyperLink::CreateTooltip() {
  // Only one tooltip is made per link.
  if (m_tooltip) return;
  // TTS_ALWAYSTIP shows the tip even when the dialog is not active, and the control is the owner.
  m_tooltip.Reset(CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  m_control, nullptr, GetModuleHandleW(nullptr), nullptr));
  if (!m_tooltip) return;
  TTTOOLINFOW info = ToolInfo(m_control, m_url);
  SendMessageW(m_tooltip.Get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void CHyperLink::Repaint(bool now) {
  if (!m_control) return;
  // The text is drawn without a background, so what lies under the control is repainted first.
  RECT rect = RectInParent(m_control);
  // FollowLink asks for RDW_UPDATENOW so the normal colour shows at once.
  UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | (now ? RDW_UPDATENOW : 0);
  RedrawWindow(GetParent(m_control), &rect, nullptr, flags);
}

void CHyperLink::FollowLink() {
  INT_PTR result = OpenUrlInBrowser(m_url, m_shellOpen, m_classesRoot);
  // A result above 32 counts as success; only then are the hover colour and state dropped.
  if (result > 32) {
    m_hovering = false;
    Repaint(true);
  }
}

bool CHyperLink::OnParentMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Both handled messages carry the control's handle in lParam; messages for other controls return
  // false and go to the parent's own handling.
  if (!m_control || reinterpret_cast<HWND>(lParam) != m_control) return false;
  if (message == WM_CTLCOLORSTATIC) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, TextColour());
    SetBkMode(dc, TRANSPARENT);
    *result = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == STN_CLICKED) {
    FollowLink();
    *result = 0;
    return true;
  }
  return false;
}

LRESULT CALLBACK CHyperLink::SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR, DWORD_PTR self) {
  CHyperLink* link = reinterpret_cast<CHyperLink*>(self);
  if (message == WM_NCDESTROY) {
    // WM_NCDESTROY is the control's last message, so the subclass and fonts are released before
    // the handle dies.
    link->Detach();
    return DefSubclassProc(window, message, wParam, lParam);
  }
  return link->OnMessage(message, wParam, lParam);
}

LRESULT CHyperLink::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND control = m_control;
  if (m_tooltip && message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) {
    MSG relayed = {control, message, wParam, lParam, static_cast<DWORD>(GetMessageTime()), {}};
    DWORD position = GetMessagePos();
    // The casts through short keep negative coordinates, as on monitors left of or above the
    // primary one.
    relayed.pt = POINT{static_cast<short>(LOWORD(position)), static_cast<short>(HIWORD(position))};
    SendMessageW(m_tooltip.Get(), TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
  }
  switch (message) {
    case WM_MOUSEMOVE: {
      LRESULT result = DefSubclassProc(control, message, wParam, lParam);
      if (!m_hovering) {
        // TME_LEAVE asks for one WM_MOUSELEAVE. It is asked for again on the first move after a
        // leave, because m_hovering is false again by then.
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, control, 0};
        TrackMouseEvent(&track);
        m_hovering = true;
        // Leaving switched the tooltip off; without this it would show on the first hover only.
        if (m_tooltip) SendMessageW(m_tooltip.Get(), TTM_ACTIVATE, TRUE, 0);
        Repaint(false);
      }
      return result;
    }
    case WM_MOUSELEAVE:
      m_hovering = false;
      if (m_tooltip) SendMessageW(m_tooltip.Get(), TTM_ACTIVATE, FALSE, 0);
      Repaint(false);
      return 0;
    case WM_SETCURSOR:
      // With no cursor loaded, the message falls through to default handling and the class cursor
      // is used.
      if (m_cursor) {
        SetCursor(m_cursor.Get());
        return TRUE;
      }
      break;
    default:
      break;
  }
  return DefSubclassProc(control, message, wParam, lParam);
}
