// The link control on real static controls under a real parent: what attaching does, how it is
// sized, coloured and underlined, its tooltip, and what a click starts.
#include "updater/ui/hyperlink.h"

#include <commctrl.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/temp_folder.h"
#include "tests/support/win_ui.h"
#include "tests/updater/ui/link_host.h"
#include "tests/updater/ui/registry_classes.h"
#include "updater/ui/layout.h"

namespace {

using testsupport::LinkHost;

// Reads at most 511 characters plus the terminator into a zeroed buffer, so longer text is cut
// short and a control with no text gives an empty string.
std::wstring TextOf(HWND window) {
  wchar_t buffer[512] = {};
  GetWindowTextW(window, buffer, 512);
  return buffer;
}

class HyperLinkTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite and registers the Win95 common control classes, which include
  // the tooltip class, so the tooltip that attaching creates can be made.
  static void SetUpTestSuite() {
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
  }
  // A fresh host window for every test; the links declared in each test body go out of scope
  // first, so the host window outlives them.
  LinkHost host;
};

TEST_F(HyperLinkTest, AttachTakesTheTextAsAddressAndReportsClicks) {
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  ASSERT_TRUE(link.SubclassDlgItem(1002, host.Window()));
  EXPECT_EQ(L"http://www.velmora.test", link.URL());
  // A static control sends click notifications to its parent only with SS_NOTIFY, so attaching has
  // to add that style.
  EXPECT_NE(0, GetWindowLongPtrW(control, GWL_STYLE) & SS_NOTIFY);
  // The host has no child with this ID, so subclassing by ID must fail rather than attach to
  // nothing.
  EXPECT_FALSE(link.SubclassDlgItem(4242, host.Window()));
}

TEST_F(HyperLinkTest, AttachShowsTheAddressWhenTheControlHasNoText) {
  HWND control = host.AddStatic(1002, L"", 0, {10, 10, 300, 30});
  CHyperLink link;
  link.SetURL(L"http://www.velmora.test/x");
  // Attach works on the handle directly; with no text in the control, the address set beforehand
  // is written into it.
  ASSERT_TRUE(link.Attach(control));
  EXPECT_EQ(L"http://www.velmora.test/x", TextOf(control));
}

TEST_F(HyperLinkTest, ATextOfItsOwnIsKept) {
  HWND control = host.AddStatic(1002, L"点击进入下载页面", 0, {10, 10, 300, 30});
  CHyperLink link;
  link.SetURL(L"http://www.velmora.test/x");
  ASSERT_TRUE(link.Attach(control));
  EXPECT_EQ(L"点击进入下载页面", TextOf(control));
  EXPECT_EQ(L"http://www.velmora.test/x", link.URL());
}

// With auto-size on, the control shrinks to the measured text. A right-aligned control keeps its
// right edge and any other keeps its left. A vertically centred one keeps its centre line and any
// other keeps its top. With auto-size off, the control keeps the rectangle it was created with.
TEST_F(HyperLinkTest, SizedToItsText) {
  struct Case {
    const char* name;
    DWORD style;
    bool autoSize;
  };
  const Case cases[] = {
      {"left aligned", SS_LEFT, true},
      {"right aligned", SS_RIGHT, true},
      {"vertically centred", SS_LEFT | SS_CENTERIMAGE, true},
      {"right and centred", SS_RIGHT | SS_CENTERIMAGE, true},
      {"auto-size off", SS_LEFT, false},
  };
  const RECT original = {40, 20, 340, 60};
  for (const Case& c : cases) {
    // Each case gets its own host, so a resize from one case cannot change the next.
    LinkHost local;
    HWND control = local.AddStatic(1002, L"Velmora首页 www.velmora.test", c.style, original);
    CHyperLink link;
    link.SetAutoSize(c.autoSize);
    ASSERT_TRUE(link.Attach(control)) << c.name;
    // Measures with the control's own font, the one the host set when adding it, so it matches
    // what the link sizes itself to.
    SIZE text = MeasureText(control);
    ASSERT_GT(text.cx, 0);
    RECT r = local.RectOf(control);
    if (!c.autoSize) {
      EXPECT_TRUE(EqualRect(&r, &original)) << c.name;
      continue;
    }
    EXPECT_EQ(text.cx, r.right - r.left) << c.name;
    EXPECT_EQ(text.cy, r.bottom - r.top) << c.name;
    if (c.style & SS_RIGHT) {
      EXPECT_EQ(original.right, r.right) << c.name;
    } else {
      EXPECT_EQ(original.left, r.left) << c.name;
    }
    if (c.style & SS_CENTERIMAGE) {
      // Compares doubled centres to avoid dividing. The tolerance of one pixel covers an odd spare
      // height: rows 20..60 give a sum of 80, and a 13-pixel text leaves 27 spare, so the top
      // lands at 33 or 34 and the sum at 79 or 81.
      EXPECT_LE(std::abs((r.top + r.bottom) - (original.top + original.bottom)), 1) << c.name;
    } else {
      EXPECT_EQ(original.top, r.top) << c.name;
    }
  }
}

