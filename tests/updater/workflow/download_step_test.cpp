// The download step: progress, completion, the retry rule over all files of a cycle, the failure
// report, and the dispatch of the worker's events.
#include "tests/updater/workflow/cycle_fixture.h"

namespace {

using testsupport::CycleTest;
using testsupport::Exists;
using testsupport::ManifestSpec;
using testsupport::ReadFile;
using testsupport::Utf8;

ManifestSpec TwoFiles() {
  ManifestSpec spec;
  spec.files = {{"core.dll", std::string(3000, 'c')}, {"bin/tools/a.dll", std::string(1000, 'a')}};
  return spec;
}

TEST_F(CycleTest, ProgressFollowsTheWorkersPieces) {
  ManifestSpec spec = TwoFiles();
  ASSERT_TRUE(ReachManifest(spec));
  ASSERT_EQ(4000, cycle->CycleTotal());
  DownloadJob core = *Job(L"core.dll");
  cycle->OnDownloadEvent(kDownloadStarted, &core);
  EXPECT_EQ(ItemDownloading, cycle->Items().at(L"core.dll")->status);
  core.received = 1800;
  core.lastPiece = 1800;
  cycle->OnDownloadEvent(kDownloadProgress, &core);
  EXPECT_EQ(1800, cycle->CycleDone());
  EXPECT_EQ(45, rec.progress);
  EXPECT_EQ(Utf8(rec.T(23) + L": 45/%"), Utf8(rec.tip));
  EXPECT_EQ(Utf8(rec.T(23) + L": 2 KB/4 KB"), Utf8(rec.status));
  // The debugger lines name the file and the byte counts.
  ASSERT_GE(rec.debugLines.size(), 2u);
  EXPECT_EQ(Utf8(rec.T(22) + L"：core.dll\n"), Utf8(rec.debugLines[rec.debugLines.size() - 2]));
  EXPECT_EQ(Utf8(rec.T(24) + L"：core.dll, " + rec.T(28) + L"：3 KB，" + rec.T(29) + L"：2 KB\n"),
            Utf8(rec.debugLines.back()));
}

TEST_F(CycleTest, ZeroSizedSetShowsNoFigures) {
  ManifestSpec spec;
  spec.files = {{"empty.txt", ""}};
  ASSERT_TRUE(ReachManifest(spec));
  EXPECT_EQ(0, cycle->CycleTotal());
  EXPECT_EQ(Utf8(rec.T(23) + L"..."), Utf8(rec.status));
  EXPECT_EQ(Utf8(rec.T(23) + L"..."), Utf8(rec.tip));
  EXPECT_EQ(0, rec.progress);
}

TEST_F(CycleTest, EveryFileDownloadedMakesTheUpdateReady) {
  for (int policy : {0, 1}) {
    SCOPED_TRACE(policy);
    Fresh();
    rec.policy = policy;
    ManifestSpec spec = TwoFiles();
    ASSERT_TRUE(ReachManifest(spec));
    if (policy == 0) {
      EXPECT_TRUE(transport.queued.empty());
      cycle->QueueDownloads();  // the user's Download
    }
    DeliverAll(spec);
    EXPECT_EQ(ReadyToInstall, cycle->State());
    EXPECT_EQ(100, rec.progress);
    EXPECT_EQ(Utf8(rec.T(7)), Utf8(rec.action));
    EXPECT_TRUE(rec.actionEnabled);
    EXPECT_EQ(Utf8(rec.T(32)), Utf8(rec.tip));
    EXPECT_EQ(Utf8(rec.T(25)), Utf8(rec.status));
    EXPECT_EQ(Utf8(rec.T(32)), Utf8(rec.balloon));
    EXPECT_TRUE(rec.trayShown);
    EXPECT_EQ(spec.files[1].content, ReadFile(UpdateFolder() + L"/bin/tools/a.dll"));
    EXPECT_FALSE(Exists(Installed(L"core.dll")));  // nothing installed before the user says so
  }
}

// A file that fails while others are still on their way is reported only once nothing is
// outstanding; until then it only waits for the retry.
TEST_F(CycleTest, FailureReportWaitsForTheLastFile) {
  ManifestSpec spec = TwoFiles();
  ASSERT_TRUE(ReachManifest(spec));
  DownloadJob a = *Job(L"a.dll");
  DownloadJob core = *Job(L"core.dll");
  transport.queued.clear();
  Deliver(a, "", false);
  EXPECT_EQ(DownloadFailed, cycle->State());
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(Utf8(rec.T(46)), Utf8(rec.status));
  EXPECT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
  Deliver(core, spec.files[0].content);
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_EQ(Utf8(rec.T(27) + L"：\n    bin/tools/a.dll\n"), Utf8(rec.messages[0].text));
  EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
  EXPECT_TRUE(rec.actionEnabled);
  // Retry fetches only what failed.
  cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  ASSERT_EQ(1u, transport.queued.size());
  EXPECT_EQ(L"a.dll", FieldText(transport.queued[0].fileName));
  Deliver(transport.queued[0], spec.files[1].content);
  EXPECT_EQ(ReadyToInstall, cycle->State());
}

// Unattended, a file that fails while another is still on its way is not given up when that one
// arrives: the retry that is due fetches it, as it would had it been the last file.
TEST_F(CycleTest, BackgroundWaitsForTheRetryOfAnEarlierFailure) {
  rec.mode = 1;
  rec.policy = 1;
  ManifestSpec spec = TwoFiles();
  ASSERT_TRUE(ReachManifest(spec));
  DownloadJob a = *Job(L"a.dll");
  DownloadJob core = *Job(L"core.dll");
  transport.queued.clear();
  Deliver(a, "", false);
  ASSERT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
  Deliver(core, spec.files[0].content);
  EXPECT_EQ(0, rec.ended);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(DownloadFailed, cycle->State());
  EXPECT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
  cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  ASSERT_EQ(1u, transport.queued.size());
  EXPECT_EQ(L"a.dll", FieldText(transport.queued[0].fileName));
  Deliver(transport.queued[0], spec.files[1].content);
  EXPECT_EQ(ReadyToInstall, cycle->State());
  EXPECT_EQ(0, rec.ended);

  // Once the attempts are used up, the same order of events gives up silently.
  Fresh();
  rec.mode = 1;
  ASSERT_TRUE(ReachManifest(spec));
  for (int retry = 0; retry <= kLastRetryCounter; ++retry) {
    std::vector<DownloadJob> jobs = transport.queued;
    transport.queued.clear();
    for (const DownloadJob& job : jobs) Deliver(job, "", false);
    ASSERT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY)) << retry;
    cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  }
  DownloadJob lastA = *Job(L"a.dll");
  DownloadJob lastCore = *Job(L"core.dll");
  transport.queued.clear();
  Deliver(lastA, "", false);
  EXPECT_EQ(0, rec.ended);  // core.dll is still on its way
  Deliver(lastCore, spec.files[0].content);
  EXPECT_EQ(1, rec.ended);
  EXPECT_TRUE(rec.messages.empty());
}

