// The updater addressing a real stand-in main client process.
#include "updater/app/main_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/host_path.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_dialog.h"
#include "updater/app/velupdater_app.h"
#include "updater/framework/dialog.h"
#include "updater/manifest/versions.h"

namespace {

using testsupport::HostPath;
using testsupport::StandInClient;
using testsupport::StandInClientOptions;

std::string HexOfAnsi(const std::wstring& text) {
  std::string ansi = ToAnsiVerificationCode(text);
  std::string hex;
  char pair[3];
  for (unsigned char c : ansi) {
    snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  return hex;
}

std::string Decimal(HWND window) {
  return std::to_string(static_cast<long>(reinterpret_cast<LONG_PTR>(window)));
}

// Members are built in declaration order, so temp exists before client's constructor asks it for
// the log path.
class MainClientTest : public ::testing::Test {
 protected:
  MainClientTest() : client(HostPath(VELMORA_CLIENT_EXE), temp.Path(L"client.log")) {}

  testsupport::TempFolder temp;
  StandInClient client;
  CVelupdaterApp app{nullptr};
};

TEST_F(MainClientTest, CloseRequestCarriesTheCodeInTheAnsiCodePage) {
  const std::wstring code = L"abc\u00e9-123";
  StandInClientOptions options;
  options.code = code;
  ASSERT_TRUE(client.Start(options));
  app.Launch().verificationCode = code;
  framework::CDialog dialog(IDD_TEST_HIDDEN);
  ASSERT_TRUE(dialog.Create(nullptr));
  // This dialog's handle is what the client must log as the sender.
  app.SetMainWindow(&dialog);

  std::vector<DWORD> processIds;
  // NotifyMainClient, used as the EnumWindows callback, appends the process id of each client it
  // addresses to the vector passed as LPARAM.
  EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));

  EXPECT_EQ(processIds, std::vector<DWORD>{client.Process().Id()});
  EXPECT_TRUE(client.Process().WaitForExit(10000));
  // The expected line gives code 15, the ANSI byte count, the bytes in hex, a passed check and the
  // sender's handle.
  std::string expected =
      "copydata code=15 bytes=" + std::to_string(ToAnsiVerificationCode(code).size()) +
      " data=" + HexOfAnsi(code) + " verified=1 from=" + Decimal(dialog.GetSafeHwnd()) + "\n";
  EXPECT_TRUE(client.LogContains(expected)) << client.Log();
  EXPECT_TRUE(client.LogContains("close accepted"));
}

TEST_F(MainClientTest, ClientThatIgnoresTheRequestKeepsRunningButIsRecorded) {
  StandInClientOptions options;
  options.ignoreClose = true;
  ASSERT_TRUE(client.Start(options));
  std::vector<DWORD> processIds;
  // Even a client that refuses to close is recorded as notified.
  EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));
  EXPECT_EQ(processIds, std::vector<DWORD>{client.Process().Id()});
  EXPECT_TRUE(client.WaitForLog("close ignored"));
  EXPECT_TRUE(client.Process().Running());
}

TEST_F(MainClientTest, WrongCodeDoesNotCloseTheClient) {
  StandInClientOptions options;
  options.code = L"something-else";
  ASSERT_TRUE(client.Start(options));
  std::vector<DWORD> processIds;
  EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&processIds));
  // The request arrives but fails the check (verified=0), so the client keeps running.
  EXPECT_TRUE(client.WaitForLog("code=15"));
  EXPECT_TRUE(client.LogContains("verified=0"));
  EXPECT_TRUE(client.Process().Running());
}

TEST_F(MainClientTest, OutcomeCodesReachTheClient) {
  ASSERT_TRUE(client.Start());
  for (ULONG_PTR code : {10u, 11u, 12u})
    EXPECT_EQ(SendToMainClient(client.Window(), nullptr, code, kBuiltInVerificationCode), TRUE);
  EXPECT_TRUE(client.LogContains("code=10 bytes=31"));
  EXPECT_TRUE(client.LogContains("code=11 bytes=31"));
  EXPECT_TRUE(client.LogContains("code=12 bytes=31"));
  EXPECT_TRUE(client.Process().Running());
}

