// The please-wait dialog: its line, the growth for a line wider than the template, and its place
// in the middle of the work area.
#include "updater/ui/dlg_install.h"

#include "tests/updater/ui/dialog_fixture.h"
#include "updater/ui/layout.h"
#include "updater/ui/resource.h"

namespace {

using testsupport::RectInParent;
using testsupport::Utf8;
using testsupport::WindowText;

// Registers the common-control and rich-edit classes once for the whole suite, before any
// please-wait dialog is created.
class PleaseWaitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::PrepareDialogClasses(); }
};

// The expected origin comes from CenteredOrigin applied to the window's own size, so this checks
// that the dialog placed itself by that rule within the work area.
void ExpectCentred(HWND window) {
  RECT work = {}, r = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &r);
  POINT expected = CenteredOrigin(work, SIZE{r.right - r.left, r.bottom - r.top});
  EXPECT_EQ(expected.x, r.left);
  EXPECT_EQ(expected.y, r.top);
}

// Both languages are run, each with its own text 44 and its own dialog.
TEST_F(PleaseWaitTest, ShowsTextFortyFourCentredAndHidden) {
  for (const wchar_t* language : {L"chs", L"cht"}) {
    CEMDlgInstall dialog(GetUiText(44, language));
    ASSERT_TRUE(dialog.Create(nullptr));
    HWND window = dialog.GetSafeHwnd();
    // The dialog is hidden right after Create, and only ShowAndActivate shows it.
    EXPECT_FALSE(IsWindowVisible(window));
    HWND label = GetDlgItem(window, IDC_INSTALL_MESSAGE);
    EXPECT_EQ(Utf8(GetUiText(44, language)), Utf8(WindowText(label)));
    // The label must be at least as wide as the measured text, so the line is never cut off.
    EXPECT_GE(RectInParent(label).right - RectInParent(label).left, MeasureText(label).cx);
    ExpectCentred(window);
    dialog.ShowAndActivate();
    EXPECT_TRUE(IsWindowVisible(window));
    // A borderless popup without caption.
    LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    EXPECT_EQ(0, style & WS_CAPTION);
  }
}

// A short line keeps the template's label rectangle and client width unchanged.
TEST_F(PleaseWaitTest, TemplateWidthIsKeptWhenTheLineFits) {
  CEMDlgInstall dialog(L"请稍候");
  ASSERT_TRUE(dialog.Create(nullptr));
  HWND window = dialog.GetSafeHwnd();
  // The label's template rectangle, x 7 to 213 and y 28 to 36, is mapped to pixels so it can be
  // compared exactly.
  RECT templateLabel = {7, 28, 213, 36};
  MapDialogRect(window, &templateLabel);
  // The template's client size is 220 by 68 dialog units.
  RECT client = {0, 0, 220, 68};
  MapDialogRect(window, &client);
  RECT label = RectInParent(GetDlgItem(window, IDC_INSTALL_MESSAGE));
  EXPECT_TRUE(EqualRect(&templateLabel, &label));
  RECT now = {};
  GetClientRect(window, &now);
  EXPECT_EQ(client.right, now.right);
}

// A line three times text 44 long is meant to be wider than the template allows, forcing the
// dialog to grow.
TEST_F(PleaseWaitTest, LongLineGrowsTheDialogWithTenPixelMargins) {
  std::wstring longText = GetUiText(44, L"chs") + GetUiText(44, L"chs") + GetUiText(44, L"chs");
  CEMDlgInstall dialog(longText);
  ASSERT_TRUE(dialog.Create(nullptr));
  HWND window = dialog.GetSafeHwnd();
  HWND label = GetDlgItem(window, IDC_INSTALL_MESSAGE);
  RECT templateClient = {0, 0, 220, 68};
  MapDialogRect(window, &templateClient);
  RECT templateLabel = {7, 28, 213, 36};
  MapDialogRect(window, &templateLabel);
  int textWidth = MeasureText(label).cx;
  // The template offers the client width less two 10-pixel margins. If that is not exceeded, the
  // growth below would not be tested.
  ASSERT_GT(textWidth, templateClient.right - 20) << "the text must not fit the template";

  RECT client = {};
  GetClientRect(window, &client);
  RECT r = RectInParent(label);
  // Grown by what was missing plus 5 pixels; the line spans the client area less 10 pixels.
  EXPECT_EQ(textWidth - (templateClient.right - 20) + 5, client.right - templateClient.right);
  // Only the width grows; the height and the label's vertical place stay as in the template.
  EXPECT_EQ(client.bottom, templateClient.bottom);
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(client.right - 10, r.right);
  EXPECT_GE(r.right - r.left, textWidth);
  EXPECT_EQ(templateLabel.top, r.top);
  EXPECT_EQ(templateLabel.bottom - templateLabel.top, r.bottom - r.top);
  ExpectCentred(window);
}

}  // namespace
