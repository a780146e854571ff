/*
 * Checks framework::CDialog through TestDialog, which registers handlers for two private messages,
 * WM_DESTROY and the test button, and appends each handled event to `events` in order. Modal cases
 * queue messages from OnInitDialog so that the modal loop receives them once the window exists.
 * Each modal case expects DoModal to return the given result and the window handle to be cleared
 * afterwards. Modeless cases check that a handler's return value reaches SendMessage, that a
 * declined WM_COPYDATA falls to default handling, and that the window ends either with OK or with
 * its object. A template id with no resource makes both DoModal and Create fail.
 */
#include "updater/framework/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_dialog.h"

namespace {

// The wParam of this message becomes the dialog's result through EndDialog, so a case can end the
// dialog with any number, such as 42.
constexpr UINT kEndWith = WM_APP + 1;
// The handler returns lParam as the message's result, so SendMessageW(window, kAnswer, 0, 77) must
// give 77.
constexpr UINT kAnswer = WM_APP + 2;

using Posted = std::tuple<UINT, WPARAM, LPARAM>;

class TestDialog : public framework::CDialog {
 public:
  explicit TestDialog(UINT templateId, std::vector<Posted> postAtInit = {})
      : framework::CDialog(templateId), m_postAtInit(std::move(postAtInit)) {
    OnMessage(kEndWith, [this](WPARAM result, LPARAM) -> std::optional<LRESULT> {
      EndDialog(static_cast<INT_PTR>(result));
      return 0;
    });
    OnMessage(kAnswer, [](WPARAM, LPARAM value) -> std::optional<LRESULT> { return value; });
    OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> std::optional<LRESULT> {
      events.push_back("destroy");
      return 0;
    });
    OnCommand(IDC_TEST_BUTTON, BN_CLICKED, [this] { events.push_back("button"); });
  }
  std::vector<std::string> events;

 protected:
  bool OnInitDialog() override {
    events.push_back("init");
    // Posted rather than sent, so that they wait in the queue and reach the modal loop in the
    // order given, after initialisation has finished.
    for (const Posted& p : m_postAtInit)
      PostMessageW(GetSafeHwnd(), std::get<0>(p), std::get<1>(p), std::get<2>(p));
    return true;
  }
  std::optional<LRESULT> WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    // Seen before the handlers, and declined so that the default handling answers.
    if (message == WM_COPYDATA) {
      events.push_back("copydata");
      return std::nullopt;
    }
    return framework::CDialog::WindowProc(message, wParam, lParam);
  }

 private:
  std::vector<Posted> m_postAtInit;
};

TEST(DialogTest, ModalDialogEndsWithTheResultItIsGiven) {
  const struct {
    const char* what;
    std::vector<Posted> posted;
    INT_PTR result;
    std::vector<std::string> events;
  } cases[] = {
      {"handler ends it", {Posted{kEndWith, 42, 0}}, 42, {"init", "destroy"}},
      {"command handler, then Cancel",
       {Posted{WM_COMMAND, MAKEWPARAM(IDC_TEST_BUTTON, BN_CLICKED), 0},
        Posted{WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0}},
       IDCANCEL,
       {"init", "button", "destroy"}},
      {"OK button",
       {Posted{WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0}},
       IDOK,
       {"init", "destroy"}},
      {"close box", {Posted{WM_CLOSE, 0, 0}}, IDCANCEL, {"init", "destroy"}},
  };
  // The expected event lists show that closing by OK, Cancel or the close box reaches no test
  // handler; only "destroy" follows "init".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDialog dialog(IDD_TEST_HIDDEN, c.posted);
    EXPECT_EQ(dialog.DoModal(), c.result);
    EXPECT_EQ(dialog.events, c.events);
    // After DoModal the object no longer holds a window handle.
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
  }
}

TEST(DialogTest, MissingTemplateCannotRun) {
  // The tests expect no dialog template under this id, so both ways of creating the dialog fail.
  TestDialog dialog(4711);
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_FALSE(dialog.Create(nullptr));
}

TEST(DialogTest, ModelessDialogAnswersThroughItsHandlers) {
  TestDialog dialog(IDD_TEST_HIDDEN);
  ASSERT_TRUE(dialog.Create(nullptr));
  HWND window = dialog.GetSafeHwnd();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(SendMessageW(window, kAnswer, 0, 77), 77);
  COPYDATASTRUCT copy = {1, 0, nullptr};
  // WindowProc declines WM_COPYDATA, so the answer is the default handling's 0 while the event is
  // still recorded.
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_TEST_BUTTON, BN_CLICKED), 0);
  EXPECT_EQ(dialog.GetDlgItem(IDC_TEST_BUTTON) != nullptr, true);
  // OK ends a modeless dialog by destroying it.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
  EXPECT_EQ(dialog.events, (std::vector<std::string>{"init", "copydata", "button", "destroy"}));
}

TEST(DialogTest, ModelessDialogGoesWithItsObject) {
  HWND window = nullptr;
  {
    TestDialog dialog(IDD_TEST_VISIBLE);
    ASSERT_TRUE(dialog.Create(nullptr));
    window = dialog.GetSafeHwnd();
    EXPECT_TRUE(IsWindowVisible(window));
    // A second Create on an object that already has a window must fail.
    EXPECT_FALSE(dialog.Create(nullptr)) << "one window per object";
  }
  // Leaving the scope destroys the object, and with it the window.
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
