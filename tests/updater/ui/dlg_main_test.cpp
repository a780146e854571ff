// The main dialog as a real window: what its initialisation leaves on screen in both languages,
// hidden start, tray icon, buttons, Cancel, focus, the About item and the instance handshake.

#include "tests/updater/ui/dialog_fixture.h"
#include "tests/updater/ui/modal_script.h"
#include "updater/app/instance_handshake.h"
#include "updater/ui/dialog_actions.h"
#include "updater/ui/layout.h"
#include "updater/ui/product_site.h"
#include "updater/ui/resource.h"

namespace {

using testsupport::MainDialogTest;
using testsupport::ModalScript;
using testsupport::RectInParent;
using testsupport::ScriptStep;
using testsupport::Utf8;
using testsupport::WindowText;

// Shorthand for the UI text of an id in a language.
std::wstring Texts(int id, const std::wstring& language) { return GetUiText(id, language); }

// The wide code is given to the dialog; the narrow name labels failures, since the stream takes it
// directly.
struct LanguageCase {
  const wchar_t* code;
  const char* name;
};

// The fixture holds one dialog. Each pass therefore calls TearDown itself before the next Open
// replaces it.
TEST_F(MainDialogTest, InitialisationSetsTextsInTheChosenLanguage) {
  for (LanguageCase c : {LanguageCase{L"chs", "chs"}, LanguageCase{L"cht", "cht"}}) {
    HWND window = Open(kLaunchInteractiveNoTray, 1, c.code);
    EXPECT_EQ(Utf8(Texts(1, c.code)), Utf8(WindowText(window))) << c.name;
    EXPECT_EQ(Utf8(Texts(5, c.code)), Utf8(WindowText(Item(IDC_ACTION)))) << c.name;
    EXPECT_EQ(Utf8(Texts(4, c.code)), Utf8(WindowText(Item(IDC_CANCEL_BUTTON)))) << c.name;
    // The home-page label is text 43 with a colon added by the dialog.
    EXPECT_EQ(Utf8(Texts(43, c.code) + L":"), Utf8(WindowText(Item(IDC_HOMEPAGE_LABEL)))) << c.name;
    // The link shows the product site whatever the language.
    EXPECT_EQ(Utf8(kProductSite), Utf8(WindowText(Item(IDC_HOMEPAGE_LINK)))) << c.name;
    EXPECT_EQ(Utf8(Texts(48, c.code)), Utf8(WindowText(Item(IDC_MANUAL_BEFORE)))) << c.name;
    EXPECT_EQ(Utf8(Texts(50, c.code)), Utf8(WindowText(Item(IDC_MANUAL_LINK)))) << c.name;
    EXPECT_EQ(Utf8(Texts(49, c.code)), Utf8(WindowText(Item(IDC_MANUAL_AFTER)))) << c.name;
    TearDown();
  }
}

// TemplateRect maps the template's rectangle 7, 108, 37, 8 to pixels, so the comparisons hold at
// any font size.
TEST_F(MainDialogTest, HomePageLineIsLaidOutAfterItsLabel) {
  Open(kLaunchInteractiveNoTray, 1);
  HWND label = Item(IDC_HOMEPAGE_LABEL);
  HWND link = Item(IDC_HOMEPAGE_LINK);
  RECT templateLabel = TemplateRect(7, 108, 37, 8);
  RECT l = RectInParent(label);
  RECT k = RectInParent(link);
  // The label keeps its place and height and is exactly as wide as its text plus 2 pixels.
  EXPECT_EQ(templateLabel.left, l.left);
  EXPECT_EQ(templateLabel.top, l.top);
  EXPECT_EQ(templateLabel.bottom - templateLabel.top, l.bottom - l.top);
  // The label is sized to its text plus 2 pixels rather than kept at its template width.
  EXPECT_EQ(MeasureText(label).cx + 2, l.right - l.left);
  // The link starts 5 pixels after it, on the same top, and is sized to its own text.
  EXPECT_EQ(l.right + 5, k.left);
  EXPECT_EQ(l.top, k.top);
  SIZE linkText = MeasureText(link);
  // The link takes its text's measured width and height, not the template's 8 units.
  EXPECT_EQ(linkText.cx, k.right - k.left);
  EXPECT_EQ(linkText.cy, k.bottom - k.top);
}

// The three parts of the manual-download sentence are laid end to end, each next part starting at
// the previous part's right edge.
TEST_F(MainDialogTest, ManualDownloadLineRunsOnWithoutGaps) {
  Open(kLaunchInteractiveNoTray, 1);
  HWND before = Item(IDC_MANUAL_BEFORE);
  HWND link = Item(IDC_MANUAL_LINK);
  HWND after = Item(IDC_MANUAL_AFTER);
  RECT templateBefore = TemplateRect(7, 125, 81, 8);
  RECT templateAfter = TemplateRect(171, 125, 96, 8);
  RECT b = RectInParent(before);
  RECT k = RectInParent(link);
  RECT a = RectInParent(after);
  // Only the first part keeps its template left and top, and the last part keeps only its template
  // top. Every other position follows from the text widths.
  EXPECT_EQ(templateBefore.left, b.left);
  EXPECT_EQ(templateBefore.top, b.top);
  EXPECT_EQ(MeasureText(before).cx + 2, b.right - b.left);
  EXPECT_EQ(b.right, k.left);
  EXPECT_EQ(b.top, k.top);
  EXPECT_EQ(MeasureText(link).cx, k.right - k.left);
  EXPECT_EQ(k.right, a.left);
  EXPECT_EQ(templateAfter.top, a.top);
  EXPECT_EQ(MeasureText(after).cx + 2, a.right - a.left);
}

// No client database is set up here, so the built-in addresses apply.
TEST_F(MainDialogTest, LinksGoToTheBuiltInAddressesWithoutConfiguration) {
  Open(kLaunchInteractiveNoTray, 1);
  EXPECT_EQ(Utf8(kProductSite), Utf8(dialog->HomePageLink().URL()));
  EXPECT_EQ(Utf8(std::wstring(kProductSite) + kManualDownloadPath),
            Utf8(dialog->ManualDownloadLink().URL()));
  // Colours are compared as COLORREF values made by RGB, which lays out red, green and blue in
  // that order.
  EXPECT_EQ(RGB(0, 0, 238), dialog->HomePageLink().TextColour());
  EXPECT_EQ(RGB(251, 134, 56), dialog->ManualDownloadLink().TextColour());
  LOGFONTW font = {};
  ASSERT_TRUE(GetObjectW(dialog->HomePageLink().LinkFont(), sizeof(font), &font));
  EXPECT_TRUE(font.lfUnderline);
  ASSERT_TRUE(GetObjectW(dialog->ManualDownloadLink().LinkFont(), sizeof(font), &font));
  EXPECT_TRUE(font.lfUnderline);
}

TEST_F(MainDialogTest, WindowPiecesAfterInitialisation) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  // Progress bar: 1..100 at 0, hidden until a download runs.
  HWND progress = Item(IDC_PROGRESS);
  EXPECT_FALSE(IsWindowVisible(progress));
  // PBM_GETRANGE returns the low limit when wParam is TRUE and the high limit when it is FALSE.
  EXPECT_EQ(1, SendMessageW(progress, PBM_GETRANGE, TRUE, 0));
  EXPECT_EQ(100, SendMessageW(progress, PBM_GETRANGE, FALSE, 0));
  // Position 0 was set; the control keeps it at the lower end of its range.
  EXPECT_EQ(1, SendMessageW(progress, PBM_GETPOS, 0, 0));
  // Icons, big and small.
  EXPECT_NE(0, SendMessageW(window, WM_GETICON, ICON_BIG, 0));
  EXPECT_NE(0, SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  // The drag icon answered by WM_QUERYDRAGICON is the same handle as the big icon.
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0),
            SendMessageW(window, WM_QUERYDRAGICON, 0, 0));
  // The About item at the end of the system menu.
  HMENU menu = GetSystemMenu(window, FALSE);
  ASSERT_NE(nullptr, menu);
  int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  // The About item is the last entry of the system menu, with a separator directly before it.
  EXPECT_EQ(static_cast<UINT>(IDM_ABOUTBOX), GetMenuItemID(menu, count - 1));
  wchar_t item[128] = {};
  GetMenuStringW(menu, IDM_ABOUTBOX, item, 128, MF_BYCOMMAND);
  EXPECT_EQ(Utf8(Texts(40, L"chs") + L"(&A)..."), Utf8(item));
  EXPECT_EQ(MF_SEPARATOR, GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR);
  // The please-wait dialog exists, owned by this one, hidden.
  HWND pleaseWait = dialog->PleaseWait().GetSafeHwnd();
  ASSERT_NE(nullptr, pleaseWait);
  // The please-wait dialog is created with the main dialog and owned by it, so it goes away with
  // its owner.
  EXPECT_EQ(window, GetWindow(pleaseWait, GW_OWNER));
  EXPECT_FALSE(IsWindowVisible(pleaseWait));
  // The update folder lies below the install folder, which is this program's folder here.
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring folder(own);
  // Cutting at the last backslash drops the file name and keeps the folder. The expected path then
  // appends "/update" with a forward slash.
  folder.erase(folder.find_last_of(L'\\'));
  EXPECT_EQ(Utf8(folder + L"/update"), Utf8(dialog->UpdateFolder()));
  // The update check begins at once.
  EXPECT_EQ(Checking, dialog->State());
  // transport.queries counts the checks sent to the recording transport, exactly one here.
  EXPECT_EQ(1, transport.queries);
}

