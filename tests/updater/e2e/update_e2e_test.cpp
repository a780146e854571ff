// Real updates end to end: publisher, update server (or nginx), stand-in client 2.1.1 and
// velupdater.exe as separate processes under Wine, with the updater's periods scaled down.
#include "tests/updater/e2e/http_probe.h"
// (Winsock before windows.h.)
#include <gtest/gtest.h>

#include "tests/updater/e2e/e2e_fixture.h"

namespace {

using e2e::ChildProcess;
using e2e::Exists;
using e2e::ReadBytes;
using e2e::ReleaseServers;
using e2e::Updater;
using e2e::UpdateWorld;

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::HaveServers()) << "run through with_release_servers.sh";
    m_servers.Reset();
    m_world.PointAt("127.0.0.1:" + m_servers.Port());
  }

  // Starts the stand-in client 2.1.1 from the install folder.
  bool StartClient(testsupport::StandInClient& client,
                   const testsupport::StandInClientOptions& options = {}) {
    return client.Start(options);
  }
  std::wstring ClientLog() const { return m_world.Temp(L"client.log"); }

  ReleaseServers m_servers;
  UpdateWorld m_world;
};

TEST_F(UpdateE2ETest, UnattendedPatchUpdateThenNothingToDo) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), ClientLog());
  ASSERT_TRUE(client.Start());

  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(updater.WaitForExit(90000)) << updater.Describe() << "\n" << m_servers.Log();
  EXPECT_EQ(updater.Dialog(), nullptr);
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
  EXPECT_TRUE(m_world.HasRelease212());
  EXPECT_FALSE(Exists(m_world.Install(L"update")));
  // Only what differs was fetched: the unchanged readme and the package stayed on the server.
  EXPECT_EQ(m_servers.Count("POST", "/client/dud/version/update"), 1) << m_servers.Log();
  EXPECT_EQ(m_servers.Count("GET", "/win-client-update-2.1.2.xml"), 1);
  EXPECT_EQ(m_servers.Count("GET", "/patch/Velmora.exe"), 1);
  EXPECT_EQ(m_servers.Count("GET", "/patch/bin/core.dll"), 1);
  EXPECT_EQ(m_servers.Count("GET", "/patch/data/new.dat"), 1);
  EXPECT_EQ(m_servers.Count("GET", "/patch/readme.txt"), 0);
  EXPECT_EQ(m_servers.Count("GET", "/VelmoraSetup-2.1.2.exe"), 0);

  // A second run finds the client current: it fetches the manifest, nothing else, and ends
  // without a window or a message to the client.
  m_servers.ClearLogs();
  const std::string before = client.Log();
  Updater again;
  ASSERT_TRUE(again.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(again.WaitForExit(60000));
  EXPECT_EQ(m_servers.Count("GET", "/win-client-update-2.1.2.xml"), 1) << m_servers.Log();
  EXPECT_EQ(m_servers.Log().find("GET /patch/"), std::string::npos) << m_servers.Log();
  EXPECT_EQ(client.Log().substr(before.size()).find("copydata"), std::string::npos);
}

TEST_F(UpdateE2ETest, FaultsAreRetriedAndTheUpdateRecovers) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), ClientLog());
  ASSERT_TRUE(client.Start());
  // Each fault hits new.dat, the last file of the download set, twice; then the server behaves
  // and the third attempt succeeds.
  const char* faults[] = {"status 404", "status 408", "status 500",      "cut 5",
                          "wrong-body", "no-length",  "stall-middle 300"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(m_world.HasRelease211() || fault == faults[0]);
    m_servers.ClearLogs();
    m_servers.SetFaults(std::string("/patch/data/new.dat ") + fault + " times=2\n");
    Updater updater;
    ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
    ASSERT_TRUE(updater.WaitForExit(90000)) << m_servers.Log();
    EXPECT_TRUE(m_world.HasRelease212()) << m_servers.Log();
    const bool harmless =
        std::string(fault) == "no-length" || std::string(fault) == "stall-middle 300";
    EXPECT_EQ(m_servers.Count("GET", "/patch/data/new.dat"), harmless ? 1 : 3) << m_servers.Log();
    EXPECT_EQ(m_servers.Count("GET", "/patch/bin/core.dll"), 1);
    // Back to 2.1.1 for the next fault.
    for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll"})
      ASSERT_TRUE(CopyFileW(m_world.Temp(std::wstring(L"c211\\") + file).c_str(),
                            m_world.Install(file).c_str(), FALSE));
    DeleteFileW(m_world.Install(L"data\\new.dat").c_str());
    RemoveDirectoryW(m_world.Install(L"data").c_str());
  }
}

