// The check step: the service query and its retries, the manifest job, version decisions, the
// download set, release notes, and manifests that name anything outside their folders.
#include "tests/updater/workflow/cycle_fixture.h"

namespace {

using testsupport::CycleTest;
using testsupport::Exists;
using testsupport::ManifestSpec;
using testsupport::PatchFile;
using testsupport::Utf8;
using testsupport::WriteFile;

// BeginCheck sends one query and puts the UI in its checking look: text 21 as status and tip, the
// action disabled, cancel reading 4, balloon title 8 with no balloon text.
TEST_F(CycleTest, BeginCheckStartsTheQuery) {
  cycle->BeginCheck();
  EXPECT_EQ(Checking, cycle->State());
  EXPECT_EQ(1, transport.queries);
  EXPECT_EQ(Utf8(rec.T(21)), Utf8(rec.status));
  EXPECT_EQ(Utf8(rec.T(21)), Utf8(rec.tip));
  EXPECT_FALSE(rec.actionEnabled);
  EXPECT_EQ(Utf8(rec.T(4)), Utf8(rec.cancel));
  EXPECT_EQ(Utf8(rec.T(8)), Utf8(rec.balloonTitle));
  EXPECT_TRUE(rec.balloon.empty());
}

// The manifest URL joins the answer's download URL, else configuration id 4, to the manifest name
// with one slash whether or not the base ends in one; the name carries the version only when the
// answer gives one.
TEST_F(CycleTest, ManifestJobComesFromTheAnswerOrTheConfiguration) {
  const struct {
    const wchar_t* url;
    const wchar_t* version;
    const wchar_t* configured;  // configuration id 4
    const wchar_t* expected;    // manifest job URL
  } cases[] = {
      {L"http://files.test/rel", L"2.1.2", L"",
       L"http://files.test/rel/win-client-update-2.1.2.xml"},
      {L"http://files.test/rel/", L"", L"", L"http://files.test/rel/win-client-update.xml"},
      {L"", L"2.1.2", L"http://mirror.test/x", L"http://mirror.test/x/win-client-update-2.1.2.xml"},
      {L"", L"", L"", L"/win-client-update.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.expected));
    Fresh();
    // Configuration id 4 is used only when the answer's URL is empty; when both are empty the name
    // is joined to nothing, giving the bare "/win-client-update.xml".
    rec.config[4] = c.configured;
    cycle->BeginCheck();
    Answer(c.url, c.version);
    // The manifest goes on its own list, not with the queued files: forced, no size or digest
    // since neither is known before it arrives, key equal to file name, destination the update
    // folder.
    ASSERT_EQ(1u, transport.manifests.size());
    EXPECT_TRUE(transport.queued.empty());
    const DownloadJob& job = transport.manifests[0];
    EXPECT_EQ(Utf8(c.expected), Utf8(FieldText(job.url)));
    EXPECT_EQ(1, job.force);
    EXPECT_EQ(FieldText(job.key), FieldText(job.fileName));
    EXPECT_EQ(cycle->ManifestName(), FieldText(job.fileName));
    EXPECT_EQ(Utf8(UpdateFolder()), Utf8(FieldText(job.destination)));
    EXPECT_EQ(0, job.totalSize);
    EXPECT_EQ(L'\0', job.expectedMd5[0]);
    EXPECT_EQ(Checking, cycle->State());
    // One check leads to exactly one transport start.
    EXPECT_EQ(1, transport.starts);
  }
}

// Twelve attempts, 30 s apart, then the check is given up: in the background silently.
TEST_F(CycleTest, QueryFailuresAreTriedTwelveTimes) {
  // Mode 0 is interactive with a visible window; mode 1 runs in the background with the window
  // hidden.
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Fresh();
    rec.mode = mode;
    rec.visible = mode == 0;
    cycle->BeginCheck();
    for (int attempt = 1; attempt <= 12; ++attempt) {
      // Answer codes 0 and 5 alternate here; both count as failures and arm the same retry timer.
      FailQuery(attempt % 2 ? 0 : 5);
      // The twelfth failure arms no timer, so the loop stops before checking for one.
      if (attempt == 12) break;
      ASSERT_TRUE(rec.TimerRunning(TIMER_QUERY_RETRY)) << attempt;
      EXPECT_EQ(30000u, rec.timers[TIMER_QUERY_RETRY]);
      EXPECT_EQ(Checking, cycle->State());
      // Firing the timer stops it and sends the next query, so eleven firings bring the query
      // count to 12.
      cycle->OnTimer(TIMER_QUERY_RETRY);
      EXPECT_FALSE(rec.TimerRunning(TIMER_QUERY_RETRY));
    }
    EXPECT_EQ(12, transport.queries);
    EXPECT_FALSE(rec.TimerRunning(TIMER_QUERY_RETRY));
    EXPECT_EQ(CheckFailed, cycle->State());
    // The retry counter is back at zero once the check gives up, so a later check gets all twelve
    // attempts again.
    EXPECT_EQ(0, cycle->QueryRetryCounter());
    // In the background the cycle ends without a box or a shown window; interactively it shows an
    // error box with text 30 plus "!", and the action becomes 6 and is enabled.
    if (mode == 1) {
      EXPECT_EQ(1, rec.ended);
      EXPECT_TRUE(rec.messages.empty());
      EXPECT_EQ(0u, rec.Count("show"));
    } else {
      EXPECT_EQ(0, rec.ended);
      ASSERT_EQ(1u, rec.messages.size());
      EXPECT_EQ(Utf8(rec.T(30) + L"!"), Utf8(rec.messages[0].text));
      EXPECT_EQ(static_cast<UINT>(MB_ICONERROR), rec.messages[0].type & MB_ICONMASK);
      EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
      EXPECT_TRUE(rec.actionEnabled);
      EXPECT_EQ(Utf8(rec.T(30)), Utf8(rec.status));
    }
  }
}

// While retrying, the status reads 45; a good answer after five failures resets the counter and
// queues the versioned manifest.
TEST_F(CycleTest, QueryRecoversBeforeTheAttemptsRunOut) {
  cycle->BeginCheck();
  for (int i = 0; i < 5; ++i) {
    FailQuery();
    EXPECT_EQ(Utf8(rec.T(45)), Utf8(rec.status));
    cycle->OnTimer(TIMER_QUERY_RETRY);
  }
  Answer();
  EXPECT_EQ(0, cycle->QueryRetryCounter());
  ASSERT_NE(nullptr, ManifestJob());
  EXPECT_EQ(L"win-client-update-2.1.2.xml", FieldText(ManifestJob()->fileName));
}

// Code 6 is not handled: no timer, nothing queued, and the state stays Checking.
TEST_F(CycleTest, AnswerCodesAboveFiveAreIgnored) {
  cycle->BeginCheck();
  FailQuery(6);
  EXPECT_TRUE(rec.timers.empty());
  EXPECT_TRUE(transport.queued.empty());
  EXPECT_EQ(Checking, cycle->State());
}

// One entry equal to the installed file, one whose install name drops the "._20261212" suffix and
// whose content differs, and one new file in a nested folder.
ManifestSpec ThreeFiles() {
  ManifestSpec spec;
  spec.files = {{"same.dll", "unchanged content"},
                {"changed.dll._20261212", "new content!"},
                {"bin/tools/a.dll", "brand new file"}};
  return spec;
}

// Only files that are missing or differ are fetched; the release notes are those newer than the
// installed client, in the UI language.
TEST_F(CycleTest, PatchManifestBuildsTheDownloadSetAndTheNotes) {
  const struct {
    const wchar_t* language;
    const char* lines;
  } cases[] = {
      {L"chs", "    *修复了下载问题\n    *新的图标\n"},
      {L"cht", "    *修復了下載問題\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.language));
    Fresh();
    rec.language = c.language;
    rec.policy = 0;
    WriteFile(Installed(L"same.dll"), "unchanged content");
    // Both contents are 12 bytes long, so only a digest comparison can tell them apart.
    WriteFile(Installed(L"changed.dll"), "old content!");  // same size, other digest
    ManifestSpec spec = ThreeFiles();
    ASSERT_TRUE(ReachManifest(spec));

    EXPECT_EQ(UpdateAvailable, cycle->State());
    // Items are keyed by the manifest's name, suffix included; the unchanged file is left out.
    ASSERT_EQ(2u, cycle->Items().size());
    EXPECT_EQ(1u, cycle->Items().count(L"changed.dll._20261212"));
    EXPECT_EQ(1u, cycle->Items().count(L"bin/tools/a.dll"));
    EXPECT_FALSE(cycle->PackageChosen());
    // CycleTotal adds up the sizes of the items to fetch: 12 + 14 = 26 bytes.
    EXPECT_EQ(static_cast<int64_t>(spec.files[1].content.size() + spec.files[2].content.size()),
              cycle->CycleTotal());
    // The notes start with text 11 and a colon; chs expects two lines and cht one, so the lines
    // are chosen by UI language.
    EXPECT_EQ(std::string(Utf8(rec.T(11) + L":\n")) + c.lines, Utf8(rec.notes));
    EXPECT_EQ(Utf8(rec.T(11)), Utf8(rec.status));
    // Policy 0: the user starts the download.
    EXPECT_TRUE(transport.queued.empty());
    EXPECT_EQ(Utf8(rec.T(5)), Utf8(rec.action));
    EXPECT_TRUE(rec.actionEnabled);
    EXPECT_TRUE(rec.trayShown);
    EXPECT_EQ(Utf8(rec.T(31)), Utf8(rec.balloon));
    // The manifest file is gone from the update folder once it has been read.
    EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
  }
}

TEST_F(CycleTest, PolicyOneQueuesTheFilesAtOnce) {
  ManifestSpec spec = ThreeFiles();
  ASSERT_TRUE(ReachManifest(spec));
  EXPECT_EQ(Downloading, cycle->State());
  // With nothing installed in this run, all three entries are queued, same.dll included.
  ASSERT_EQ(3u, transport.queued.size());  // nothing is installed yet
  const DownloadJob* a = Job(L"a.dll");
  ASSERT_NE(nullptr, a);
  // A file URL is the download URL plus "patch/" plus the manifest name; the destination is the
  // update folder plus the entry's folder, the job is not forced, and size and MD5 come from the
  // manifest.
  EXPECT_EQ("http://files.test/rel/patch/bin/tools/a.dll", Utf8(FieldText(a->url)));
  EXPECT_EQ(Utf8(UpdateFolder() + L"/bin/tools"), Utf8(FieldText(a->destination)));
  EXPECT_EQ(0, a->force);
  EXPECT_EQ(static_cast<int64_t>(spec.files[2].content.size()), a->totalSize);
  EXPECT_EQ(testsupport::Md5(spec.files[2].content), Utf8(FieldText(a->expectedMd5)));
  const DownloadJob* changed = Job(L"changed.dll");
  ASSERT_NE(nullptr, changed);
  EXPECT_EQ("http://files.test/rel/patch/changed.dll._20261212", Utf8(FieldText(changed->url)));
  // The job is found by the install name "changed.dll", yet its URL and key keep the suffixed
  // manifest name.
  EXPECT_EQ(L"changed.dll._20261212", FieldText(changed->key));
  EXPECT_TRUE(rec.progressVisible);
}

// The installed client is 2.1.1: a newer cab fetches the package; a patch that starts at the
// installed version fetches patches; one that starts elsewhere, or no installed client, falls back
// to the package; an equal cab or an unknown mode leaves nothing to fetch.
TEST_F(CycleTest, VersionsDecideBetweenPackagePatchesAndNothing) {
  const struct {
    const char* what;
    const char* mode;
    const char* version;
    const char* patchStart;
    bool clientInstalled;
    size_t items;
    bool package;
  } cases[] = {
      {"cab, newer", "cab", "2.1.2", "", true, 1, true},
      {"cab, same version", "cab", "2.1.1", "", true, 0, false},
      {"patch from the installed version", "patch", "2.1.2", "2.1.1", true, 1, false},
      {"patch from a newer version", "patch", "2.1.2", "2.1.2", true, 1, true},
      {"unknown mode", "zip", "2.1.2", "2.1.1", true, 0, false},
      {"no installed client", "patch", "2.1.2", "2.1.1", false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    rec.policy = 0;
    if (!c.clientInstalled) RemoveClient();
    ManifestSpec spec;
    spec.mode = c.mode;
    spec.version = c.version;
    spec.patchStart = c.patchStart;
    spec.files = {{"x.dll", "x"}};
    ASSERT_TRUE(ReachManifest(spec));
    EXPECT_EQ(c.items, cycle->Items().size());
    EXPECT_EQ(c.package, cycle->PackageChosen());
    EXPECT_EQ(!c.clientInstalled, cycle->NoInstalledVersion());
    if (c.package) {
      // The package is a single item whose key and target are built from the manifest version.
      ASSERT_EQ(1u, cycle->Items().count(L"velmora-setup-2.1.2.exe"));
      const DownloadItem& item = *cycle->Items().at(L"velmora-setup-2.1.2.exe");
      EXPECT_EQ(kItemPackage, item.kind);
      EXPECT_EQ(L"velmora-setup-2.1.2.exe", FieldText(item.entry.target));
      // The notes describe the package.
      EXPECT_NE(std::string::npos, Utf8(rec.notes).find(Utf8(rec.T(12) + L":\n")));
      EXPECT_NE(std::string::npos, Utf8(rec.notes).find(Utf8(L"    " + rec.T(13) + L"：2.1.2\n")));
      EXPECT_NE(
          std::string::npos,
          Utf8(rec.notes).find(Utf8(L"    " + rec.T(17) + L"：21 Byte (21 " + rec.T(20) + L")\n")));
    }
    // With nothing to fetch, the interactive run reports up to date with text 10, the cancel
    // caption becomes 3, and the cycle ends after the box's OK.
    if (c.items == 0) {
      EXPECT_EQ(Idle, cycle->State());
      ASSERT_EQ(1u, rec.messages.size());
      EXPECT_EQ(Utf8(rec.T(10)), Utf8(rec.messages[0].text));
      EXPECT_EQ(Utf8(rec.T(3)), Utf8(rec.cancel));
      EXPECT_EQ(1, rec.ended);  // after the OK
    }
  }
}

// An up-to-date check in the background ends with no box, no shown window and no tray icon.
TEST_F(CycleTest, UpToDateInTheBackgroundEndsWithoutAnyWindow) {
  rec.mode = 1;
  ManifestSpec spec;
  spec.mode = "cab";
  spec.version = "2.1.1";
  ASSERT_TRUE(ReachManifest(spec));
  EXPECT_EQ(Idle, cycle->State());
  EXPECT_EQ(1, rec.ended);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(0u, rec.Count("show"));
  EXPECT_FALSE(rec.trayShown);
}

// A manifest that names anything outside the install, update or temporary folder is not used
// at all, whatever kind of name does it.
TEST_F(CycleTest, ManifestsWithUnsafeNamesAreUnusable) {
  // Each case has one bad name, either for the file or for the package; an empty package name
  // counts only in cab mode, where the package is the thing that would be fetched.
  const struct {
    const char* what;
    const char* fileName;
    const char* packageName;
  } cases[] = {
      {"absolute path", "/windows/evil.dll", "setup.exe"},
      {"drive letter", "C:/evil.dll", "setup.exe"},
      {"drive-relative", "C:evil.dll", "setup.exe"},
      {"UNC prefix", "//server/share/evil.dll", "setup.exe"},
      {"backslash UNC prefix", "\\\\server\\share\\evil.dll", "setup.exe"},
      {"data stream", "good.dll:evil", "setup.exe"},
      {"parent level", "../evil.dll", "setup.exe"},
      {"parent level inside", "bin/../../evil.dll", "setup.exe"},
      {"parent level in the install name only", "../evil.dll._20261212", "setup.exe"},
      {"package with a folder", "good.dll", "sub/setup.exe"},
      {"package going up", "good.dll", "../setup.exe"},
      {"package with a drive", "good.dll", "C:setup.exe"},
      {"package to fetch without a name", "good.dll", ""},
  };
  for (int mode : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
      Fresh();
      rec.mode = mode;
      ManifestSpec spec;
      spec.packageName = c.packageName;
      spec.files = {{c.fileName, "payload"}};
      if (spec.packageName.empty()) spec.mode = "cab";  // the package is what it would fetch
      ASSERT_TRUE(ReachManifest(spec));
      // One bad name makes the whole manifest unusable: no items, nothing queued, and the manifest
      // file removed.
      EXPECT_EQ(ManifestFailed, cycle->State());
      EXPECT_TRUE(cycle->Items().empty());
      EXPECT_TRUE(transport.queued.empty());
      EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
      // Failure is reported as for a failed query: silently in the background, with text 30 plus
      // "!" and action 6 interactively.
      if (mode == 1) {
        EXPECT_EQ(1, rec.ended);
        EXPECT_TRUE(rec.messages.empty());
      } else {
        ASSERT_EQ(1u, rec.messages.size());
        EXPECT_EQ(Utf8(rec.T(30) + L"!"), Utf8(rec.messages[0].text));
        EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
        EXPECT_TRUE(rec.actionEnabled);
      }
    }
  }
}

// Two different entries that land on one install name would be fetched to one path and moved
// over one file: the manifest is unusable. One name listed twice is one download.
TEST_F(CycleTest, EntriesSharingAnInstallNameMakeTheManifestUnusable) {
  // Install names are compared after the "._" suffix is dropped, ignoring letter case and
  // separator kind, so "Bin/A.dll" and "bin/a.DLL" collide while an exact repeat does not.
  const struct {
    const char* what;
    const char* first;
    const char* second;
    bool usable;
  } cases[] = {
      {"suffix on one of them", "a.dll", "a.dll._20261212", false},
      {"two suffixes", "bin/a.dll._1", "bin/a.dll._2", false},
      {"letter case", "Bin/A.dll", "bin/a.DLL", false},
      {"separator kind", "bin/a.dll", "bin\\a.dll", false},
      {"the same name twice", "a.dll", "a.dll", true},
      {"different names", "a.dll", "b.dll", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    rec.policy = 0;
    ManifestSpec spec;
    spec.files = {{c.first, "first"}, {c.second, "second"}};
    ASSERT_TRUE(ReachManifest(spec));
    if (c.usable) {
      EXPECT_EQ(UpdateAvailable, cycle->State());
      EXPECT_FALSE(cycle->Items().empty());
      continue;
    }
    EXPECT_EQ(ManifestFailed, cycle->State());
    EXPECT_TRUE(cycle->Items().empty());
    EXPECT_TRUE(transport.queued.empty());
    ASSERT_EQ(1u, rec.messages.size());
    EXPECT_EQ(Utf8(rec.T(30) + L"!"), Utf8(rec.messages[0].text));
  }
}

// A manifest that arrives but cannot be read arms no retry timer; only a new FetchManifest call
// fetches it again.
TEST_F(CycleTest, BrokenManifestIsNotRetriedByItself) {
  cycle->BeginCheck();
  Answer();
  DownloadJob job = *ManifestJob();
  DeliverManifest(job, "<update><install/></update>");  // no cab, patch or release notes
  EXPECT_EQ(ManifestFailed, cycle->State());
  EXPECT_TRUE(rec.timers.empty());
  EXPECT_FALSE(Exists(UpdateFolder() + L"/" + cycle->ManifestName()));
  // Retry fetches it again.
  transport.manifests.clear();
  cycle->FetchManifest();
  EXPECT_NE(nullptr, ManifestJob());
}

// A manifest whose download fails is retried on TIMER_DOWNLOAD_RETRY every 60 s, with status 47
// meanwhile, twelve times in all.
TEST_F(CycleTest, ManifestDownloadFailuresAreTriedTwelveTimes) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Fresh();
    rec.mode = mode;
    cycle->BeginCheck();
    Answer();
    int fetched = 0;
    for (int attempt = 1; attempt <= 12; ++attempt) {
      const DownloadJob* job = ManifestJob();
      ASSERT_NE(nullptr, job) << attempt;
      // The job is copied before the list is cleared, because ManifestJob points into that list.
      DownloadJob copy = *job;
      transport.manifests.clear();
      ++fetched;
      DeliverManifest(copy, "", false);
      EXPECT_EQ(ManifestFailed, cycle->State());
      if (attempt == 12) break;
      ASSERT_TRUE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY)) << attempt;
      EXPECT_EQ(60000u, rec.timers[TIMER_DOWNLOAD_RETRY]);
      EXPECT_EQ(Utf8(rec.T(47)), Utf8(rec.status));
      cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
    }
    EXPECT_EQ(12, fetched);
    EXPECT_FALSE(rec.TimerRunning(TIMER_DOWNLOAD_RETRY));
    EXPECT_EQ(0, cycle->DownloadRetryCounter());
    // After the twelfth failure the status is 30 and the counter is zero; unlike a failed query,
    // the interactive box text has no "!".
    EXPECT_EQ(Utf8(rec.T(30)), Utf8(rec.status));
    if (mode == 1) {
      EXPECT_EQ(1, rec.ended);
      EXPECT_TRUE(rec.messages.empty());
      EXPECT_EQ(0u, rec.Count("show"));
    } else {
      ASSERT_EQ(1u, rec.messages.size());
      EXPECT_EQ(Utf8(rec.T(30)), Utf8(rec.messages[0].text));
      EXPECT_EQ(Utf8(rec.T(6)), Utf8(rec.action));
    }
  }
}