// The instance property is set on the window in every mode except the second configure run, and
// removed when the window is destroyed.
TEST_F(MainDialogTest, InstancePropertyExceptInSecondConfigureRun) {
  struct Case {
    int mode;
    bool marked;
  };
  for (Case c : {Case{kLaunchInteractiveNoTray, true}, Case{kLaunchBackground, true},
                 Case{kLaunchConfigureSecond, false}}) {
    // Only the interactive no-tray start is opened visible; the other modes start hidden.
    HWND window = Open(c.mode, c.mode == kLaunchInteractiveNoTray ? 1 : 0);
    UINT_PTR value = reinterpret_cast<UINT_PTR>(GetPropW(window, kInstanceName));
    EXPECT_EQ(c.marked ? 121u : 0u, value) << c.mode;
    dialog->DestroyWindow();
    // The property is gone once DestroyWindow returns.
    EXPECT_EQ(nullptr, GetPropW(window, kInstanceName));
    TearDown();
  }
}

// In both configure modes the main dialog stays hidden and the please-wait dialog is shown in its
// place.
TEST_F(MainDialogTest, ConfigureModesShowThePleaseWaitDialog) {
  for (int mode : {kLaunchConfigure, kLaunchConfigureSecond}) {
    HWND window = Open(mode, 0);
    EXPECT_FALSE(IsWindowVisible(window)) << mode;
    EXPECT_TRUE(IsWindowVisible(dialog->PleaseWait().GetSafeHwnd())) << mode;
    TearDown();
  }
  // After the loop, an interactive start shows that the please-wait dialog stays hidden otherwise.
  Open(kLaunchInteractiveNoTray, 1);
  EXPECT_FALSE(IsWindowVisible(dialog->PleaseWait().GetSafeHwnd()));
}

