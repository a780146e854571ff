// Pictures of the dialogs as the user sees them, written as PNG files into the screenshot folder
// (VELMORA_SCREENSHOT_DIR, else the test's working folder). The checks make sure the pictures
// show something: the Chinese texts must have been drawn as glyphs, and a glyph-less font would
// leave the line of text as empty boxes of uniform width.
#include "tests/updater/ui/dialog_fixture.h"
#include "tests/updater/ui/modal_script.h"
#include "updater/ui/about_dlg.h"
#include "updater/ui/dlg_install.h"
#include "updater/ui/layout.h"
#include "updater/ui/resource.h"

namespace {

using testsupport::MainDialogTest;

std::wstring PathIn(const std::wstring& name) {
  return testsupport::ScreenshotFolder() + L"\\" + name;
}

bool FileHasBytes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > 0;
}

// Whether the font a control draws with has a glyph for every character of its text.
bool FontHasGlyphs(HWND control) {
  std::wstring text = testsupport::WindowText(control);
  HDC dc = GetDC(control);
  HGDIOBJ old =
      SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  std::vector<WORD> glyphs(text.size());
  DWORD n = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                             GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  if (n == GDI_ERROR) return false;
  for (WORD g : glyphs) {
    if (g == 0xFFFF) return false;
  }
  return true;
}

TEST_F(MainDialogTest, MainDialogPictures) {
  struct Case {
    const wchar_t* language;
    const wchar_t* file;
  };
  for (Case c : {Case{L"chs", L"main-dialog-chs.png"}, Case{L"cht", L"main-dialog-cht.png"}}) {
    HWND window = Open(kLaunchInteractiveNoTray, 1, c.language);
    dialog->SetStatusText(GetUiText(21, c.language));
    dialog->AppendReleaseNotes(GetUiText(12, c.language) + L":\n    " + GetUiText(13, c.language) +
                               L"：1.4.3\n\n" + GetUiText(19, c.language) + L":\n");
    EXPECT_TRUE(FontHasGlyphs(GetDlgItem(window, IDC_MANUAL_AFTER)))
        << "no CJK glyphs in the dialog font";
    std::wstring path = PathIn(c.file);
    DeleteFileW(path.c_str());
    EXPECT_TRUE(testsupport::SaveWindowPng(window, path));
    EXPECT_TRUE(FileHasBytes(path));
    TearDown();
  }
}

TEST(Screenshots, PleaseWaitPicture) {
  testsupport::PrepareDialogClasses();
  CEMDlgInstall dialog(GetUiText(44, L"chs"));
  ASSERT_TRUE(dialog.Create(nullptr));
  dialog.ShowAndActivate();
  HWND label = GetDlgItem(dialog.GetSafeHwnd(), IDC_INSTALL_MESSAGE);
  EXPECT_TRUE(FontHasGlyphs(label));
  std::wstring path = PathIn(L"please-wait.png");
  DeleteFileW(path.c_str());
  EXPECT_TRUE(testsupport::SaveWindowPng(dialog.GetSafeHwnd(), path));
  EXPECT_TRUE(FileHasBytes(path));
}

TEST(Screenshots, AboutPicture) {
  testsupport::PrepareDialogClasses();
  CAboutDlg about(L"chs");
  std::wstring path = PathIn(L"about.png");
  DeleteFileW(path.c_str());
  bool saved = false;
  testsupport::ModalScript script({
      {"about visible", [&] { return about.GetSafeHwnd() && IsWindowVisible(about.GetSafeHwnd()); },
       [&] {
         saved = testsupport::SaveWindowPng(about.GetSafeHwnd(), path);
         PostMessageW(about.GetSafeHwnd(), WM_COMMAND, IDOK, 0);
       }},
  });
  EXPECT_EQ(IDOK, about.DoModal());
  EXPECT_FALSE(script.TimedOut());
  EXPECT_TRUE(saved);
  EXPECT_TRUE(FileHasBytes(path));
}

}  // namespace
