// The About dialog, opened from the main dialog's system menu and on its own: texts and the
// version line of the running program (this test program carries version 1.4.3.0).
#include "updater/ui/about_dlg.h"

#include "tests/updater/ui/dialog_fixture.h"
#include "tests/updater/ui/modal_script.h"
#include "updater/ui/dialog_actions.h"
#include "updater/ui/resource.h"

namespace {

using testsupport::MainDialogTest;
using testsupport::ModalScript;
using testsupport::Utf8;
using testsupport::WindowText;

// The About dialog's texts, read while it is open.
struct AboutSeen {
  std::wstring caption, ok, version;
};

// Runs `run` (which opens the About dialog modally) and reads the About dialog's texts.
AboutSeen WatchAbout(HWND owner, const std::function<void()>& run, bool* timedOut) {
  AboutSeen seen;
  HWND about = nullptr;
  // A single step: the first function waits for a dialog-class window owned by owner, and the
  // second reads its texts and posts IDOK, so the modal loop ends and run returns.
  ModalScript script({
      {"about open",
       [&] {
         about = testsupport::FindOwnWindow(L"#32770", owner);
         return about != nullptr;
       },
       [&] {
         seen.caption = WindowText(about);
         seen.ok = WindowText(GetDlgItem(about, IDOK));
         seen.version = WindowText(GetDlgItem(about, IDC_ABOUT_VERSION));
         PostMessageW(about, WM_COMMAND, IDOK, 0);
       }},
  });
  run();
  *timedOut = script.TimedOut();
  return seen;
}

TEST_F(MainDialogTest, SystemMenuAboutShowsTheRunningVersion) {
  struct Case {
    const wchar_t* language;
    WPARAM command;
  };
  // Both languages with IDM_ABOUTBOX, plus a third command value that must open the About dialog
  // as well.
  for (Case c : {Case{L"chs", IDM_ABOUTBOX}, Case{L"cht", IDM_ABOUTBOX}, Case{L"chs", 0x1F}}) {
    HWND window = Open(kLaunchInteractiveNoTray, 1, c.language);
    bool timedOut = false;
    AboutSeen seen = WatchAbout(
        window, [&] { SendMessageW(window, WM_SYSCOMMAND, c.command, 0); }, &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Utf8(GetUiText(40, c.language)), Utf8(seen.caption));
    EXPECT_EQ(Utf8(GetUiText(3, c.language)), Utf8(seen.ok));
    EXPECT_EQ(Utf8(GetUiText(1, c.language) + L" " + GetUiText(42, c.language) + L" 1.4.3"),
              Utf8(seen.version));
    // Closes the main dialog so the next case opens a new one.
    TearDown();
  }
}

TEST_F(MainDialogTest, OtherSystemCommandsOpenNoAbout) {
  HWND window = Open(kLaunchInteractiveNoTray, 1);
  // SC_MINIMIZE goes to the default handling and opens nothing of ours.
  SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  testsupport::PumpPending();
  EXPECT_EQ(nullptr, testsupport::FindOwnWindow(L"#32770", window));
  EXPECT_TRUE(IsIconic(window));
}

TEST(AboutDialog, KeepsTheTemplateLineWhenTheOwnPathCannotBeRead) {
  testsupport::PrepareDialogClasses();
  // A path reader that always fails makes the dialog keep the version line of its template,
  // spacing included.
  CAboutDlg about(L"chs", [](std::wstring*) { return false; });
  bool timedOut = false;
  AboutSeen seen = WatchAbout(
      nullptr, [&] { about.DoModal(); }, &timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(Utf8(L"Velmora更新    版本 1.0.3 "), Utf8(seen.version));
  EXPECT_EQ(Utf8(GetUiText(40, L"chs")), Utf8(seen.caption));
}

TEST(AboutDialog, VersionLineOfAFile) {
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  // Built from this test program's own file, so the version reads 1.4.3 with single spaces, unlike
  // the template line.
  EXPECT_EQ(Utf8(L"Velmora更新 版本 1.4.3"), Utf8(AboutVersionLine(L"chs", own)));
  std::wstring path;
  // OwnModulePath must give the same path as GetModuleFileNameW.
  ASSERT_TRUE(CAboutDlg::OwnModulePath(&path));
  EXPECT_EQ(Utf8(own), Utf8(path));
}

}  // namespace