// A file that fails while others are still on their way is retried unseen too: the background
// update waits for the retry instead of ending when the last file arrives.
TEST_F(UpdateE2ETest, AnEarlierFileThatFailsIsRetriedInTheBackground) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), ClientLog());
  ASSERT_TRUE(client.Start());
  // Velmora.exe comes first and data/new.dat last in the download set.
  m_servers.SetFaults("/patch/Velmora.exe status 500 times=2\n");
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(updater.WaitForExit(90000)) << m_servers.Log();
  EXPECT_TRUE(m_world.HasRelease212()) << m_servers.Log();
  EXPECT_EQ(m_servers.Count("GET", "/patch/Velmora.exe"), 3) << m_servers.Log();
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
}

// Service answers whose version text is not digits and dots: the text would become part of the
// manifest's file name, written, moved over and deleted in the temporary and update folders. The
// answer is unusable, no manifest is fetched, and the files those names point at stay as they
// were.
TEST_F(UpdateE2ETest, HostileVersionTextsAreRefused) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  wchar_t systemTemp[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, systemTemp), 0u);
  // Three levels up from the update folder is the test's own folder; from the system temporary
  // folder, its grandparent.
  const std::wstring tempGrandparent = std::wstring(systemTemp) + L"..\\..";
  const struct {
    const char* ver;
    const wchar_t* name;  // the file the name ends in, below the two folders above
  } cases[] = {
      {"/../../../hostile/a", L"hostile\\a.xml"},
      {"\\..\\..\\..\\hostile\\b", L"hostile\\b.xml"},
      {"2.1.2/../../../hostile/c", L"hostile\\c.xml"},
      {"..\\..\\..\\hostile\\d", L"hostile\\d.xml"},
      {"2.1.2 x", nullptr},
      {"%2e%2e%2f%2e%2e%2fhostile%2fe", nullptr},
      {"2.1.2-beta", nullptr},
      {"C:", nullptr},
  };
  const std::string manifest =
      ReadBytes(m_servers.ReleaseFolder() + L"\\win-client-update-2.1.2.xml");
  ASSERT_FALSE(manifest.empty());
  CreateDirectoryW(m_world.Temp(L"hostile").c_str(), nullptr);
  CreateDirectoryW((tempGrandparent + L"\\hostile").c_str(), nullptr);
  CreateDirectoryW((m_servers.ReleaseFolder() + L"\\hostile").c_str(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ver);
    m_servers.ClearLogs();
    e2e::WriteBytes(m_servers.ReleaseFolder() + L"\\service.conf",
                    std::string("ver=") + c.ver + "\ndownload-url={server}/\n");
    std::vector<std::wstring> canaries;
    if (c.name) {
      // Wherever the name leads, the server has a manifest to give.
      e2e::WriteBytes(m_servers.ReleaseFolder() + L"\\" + c.name, manifest);
      canaries = {m_world.Temp(c.name), tempGrandparent + L"\\" + c.name};
      for (const std::wstring& canary : canaries) e2e::WriteBytes(canary, "canary");
    }
    Updater updater;
    ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1), true,
                              e2e::kRetryOnlyDivisor));
    ASSERT_TRUE(updater.WaitForExit(120000)) << m_servers.Log();
    // Twelve answers, each refused: given up in the background, nothing fetched.
    EXPECT_EQ(m_servers.Count("POST", "/client/dud/version/update"), 12) << m_servers.Log();
    EXPECT_EQ(m_servers.Log().find("GET "), std::string::npos) << m_servers.Log();
    for (const std::wstring& canary : canaries)
      EXPECT_EQ(ReadBytes(canary), "canary") << Updater::Narrow(canary);
    EXPECT_TRUE(m_world.HasRelease211());
    EXPECT_FALSE(Exists(m_world.Install(L"update")));
    for (const std::wstring& canary : canaries) DeleteFileW(canary.c_str());
  }
  RemoveDirectoryW((tempGrandparent + L"\\hostile").c_str());
}

