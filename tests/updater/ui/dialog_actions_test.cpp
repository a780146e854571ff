// The main dialog's decisions: which tray messages bring the dialog up, when Cancel asks, and the
// About item of the system menu.
#include "updater/ui/dialog_actions.h"

#include <string>

#include "gtest/gtest.h"
#include "updater/base/ui_texts.h"

namespace {

// Every message value below 0x500 is checked, so a value outside the mouse-button range from
// WM_LBUTTONDOWN to WM_RBUTTONDBLCLK, other than WM_USER + 5, is shown to be refused, not only a
// few chosen ones.
TEST(DialogActions, TrayActivation) {
  for (UINT m = 0; m < 0x500; ++m) {
    bool expected = (m >= WM_LBUTTONDOWN && m <= WM_RBUTTONDBLCLK) || m == WM_USER + 5;
    EXPECT_EQ(expected, IsTrayActivation(m)) << std::hex << m;
  }
}

TEST(DialogActions, CancelAsksUnlessIdle) {
  // The loop walks each integer from Idle to CheckFailed and casts it, so it counts on the states
  // lying in one unbroken run; a state placed after CheckFailed would not be covered.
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

// Text 40 is expected to add the item and text 51 to add nothing. When the item is added, the
// menu's single close item grows to three, so AddAboutItem puts in two entries: the About item and
// one more.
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
  // A null menu is refused instead of being written to.
  EXPECT_FALSE(AddAboutItem(nullptr, L"x"));
}

}  // namespace
