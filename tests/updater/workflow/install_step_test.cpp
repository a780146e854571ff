// The install step: moving files, the question when the main client holds one, closing and
// terminating the client, scheduled moves with the pending flag, the full package, the outcome
// reports, and starting the client again.
#include "tests/updater/workflow/cycle_fixture.h"
#include "updater/framework/unique_handle.h"
#include "updater/workflow/install_journal.h"

namespace {

using testsupport::CycleTest;
using testsupport::Exists;
using testsupport::ManifestSpec;
using testsupport::ReadFile;
using testsupport::TakeScheduledMoves;
using testsupport::Utf8;
using testsupport::WriteFile;

constexpr DWORD kClientPid = 4242;

// A file of the install folder held open without sharing, as a running client holds its DLLs.
class HeldFile {
 public:
  explicit HeldFile(const std::wstring& path) {
    WriteFile(path, "old");
    m_handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~HeldFile() { Release(); }
  bool Held() const { return m_handle != INVALID_HANDLE_VALUE; }
  void Release() {
    if (Held()) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

class InstallTest : public CycleTest {
 protected:
  ManifestSpec Spec() {
    ManifestSpec spec;
    spec.files = {{"core.dll", "new core"},
                  {"bin/plugins/p.dll._20261212", "new plugin"},
                  {"velmora-main.dll", "new main", true}};
    return spec;
  }
  // Downloaded and waiting for the user's Install.
  void ReachReady(const ManifestSpec& spec) {
    rec.policy = 1;
    ASSERT_TRUE(ReachManifest(spec));
    DeliverAll(spec);
    ASSERT_EQ(ReadyToInstall, cycle->State());
    rec.messages.clear();
    rec.events.clear();
  }
  void ExpectInstalled(const ManifestSpec& spec) {
    EXPECT_EQ("new core", ReadFile(Installed(L"core.dll")));
    EXPECT_EQ("new plugin", ReadFile(Installed(L"bin\\plugins\\p.dll")));
    EXPECT_EQ("new main", ReadFile(Installed(L"velmora-main.dll")));
    (void)spec;
  }
};

TEST_F(InstallTest, MovableFilesAreInstalledAndReported) {
  ManifestSpec spec = Spec();
  ReachReady(spec);
  cycle->InstallUpdate(0);
  ExpectInstalled(spec);
  EXPECT_EQ(Idle, cycle->State());
  EXPECT_FALSE(Exists(UpdateFolder()));
  EXPECT_EQ(0, rec.closeRequests);
  EXPECT_EQ(Utf8(rec.T(35)), Utf8(rec.status));
  EXPECT_EQ(Utf8(rec.T(35)), Utf8(rec.tip));
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[0].text));
  EXPECT_EQ(static_cast<UINT>(MB_ICONINFORMATION), rec.messages[0].type & MB_ICONMASK);
  EXPECT_EQ(Utf8(rec.T(3)), Utf8(rec.cancel));
  EXPECT_TRUE(rec.cancelEnabled);
  EXPECT_EQ(100, rec.progress);
  EXPECT_TRUE(rec.launches.empty());
  for (const auto& [name, item] : cycle->Items()) EXPECT_EQ(ItemInstalled, item->status);
}

// Launch mode 1 with policy 2: downloads and install run by themselves and the client hears the
// outcome instead of the user.
TEST_F(InstallTest, UnattendedUpdateTellsTheClient) {
  rec.mode = 1;
  rec.policy = 2;
  ManifestSpec spec = Spec();
  ASSERT_TRUE(ReachManifest(spec));
  DeliverAll(spec);
  ExpectInstalled(spec);
  EXPECT_EQ(Idle, cycle->State());
  ASSERT_EQ(1u, rec.told.size());
  EXPECT_EQ(kClientUpdateInEffect, rec.told[0]);
  EXPECT_EQ(1, rec.ended);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(0u, rec.Count("show"));
  EXPECT_FALSE(Exists(UpdateFolder()));
}

TEST_F(InstallTest, PolicyTwoInstallsByItselfWhenTheLastFileArrives) {
  rec.policy = 2;
  ManifestSpec spec = Spec();
  ASSERT_TRUE(ReachManifest(spec));
  DeliverAll(spec);
  ExpectInstalled(spec);
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[0].text));
}