// The link font starts without underline. After SetUnderline(true) the link font has it, and
// WM_GETFONT shows the control was handed that font to draw with.
TEST_F(HyperLinkTest, UnderlineFollowsTheFlag) {
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  ASSERT_TRUE(link.Attach(control));
  LOGFONTW font = {};
  ASSERT_TRUE(GetObjectW(link.LinkFont(), sizeof(font), &font));
  EXPECT_FALSE(font.lfUnderline);
  link.SetUnderline(true);
  ASSERT_TRUE(GetObjectW(link.LinkFont(), sizeof(font), &font));
  EXPECT_TRUE(font.lfUnderline);
  EXPECT_EQ(reinterpret_cast<LRESULT>(link.LinkFont()), SendMessageW(control, WM_GETFONT, 0, 0));
}

TEST_F(HyperLinkTest, ColourFollowsTheMouse) {
  HWND control = host.AddStatic(1005, L"点击进入下载页面", 0, {10, 10, 300, 30});
  CHyperLink link;
  link.SetURL(L"http://www.velmora.test/d");
  ASSERT_TRUE(link.Attach(control));
  link.SetColours(RGB(251, 134, 56), RGB(255, 0, 0));
  // Registering the link with the host is what routes WM_CTLCOLORSTATIC sent to the host window
  // into the link; without it the host passes the message to DefWindowProc.
  host.Host(&link);
  HDC dc = GetDC(control);
  // Sends the colour request as the control would, checks that the link answers with a null brush
  // and transparent background, and returns the text colour the link put on the DC.
  auto colourRequest = [&] {
    LRESULT brush = SendMessageW(host.Window(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(control));
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH)), brush);
    EXPECT_EQ(TRANSPARENT, GetBkMode(dc));
    return GetTextColor(dc);
  };
  EXPECT_EQ(RGB(251, 134, 56), colourRequest());
  // The point (3,3) lies inside the 300x20 control, so the move counts as entering it.
  SendMessageW(control, WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
  EXPECT_TRUE(link.Hovering());
  EXPECT_EQ(RGB(255, 0, 0), colourRequest());
  SendMessageW(control, WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(link.Hovering());
  EXPECT_EQ(RGB(251, 134, 56), colourRequest());
  ReleaseDC(control, dc);
}

TEST_F(HyperLinkTest, DefaultColourIsLinkBlue) {
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  ASSERT_TRUE(link.Attach(control));
  EXPECT_EQ(RGB(0, 0, 238), link.TextColour());
}

TEST_F(HyperLinkTest, TooltipShowsTheAddress) {
  HWND control = host.AddStatic(1002, L"Velmora首页", 0, {10, 10, 300, 30});
  CHyperLink link;
  link.SetURL(L"http://www.velmora.test/a");
  ASSERT_TRUE(link.Attach(control));
  ASSERT_NE(nullptr, link.Tooltip());
  EXPECT_EQ(1, SendMessageW(link.Tooltip(), TTM_GETTOOLCOUNT, 0, 0));
  auto tipText = [&] {
    wchar_t text[256] = {};
    TTTOOLINFOW info = {};
    // wParam of TTM_GETTEXTW gives the buffer length in characters. The tool is looked up by the
    // control handle and ID 1, the single tool the count above shows.
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.hwnd = control;
    info.uId = 1;
    info.lpszText = text;
    SendMessageW(link.Tooltip(), TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&info));
    return std::wstring(text);
  };
  EXPECT_EQ(L"http://www.velmora.test/a", tipText());
  // Setting the address after attaching must also update the existing tooltip's text, not just the
  // stored address.
  link.SetURL(L"http://www.velmora.test/b");
  EXPECT_EQ(L"http://www.velmora.test/b", tipText());
}