// Twelve attempts, 60 s apart, counted over the files of the cycle; a server that comes back
// before they run out still completes the update. Files that fail together in every round (a
// full disk) are given up together after the twelfth, not given a new round each.
TEST_F(CycleTest, FileDownloadsAreTriedTwelveTimes) {
  const struct {
    const char* what;
    int mode;
    bool visible;
    int recoverAt;  // attempt that succeeds, 0 for none
    int files;
  } cases[] = {
      {"given up, visible", 0, true, 0, 1},
      {"given up, background", 1, false, 0, 1},
      {"given up, background but shown", 1, true, 0, 1},
      {"recovery on the last attempt", 0, true, 12, 1},
      {"two files failing together, visible", 0, true, 0, 2},
      {"two files failing together, background", 1, false, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    rec.mode = c.mode;
    rec.visible = c.visible;
    ManifestSpec spec;
    spec.files = {{"core.dll", "core"}, {"view.dll", "view"}};
    spec.files.resize(c.files);
    ASSERT_TRUE(ReachManifest(spec));
    int attempts = 0;
    for (int attempt = 1; attempt <= 12; ++attempt) {
      ASSERT_EQ(spec.files.size(), transport.queued.size()) << attempt;
      std::vector<DownloadJob> jobs = transport.queued;
      transport.queued.clear();
      ++attempts;
      bool ok = attempt == c.recoverAt;
      for (size_t i = 0; i < jobs.size(); ++i) Deliver(jobs[i], spec.files[i].content, ok);
      if (ok || attempt == 12) break;
      EXPECT_EQ(DownloadFailed, cycle->State());
      ASSERT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
      EXPECT_EQ(60000u, rec.timers[TIMER_DOWNLOAD_RETRY]);
      cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
    }
    EXPECT_EQ(12, attempts);
    EXPECT_FALSE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
    EXPECT_TRUE(transport.queued.empty());
    EXPECT_EQ(0, cycle->DownloadRetryCounter());
    if (c.recoverAt) {
      EXPECT_EQ(ReadyToInstall, cycle->State());
      continue;
    }
    EXPECT_EQ(DownloadFailed, cycle->State());
    if (c.mode == 1 && !c.visible) {
      EXPECT_EQ(1, rec.ended);
      EXPECT_TRUE(rec.messages.empty());
    } else {
      EXPECT_EQ(0, rec.ended);
      ASSERT_EQ(1u, rec.messages.size());
      std::wstring report = rec.T(27) + L"：\n    core.dll\n";
      if (c.files == 2) report += L"    view.dll\n";
      EXPECT_EQ(Utf8(report), Utf8(rec.messages[0].text));
      EXPECT_EQ(Utf8(rec.T(27)), Utf8(rec.status));
    }
  }
}

// The manifest reports apart from the files: a patch file that carries the manifest's name is a
// file like any other.
TEST_F(CycleTest, FileNamedLikeTheManifestIsAFile) {
  rec.policy = 1;
  ManifestSpec spec;
  spec.files = {{"win-client-update-2.1.2.xml", "not the manifest"}};
  ASSERT_TRUE(ReachManifest(spec));
  ASSERT_EQ(1u, transport.queued.size());
  DeliverAll(spec);
  EXPECT_EQ(ReadyToInstall, cycle->State());
  EXPECT_EQ(ItemDownloaded, cycle->Items().at(L"win-client-update-2.1.2.xml")->status);
}

TEST_F(CycleTest, EventsWithoutMeaningChangeNothing) {
  ManifestSpec spec = TwoFiles();
  ASSERT_TRUE(ReachManifest(spec));
  DownloadJob core = *Job(L"core.dll");
  auto before = rec.events.size();
  for (WPARAM code : {WPARAM{3}, WPARAM{6}, WPARAM{100}}) {
    EXPECT_EQ(0, cycle->OnDownloadEvent(code, &core));
  }
  EXPECT_EQ(before, rec.events.size());
  EXPECT_EQ(Downloading, cycle->State());
  EXPECT_EQ(ItemPending, cycle->Items().at(L"core.dll")->status);
}

// Code 0 counts as failure; failures and completions release the worker before anything that can
// block (the failure report's message box here).
TEST_F(CycleTest, WorkerIsReleasedBeforeAnyMessageBox) {
  rec.mode = 0;
  ManifestSpec spec;
  spec.files = {{"core.dll", "core"}};
  ASSERT_TRUE(ReachManifest(spec));
  DownloadJob job = transport.queued[0];
  for (int i = 0; i < 12; ++i) {
    cycle->OnDownloadEvent(kDownloadStarted, &job);
    rec.events.clear();
    EXPECT_EQ(0, cycle->OnDownloadEvent(0, &job));
    EXPECT_EQ(0, rec.First("release worker"));
    if (i < 11) cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
  }
  ASSERT_EQ(1u, rec.messages.size());
  EXPECT_LT(rec.First("release worker"), rec.First("message"));
}

TEST_F(CycleTest, EventsAfterClosingAreAnsweredWithOneAndDropped) {
  ManifestSpec spec = TwoFiles();
  ASSERT_TRUE(ReachManifest(spec));
  DownloadJob core = *Job(L"core.dll");
  cycle->SetClosing();
  rec.events.clear();
  for (WPARAM code : {WPARAM{1}, WPARAM{2}, WPARAM{4}, WPARAM{5}}) {
    EXPECT_EQ(1, cycle->OnDownloadEvent(code, &core));
  }
  EXPECT_EQ(ItemPending, cycle->Items().at(L"core.dll")->status);
  EXPECT_EQ(0u, rec.Count("release worker"));
}

TEST_F(CycleTest, PackageIsFetchedIntoTheTemporaryFolder) {
  RemoveClient();
  rec.policy = 2;
  ManifestSpec spec;
  ASSERT_TRUE(ReachManifest(spec));
  const DownloadJob* job = Job(L"velmora-setup-2.1.2.exe");
  ASSERT_NE(nullptr, job);
  EXPECT_EQ("http://files.test/rel/velmora-setup-2.1.2.exe", Utf8(FieldText(job->url)));
  EXPECT_EQ(Utf8(GetTemporaryFolder() + L"/"), Utf8(FieldText(job->destination)));
  // Even with policy 2 the full package waits for the user.
  DownloadJob copy = *job;
  transport.queued.clear();
  Deliver(copy, spec.packageContent);
  DeleteFileW((GetTemporaryFolder() + L"/velmora-setup-2.1.2.exe").c_str());
  EXPECT_EQ(ReadyToInstall, cycle->State());
  EXPECT_EQ(Utf8(rec.T(32)), Utf8(rec.balloon));
  EXPECT_TRUE(rec.started.empty());
}

// Stopping the worker drains its queue on this thread; a drained job that finds its file in
// place still reports done, which must not complete (or install) a cycle that is being dropped.
TEST_F(CycleTest, JobsDrainedByARestartAreNotActedOn) {
  rec.policy = 2;
  ManifestSpec spec;
  spec.files = {{"core.dll", "core"}};
  ASSERT_TRUE(ReachManifest(spec));
  ASSERT_EQ(1u, transport.queued.size());
  DownloadJob drained = transport.queued[0];
  testsupport::WriteFile(UpdateFolder() + L"/core.dll", "core");
  transport.onCancel = [&] {
    cycle->OnDownloadEvent(kDownloadStarted, &drained);
    cycle->OnDownloadEvent(kDownloadCompleted, &drained);
  };
  cycle->RestartCheck();
  EXPECT_EQ(Checking, cycle->State());
  EXPECT_FALSE(Exists(Installed(L"core.dll")));
  EXPECT_TRUE(rec.messages.empty());
}

}  // namespace
