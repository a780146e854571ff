// The configuration worker on its own thread: the update folder applied with its sub-folders, a
// file locked for a while moved by a retry, a stop that cuts the waits short. Periods run through
// the time seam, scaled down for this process.
#include "updater/workflow/configuration_worker.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "common/platform/periods.h"
#include "tests/support/release_signer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/updater/workflow/cycle_fixture.h"
#include "updater/framework/unique_handle.h"
#include "updater/manifest/sha256_digest.h"
#include "updater/workflow/signed_file_list.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Retries 100 ms apart and a 500 ms pause: the same code, ten times faster.
const bool kScaled = [] {
  _putenv("VELMORA_TIME_DIVISOR=10");
  return true;
}();

class ConfigurationWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kScaled);
    ASSERT_EQ(10u, platform::TimeDivisor());
    install = temp.Path(L"install");
    CreateDirectoryTree(install);
  }
  std::wstring Update(const std::wstring& relative) const {
    return install + L"\\update\\" + relative;
  }

  testsupport::TempFolder temp;
  std::wstring install;
};

TEST_F(ConfigurationWorkerTest, AppliesTheUpdateFolderWithItsSubFolders) {
  WriteFile(Update(L"core.dll"), "core");
  WriteFile(Update(L"bin\\x.dll"), "x");
  WriteFile(Update(L"bin\\deep\\y.dat"), "y");
  WriteFile(install + L"\\core.dll", "old core");
  framework::UniqueKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CConfigurationWorker worker;
  HANDLE event = done.Get();
  ApplyOutcome outcome = ApplyOutcome::kStopped;
  ASSERT_TRUE(worker.Start(install, [event, &outcome](ApplyOutcome o) {
    outcome = o;
    SetEvent(event);
  }));
  ASSERT_TRUE(testsupport::WaitPumping(done.Get(), 20000));
  EXPECT_EQ(ApplyOutcome::kApplied, outcome);
  EXPECT_EQ("core", ReadFile(install + L"\\core.dll"));
  EXPECT_EQ("x", ReadFile(install + L"\\bin\\x.dll"));
  EXPECT_EQ("y", ReadFile(install + L"\\bin\\deep\\y.dat"));
  EXPECT_FALSE(Exists(install + L"\\update"));
  worker.Stop();
  EXPECT_FALSE(worker.Running());
}

TEST_F(ConfigurationWorkerTest, ClientIsStartedEvenWhenNothingWasMoved) {
  for (bool folderExists : {false, true}) {
    if (folderExists) CreateDirectoryTree(install + L"\\update");
    EXPECT_EQ(ApplyOutcome::kApplied, ApplyUpdateFolder(install, nullptr)) << folderExists;
    EXPECT_FALSE(Exists(install + L"\\update")) << folderExists;
  }
}

// Locked for one and a half retry periods: a retry moves it. Locked beyond the retries: nothing
// is moved (the other waiting file neither), nothing is deleted, the worker still finishes and
// says so, and the next run applies the folder. A held destination counts like a locked source.
TEST_F(ConfigurationWorkerTest, LockedFilesAreRetriedAndKeptWhenStillLocked) {
  const struct {
    const char* what;
    bool lockDestination;
    DWORD lockMs;  // nominal
    ApplyOutcome outcome;
  } cases[] = {{"source locked for 1.5 s", false, 1500, ApplyOutcome::kApplied},
               {"source locked for ten seconds", false, 10000, ApplyOutcome::kKeptWaiting},
               {"destination held for 1.5 s", true, 1500, ApplyOutcome::kApplied},
               {"destination held for ten seconds", true, 10000, ApplyOutcome::kKeptWaiting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Update(L"busy.dll"), "new busy");
    WriteFile(Update(L"bin\\other.dll"), "new other");
    WriteFile(install + L"\\busy.dll", "old busy");
    const std::wstring locked = c.lockDestination ? install + L"\\busy.dll" : Update(L"busy.dll");
    HANDLE lock = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, lock);
    DWORD releaseAt = GetTickCount() + platform::Period(c.lockMs);
    std::atomic<bool> released{false};
    framework::UniqueKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CConfigurationWorker worker;
    HANDLE event = done.Get();
    std::atomic<int> outcome{-1};
    ASSERT_TRUE(worker.Start(install, [event, &outcome](ApplyOutcome o) {
      outcome = static_cast<int>(o);
      SetEvent(event);
    }));
    // The lock goes away at its time, whatever the worker does meanwhile.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          if (!released && static_cast<LONG>(GetTickCount() - releaseAt) >= 0) {
            CloseHandle(lock);
            released = true;
          }
          return WaitForSingleObject(done.Get(), 0) == WAIT_OBJECT_0;
        },
        30000));
    if (!released) CloseHandle(lock);
    EXPECT_EQ(static_cast<int>(c.outcome), outcome.load());
    if (c.outcome == ApplyOutcome::kApplied) {
      EXPECT_EQ("new busy", ReadFile(install + L"\\busy.dll"));
      EXPECT_EQ("new other", ReadFile(install + L"\\bin\\other.dll"));
      EXPECT_FALSE(Exists(install + L"\\update"));
    } else {
      EXPECT_EQ("old busy", ReadFile(install + L"\\busy.dll"));
      EXPECT_FALSE(Exists(install + L"\\bin\\other.dll"));
      EXPECT_EQ("new busy", ReadFile(Update(L"busy.dll")));
      EXPECT_EQ("new other", ReadFile(Update(L"bin\\other.dll")));
      // Nothing holds it any more: the next configure start applies it.
      EXPECT_EQ(ApplyOutcome::kApplied, ApplyUpdateFolder(install, nullptr));
      EXPECT_EQ("new busy", ReadFile(install + L"\\busy.dll"));
      EXPECT_EQ("new other", ReadFile(install + L"\\bin\\other.dll"));
    }
    DeleteTree(install + L"\\update");
    DeleteTree(install + L"\\bin");
  }
}