// Whether the link loaded a cursor depends on the system. If it did, WM_SETCURSOR must be handled
// and must install that cursor. If not, a null handle is left and the current cursor stays
// something else.
TEST_F(HyperLinkTest, CursorIsSetOnlyWhenOneWasLoaded) {
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  ASSERT_TRUE(link.Attach(control));
  LRESULT handled = SendMessageW(control, WM_SETCURSOR, reinterpret_cast<WPARAM>(control),
                                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  if (link.Cursor()) {
    EXPECT_EQ(TRUE, handled);
    EXPECT_EQ(link.Cursor(), GetCursor());
  } else {
    EXPECT_NE(link.Cursor(), GetCursor());
  }
}

// Destroying the control alone must clear the link's handle and take the tooltip window with it,
// before the link object itself goes away.
TEST_F(HyperLinkTest, DestroyingTheControlReleasesTheLink) {
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  ASSERT_TRUE(link.Attach(control));
  HWND tooltip = link.Tooltip();
  DestroyWindow(control);
  EXPECT_EQ(nullptr, link.Handle());
  EXPECT_FALSE(IsWindow(tooltip));
}

// A stand-in browser registered for ".htm", copied to a short path so the registered command
// stays within the 260-byte registry buffer.
class ClickTest : public HyperLinkTest {
 protected:
  void SetUp() override {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring folder(own);
    // Erasing after the last separator keeps the trailing backslash, so the helper's name can be
    // appended directly.
    folder.erase(folder.find_last_of(L"\\/") + 1);
    m_browser = temp.Path(L"b.exe");
    ASSERT_TRUE(CopyFileW((folder + L"record_command_line.exe").c_str(), m_browser.c_str(), FALSE));
    m_record = temp.Path(L"line.txt");
    // The copied helper learns from this variable where to write the command line it was started
    // with.
    SetEnvironmentVariableW(L"VELMORA_RECORD_FILE", m_record.c_str());
  }
  void TearDown() override {
    // Both variables are cleared so later tests do not inherit them; the browser variable is set
    // only by the expandable-command case.
    SetEnvironmentVariableW(L"VELMORA_RECORD_FILE", nullptr);
    SetEnvironmentVariableW(L"VELMORA_TEST_BROWSER", nullptr);
  }

  // Polls for up to 15000 ms, pumping messages, until the record file exists. It then returns what
  // a single read of at most 2048 bytes gives.
  std::string RecordedLine() {
    std::string line;
    testsupport::PumpUntil(
        [&] {
          HANDLE f = CreateFileW(m_record.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
          if (f == INVALID_HANDLE_VALUE) return false;
          char buffer[2048];
          DWORD read = 0;
          ReadFile(f, buffer, sizeof(buffer), &read, nullptr);
          CloseHandle(f);
          line.assign(buffer, read);
          return true;
        },
        15000);
    return line;
  }

  static std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the paths here are plain ASCII
  }

  // Clicks the control the way the mouse does.
  void Click(HWND control) {
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    SendMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
    // Pumps what is already queued, so work the click posted runs before the test checks its
    // results.
    testsupport::PumpPending();
  }

  testsupport::TempFolder temp;
  testsupport::RegistryClasses classes;
  std::wstring m_browser;
  std::wstring m_record;
};

// The shell hook reports no association, so the link falls back to the open command of the class
// registered for ".htm" under the given classes root. With a quoted "%1", the placeholder is
// dropped, leaving the space before it. A space and the quoted address are then appended, hence
// the two spaces. Without a placeholder, one space is added, and an expandable value has its
// environment reference expanded first.
TEST_F(ClickTest, ShellFailureRunsTheRegisteredBrowser) {
  struct Case {
    const char* name;
    std::wstring registered;
    DWORD type;
    std::string expected;
  };
  const std::string url =
      "http://www.velmora.test/portal/cn/produnt/use_patternmain.jsp?btn=3#desk";
  const std::string quoted = "\"" + Narrow(m_browser) + "\"";
  const std::string quotedUrl = "\"" + url + "\"";
  // The expandable command names the browser only through an environment reference.
  SetEnvironmentVariableW(L"VELMORA_TEST_BROWSER", m_browser.c_str());
  const Case cases[] = {
      {"quoted placeholder", L"\"" + m_browser + L"\" -nohome \"%1\"", REG_SZ,
       quoted + " -nohome  " + quotedUrl},
      {"no placeholder", L"\"" + m_browser + L"\" -nohome", REG_SZ, quoted + " -nohome " + quotedUrl},
      {"expandable command", L"\"%VELMORA_TEST_BROWSER%\" -nohome \"%1\"", REG_EXPAND_SZ,
       quoted + " -nohome  " + quotedUrl},
  };
  for (const Case& c : cases) {
    // Removing the previous case's record makes RecordedLine wait for this case's output.
    DeleteFileW(m_record.c_str());
    classes.Set(L".htm", L"velmora.page");
    classes.Set(L"velmora.page\\shell\\open\\command", c.registered, c.type);
    HWND control = host.AddStatic(1005, L"点击进入下载页面", 0, {10, 10, 300, 30});
    CHyperLink link;
    link.SetURL(std::wstring(url.begin(), url.end()));
    int shellCalls = 0;
    link.SetShellOpen([&](const std::wstring&) {
      ++shellCalls;
      return static_cast<INT_PTR>(31);  // SE_ERR_NOASSOC
    });
    link.SetClassesRoot(classes.Root());
    ASSERT_TRUE(link.Attach(control));
    host.Host(&link);
    // Hovering is set before the click so the test can check that the click clears it.
    SendMessageW(control, WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
    ASSERT_TRUE(link.Hovering());
    Click(control);
    EXPECT_EQ(1, shellCalls) << c.name;
    EXPECT_EQ(c.expected, RecordedLine()) << c.name;
    EXPECT_FALSE(link.Hovering()) << c.name;
    // Destroying the control keeps the next case's new control the only child with ID 1005.
    DestroyWindow(control);
  }
}

TEST_F(ClickTest, ShellSuccessOpensOnlyThroughTheShell) {
  classes.Set(L".htm", L"velmora.page");
  classes.Set(L"velmora.page\\shell\\open\\command", L"\"" + m_browser + L"\" \"%1\"");
  HWND control = host.AddStatic(1002, L"http://www.velmora.test", 0, {10, 10, 300, 30});
  CHyperLink link;
  std::wstring opened;
  link.SetShellOpen([&](const std::wstring& url) {
    opened = url;
    // In ShellExecute's convention a value above 32 means success. The link must then start
    // nothing itself, so no record file appears.
    return static_cast<INT_PTR>(42);
  });
  link.SetClassesRoot(classes.Root());
  ASSERT_TRUE(link.Attach(control));
  host.Host(&link);
  Click(control);
  EXPECT_EQ(L"http://www.velmora.test", opened);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(m_record.c_str()));
}

}  // namespace
