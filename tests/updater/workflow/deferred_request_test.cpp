// Requests of a second updater (handshakes 200/201: check again; 202: apply the update folder)
// that arrive while a download or an install runs wait until the cycle is idle, has failed or
// has finished, and until the handler that is running has returned; and nothing writes the update
// folder while the configuration worker empties it.
#include <functional>

#include "common/platform/periods.h"
#include "tests/updater/workflow/cycle_fixture.h"
#include "updater/workflow/configuration_worker.h"

namespace {

using testsupport::CycleTest;
using testsupport::Exists;
using testsupport::ManifestSpec;
using testsupport::ReadFile;
using testsupport::Utf8;
using testsupport::WriteFile;

constexpr DWORD kClientPid = 4242;

class DeferredRequestTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    cycle->SetConfigureHandler([this] { ++configures; });
  }

  ManifestSpec Spec() {
    ManifestSpec spec;
    spec.files = {{"core.dll", "new core"}, {"bin/a.dll", "new a"}};
    return spec;
  }

  int configures = 0;
};

TEST_F(DeferredRequestTest, RequestsRunAtOnceWhenNothingIsUnderWay) {
  cycle->BeginCheck();  // only the query is out
  int queries = transport.queries;
  cycle->RequestRestart();
  EXPECT_EQ(queries + 1, transport.queries);
  cycle->RequestConfigure();
  EXPECT_EQ(1, configures);
  EXPECT_FALSE(cycle->ConfigureDeferred());
  // While the worker empties the update folder no new check fills it; its end lets it start.
  cycle->RequestRestart();
  EXPECT_TRUE(cycle->RestartDeferred());
  EXPECT_EQ(queries + 1, transport.queries);
  cycle->OnLaunchClient(0);
  EXPECT_FALSE(cycle->RestartDeferred());
  EXPECT_EQ(queries + 2, transport.queries);
}

// In the middle of a download neither request cuts in. When the last file has arrived the folder
// is still not applied (the install has yet to use it), and the check waits for the configure
// request before it; both run once the install is done.
TEST_F(DeferredRequestTest, DownloadIsNotCutShort) {
  ManifestSpec spec = Spec();
  ASSERT_TRUE(ReachManifest(spec));
  ASSERT_EQ(Downloading, cycle->State());
  int queries = transport.queries;
  cycle->RequestRestart();
  cycle->RequestConfigure();
  EXPECT_TRUE(cycle->RestartDeferred());
  EXPECT_TRUE(cycle->ConfigureDeferred());
  EXPECT_EQ(queries, transport.queries);
  EXPECT_EQ(0, configures);
  EXPECT_EQ(2u, cycle->Items().size());

  std::vector<DownloadJob> jobs = transport.queued;
  transport.queued.clear();
  Deliver(jobs[0], "", false);  // a failure with a retry due: still not
  EXPECT_EQ(DownloadFailed, cycle->State());
  EXPECT_EQ(0, configures);
  cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  EXPECT_EQ(Downloading, cycle->State());
  DeliverAll(spec);
  EXPECT_EQ(ReadyToInstall, cycle->State());
  EXPECT_EQ(0, configures);
  EXPECT_EQ(queries, transport.queries);
  cycle->InstallUpdate(0);
  EXPECT_EQ("new core", ReadFile(Installed(L"core.dll")));
  EXPECT_EQ(1, configures);
  EXPECT_TRUE(cycle->RestartDeferred());
  cycle->OnLaunchClient(0);
  EXPECT_EQ(queries + 1, transport.queries);
  EXPECT_EQ(Checking, cycle->State());
}

// The manifest on its way to the update folder is not taken along by the configuration worker.
TEST_F(DeferredRequestTest, ConfigureWaitsForTheManifest) {
  rec.policy = 0;
  cycle->BeginCheck();
  Answer();
  cycle->RequestConfigure();
  EXPECT_EQ(0, configures);
  DownloadJob manifest = *ManifestJob();
  transport.manifests.clear();
  DeliverManifest(manifest, testsupport::ManifestXml(Spec()));
  EXPECT_EQ(UpdateAvailable, cycle->State());
  EXPECT_EQ(1, configures);
}

