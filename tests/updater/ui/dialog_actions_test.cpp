// The main dialog's decisions: what the action button starts, which tray messages bring the
// dialog up, when Cancel asks, and the About item of the system menu.
#include "updater/ui/dialog_actions.h"

#include <string>

#include "gtest/gtest.h"
#include "updater/base/ui_texts.h"

namespace {

const char* Name(ActionStep step) {
  switch (step) {
    case ActionStep::kNothing:
      return "nothing";
    case ActionStep::kQueueDownloads:
      return "QueueDownloads";
    case ActionStep::kInstall:
      return "InstallUpdate";
    case ActionStep::kFetchManifest:
      return "FetchManifest";
    case ActionStep::kBeginCheck:
      return "BeginCheck";
  }
  return "?";
}

TEST(DialogActions, ActionButtonByCaptionAndState) {
  struct Case {
    int captionText;  // 0: a caption that is none of the three
    UpdateState state;
    ActionStep expected;
  };
  const Case cases[] = {
      {5, UpdateAvailable, ActionStep::kQueueDownloads},
      {5, Downloading, ActionStep::kQueueDownloads},
      {7, ReadyToInstall, ActionStep::kInstall},
      {7, Idle, ActionStep::kInstall},
      {6, ManifestFailed, ActionStep::kFetchManifest},
      {6, DownloadFailed, ActionStep::kQueueDownloads},
      {6, InstallFailed, ActionStep::kInstall},
      {6, CheckFailed, ActionStep::kBeginCheck},
      {6, Downloading, ActionStep::kNothing},
      {6, Idle, ActionStep::kNothing},
      {6, Checking, ActionStep::kNothing},
      {0, DownloadFailed, ActionStep::kNothing},
      {3, Idle, ActionStep::kNothing},
  };
  for (const wchar_t* language : {L"chs", L"cht"}) {
    for (const Case& c : cases) {
      std::wstring caption = c.captionText ? GetUiText(c.captionText, language) : L"Download";
      ActionStep got = ChooseAction(caption, c.state, language);
      EXPECT_EQ(c.expected, got) << "text " << c.captionText << " state " << c.state << ": "
                                 << Name(got);
    }
  }
  // A caption of the other language does not count.
  EXPECT_EQ(ActionStep::kNothing, ChooseAction(GetUiText(5, L"cht"), UpdateAvailable, L"chs"));
}

TEST(DialogActions, TrayActivation) {
  for (UINT m = 0; m < 0x500; ++m) {
    bool expected = (m >= WM_LBUTTONDOWN && m <= WM_RBUTTONDBLCLK) || m == WM_USER + 5;
    EXPECT_EQ(expected, IsTrayActivation(m)) << std::hex << m;
  }
}

TEST(DialogActions, CancelAsksUnlessIdle) {
  for (int s = Idle; s <= CheckFailed; ++s) {
    EXPECT_EQ(s != Idle, CancelNeedsQuestion(static_cast<UpdateState>(s))) << s;
  }
}

TEST(DialogActions, AboutCommands) {
  for (WPARAM c : {0x10u, 0x11u, 0x1Fu}) EXPECT_TRUE(IsAboutCommand(c)) << c;
  for (WPARAM c :
       {0x0u, 0xFu, 0x20u, static_cast<WPARAM>(SC_CLOSE), static_cast<WPARAM>(SC_MINIMIZE)}) {
    EXPECT_FALSE(IsAboutCommand(c)) << c;
  }
}

TEST(DialogActions, AboutItemNeedsItsText) {
  struct Case {
    std::wstring text;
    bool added;
  };
  for (const Case& c : {Case{GetUiText(40, L"chs"), true}, Case{GetUiText(51, L"chs"), false}}) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 0xF060, L"close");
    EXPECT_EQ(c.added, AddAboutItem(menu, c.text));
    EXPECT_EQ(c.added ? 3 : 1, GetMenuItemCount(menu));
    if (c.added) {
      wchar_t item[128] = {};
      GetMenuStringW(menu, IDM_ABOUTBOX, item, 128, MF_BYCOMMAND);
      EXPECT_EQ(c.text + L"(&A)...", std::wstring(item));
    }
    DestroyMenu(menu);
  }
  EXPECT_FALSE(AddAboutItem(nullptr, L"x"));
}

}  // namespace