// The user lets the updater close the client, which exits within the grace period: the install
// runs again with normal moves and the client is started 2 s after the report.
TEST_F(InstallTest, HeldFileAndOkClosesTheClientAndInstallsAgain) {
  ManifestSpec spec = Spec();
  ReachReady(spec);
  HeldFile held(Installed(L"core.dll"));
  ASSERT_TRUE(held.Held());
  rec.clients = {kClientPid};
  rec.answers = {IDOK};
  cycle->InstallUpdate(0);
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(34)), Utf8(rec.messages[0].text));
  EXPECT_EQ(0x31u, rec.messages[0].type);
  EXPECT_EQ(1, rec.closeRequests);
  EXPECT_TRUE(rec.TimerRunning(TIMER_CLIENT_WAIT));
  EXPECT_EQ(1000u, rec.timers[TIMER_CLIENT_WAIT]);
  EXPECT_EQ(InstallFailed, cycle->State());  // until the install runs again
  EXPECT_FALSE(rec.cancelEnabled);

  cycle->OnTimer(TIMER_CLIENT_WAIT);  // still running
  EXPECT_TRUE(rec.TimerRunning(TIMER_CLIENT_WAIT));
  held.Release();
  rec.clients.clear();  // the client exits
  cycle->OnTimer(TIMER_CLIENT_WAIT);
  EXPECT_FALSE(rec.TimerRunning(TIMER_CLIENT_WAIT));
  ExpectInstalled(spec);
  EXPECT_EQ(Idle, cycle->State());
  ASSERT_EQ(2u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[1].text));
  ASSERT_EQ(1u, rec.launches.size());
  EXPECT_EQ(2000u, rec.launches[0]);
  EXPECT_EQ(1, cycle->ClientWaitCounter());
  EXPECT_TRUE(rec.terminated.empty());
}

// A client that ignores the close request is terminated on the sixth tick; the install runs on
// the first tick that finds it gone.
TEST_F(InstallTest, ClientThatStaysIsTerminatedOnTheSixthTick) {
  ManifestSpec spec = Spec();
  ReachReady(spec);
  auto held = std::make_unique<HeldFile>(Installed(L"core.dll"));
  rec.clients = {kClientPid};
  rec.answers = {IDOK};
  rec.onTerminate = [&](DWORD) { held.reset(); };
  cycle->InstallUpdate(0);
  int ticks = 0;
  while (rec.TimerRunning(TIMER_CLIENT_WAIT) && ticks < 20) {
    ++ticks;
    cycle->OnTimer(TIMER_CLIENT_WAIT);
    if (ticks < 6) {
      EXPECT_TRUE(rec.terminated.empty()) << ticks;
    } else if (ticks == 6) {
      EXPECT_EQ(std::vector<DWORD>{kClientPid}, rec.terminated);
    }
  }
  EXPECT_EQ(7, ticks);
  ExpectInstalled(spec);
  ASSERT_EQ(1u, rec.launches.size());
}