// Waiting for the client to close: a restart would drop the wait, and the client, already asked
// to close, would never be started again. The request runs after the install, which starts the
// client. The configure request starts its worker once the install is done; the install's own
// restart of the client is not the worker's end, in whichever order the two arrive: the check
// waits for both.
TEST_F(DeferredRequestTest, ClientAskedToCloseIsStartedAgainFirst) {
  for (bool workerEndsFirst : {false, true}) {
    SCOPED_TRACE(workerEndsFirst);
    Fresh();
    configures = 0;
    ManifestSpec spec = Spec();
    rec.policy = 1;
    ASSERT_TRUE(ReachManifest(spec));
    DeliverAll(spec);
    ASSERT_EQ(ReadyToInstall, cycle->State());
    WriteFile(Installed(L"core.dll"), "old");
    HANDLE held = CreateFileW(Installed(L"core.dll").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    rec.clients = {kClientPid};
    rec.answers = {IDOK};
    cycle->InstallUpdate(0);
    ASSERT_TRUE(rec.TimerRunning(TIMER_CLIENT_WAIT));
    int queries = transport.queries;
    cycle->RequestRestart();
    cycle->RequestConfigure();
    EXPECT_EQ(queries, transport.queries);
    EXPECT_EQ(0, configures);
    EXPECT_FALSE(cycle->Items().empty());

    CloseHandle(held);
    rec.clients.clear();
    cycle->OnTimer(TIMER_CLIENT_WAIT);
    EXPECT_EQ("new core", ReadFile(Installed(L"core.dll")));
    ASSERT_EQ(1u, rec.launches.size());  // the client is started again
    EXPECT_EQ(1, configures);
    EXPECT_TRUE(cycle->ConfigureRunning());
    const UINT first = workerEndsFirst ? 0 : rec.launches[0];
    const UINT second = workerEndsFirst ? rec.launches[0] : 0;
    cycle->OnLaunchClient(first);
    EXPECT_TRUE(cycle->ConfigureRunning());
    EXPECT_TRUE(cycle->RestartDeferred());
    EXPECT_EQ(queries, transport.queries);
    cycle->OnLaunchClient(second);
    EXPECT_FALSE(cycle->ConfigureRunning());
    EXPECT_EQ(queries + 1, transport.queries);
  }
}

// A request that arrives while the held-file question is open waits for the answer and the pass
// that follows; the pass still sees its whole set.
TEST_F(DeferredRequestTest, RequestDuringTheQuestionWaitsForThePass) {
  ManifestSpec spec = Spec();
  rec.policy = 1;
  ASSERT_TRUE(ReachManifest(spec));
  DeliverAll(spec);
  WriteFile(Installed(L"core.dll"), "old");
  HANDLE held = CreateFileW(Installed(L"core.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  int queries = transport.queries;
  rec.onMessage = [&] {
    if (rec.messages.size() != 1) return;
    cycle->RequestRestart();
    cycle->RequestConfigure();
  };
  rec.answers = {IDCANCEL};
  cycle->InstallUpdate(0);
  CloseHandle(held);
  EXPECT_EQ(Idle, cycle->State());
  // The held file stopped the whole set: both files were scheduled (their sources are kept) and
  // the outcome reported before the requests ran.
  EXPECT_FALSE(testsupport::Exists(Installed(L"bin\\a.dll")));
  EXPECT_EQ("new a", ReadFile(UpdateFolder() + L"/bin/a.dll"));
  EXPECT_EQ("new core", ReadFile(UpdateFolder() + L"/core.dll"));
  ASSERT_EQ(2u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(38)), Utf8(rec.messages[1].text));
  EXPECT_EQ(1, configures);
  cycle->OnLaunchClient(0);
  EXPECT_EQ(queries + 1, transport.queries);
  // Both moves are scheduled; none is left behind for the prefix's next start.
  EXPECT_EQ(4u, testsupport::TakeScheduledMoves(temp.Root()).size());
}

// While the configuration worker moves files out of the update folder nothing is written into
// it: a service answer that arrives meanwhile (the query was out when the configure request came),
// a download retry after a failed manifest and the download button all wait for the worker's end
// and then go on, in the background launch mode the worker's end switches to. A second configure
// request meanwhile is dropped.
TEST_F(DeferredRequestTest, UpdateFolderWaitsForTheConfigurationWorker) {
  const ManifestSpec spec = Spec();
  const struct {
    const char* what;
    std::function<void()> reach;   // the cycle when the configure request comes
    std::function<void()> write;   // what would write the update folder
    std::function<size_t()> jobs;  // jobs for the update folder asked of the worker
    size_t after;                  // of them once the worker has finished
  } cases[] = {
      {"service answer", [&] { cycle->BeginCheck(); }, [&] { Answer(); },
       [&] { return transport.manifests.size(); }, 1},
      {"download retry after a failed manifest",
       [&] {
         cycle->BeginCheck();
         Answer();
         ASSERT_NE(nullptr, ManifestJob());
         DownloadJob manifest = *ManifestJob();
         transport.manifests.clear();
         DeliverManifest(manifest, "", false);
         ASSERT_EQ(ManifestFailed, cycle->State());
       },
       [&] { cycle->OnTimer(TIMER_DOWNLOAD_RETRY); }, [&] { return transport.manifests.size(); },
       1},
      {"download button",
       [&] {
         rec.policy = 0;
         ASSERT_TRUE(ReachManifest(spec));
         ASSERT_EQ(UpdateAvailable, cycle->State());
       },
       [&] { cycle->OnActionButton(); }, [&] { return transport.queued.size(); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    configures = 0;
    c.reach();
    cycle->RequestConfigure();
    ASSERT_EQ(1, configures);
    ASSERT_TRUE(cycle->ConfigureRunning());
    c.write();
    EXPECT_EQ(0u, c.jobs());
    cycle->RequestConfigure();
    EXPECT_EQ(1, configures);
    EXPECT_FALSE(cycle->ConfigureDeferred());

    cycle->OnLaunchClient(0);
    EXPECT_FALSE(cycle->ConfigureRunning());
    EXPECT_FALSE(cycle->FetchDeferred());
    EXPECT_FALSE(cycle->DownloadsDeferred());
    EXPECT_EQ(c.after, c.jobs());
    EXPECT_EQ(kLaunchBackground, rec.mode);
  }
}

// The Retry of a failed install that comes while the configuration worker (started by a 202) moves
// the same files out of the same update folder waits for the worker's end: two movers on one set
// would mix the install. Then the pass installs what the worker left; what the worker already put
// in place is no failure, and the install ends as a successful one. The worker's restart of the
// client stays as it is.
TEST_F(DeferredRequestTest, RetryOfAFailedInstallWaitsForTheConfigurationWorker) {
  ASSERT_TRUE(testsupport::kWorkerWaitsScaled);
  ASSERT_EQ(10u, platform::TimeDivisor());
  const struct {
    const char* what;
    bool clientHoldsCore;  // the worker cannot move anything and leaves the files waiting
    ApplyOutcome worker;
  } cases[] = {
      {"the worker applies the update folder", false, ApplyOutcome::kApplied},
      {"the worker leaves the files waiting", true, ApplyOutcome::kKeptWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    configures = 0;
    ManifestSpec spec = Spec();
    ASSERT_TRUE(ReachManifest(spec));
    DeliverAll(spec);
    ASSERT_EQ(ReadyToInstall, cycle->State());
    ASSERT_NO_FATAL_FAILURE(FailInstallBehindAnotherPass());
    ASSERT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
    rec.messages.clear();

    cycle->RequestConfigure();
    ASSERT_EQ(1, configures);
    cycle->OnActionButton();
    EXPECT_TRUE(cycle->InstallDeferred());
    EXPECT_EQ(InstallFailed, cycle->State());
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_FALSE(Exists(Installed(L"core.dll")));
    EXPECT_FALSE(Exists(UpdateFolder() + L"/~install-backup"));
    EXPECT_EQ("new core", ReadFile(UpdateFolder() + L"/core.dll"));

    // The worker's run, then its end.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.clientHoldsCore) {
      WriteFile(Installed(L"core.dll"), "old");
      held = CreateFileW(Installed(L"core.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, held);
    }
    EXPECT_EQ(c.worker, ApplyUpdateFolder(rec.installFolder, nullptr));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    cycle->OnLaunchClient(0);

    EXPECT_FALSE(cycle->InstallDeferred());
    EXPECT_EQ(Idle, cycle->State());
    EXPECT_EQ("new core", ReadFile(Installed(L"core.dll")));
    EXPECT_EQ("new a", ReadFile(Installed(L"bin\\a.dll")));
    EXPECT_FALSE(Exists(UpdateFolder()));
    ASSERT_EQ(1u, rec.messages.size());
    EXPECT_EQ(Utf8(rec.T(37)), Utf8(rec.messages[0].text));
    EXPECT_EQ(Utf8(rec.T(35)), Utf8(rec.status));
    EXPECT_EQ(Utf8(rec.T(3)), Utf8(rec.cancel));
    EXPECT_EQ(0, rec.ended);
    EXPECT_EQ(1u, rec.started.size());  // the worker's restart of the client, once
    EXPECT_TRUE(rec.launches.empty());
  }
}

// A configure launch (mode 4) ends with the worker: what waited for it does not run.
TEST_F(DeferredRequestTest, SecondConfigureLaunchEndsWithTheWorker) {
  rec.mode = kLaunchConfigureSecond;
  cycle->RequestConfigure();
  ASSERT_EQ(1, configures);
  cycle->RequestRestart();
  cycle->FetchManifest();
  EXPECT_TRUE(cycle->RestartDeferred());
  EXPECT_TRUE(cycle->FetchDeferred());
  cycle->OnLaunchClient(0);
  EXPECT_EQ(1, rec.ended);
  EXPECT_EQ(0, transport.queries);
  EXPECT_TRUE(transport.manifests.empty());
}

TEST_F(DeferredRequestTest, ClosingDropsWaitingRequests) {
  ManifestSpec spec = Spec();
  ASSERT_TRUE(ReachManifest(spec));
  cycle->RequestRestart();
  cycle->RequestConfigure();
  cycle->SetClosing();
  int queries = transport.queries;
  DeliverAll(spec);
  EXPECT_EQ(queries, transport.queries);
  EXPECT_EQ(0, configures);
}

}  // namespace