TEST_F(MainClientTest, FindMainClientWindowTriesHandleThenTitleThenProperty) {
  StandInClientOptions options;
  options.title = L"Velmora Stand-in";
  ASSERT_TRUE(client.Start(options));
  HWND window = client.Window();
  // Cut to 32 bits, the width the launch parameters store.
  const int32_t handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(window));
  const struct {
    const char* what;
    int32_t handle;
    std::wstring title;
  } cases[] = {
      {"handle with a title that matches ignoring case", handle, L"VELMORA STAND-IN"},
      {"no handle, found by title", 0, L"Velmora Stand-in"},
      {"stale handle, found by title", 0x7ffffff0, L"Velmora Stand-in"},
      {"title of no window, found by property", 0, L"No such window"},
      {"nothing given, found by property", 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app.Launch().launchingWindowHandle = c.handle;
    app.Launch().mainWindowTitle = c.title;
    EXPECT_EQ(app.FindMainClientWindow(), window);
    // Whichever way the window was found, its handle replaces the stored one, including a stale or
    // zero handle.
    EXPECT_EQ(app.Launch().launchingWindowHandle, handle);
  }
  client.Process().Kill();
  app.Launch().launchingWindowHandle = 0;
  app.Launch().mainWindowTitle = L"No such window";
  // With the client gone every route fails, and the stored handle stays 0.
  EXPECT_EQ(app.FindMainClientWindow(), nullptr);
  EXPECT_EQ(app.Launch().launchingWindowHandle, 0);
}

TEST_F(MainClientTest, HeldInstallFileIsInUseUntilTheClientEnds) {
  const std::wstring file = temp.Path(L"in-use.dll");
  StandInClientOptions options;
  options.hold = file;
  ASSERT_TRUE(client.Start(options));
  EXPECT_TRUE(client.LogContains("hold ok"));
  auto openForWriting = [&] {
    // Share mode 0 asks for sole access, so this fails with a sharing violation while the client
    // holds the file.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return DWORD{ERROR_SUCCESS};
  };
  EXPECT_EQ(openForWriting(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(file.c_str(), temp.Path(L"moved.dll").c_str(), 0));
  // Closing the client releases the file, so the final open succeeds.
  PostMessageW(client.Window(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(client.Process().WaitForExit(10000));
  EXPECT_EQ(openForWriting(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(VerificationCodeTest, CutAfterTheLastWholeCharacterThatFits) {
  EXPECT_EQ(ToAnsiVerificationCode(L""), "");
  // 300 characters are cut to 255 bytes.
  EXPECT_EQ(ToAnsiVerificationCode(std::wstring(300, L'a')), std::string(255, 'a'));
  EXPECT_EQ(ToAnsiVerificationCode(L"abc"), "abc");
}

TEST(StandInClientTest, VersionResourcesAreSetAtBuildTime) {
  EXPECT_EQ(GetFileVersionText(HostPath(VELMORA_CLIENT_2110_EXE)), L"2.1.1");
  EXPECT_EQ(GetFileVersionText(HostPath(VELMORA_CLIENT_EXE)), L"2.1.2");
}

// A client that takes no messages any more must not hang the updater: the close request and the
// title read give up after their time-out, so the install step's grace period and termination
// still run.
TEST_F(MainClientTest, HungClientDoesNotHangTheUpdater) {
  StandInClientOptions options;
  options.hang = true;
  ASSERT_TRUE(client.Start(options));
  ASSERT_TRUE(client.WaitForLog("hanging"));
  HWND window = client.Window();
  ASSERT_NE(nullptr, window);
  struct Run {
    std::vector<DWORD> processIds;
    HWND found = nullptr;
    int32_t handle = 0;
    static DWORD WINAPI Body(void* context) {
      auto* run = static_cast<Run*>(context);
      EnumWindows(&CVelupdaterApp::NotifyMainClient, reinterpret_cast<LPARAM>(&run->processIds));
      run->found = LocateMainClientWindow(run->handle, L"Velmora管理");
      return 0;
    }
  } run;
  run.handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(window));
  // The calls run on their own thread so the test can bound how long it waits for them.
  HANDLE thread = CreateThread(nullptr, 0, &Run::Body, &run, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // Two messages, each bounded by kClientMessageTimeoutMs; a hang would never end.
  DWORD waited = WaitForSingleObject(thread, 4 * kClientMessageTimeoutMs + 10000);
  if (waited != WAIT_OBJECT_0) client.Process().Kill();  // lets the thread go before it ends
  // run lives on this stack and the thread writes into it, so the thread must finish before the
  // test returns.
  WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  ASSERT_EQ(WAIT_OBJECT_0, waited);
  EXPECT_EQ(run.processIds, std::vector<DWORD>{client.Process().Id()});
  // The title could not be read; the lookup goes on by title and property and still finds it.
  EXPECT_EQ(window, run.found);
  EXPECT_TRUE(client.Process().Running());
  // The hung client never handled the request, so nothing was logged.
  EXPECT_FALSE(client.LogContains("copydata"));
}

}  // namespace
