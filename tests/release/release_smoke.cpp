// The packaged velupdater.exe (dist/, stripped release build) as a user meets it: started in
// launch mode 0 it shows its dialog and closes again; started in the background it takes a
// second start's request. The package folder comes from VELMORA_RELEASE_DIR (a host path); each
// updater runs from a copy in a temporary install folder beside the packaged DBDriver.dll.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "updater/app/instance_handshake.h"

namespace {

using testsupport::ChildProcess;
using testsupport::Quoted;
using testsupport::WaitUntil;

constexpr int kActionButton = 1004;

std::wstring ReleaseDir() {
  const char* dir = std::getenv("VELMORA_RELEASE_DIR");
  return dir ? testsupport::HostPath(dir) : std::wstring();
}

bool IsMarked(HWND window) {
  return reinterpret_cast<UINT_PTR>(GetPropW(window, kInstanceName)) == kInstancePropertyValue;
}

HWND MainDialogOf(DWORD processId) {
  return testsupport::FindProcessWindow(processId, [](HWND window) {
    return ::GetDlgItem(window, kActionButton) != nullptr && IsMarked(window);
  });
}

// A message box of the process (class #32770 without the action button), e.g. the question
// whether to stop a running check.
HWND MessageBoxOf(DWORD processId) {
  return testsupport::FindProcessWindow(processId, [](HWND window) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    return std::wstring(name) == L"#32770" && ::GetDlgItem(window, kActionButton) == nullptr &&
           IsWindowVisible(window);
  });
}

class ReleaseSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ReleaseDir().empty()) << "VELMORA_RELEASE_DIR names the package folder";
    for (const wchar_t* name : {L"velupdater.exe", L"DBDriver.dll"}) {
      ASSERT_TRUE(CopyFileW((ReleaseDir() + L"\\" + name).c_str(), install.Path(name).c_str(),
                            FALSE))
          << "copying " << testing::PrintToString(std::wstring(name));
    }
    ASSERT_EQ(FindRunningUpdaterWindow(), nullptr) << "another updater is running";
  }
  bool Start(ChildProcess& process, int mode) {
    return process.Start(Quoted(install.Path(L"velupdater.exe")) + L" path=" +
                         install.Path(L"Velmora.exe") + L"|mode=" + std::to_wstring(mode));
  }
  // Closes the dialog the way a user does (the close command, answering OK when asked).
  static bool CloseLikeAUser(ChildProcess& process, HWND dialog) {
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    return WaitUntil(
        [&] {
          if (!process.Running()) return true;
          if (HWND box = MessageBoxOf(process.Id())) PostMessageW(box, WM_COMMAND, IDOK, 0);
          return false;
        },
        20000);
  }

  testsupport::TempFolder install;
};

TEST_F(ReleaseSmoke, StartsInModeZeroAndCloses) {
  ChildProcess updater;
  ASSERT_TRUE(Start(updater, 0));
  HWND dialog = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (dialog = MainDialogOf(updater.Id())) != nullptr; }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, 10000));
  EXPECT_TRUE(CloseLikeAUser(updater, dialog));
  EXPECT_FALSE(updater.Running());
}

TEST_F(ReleaseSmoke, SecondStartHandsItsRequestToTheRunningUpdater) {
  ChildProcess first;
  ASSERT_TRUE(Start(first, 1));
  HWND dialog = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (dialog = MainDialogOf(first.Id())) != nullptr; }, 20000));
  EXPECT_FALSE(IsWindowVisible(dialog)) << "background mode starts hidden";

  // Mode 0 asks the running updater to show itself, and ends.
  ChildProcess second;
  ASSERT_TRUE(Start(second, 0));
  ASSERT_TRUE(second.WaitForExit(20000));
  EXPECT_EQ(nullptr, MainDialogOf(second.Id()));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, 10000));
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(CloseLikeAUser(first, dialog));
}

}  // namespace
