/*
 * Checks that framework::RunApplication calls ExitInstance after InitInstance in every case (init
 * fails, init succeeds without a window, or init sets a main window) and returns ExitInstance's
 * value. It also checks that the application is CWinApp::Current for exactly its lifetime, and
 * that SocketStartup may be called twice.
 */
#include "updater/framework/win_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_dialog.h"
#include "updater/framework/dialog.h"

namespace {

class TestApp : public framework::CWinApp {
 public:
  // kFail makes InitInstance return false, kNoWindow returns true with no main window, and kWindow
  // creates a hidden dialog as the main window.
  enum class Init { kFail, kNoWindow, kWindow };
  explicit TestApp(Init init) : m_init(init) {}
  std::vector<std::string> calls;
  std::wstring arguments;

  bool InitInstance() override {
    calls.push_back("init");
    arguments = ArgumentString();
    if (m_init == Init::kWindow) {
      m_window.Create(nullptr);
      SetMainWindow(&m_window);
      // The loop runs until the quit message that the window's end would post.
      PostQuitMessage(7);
    }
    return m_init != Init::kFail;
  }
  int ExitInstance() override {
    calls.push_back("exit");
    // Adding 3 makes this override's value visible: the run ends with 3 even though the quit
    // message carried 7, so the result is ExitInstance's, not the quit code.
    return framework::CWinApp::ExitInstance() + 3;
  }

 private:
  Init m_init;
  framework::CDialog m_window{IDD_TEST_HIDDEN};
};

TEST(WinAppTest, ExitInstanceEndsEveryRun) {
  const struct {
    TestApp::Init init;
    std::vector<std::string> calls;
  } cases[] = {{TestApp::Init::kFail, {"init", "exit"}},
               {TestApp::Init::kNoWindow, {"init", "exit"}},
               {TestApp::Init::kWindow, {"init", "exit"}}};
  for (const auto& c : cases) {
    TestApp app(c.init);
    // The application is current from its construction; after the loop has destroyed every
    // TestApp, Current() is null again.
    EXPECT_EQ(framework::CWinApp::Current(), &app);
    EXPECT_EQ(framework::RunApplication(app, nullptr, L"mode=1"), 3);
    EXPECT_EQ(app.calls, c.calls);
    EXPECT_EQ(app.arguments, L"mode=1");
  }
  EXPECT_EQ(framework::CWinApp::Current(), nullptr);
}

TEST(WinAppTest, SocketsStartOnce) {
  TestApp app(TestApp::Init::kFail);
  EXPECT_TRUE(app.SocketStartup());
  // A second startup on the same application still succeeds.
  EXPECT_TRUE(app.SocketStartup());
  app.SetRegistryKey(L"velupdater");
  EXPECT_EQ(app.RegistryKey(), L"velupdater");
  EXPECT_EQ(app.ExitInstance(), 3);
}

}  // namespace