// Each case opens a fresh, hidden background dialog and sends one tray notification, with the
// mouse message in lParam.
TEST_F(MainDialogTest, HiddenDialogComesUpOnlyForTrayClicks) {
  struct Case {
    LPARAM message;
    bool shows;
  };
  const Case cases[] = {
      {WM_MOUSEMOVE, false},    {WM_LBUTTONDOWN, true},  {WM_LBUTTONUP, true},
      {WM_LBUTTONDBLCLK, true}, {WM_RBUTTONDOWN, true},  {WM_RBUTTONUP, true},
      {WM_RBUTTONDBLCLK, true}, {WM_MBUTTONDOWN, false}, {WM_USER + 5, true},
      {WM_USER + 2, false},     {WM_USER + 4, false},    {0, false},
  };
  for (const Case& c : cases) {
    testsupport::ShowWatcher watcher;
    HWND window = Open(kLaunchBackground, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    // The dialog returns 0 for a tray notification whether it shows or not.
    EXPECT_EQ(0, SendMessageW(window, UM_TRAY_NOTIFY, 0, c.message));
    EXPECT_EQ(c.shows, IsWindowVisible(window) != FALSE) << std::hex << c.message;
    // Visibility follows the window: 1 once shown, 0 while it stays hidden.
    EXPECT_EQ(c.shows ? 1 : 0, dialog->Visibility()) << std::hex << c.message;
    TearDown();
  }
}

// The real start: DialogBox with the visibility flag 0, as start-up runs launch mode 1. The
// dialog must not appear, not even for a moment, before the tray icon is clicked.
TEST_F(MainDialogTest, BackgroundModeNeverShowsBeforeTheTrayClick) {
  // DoModal is used here instead of the fixture's modeless Open, so the script drives the dialog
  // from within its own modal loop.
  app.Launch().launchMode = kLaunchBackground;
  CDlgMain modal(app, &transport);
  modal.SetVisibility(0);
  modal.Tray().SetNotifyFunction(tray.Function());
  testsupport::ShowWatcher watcher;
  bool hiddenAtFirst = false;
  bool shownByClick = false;
  // Each step names a condition and an action that runs once the condition holds, and the steps
  // are taken in order.
  ModalScript script({
      {"dialog exists", [&] { return modal.GetSafeHwnd() != nullptr; }, nullptr},
      {"hidden while running",
       [&] {
         // The modal loop shows a visible template when it first runs idle, which it has once
         // the timer fires.
         hiddenAtFirst =
             !IsWindowVisible(modal.GetSafeHwnd()) && !watcher.WasShown(modal.GetSafeHwnd());
         // The step always passes; it only records the first state and then posts the click.
         return true;
       },
       [&] { PostMessageW(modal.GetSafeHwnd(), UM_TRAY_NOTIFY, 0, WM_LBUTTONUP); }},
      {"shown by the click", [&] { return IsWindowVisible(modal.GetSafeHwnd()) != FALSE; },
       [&] {
         shownByClick = true;
         // The check the dialog began has come to rest, so Cancel ends it without a question.
         modal.SetState(Idle);
         PostMessageW(modal.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_CANCEL_BUTTON, BN_CLICKED),
                      0);
       }},
  });
  // DoModal returns when Cancel ends the dialog.
  INT_PTR result = modal.DoModal();
  EXPECT_FALSE(script.TimedOut()) << script.Waiting();
  EXPECT_TRUE(hiddenAtFirst);
  EXPECT_TRUE(shownByClick);
  EXPECT_EQ(IDCANCEL, result);
  // No tray icon in launch mode 1 until the workflow adds one.
  EXPECT_EQ(0u, tray.Count(NIM_ADD));
}