TEST_F(UpdateE2ETest, AFileThatKeepsFailingIsGivenUpAfterTwelveAttempts) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), ClientLog());
  ASSERT_TRUE(client.Start());
  m_servers.SetFaults("/patch/data/new.dat status 500\n");
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1), true,
                            e2e::kRetryOnlyDivisor));
  ASSERT_TRUE(updater.WaitForExit(120000)) << m_servers.Log();
  EXPECT_EQ(m_servers.Count("GET", "/patch/data/new.dat"), 12) << m_servers.Log();
  // Given up in the background: nothing installed, nothing half-written, no word to the client.
  EXPECT_TRUE(m_world.HasRelease211());
  EXPECT_FALSE(Exists(m_world.Install(L"data\\new.dat")));
  EXPECT_EQ(client.Log().find("copydata"), std::string::npos);
}

TEST_F(UpdateE2ETest, StaticFilesFromNginx) {
  const std::string nginx = m_servers.NginxPort();
  if (nginx.empty()) GTEST_SKIP() << "nginx not started";
  const std::string base = "http://127.0.0.1:" + nginx + "/";
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder(),
                            L"--download-url " + std::wstring(base.begin(), base.end())),
            0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.DetachedClientExe(), ClientLog());
  ASSERT_TRUE(client.Start());
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 1)));
  ASSERT_TRUE(updater.WaitForExit(90000)) << m_servers.NginxLog();
  EXPECT_TRUE(client.WaitForLog("copydata code=10 ")) << client.Log();
  EXPECT_TRUE(m_world.HasRelease212());
  // The update server only answered the service; nginx carried every file.
  EXPECT_EQ(m_servers.Log().find("GET "), std::string::npos) << m_servers.Log();
  EXPECT_EQ(m_servers.NginxCount("/win-client-update-2.1.2.xml"), 1) << m_servers.NginxLog();
  EXPECT_EQ(m_servers.NginxCount("/patch/Velmora.exe"), 1);
  EXPECT_EQ(m_servers.NginxCount("/patch/bin/core.dll"), 1);
  EXPECT_EQ(m_servers.NginxCount("/patch/data/new.dat"), 1);
}

// The nginx configuration the publisher writes answers the service request byte for byte as the
// update server does from the same release folder.
TEST_F(UpdateE2ETest, NginxAnswersAsTheUpdateServer) {
  const std::string nginx = m_servers.ServicePort();
  if (nginx.empty()) GTEST_SKIP() << "the service nginx not started";
  const std::string server = m_servers.Port();
  for (const wchar_t* url : {L"http://cdn.example/velmora/", L"{server}/", L"{server}/a&b/"}) {
    SCOPED_TRACE(e2e::Updater::Narrow(url));
    ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder(), std::wstring(L"--download-url ") + url),
              0u);
    ASSERT_EQ(m_servers.SwitchService("nginx/2.1.2"), "ok");
    e2e::HttpAnswer fromServer = e2e::ServiceRequest("127.0.0.1", server);
    e2e::HttpAnswer fromNginx = e2e::ServiceRequest("127.0.0.1", nginx);
    ASSERT_EQ(fromServer.status, 200);
    EXPECT_EQ(fromNginx.status, 200);
    EXPECT_NE(fromServer.body.find("<ver>2.1.2</ver>"), std::string::npos) << fromServer.body;
    // Each names its own address for "{server}".
    std::string expected = fromServer.body;
    for (size_t at; (at = expected.find("127.0.0.1:" + server + "/")) != std::string::npos;)
      expected.replace(at, server.size() + 11, "127.0.0.1:" + nginx + "/");
    EXPECT_EQ(fromNginx.body, expected);
    EXPECT_EQ(fromNginx.Header("Content-Type"), fromServer.Header("Content-Type"));
  }
}