TEST_F(InstallTest, CancelSchedulesTheMovesAndSaysWhenTheyTakeEffect) {
  const struct {
    const char* what;
    const char* client;
    bool pendingStored;
    int pendingWrites;
    int text;
    ULONG_PTR told;
  } cases[] = {
      {"client 2.1.2, flag stored", VELMORA_CLIENT_2120_EXE, true, 1, 39, 12},
      {"client 2.1.1", VELMORA_CLIENT_2110_EXE, true, 0, 38, 11},
      {"client 2.1.2, flag not stored", VELMORA_CLIENT_2120_EXE, false, 1, 38, 11},
  };
  for (bool unattended : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (unattended ? " unattended" : ""));
      Fresh();
      rec.pendingStored = c.pendingStored;
      ManifestSpec spec = Spec();
      ReachReady(spec);
      // The client version counts when the user declines to close it.
      InstallClient(c.client);
      if (unattended) {
        rec.mode = 1;
        rec.policy = 2;
      }
      HeldFile held(Installed(L"core.dll"));
      rec.answers = {IDCANCEL};
      cycle->InstallUpdate(0);
      EXPECT_EQ(c.pendingWrites, rec.pendingWrites);
      EXPECT_EQ(Idle, cycle->State());
      // Nothing moved now, as the held file stopped the whole set; every file is scheduled, the
      // main entry after all others, and the sources stay in the update folder until then.
      EXPECT_FALSE(Exists(Installed(L"bin\\plugins\\p.dll")));
      EXPECT_EQ("new plugin", ReadFile(UpdateFolder() + L"/bin/plugins/p.dll"));
      EXPECT_EQ("new core", ReadFile(UpdateFolder() + L"/core.dll"));
      EXPECT_EQ("new main", ReadFile(UpdateFolder() + L"/velmora-main.dll"));
      EXPECT_FALSE(Exists(Installed(L"velmora-main.dll")));
      std::vector<std::wstring> moves = TakeScheduledMoves(temp.Root());
      ASSERT_EQ(6u, moves.size());
      EXPECT_NE(std::wstring::npos, moves[0].find(L"update\\bin\\plugins\\p.dll"));
      EXPECT_NE(std::wstring::npos, moves[1].find(L"install\\bin\\plugins\\p.dll"));
      EXPECT_NE(std::wstring::npos, moves[2].find(L"update\\core.dll"));
      EXPECT_NE(std::wstring::npos, moves[3].find(L"install\\core.dll"));
      EXPECT_NE(std::wstring::npos, moves[4].find(L"update\\velmora-main.dll"));
      EXPECT_NE(std::wstring::npos, moves[5].find(L"install\\velmora-main.dll"));
      if (unattended) {
        EXPECT_EQ(std::vector<ULONG_PTR>{c.told}, rec.told);
        EXPECT_EQ(1, rec.ended);
        ASSERT_EQ(1u, rec.messages.size());  // only the question
      } else {
        ASSERT_EQ(2u, rec.messages.size());
        EXPECT_EQ(Utf8(rec.T(c.text)), Utf8(rec.messages[1].text));
        EXPECT_EQ(Utf8(rec.T(c.text)), Utf8(rec.status));
        EXPECT_EQ(Utf8(rec.T(c.text)), Utf8(rec.tip));
      }
    }
  }
}

// Every entry marked as main waits for the others and then goes in; none is dropped.
TEST_F(InstallTest, SeveralMainEntriesAreAllInstalledLast) {
  ManifestSpec spec = Spec();
  spec.files.push_back({"velmora-second-main.dll", "second main", true});
  ReachReady(spec);
  cycle->InstallUpdate(0);
  ExpectInstalled(spec);
  EXPECT_EQ("second main", ReadFile(Installed(L"velmora-second-main.dll")));
  EXPECT_EQ(Idle, cycle->State());
  EXPECT_FALSE(Exists(UpdateFolder()));
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[0].text));
  for (const auto& [name, item] : cycle->Items()) EXPECT_EQ(ItemInstalled, item->status) << Utf8(name);

  // Scheduled for the next start: both main entries, after the held file.
  Fresh();
  ReachReady(spec);
  HeldFile held(Installed(L"core.dll"));
  rec.answers = {IDCANCEL};
  cycle->InstallUpdate(0);
  std::vector<std::wstring> moves = TakeScheduledMoves(temp.Root());
  ASSERT_EQ(8u, moves.size());
  EXPECT_NE(std::wstring::npos, moves[6].find(L"update\\velmora-second-main.dll")) << moves[6];
}