TEST_F(MainDialogTest, InteractiveModeShowsAtOnceWithTheTrayIcon) {
  // Interactive mode, unlike the no-tray mode, adds the tray icon.
  HWND window = Open(kLaunchInteractive, 1);
  EXPECT_TRUE(IsWindowVisible(window));
  // The icon is added first; the check that begins then only modifies it (tip, balloon).
  ASSERT_GE(tray.calls.size(), 1u);
  EXPECT_EQ(1u, tray.Count(NIM_ADD));
  const testsupport::TraySent& add = tray.calls[0];
  EXPECT_EQ(static_cast<DWORD>(NIM_ADD), add.command);
  // The add carries the icon, the tip and the callback message, and nothing else.
  EXPECT_EQ(static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_MESSAGE), add.record.uFlags);
  EXPECT_EQ(window, add.record.hWnd);
  EXPECT_EQ(1125u, add.record.uCallbackMessage);
  EXPECT_NE(nullptr, add.record.hIcon);
  EXPECT_TRUE(dialog->Tray().Shown());
  // Destroying the window deletes the icon as the last tray call, and only once.
  dialog->DestroyWindow();
  EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), tray.calls.back().command);
  EXPECT_EQ(1u, tray.Count(NIM_DELETE));
  EXPECT_FALSE(dialog->Tray().Shown());
}

// Resetting the owning pointer without DestroyWindow must still tear down both windows and delete
// the tray icon.
TEST_F(MainDialogTest, DestroyingTheObjectFirstClosesItsWindow) {
  HWND window = Open(kLaunchInteractive, 1);
  HWND pleaseWait = dialog->PleaseWait().GetSafeHwnd();
  dialog.reset();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(IsWindow(pleaseWait));
  ASSERT_GE(tray.calls.size(), 2u);
  EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), tray.calls.back().command);
}