// Mode 0: the user reads the release notes, presses Download, then Install, and confirms.
TEST_F(UpdateE2ETest, InteractiveUpdateInBothLanguages) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  struct Case {
    const wchar_t* language;
    const wchar_t* note;
    const wchar_t* download;
    const wchar_t* install;
    const wchar_t* done;
  } cases[] = {
      {L"chs", L"(notes-chs)", L"\u4e0b\u8f7d", L"\u5b89\u88c5",
       L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0"},
      {L"cht", L"(notes-cht)", L"\u4e0b\u8f09", L"\u5b89\u88dd",
       L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll"})
      ASSERT_TRUE(CopyFileW(m_world.Temp(std::wstring(L"c211\\") + file).c_str(),
                            m_world.Install(file).c_str(), FALSE));
    DeleteFileW(m_world.Install(L"data\\new.dat").c_str());
    RemoveDirectoryW(m_world.Install(L"data").c_str());
    ASSERT_TRUE(m_world.Configure(c.language, 0));
    Updater updater;
    ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
    // The update is offered with the release notes in the UI language.
    HWND dialog = nullptr;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          dialog = updater.Dialog();
          return dialog &&
                 Updater::Text(dialog, e2e::kReleaseNotes).find(c.note) != std::wstring::npos;
        },
        30000))
        << updater.Describe() << "\n"
        << m_servers.Log();
    ASSERT_TRUE(updater.Press(c.download)) << updater.Describe();
    ASSERT_TRUE(updater.Press(c.install)) << updater.Describe() << "\n" << m_servers.Log();
    // No client runs, so nothing holds a file: the install succeeds at once.
    ASSERT_TRUE(updater.Answer(c.done, IDOK));
    EXPECT_TRUE(m_world.HasRelease212());
    // The Cancel button now reads OK and ends the program.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return IsWindowEnabled(GetDlgItem(dialog, e2e::kCancelButton)); }));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(e2e::kCancelButton, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, e2e::kCancelButton)));
    EXPECT_TRUE(updater.WaitForExit(30000));
  }
}

// A full package: the client is asked to close, then the installer starts and the updater ends.
TEST_F(UpdateE2ETest, FullPackageClosesTheClientAndStartsTheInstaller) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder(), L"--mode cab"), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.Install(L"Velmora.exe"), ClientLog());
  ASSERT_TRUE(client.Start());
  const std::wstring installerLog = m_world.Temp(L"installer.log");
  SetEnvironmentVariableW(L"VELMORA_INSTALLER_LOG", installerLog.c_str());
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  SetEnvironmentVariableW(L"VELMORA_INSTALLER_LOG", nullptr);
  // Policy 2 downloads by itself, but even then a package waits for the user to install it.
  ASSERT_TRUE(updater.Press(L"\u5b89\u88c5")) << updater.Describe() << "\n" << m_servers.Log();
  EXPECT_TRUE(client.WaitForLog("close accepted", 30000)) << client.Log();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Exists(installerLog); }, 30000));
  EXPECT_NE(ReadBytes(installerLog).find("started "), std::string::npos);
  EXPECT_TRUE(updater.WaitForExit(30000));
  EXPECT_EQ(m_servers.Count("GET", "/VelmoraSetup-2.1.2.exe"), 1) << m_servers.Log();
  EXPECT_EQ(m_servers.Log().find("GET /patch/"), std::string::npos);
  // The package waits in the system's temporary folder; the install folder is untouched.
  EXPECT_TRUE(m_world.HasRelease211());
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  DeleteFileW((std::wstring(temp) + L"VelmoraSetup-2.1.2.exe").c_str());
}

// Returns true when `processId` has a client window (the stand-in marks it like the real one).
HWND ClientWindowOf(DWORD processId) {
  return testsupport::FindProcessWindow(processId, [](HWND w) {
    return reinterpret_cast<UINT_PTR>(GetPropW(w, L"zuv_ari_dorezori")) == 225;
  });
}