TEST_F(ConfigurationWorkerTest, StopCutsTheWaitsShortAndKeepsTheFolder) {
  WriteFile(Update(L"busy.dll"), "new busy");
  HANDLE lock = CreateFileW(Update(L"busy.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  std::atomic<bool> finished{false};
  {
    CConfigurationWorker worker;
    ASSERT_TRUE(worker.Start(install, [&](ApplyOutcome) { finished = true; }));
    EXPECT_TRUE(worker.Running());
    EXPECT_FALSE(worker.Start(install, nullptr));  // one run at a time
  }                                                // the destructor stops it
  CloseHandle(lock);
  EXPECT_FALSE(finished);
  EXPECT_EQ("new busy", ReadFile(Update(L"busy.dll")));
}

// With signed releases a configure start moves only the files the kept, signed manifest names,
// each with exactly its listed content; everything else goes with the update folder.
TEST_F(ConfigurationWorkerTest, SignedReleasesMoveOnlyListedFilesAsSigned) {
  testsupport::ReleaseSigner key, stranger;
  ASSERT_TRUE(key.Valid() && stranger.Valid());
  ReleaseKeys keys;
  keys.required = true;
  ASSERT_TRUE(ParseReleasePublicKeys(key.PublicKeyText(), keys.keys));
  auto sha = [](const std::string& text) {
    std::wstring digest = Sha256OfBuffer(text.data(), text.size());
    return std::string(digest.begin(), digest.end());
  };
  const std::string manifest =
      "<update><install><version>2.1.2</version><mode>patch</mode></install><cab/><patch>"
      "<main sha256=\"" + sha("new main") + "\">Velmora.exe</main>"
      "<package ver=\"2.1.2\"><file sha256=\"" + sha("new core") + "\">bin/core.dll._2.1.2</file>"
      "<file sha256=\"" + sha("new readme") + "\">readme.txt</file></package>"
      "</patch><release-notes/></update>";
  const struct {
    const char* what;
    std::string signature;  // empty: no kept manifest at all
    bool applied;
  } cases[] = {
      {"signed by a listed key", key.Sign(manifest), true},
      {"signed by another key", stranger.Sign(manifest), false},
      {"nothing kept", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const wchar_t* name : {L"Velmora.exe", L"bin\\core.dll", L"readme.txt", L"extra.dll"})
      WriteFile(install + L"\\" + name, "old");
    WriteFile(Update(L"Velmora.exe"), "new main");
    WriteFile(Update(L"BIN\\Core.dll"), "new core");  // the file system ignores letter case
    WriteFile(Update(L"readme.txt"), "changed after the download");
    WriteFile(Update(L"extra.dll"), "named nowhere");
    if (!c.signature.empty()) {
      WriteFile(Update(kKeptManifestName), manifest);
      WriteFile(Update(kKeptSignatureName), c.signature);
    }
    EXPECT_EQ(ApplyOutcome::kApplied, ApplyUpdateFolder(install, nullptr, keys));
    EXPECT_EQ(c.applied ? "new main" : "old", ReadFile(install + L"\\Velmora.exe"));
    EXPECT_EQ(c.applied ? "new core" : "old", ReadFile(install + L"\\bin\\core.dll"));
    EXPECT_EQ("old", ReadFile(install + L"\\readme.txt"));
    EXPECT_EQ("old", ReadFile(install + L"\\extra.dll"));
    EXPECT_FALSE(Exists(install + L"\\" + kKeptManifestName));
    EXPECT_FALSE(Exists(install + L"\\update"));
  }
}

}  // namespace