// TaskbarCreated is the registered message the shell sends when it restarts.
TEST_F(MainDialogTest, ShellRestartAddsTheIconAgainOnlyWhenShown) {
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  struct Case {
    int mode;
    size_t adds;
  };
  // With the icon shown, the restart adds it again: 1 add at open plus 1 for the restart gives 2.
  // Background mode has no icon, so there are 0 adds even though the dialog is opened visible.
  for (Case c : {Case{kLaunchInteractive, 2}, Case{kLaunchBackground, 0}}) {
    tray.calls.clear();
    HWND window = Open(c.mode, 1);
    SendMessageW(window, taskbarCreated, 0, 0);
    EXPECT_EQ(c.adds, tray.Count(NIM_ADD)) << c.mode;
    TearDown();
  }
}

// The recorded tray calls are cleared after opening, so only what the button press causes is
// counted.
TEST_F(MainDialogTest, ActionButtonDismissesTheBalloonAndDisablesItself) {
  HWND window = Open(kLaunchInteractive, 1);
  tray.calls.clear();
  HWND action = Item(IDC_ACTION);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_ACTION, BN_CLICKED),
               reinterpret_cast<LPARAM>(action));
  EXPECT_FALSE(IsWindowEnabled(action));
  // The balloon goes first; what the pressed Download then starts may modify the icon further.
  ASSERT_GE(tray.calls.size(), 1u);
  const NOTIFYICONDATAW& r = tray.calls[0].record;
  // The first call is a modify with NIF_INFO only, an empty balloon text and timeout 0, which
  // takes the balloon away. The title is still text 8.
  EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), tray.calls[0].command);
  EXPECT_EQ(static_cast<UINT>(NIF_INFO), r.uFlags);
  EXPECT_EQ(0u, r.uTimeout);
  EXPECT_EQ(std::wstring(), std::wstring(r.szInfo));
  EXPECT_EQ(Utf8(Texts(8, L"chs")), Utf8(r.szInfoTitle));
}