// A client window of any process other than `exclude`.
HWND OtherClientWindow(DWORD exclude) {
  struct Search {
    DWORD exclude;
    HWND found;
    static BOOL CALLBACK Visit(HWND w, LPARAM context) {
      auto* s = reinterpret_cast<Search*>(context);
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid != s->exclude &&
          reinterpret_cast<UINT_PTR>(GetPropW(w, L"zuv_ari_dorezori")) == 225) {
        s->found = w;
        return FALSE;
      }
      return TRUE;
    }
  } search{exclude, nullptr};
  EnumWindows(&Search::Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The client runs from the install folder and holds bin\core.dll: the install asks to close it.
// OK: the client is asked to close (or, ignoring that or hung, terminated on the sixth tick), the
// install runs again and succeeds, and the updater starts the client again.
TEST_F(UpdateE2ETest, HeldFileOkClosesTheClientInstallsAndRestartsIt) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  struct Case {
    const char* name;
    bool ignoreClose;
    bool hang;
  } cases[] = {{"client closes", false, false},
               {"client ignores the close request", true, false},
               {"client hangs", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_world.RestoreRelease211();
    ASSERT_TRUE(m_world.Configure(L"chs", 2));
    testsupport::StandInClient client(m_world.Install(L"Velmora.exe"),
                                      ClientLog() + L"." + std::to_wstring(&c - cases));
    testsupport::StandInClientOptions options;
    options.hold = m_world.Install(L"bin\\core.dll");
    options.ignoreClose = c.ignoreClose;
    options.hang = c.hang;
    ASSERT_TRUE(client.Start(options));
    Updater updater;
    ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
    // Policy 2 downloads and installs by itself; the held file brings the question.
    ASSERT_TRUE(updater.Answer(L"\u5173\u95ed\u201cVelmora", IDOK)) << updater.Describe();
    ASSERT_TRUE(client.Process().WaitForExit(30000)) << client.Log();
    // A client that ignores or never takes the request is terminated (exit code -1).
    EXPECT_TRUE(client.LogContains(c.hang          ? "hanging"
                                   : c.ignoreClose ? "close ignored"
                                                   : "close accepted"));
    if (c.ignoreClose || c.hang) EXPECT_EQ(client.Process().ExitCode(), 0xFFFFFFFFu);
    ASSERT_TRUE(updater.Answer(L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0", IDOK))
        << updater.Describe();
    EXPECT_TRUE(m_world.HasRelease212());
    EXPECT_FALSE(Exists(m_world.Install(L"update")));
    // Started again from the install folder: now release 2.1.2.
    HWND restarted = nullptr;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return (restarted = OtherClientWindow(client.Process().Id())) != nullptr; }, 30000));
    DWORD pid = 0;
    GetWindowThreadProcessId(restarted, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    // The updater stays in the background after restarting the client.
    if (HWND d = updater.Dialog())
      PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
    updater.WaitForExit(10000);
  }
}

// Cancel: the moves are scheduled for the next system start and the update folder is kept. With
// a client older than 2.1.2 the user is told to restart the computer (text 38).
TEST_F(UpdateE2ETest, HeldFileCancelSchedulesTheMovesForTheNextStart) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  testsupport::StandInClient client(m_world.Install(L"Velmora.exe"), ClientLog());
  testsupport::StandInClientOptions options;
  options.hold = m_world.Install(L"bin\\core.dll");
  ASSERT_TRUE(client.Start(options));
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  ASSERT_TRUE(updater.Answer(L"\u5173\u95ed\u201cVelmora", IDCANCEL)) << updater.Describe();
  // Text 38: takes effect after the computer restarts.
  ASSERT_TRUE(updater.Answer(L"\u91cd\u65b0\u542f\u52a8\u8ba1\u7b97\u673a", IDOK))
      << updater.Describe();
  EXPECT_FALSE(client.LogContains("close"));
  EXPECT_TRUE(Exists(m_world.Install(L"update\\bin\\core.dll")));
  PostMessageW(client.Window(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(client.Process().WaitForExit(10000));
  // The held file stops the whole set: nothing moved now, every file waits for the restart, so
  // the client keeps running one whole release until then.
  EXPECT_FALSE(Exists(m_world.Install(L"data\\new.dat")));
  EXPECT_EQ(ReadBytes(m_world.Install(L"bin\\core.dll")), "core 2.1.1");
  EXPECT_EQ(GetFileVersionText(m_world.Install(L"Velmora.exe")), L"2.1.1");
  // The scheduled moves, as Windows keeps them for the next start.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_READ, &key),
      ERROR_SUCCESS);
  std::vector<wchar_t> value(65536);
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t)), type = 0;
  LONG read = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(key);
  ASSERT_EQ(read, ERROR_SUCCESS);
  std::wstring pending;
  for (const wchar_t* p = value.data(); *p; p += wcslen(p) + 1) pending += std::wstring(p) + L"\n";
  EXPECT_NE(pending.find(L"update\\bin\\core.dll"), std::wstring::npos) << pending.size();
  EXPECT_NE(pending.find(L"client\\bin\\core.dll"), std::wstring::npos);
  if (HWND d = updater.Dialog())
    PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
  updater.WaitForExit(10000);
  // A simulated system start of the Wine prefix performs the scheduled moves.
  ChildProcess restart;
  ASSERT_TRUE(restart.Start(L"wineboot.exe --restart"));
  ASSERT_TRUE(restart.WaitForExit(120000));
  EXPECT_EQ(ReadBytes(m_world.Install(L"bin\\core.dll")), "core 2.1.2, a little longer");
  EXPECT_EQ(GetFileVersionText(m_world.Install(L"Velmora.exe")), L"2.1.2");
  EXPECT_TRUE(m_world.HasRelease212());
  // Clean up the scheduled moves, so no later start of this Wine prefix performs them.
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_SET_VALUE, &key),
      ERROR_SUCCESS);
  RegDeleteValueW(key, L"PendingFileRenameOperations");
  RegCloseKey(key);
}

