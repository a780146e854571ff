// The geometry rules of the dialogs as plain computations, plus the two helpers that measure and
// move real windows.
#include "updater/ui/layout.h"

#include "gtest/gtest.h"
#include "tests/updater/ui/link_host.h"

namespace {

bool Same(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

std::string Show(const RECT& r) {
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
}

TEST(Layout, HomeLineLabelFitsItsTextAndLinkFollowsFivePixelsOn) {
  struct Case {
    RECT label, link;
    int textWidth;
    RECT label2, link2;
  };
  const Case cases[] = {
      // Label narrower than the template: the link moves left.
      {{11, 176, 71, 189}, {78, 176, 286, 189}, 40, {11, 176, 53, 189}, {58, 176, 266, 189}},
      // Label wider than the template: the link moves right, keeping its size.
      {{11, 176, 71, 189}, {78, 176, 286, 189}, 90, {11, 176, 103, 189}, {108, 176, 316, 189}},
      // A link on another line is brought to the label's top.
      {{0, 10, 5, 20}, {0, 40, 50, 55}, 0, {0, 10, 2, 20}, {7, 10, 57, 25}},
  };
  for (const Case& c : cases) {
    HomeLineLayout layout = LayoutHomeLine(c.label, c.link, c.textWidth);
    EXPECT_TRUE(Same(c.label2, layout.label)) << Show(layout.label);
    EXPECT_TRUE(Same(c.link2, layout.link)) << Show(layout.link);
  }
}

TEST(Layout, LinkRectFitsTheText) {
  struct Case {
    const char* name;
    bool centred, right;
    RECT expected;
  };
  const RECT rect = {100, 50, 300, 90};  // centre line at 70
  const SIZE text = {80, 12};
  const Case cases[] = {
      {"left, top", false, false, {100, 50, 180, 62}},
      {"right, top", false, true, {220, 50, 300, 62}},
      {"left, centred", true, false, {100, 64, 180, 76}},
      {"right, centred", true, true, {220, 64, 300, 76}},
  };
  for (const Case& c : cases) {
    RECT r = FitLinkRect(rect, text, c.centred, c.right);
    EXPECT_TRUE(Same(c.expected, r)) << c.name << " " << Show(r);
  }
  // A text wider than the control grows it.
  RECT wide = FitLinkRect(rect, SIZE{400, 12}, false, true);
  EXPECT_TRUE(Same(RECT{-100, 50, 300, 62}, wide)) << Show(wide);
}

TEST(Layout, PleaseWaitLineGrowsTheDialogOnlyWhenNeeded) {
  struct Case {
    const char* name;
    RECT label, client;
    int textWidth;
    bool changed;
    int growth;
    RECT label2;
  };
  // Client 330 wide: the label may span 10..320 (310 pixels).
  const RECT client = {0, 0, 330, 110};
  const RECT label = {11, 45, 320, 58};  // 309 wide
  const Case cases[] = {
      {"fits", label, client, 250, false, 0, label},
      {"exactly fits", label, client, 309, false, 0, label},
      {"wider than label, within margins", label, client, 310, true, 0, {10, 45, 320, 58}},
      {"wider than margins", label, client, 400, true, 95, {10, 45, 415, 58}},
      {"one over margins", label, client, 311, true, 6, {10, 45, 326, 58}},
  };
  for (const Case& c : cases) {
    PleaseWaitLayout layout = LayoutPleaseWait(c.label, c.client, c.textWidth);
    EXPECT_EQ(c.changed, layout.changed) << c.name;
    EXPECT_EQ(c.growth, layout.dialogGrowth) << c.name;
    EXPECT_TRUE(Same(c.label2, layout.label)) << c.name << " " << Show(layout.label);
    if (c.changed) {
      // The whole text fits between the margins.
      EXPECT_GE(layout.label.right - layout.label.left, c.textWidth) << c.name;
    }
  }
}

TEST(Layout, CentredOriginIsInsideTheWorkArea) {
  struct Case {
    RECT work;
    SIZE window;
    POINT expected;
  };
  const Case cases[] = {
      {{0, 0, 1280, 994}, {330, 110}, {475, 442}},
      {{0, 0, 1280, 1024}, {331, 111}, {474, 456}},
      {{0, 0, 200, 100}, {400, 300}, {-100, -100}},
      // Task bar at the top or at the left: the work area does not start at the origin.
      {{0, 40, 1280, 1024}, {330, 110}, {475, 477}},
      {{62, 0, 1280, 1024}, {330, 110}, {506, 457}},
      // A work area on a monitor left of or above the primary one.
      {{-1920, -200, 0, 880}, {330, 110}, {-1125, 285}},
  };
  for (const Case& c : cases) {
    POINT p = CenteredOrigin(c.work, c.window);
    EXPECT_EQ(c.expected.x, p.x);
    EXPECT_EQ(c.expected.y, p.y);
  }
}

TEST(Layout, MeasureTextUsesTheControlsFont) {
  testsupport::LinkHost host;
  HWND control = host.AddStatic(1, L"正在配置", 0, {0, 0, 10, 10});
  SIZE own = MeasureText(control);
  SIZE doubled = MeasureText(control, L"正在配置正在配置");
  EXPECT_GT(own.cx, 0);
  EXPECT_GT(own.cy, 0);
  EXPECT_EQ(2 * own.cx, doubled.cx);
  EXPECT_EQ(own.cy, doubled.cy);
  // A bigger font measures wider.
  HFONT big = CreateFontW(-40, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"SimSun");
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(big), FALSE);
  EXPECT_GT(MeasureText(control).cx, own.cx);
  SendMessageW(control, WM_SETFONT, 0, FALSE);
  DeleteObject(big);
}

TEST(Layout, CenterInWorkAreaMovesTheWindow) {
  testsupport::LinkHost host;
  SetWindowPos(host.Window(), nullptr, 3, 7, 300, 120, SWP_NOZORDER);
  CenterInWorkArea(host.Window());
  RECT work, r;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(host.Window(), &r);
  POINT expected = CenteredOrigin(work, SIZE{300, 120});
  EXPECT_EQ(expected.x, r.left);
  EXPECT_EQ(expected.y, r.top);
  EXPECT_EQ(300, r.right - r.left);
}

}  // namespace