// Both routes to cancel are run: the Cancel button and the close box, as WM_SYSCOMMAND SC_CLOSE.
TEST_F(MainDialogTest, CancelWhileIdleEndsWithoutAQuestion) {
  for (bool closeBox : {false, true}) {
    app.Launch().launchMode = kLaunchInteractiveNoTray;
    CDlgMain modal(app, &transport);
    modal.Tray().SetNotifyFunction(tray.Function());
    bool askedQuestion = false;
    ModalScript script(
        {
            {"dialog visible",
             [&] { return modal.GetSafeHwnd() && IsWindowVisible(modal.GetSafeHwnd()); },
             [&] {
               // The check the dialog began has come to rest.
               modal.SetState(Idle);
               if (closeBox) {
                 PostMessageW(modal.GetSafeHwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
               } else {
                 PostMessageW(modal.GetSafeHwnd(), WM_COMMAND,
                              MAKEWPARAM(IDC_CANCEL_BUTTON, BN_CLICKED), 0);
               }
             }},
            {"no question box",
             [&] {
               // This condition holds only if a question box owned by the dialog appears. In the
               // expected run it never holds, and the dialog ends first.
               askedQuestion =
                   testsupport::FindOwnWindow(L"#32770", modal.GetSafeHwnd()) != nullptr;
               return askedQuestion;
             },
             nullptr},
        },
        3000);
    // The dialog ends with IDCANCEL by either route.
    EXPECT_EQ(IDCANCEL, modal.DoModal()) << closeBox;
    EXPECT_FALSE(askedQuestion) << closeBox;
    EXPECT_TRUE(modal.Closing()) << closeBox;
  }
}

// While an update runs, Cancel and the close box ask text 9; Cancel in the question keeps the
// dialog and the update, OK ends it.
TEST_F(MainDialogTest, CancelWhileBusyAsksFirst) {
  for (bool closeBox : {false, true}) {
    app.Launch().launchMode = kLaunchInteractiveNoTray;
    CDlgMain modal(app, &transport);
    modal.Tray().SetNotifyFunction(tray.Function());
    // The state is set to Downloading before the dialog runs, so Cancel finds it busy.
    modal.SetState(Downloading);
    HWND question = nullptr;
    std::wstring questionText, questionCaption;
    bool survivedFirst = false;
    auto pressCancel = [&] {
      if (closeBox) {
        PostMessageW(modal.GetSafeHwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
      } else {
        PostMessageW(modal.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_CANCEL_BUTTON, BN_CLICKED), 0);
      }
    };
    // The question is a standard dialog-class window (#32770) owned by the main dialog.
    auto questionOpen = [&] {
      question = testsupport::FindOwnWindow(L"#32770", modal.GetSafeHwnd());
      return question != nullptr;
    };
    ModalScript script({
        {"dialog visible",
         [&] { return modal.GetSafeHwnd() && IsWindowVisible(modal.GetSafeHwnd()); }, pressCancel},
        {"question", questionOpen,
         [&] {
           questionCaption = WindowText(question);
           // The message text is the static control 0xFFFF of the message box.
           questionText = WindowText(GetDlgItem(question, 0xFFFF));
           // Posting IDCANCEL to the box answers it with Cancel, which must leave the main dialog
           // open.
           PostMessageW(question, WM_COMMAND, IDCANCEL, 0);
         }},
        {"question answered", [&] { return !IsWindow(question); },
         [&] {
           // The first answer is judged after the box is gone. Cancel is then pressed again for
           // the second round.
           survivedFirst = IsWindowVisible(modal.GetSafeHwnd()) && !modal.Closing();
           pressCancel();
         }},
        {"question again", questionOpen, [&] { PostMessageW(question, WM_COMMAND, IDOK, 0); }},
    });
    EXPECT_EQ(IDCANCEL, modal.DoModal()) << closeBox;
    EXPECT_FALSE(script.TimedOut()) << script.Waiting();
    EXPECT_TRUE(survivedFirst) << closeBox;
    EXPECT_EQ(Utf8(Texts(9, L"chs")), Utf8(questionText)) << closeBox;
    // The question's caption is text 1, the main dialog's own title.
    EXPECT_EQ(Utf8(Texts(1, L"chs")), Utf8(questionCaption)) << closeBox;
    EXPECT_TRUE(modal.Closing()) << closeBox;
  }
}

// A selection inside the release notes must be the same after the focus moves away and back.
TEST_F(MainDialogTest, ReleaseNotesKeepTheirSelectionAcrossFocusChanges) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  SetForegroundWindow(window);
  dialog->AppendReleaseNotes(L"发现新版本:\n    版本号：1.4.3\n");
  dialog->AppendReleaseNotes(L"    *修复了下载问题\n");
  HWND notes = Item(IDC_RELEASE_NOTES);
  // With lParam TRUE, wParam is taken as the control handle to focus, not as a direction.
  SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(notes), TRUE);
  CHARRANGE chosen = {4, 9};
  // EM_EXSETSEL selects characters 4 up to 9.
  SendMessageW(notes, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&chosen));
  // Away to the Cancel button and back, the way the dialog manager moves the focus.
  SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_CANCEL_BUTTON)), TRUE);
  // The queued focus messages are processed before the focus is checked.
  testsupport::PumpPending();
  EXPECT_NE(notes, GetFocus());
  SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(notes), TRUE);
  testsupport::PumpPending();
  EXPECT_EQ(notes, GetFocus());
  CHARRANGE now = {};
  SendMessageW(notes, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&now));
  EXPECT_EQ(4, now.cpMin);
  EXPECT_EQ(9, now.cpMax);
}

TEST_F(MainDialogTest, ReleaseNotesTakeChineseText) {
  Open(kLaunchInteractiveNoTray, 1);
  dialog->AppendReleaseNotes(L"新版本的描述:\n");
  dialog->AppendReleaseNotes(L"    *說明");
  GETTEXTEX how = {};
  wchar_t text[128] = {};
  // cb is the buffer's size in bytes, not in characters.
  how.cb = sizeof(text);
  how.flags = GT_DEFAULT;
  // Code page 1200 asks for the text as UTF-16, so the Chinese characters come back unchanged.
  how.codepage = 1200;
  SendMessageW(Item(IDC_RELEASE_NOTES), EM_GETTEXTEX, reinterpret_cast<WPARAM>(&how),
               reinterpret_cast<LPARAM>(text));
  std::wstring got(text);
  // Rich edit keeps paragraph ends as carriage returns.
  for (wchar_t& ch : got) {
    if (ch == L'\r') ch = L'\n';
  }
  EXPECT_EQ(Utf8(L"新版本的描述:\n    *說明"), Utf8(got));
  // ClearReleaseNotes leaves the control empty.
  dialog->ClearReleaseNotes();
  EXPECT_EQ(0, GetWindowTextLengthW(Item(IDC_RELEASE_NOTES)));
}