// Configure mode: the update folder a refused install left is applied with its sub-folders, a
// file held at the first try moves on a later one, and the client is started again; launch mode 4
// then ends, mode 3 stays in the background. Periods at half their length: the tries are 500 ms
// apart, so the file is freed well before the last one.
TEST_F(UpdateE2ETest, ConfigureModeAppliesThePendingUpdateFolder) {
  struct Case {
    int mode;
    bool ends;
  } cases[] = {{4, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    m_world.RestoreRelease211();
    ASSERT_TRUE(m_world.Configure(L"chs", 0, L"1"));
    for (const wchar_t* folder : {L"update", L"update\\bin", L"update\\data"})
      CreateDirectoryW(m_world.Install(folder).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(m_world.Temp(L"c212\\Velmora.exe").c_str(),
                          m_world.Install(L"update\\Velmora.exe").c_str(), FALSE));
    e2e::WriteBytes(m_world.Install(L"update\\bin\\core.dll"), "core 2.1.2, a little longer");
    e2e::WriteBytes(m_world.Install(L"update\\data\\new.dat"), "new in 2.1.2");
    HANDLE lock = CreateFileW(m_world.Install(L"bin\\core.dll").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);

    // The test build's updater releases this semaphore each time a try finds something held.
    const std::string retryName =
        "velmora-e2e-apply-retry-" + std::to_string(GetCurrentProcessId());
    HANDLE retried = CreateSemaphoreA(nullptr, 0, 16, retryName.c_str());
    ASSERT_NE(retried, nullptr);
    Updater updater;
    SetEnvironmentVariableA("VELMORA_APPLY_RETRY_SEMAPHORE", retryName.c_str());
    const bool started =
        updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), c.mode), true, L"2");
    SetEnvironmentVariableA("VELMORA_APPLY_RETRY_SEMAPHORE", nullptr);
    ASSERT_TRUE(started);
    // The please-wait dialog is up while the worker tries.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return testsupport::FindProcessWindow(updater.Process().Id(), [](HWND w) {
                   return IsWindowVisible(w) && GetDlgItem(w, 1009) != nullptr;
                 }) != nullptr;
        },
        30000));
    // Held at the first try, freed while the worker waits for the next.
    const DWORD firstTry = WaitForSingleObject(retried, 30000);
    CloseHandle(lock);
    CloseHandle(retried);
    ASSERT_EQ(firstTry, WAIT_OBJECT_0) << "no try found the file held";
    // The client is started again from the install folder once the folder is applied.
    HWND restarted = nullptr;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return (restarted = OtherClientWindow(0)) != nullptr; }, 60000))
        << updater.Describe();
    EXPECT_TRUE(m_world.HasRelease212());
    EXPECT_FALSE(Exists(m_world.Install(L"update")));
    EXPECT_EQ(m_world.ConfigValue(18), L"0");
    EXPECT_EQ(updater.WaitForExit(c.ends ? 30000 : 2000), c.ends);
    DWORD pid = 0;
    GetWindowThreadProcessId(restarted, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    if (HWND d = updater.Dialog())
      PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
    updater.WaitForExit(10000);
  }
}