// When the scheduled moves fail too, the question does not come back: the install has failed
// (text 36, Retry), or in the unattended case the updater ends. Here an interrupted pass that
// another updater still holds blocks every move.
TEST_F(InstallTest, AFailedDelayedPassEndsInTheInstallFailure) {
  for (bool unattended : {false, true}) {
    SCOPED_TRACE(unattended);
    Fresh();
    ManifestSpec spec = Spec();
    ReachReady(spec);
    if (unattended) {
      rec.mode = 1;
      rec.policy = 2;
    }
    CJournalFile other;
    ASSERT_TRUE(other.Create(UpdateFolder() + L"\\~install.journal"));
    rec.answers = {IDCANCEL, IDCANCEL, IDCANCEL};
    cycle->InstallUpdate(0);
    EXPECT_EQ(InstallFailed, cycle->State());
    EXPECT_TRUE(TakeScheduledMoves(temp.Root()).empty());
    EXPECT_FALSE(Exists(Installed(L"core.dll")));
    if (unattended) {
      ASSERT_EQ(1u, rec.messages.size());
      EXPECT_EQ(1, rec.ended);
    } else {
      ASSERT_EQ(2u, rec.messages.size());
      EXPECT_EQ(Utf8(rec.T(34)), Utf8(rec.messages[0].text));
      EXPECT_EQ(Utf8(rec.T(36)), Utf8(rec.messages[1].text));
      EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
      EXPECT_TRUE(rec.actionEnabled);
    }
    // Once the other pass is settled, Retry installs.
    other.Close();
    DeleteFileW((UpdateFolder() + L"\\~install.journal").c_str());
    if (!unattended) {
      cycle->InstallUpdate(0);
      ExpectInstalled(spec);
      EXPECT_EQ(Idle, cycle->State());
    }
  }
}

TEST_F(InstallTest, MissingDownloadedFileEndsTheProgram) {
  for (bool unattended : {false, true}) {
    SCOPED_TRACE(unattended);
    Fresh();
    ManifestSpec spec = Spec();
    ReachReady(spec);
    if (unattended) {
      rec.mode = 1;
      rec.policy = 2;
    }
    DeleteFileW((UpdateFolder() + L"/core.dll").c_str());
    cycle->InstallUpdate(0);
    EXPECT_EQ(1, rec.ended);
    EXPECT_FALSE(Exists(Installed(L"velmora-main.dll")));  // the main entry waits for the rest
    if (unattended) {
      EXPECT_TRUE(rec.messages.empty());
    } else {
      ASSERT_EQ(1u, rec.messages.size());
      EXPECT_EQ(Utf8(rec.T(36)), Utf8(rec.messages[0].text));
      EXPECT_EQ(InstallFailed, cycle->State());
      EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
    }
  }
}

TEST_F(InstallTest, FullPackageWaitsForTheClientThenStartsTheInstaller) {
  for (bool clientRuns : {false, true}) {
    SCOPED_TRACE(clientRuns);
    Fresh();
    ManifestSpec spec;
    spec.mode = "cab";
    rec.policy = 1;
    ASSERT_TRUE(ReachManifest(spec));
    DeliverAll(spec);
    ASSERT_EQ(ReadyToInstall, cycle->State());
    if (clientRuns) rec.clients = {kClientPid};
    cycle->InstallUpdate(0);
    if (clientRuns) {
      EXPECT_EQ(1, rec.closeRequests);
      EXPECT_TRUE(rec.started.empty());
      EXPECT_EQ(Installing, cycle->State());
      for (int tick = 0; tick < 6; ++tick) cycle->OnTimer(TIMER_CLIENT_WAIT);
      EXPECT_EQ(std::vector<DWORD>{kClientPid}, rec.terminated);
      cycle->OnTimer(TIMER_CLIENT_WAIT);
    }
    std::wstring installer = GetTemporaryFolder() + L"\\velmora-setup-2.1.2.exe";
    EXPECT_EQ(std::vector<std::wstring>{installer}, rec.started);
    EXPECT_EQ(1, rec.ended);
    EXPECT_EQ(Idle, cycle->State());
    DeleteFileW(installer.c_str());
  }
}

TEST_F(InstallTest, LaunchingTheClientAfterTheInstall) {
  const struct {
    int mode;
    int modeAfter;
    int ended;
  } cases[] = {{0, 1, 0}, {1, 1, 0}, {3, 1, 0}, {4, 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Fresh();
    rec.mode = c.mode;
    rec.visible = true;
    rec.trayShown = true;
    rec.pleaseWait = true;
    cycle->OnLaunchClient(2000);
    EXPECT_FALSE(rec.visible);
    EXPECT_FALSE(rec.trayShown);
    EXPECT_FALSE(rec.pleaseWait);
    EXPECT_EQ(std::vector<UINT>{2000}, rec.pauses);
    EXPECT_EQ(std::vector<std::wstring>{rec.installFolder + L"\\Velmora.exe"}, rec.started);
    EXPECT_EQ(c.modeAfter, rec.mode);
    EXPECT_EQ(c.ended, rec.ended);
  }
}

}  // namespace