TEST_F(MainDialogTest, HandshakeShowsAHiddenDialog) {
  HWND window = Open(kLaunchBackground, 0);
  // A background start (code 201) restarts the check without showing anything.
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchBackground));
  EXPECT_FALSE(IsWindowVisible(window));
  // A request from an interactive start (code 200) shows it.
  EXPECT_EQ(1, SendInstanceHandshake(window, kLaunchInteractive));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(1, dialog->Visibility());
  // Anything that is not the handshake goes on to the default handling.
  char payload[] = "not the token";
  // dwData 200 alone is not enough; a payload that is not the handshake's token returns 0.
  COPYDATASTRUCT data = {200, sizeof(payload), payload};
  EXPECT_EQ(0, SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)));
}

// Each view method is checked on the control it drives.
TEST_F(MainDialogTest, ViewDrivesTheControls) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  dialog->SetStatusText(Texts(21, L"chs"));
  EXPECT_EQ(Utf8(Texts(21, L"chs")), Utf8(WindowText(Item(IDC_STATUS))));
  // SetActionButton sets the text and the enabled state together; EnableActionButton changes only
  // the enabled state.
  dialog->SetActionButton(Texts(7, L"chs"), false);
  EXPECT_EQ(Utf8(Texts(7, L"chs")), Utf8(WindowText(Item(IDC_ACTION))));
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_ACTION)));
  dialog->EnableActionButton(true);
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_ACTION)));
  dialog->SetCancelButton(Texts(3, L"chs"), false);
  EXPECT_EQ(Utf8(Texts(3, L"chs")), Utf8(WindowText(Item(IDC_CANCEL_BUTTON))));
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_CANCEL_BUTTON)));
  dialog->ShowProgress(true);
  dialog->SetProgress(42);
  EXPECT_TRUE(IsWindowVisible(Item(IDC_PROGRESS)));
  EXPECT_EQ(42, SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0));
  tray.calls.clear();
  // The tip and the balloon each cause exactly one tray call, so 2 calls are expected after the
  // clear.
  dialog->SetTrayTip(L"正在下载更新文件: 42/%");
  dialog->ShowTrayBalloon(Texts(32, L"chs"), Texts(8, L"chs"));
  ASSERT_EQ(2u, tray.calls.size());
  // The tip update carries only NIF_TIP.
  EXPECT_EQ(static_cast<UINT>(NIF_TIP), tray.calls[0].record.uFlags);
  // The balloon asks for a timeout of 300000 and carries the info icon flag and the text 32
  // message.
  EXPECT_EQ(300000u, tray.calls[1].record.uTimeout);
  EXPECT_EQ(static_cast<DWORD>(NIIF_INFO), tray.calls[1].record.dwInfoFlags);
  EXPECT_EQ(Utf8(Texts(32, L"chs")), Utf8(tray.calls[1].record.szInfo));
  dialog->ShowPleaseWait();
  EXPECT_TRUE(IsWindowVisible(dialog->PleaseWait().GetSafeHwnd()));
  dialog->HidePleaseWait();
  EXPECT_FALSE(IsWindowVisible(dialog->PleaseWait().GetSafeHwnd()));
  dialog->EnableCancelButton(true);
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_CANCEL_BUTTON)));
  dialog->FocusCancelButton();
  // FocusCancelButton moves the keyboard focus to the Cancel button.
  EXPECT_EQ(Item(IDC_CANCEL_BUTTON), GetFocus());
  EXPECT_TRUE(dialog->DialogVisible());
  // HideDialog hides the window, and DialogVisible follows.
  dialog->HideDialog();
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(dialog->DialogVisible());
}

}  // namespace