// Cancel with a client of 2.1.2 or later: the install is left pending for the client's next start
// (configuration id 18 = '1', text 39) and the update folder is kept for configure mode.
TEST_F(UpdateE2ETest, HeldFileCancelWithANewerClientLeavesTheInstallPending) {
  // Installed: release 2.1.2. Published: 2.1.3, the same main program with another core.dll.
  for (const wchar_t* folder : {L"c213", L"c213\\bin", L"c213\\data"})
    CreateDirectoryW(m_world.Temp(folder).c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(m_world.Temp(L"c212\\Velmora.exe").c_str(),
                        m_world.Temp(L"c213\\Velmora.exe").c_str(), FALSE));
  e2e::WriteBytes(m_world.Temp(L"c213\\bin\\core.dll"), "core 2.1.3");
  e2e::WriteBytes(m_world.Temp(L"c213\\readme.txt"), "unchanged");
  e2e::WriteBytes(m_world.Temp(L"c213\\data\\new.dat"), "new in 2.1.2");
  ASSERT_TRUE(CopyFileW(m_world.Temp(L"c212\\Velmora.exe").c_str(),
                        m_world.Install(L"Velmora.exe").c_str(), FALSE));
  CreateDirectoryW(m_world.Install(L"data").c_str(), nullptr);
  e2e::WriteBytes(m_world.Install(L"data\\new.dat"), "new in 2.1.2");
  e2e::WriteBytes(m_world.Install(L"bin\\core.dll"), "core 2.1.2, a little longer");
  ChildProcess publisher;
  ASSERT_TRUE(publisher.Start(testsupport::Quoted(testsupport::HostPath(PUBLISHER_EXE)) +
                              L" --client " + testsupport::Quoted(m_world.Temp(L"c213")) +
                              L" --version 2.1.3 --from " +
                              testsupport::Quoted(m_world.Temp(L"c212")) + L" --out " +
                              testsupport::Quoted(m_servers.ReleaseFolder())));
  ASSERT_TRUE(publisher.WaitForExit(60000));
  ASSERT_EQ(publisher.ExitCode(), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2, L"0"));

  testsupport::StandInClient client(m_world.Install(L"Velmora.exe"), ClientLog());
  testsupport::StandInClientOptions options;
  options.hold = m_world.Install(L"bin\\core.dll");
  ASSERT_TRUE(client.Start(options));
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  ASSERT_TRUE(updater.Answer(L"\u5173\u95ed\u201cVelmora", IDCANCEL)) << updater.Describe();
  // Text 39: takes effect when the client restarts.
  ASSERT_TRUE(updater.Answer(L"\u91cd\u65b0\u542f\u52a8Velmora", IDOK)) << updater.Describe();
  EXPECT_EQ(m_world.ConfigValue(18), L"1");
  EXPECT_EQ(e2e::ReadBytes(m_world.Install(L"update\\bin\\core.dll")), "core 2.1.3");
  EXPECT_EQ(m_servers.Count("GET", "/patch/Velmora.exe"), 0) << m_servers.Log();
  if (HWND d = updater.Dialog())
    PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
  updater.WaitForExit(10000);
  PostMessageW(client.Window(), WM_CLOSE, 0, 0);
  client.Process().WaitForExit(10000);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"PendingFileRenameOperations");
    RegCloseKey(key);
  }
}

// Policy 1: the download starts by itself; the user starts the install.
TEST_F(UpdateE2ETest, PolicyOneDownloadsByItselfAndWaitsForTheUser) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 1));
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  ASSERT_TRUE(updater.Press(L"\u5b89\u88c5")) << updater.Describe() << "\n" << m_servers.Log();
  EXPECT_EQ(m_servers.Count("GET", "/patch/bin/core.dll"), 1);
  ASSERT_TRUE(updater.Answer(L"\u6210\u529f\u5b8c\u6210\u66f4\u65b0", IDOK)) << updater.Describe();
  EXPECT_TRUE(m_world.HasRelease212());
  if (HWND d = updater.Dialog())
    PostThreadMessageW(GetWindowThreadProcessId(d, nullptr), WM_QUIT, 0, 0);
  updater.WaitForExit(10000);
}

// Up to date in launch mode 0: text 10 in a message box, and OK ends the program.
TEST_F(UpdateE2ETest, UpToDateSaysSoAndEnds) {
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  for (const wchar_t* file : {L"Velmora.exe", L"bin\\core.dll"})
    ASSERT_TRUE(CopyFileW(m_world.Temp(std::wstring(L"c212\\") + file).c_str(),
                          m_world.Install(file).c_str(), FALSE));
  CreateDirectoryW(m_world.Install(L"data").c_str(), nullptr);
  e2e::WriteBytes(m_world.Install(L"data\\new.dat"), "new in 2.1.2");
  Updater updater;
  ASSERT_TRUE(updater.Start(e2e::LaunchArguments(m_world.InstallFolder(), 0)));
  ASSERT_TRUE(
      updater.Answer(L"\u60a8\u5f53\u524d\u5b89\u88c5\u7684\u662f\u6700\u65b0\u7248\u672c", IDOK))
      << updater.Describe();
  EXPECT_TRUE(updater.WaitForExit(30000));
  EXPECT_EQ(m_servers.Log().find("GET /patch/"), std::string::npos) << m_servers.Log();
}

}  // namespace