// The download retry timer raises the counter in every state, but refetches only the manifest in
// ManifestFailed and only the files in DownloadFailed.
TEST_F(CycleTest, DownloadRetryTimerActsByState) {
  const struct {
    UpdateState state;
    bool manifestQueued;
    bool filesQueued;
  } cases[] = {
      {ManifestFailed, true, false},
      {DownloadFailed, false, true},
      {Idle, false, false},
      {Downloading, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Fresh();
    rec.policy = 0;
    ManifestSpec spec = ThreeFiles();
    ASSERT_TRUE(ReachManifest(spec));
    transport.queued.clear();
    transport.manifests.clear();
    int32_t before = cycle->DownloadRetryCounter();
    cycle->SetState(c.state);
    cycle->OnTimer(TIMER_DOWNLOAD_RETRY);
    EXPECT_EQ(before + 1, cycle->DownloadRetryCounter());
    EXPECT_EQ(c.manifestQueued, ManifestJob() != nullptr);
    EXPECT_EQ(c.filesQueued, Job(L"a.dll") != nullptr);
  }
}

// The action button starts what the state leads to, whatever its caption reads; it first clears
// the balloon and disables itself.
TEST_F(CycleTest, ActionButtonFollowsTheState) {
  // The step each state's action button leads to; states with work already running, and Idle, do
  // nothing.
  enum Step { kNothing, kQueue, kInstall, kManifest, kCheck };
  const struct {
    UpdateState state;
    Step step;
  } cases[] = {
      {Idle, kNothing},
      {Checking, kNothing},
      {UpdateAvailable, kQueue},
      {Downloading, kNothing},
      {ReadyToInstall, kInstall},
      {Installing, kNothing},
      {ManifestFailed, kManifest},
      {DownloadFailed, kQueue},
      {InstallFailed, kInstall},
      {CheckFailed, kCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Fresh();
    rec.policy = 0;
    ASSERT_TRUE(ReachManifest(ThreeFiles()));
    cycle->SetState(c.state);
    // Every case gets the same caption, so the step that runs must come from the state and not
    // from the button's text.
    rec.action = rec.T(6);  // a caption that names none of these steps
    rec.actionEnabled = true;
    rec.balloon = L"x";
    rec.messages.clear();
    int queries = transport.queries;
    cycle->OnActionButton();
    EXPECT_TRUE(rec.balloon.empty());
    EXPECT_EQ(c.step == kQueue, !transport.queued.empty());
    EXPECT_EQ(c.step == kManifest, ManifestJob() != nullptr);
    EXPECT_EQ(c.step == kCheck, transport.queries == queries + 1);
    // An install with nothing downloaded finishes at once and says so.
    EXPECT_EQ(c.step == kInstall, !rec.messages.empty());
    if (c.step == kNothing) {
      EXPECT_FALSE(rec.actionEnabled);
      EXPECT_EQ(c.state, cycle->State());
    }
  }
}

// RestartCheck drops the items, stops the client wait timer, cancels transfers once and sends a
// new query.
TEST_F(CycleTest, RestartDropsTheCycleAndChecksAgain) {
  rec.policy = 0;
  ASSERT_TRUE(ReachManifest(ThreeFiles()));
  ASSERT_FALSE(cycle->Items().empty());
  // The timer entry is put in by hand, only so the test can see RestartCheck stop it.
  rec.timers[TIMER_CLIENT_WAIT] = 1000;
  int queries = transport.queries;
  int cancels = transport.cancels;
  cycle->RestartCheck();
  EXPECT_TRUE(cycle->Items().empty());
  EXPECT_FALSE(rec.TimerRunning(TIMER_CLIENT_WAIT));
  EXPECT_EQ(cancels + 1, transport.cancels);
  EXPECT_EQ(queries + 1, transport.queries);
  EXPECT_EQ(Checking, cycle->State());
}

}  // namespace
