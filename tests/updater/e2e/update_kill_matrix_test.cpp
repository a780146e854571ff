// An install that survives being killed: real velupdater.exe processes under Wine, ended hard
// (TerminateProcess on themselves, through the test build's VELMORA_KILL_AT_STEP) at every step
// of an install pass, after each journal write, each move aside and each move in; then started
// again. After the new start the install folder must be byte for byte the old release or the new
// one, never a mix, with no file lost, and a later run must complete the update. The same for a
// pass of configure mode, and a disk that fills during a download.
#include <gtest/gtest.h>

#include <map>

#include "tests/updater/e2e/e2e_fixture.h"
#include "updater/workflow/install_moves.h"

namespace {

using e2e::Exists;
using e2e::ReadBytes;
using e2e::ReleaseServers;
using e2e::Updater;
using e2e::UpdateWorld;

using Tree = std::map<std::wstring, std::string>;

// Every file below `folder` by its relative path with its bytes; the update folder and what does
// not belong to the release (the updater's copy of itself, the service override) left out.
void ReadTree(const std::wstring& folder, const std::wstring& relative, Tree& tree) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (path == L"update" || path == L"velupdater.exe" || path == L"razodev.ini") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree[path + L"\\"] = "<folder>";
      ReadTree(folder + L"\\" + name, path, tree);
    } else {
      tree[path] = ReadBytes(folder + L"\\" + name);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

Tree ReadTree(const std::wstring& folder) {
  Tree tree;
  ReadTree(folder, L"", tree);
  return tree;
}

BOOL CALLBACK FindClientWindow(HWND window, LPARAM found) {
  if (reinterpret_cast<UINT_PTR>(GetPropW(window, L"zuv_ari_dorezori")) != 225) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// Ends the stand-in client that a finished configure run started (it starts the main client).
void EndStartedClient() {
  HWND client = nullptr;
  auto find = [&client] {
    EnumWindows(&FindClientWindow, reinterpret_cast<LPARAM>(&client));
    return client != nullptr;
  };
  ASSERT_TRUE(testsupport::WaitUntil(find, 30000)) << "the client was not started";
  DWORD pid = 0;
  GetWindowThreadProcessId(client, &pid);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

std::string Names(const Tree& tree) {
  std::string names;
  for (const auto& [path, bytes] : tree) names += Updater::Narrow(path) + " ";
  return names;
}

class KillMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::HaveServers()) << "run through with_release_servers.sh";
    m_servers.Reset();
    ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
    m_old = ReadTree(m_world.InstallFolder());
    m_new = m_old;
    m_new[L"Velmora.exe"] = ReadBytes(m_world.Temp(L"c212\\Velmora.exe"));
    m_new[L"bin\\core.dll"] = ReadBytes(m_world.Temp(L"c212\\bin\\core.dll"));
    m_new[L"data\\"] = "<folder>";
    m_new[L"data\\new.dat"] = ReadBytes(m_world.Temp(L"c212\\data\\new.dat"));
  }
  void BackToOldRelease() {
    m_world.RestoreRelease211();
    DeleteTree(m_world.Install(L"update"));
    ASSERT_EQ(m_old, ReadTree(m_world.InstallFolder()));
  }

  // Runs one updater to its end (or its kill); its exit code.
  DWORD Run(const std::wstring& arguments, long killAtStep, const wchar_t* divisor) {
    if (killAtStep > 0)
      SetEnvironmentVariableW(L"VELMORA_KILL_AT_STEP", std::to_wstring(killAtStep).c_str());
    Updater updater;
    bool started = updater.Start(arguments, true, divisor);
    SetEnvironmentVariableW(L"VELMORA_KILL_AT_STEP", nullptr);
    if (!started) return 9999;
    if (!updater.WaitForExit(120000)) {
      ADD_FAILURE() << "the updater did not end: " << updater.Describe() << "\nrequests:\n"
                    << m_servers.Log();
      return 9998;
    }
    return updater.Process().ExitCode();
  }
  // The start after a kill, with the update service out of reach: it can do nothing but what
  // every start does first. Then the install folder must be one release or the other.
  bool RestartWithoutService(const std::wstring& installFolder, std::string& which) {
    m_world.PointAt("127.0.0.1:1");
    DWORD code = Run(e2e::LaunchArguments(installFolder, 1), 0, L"1000");
    m_world.PointAt("127.0.0.1:" + m_servers.Port());
    Tree now = ReadTree(installFolder);
    which = now == m_old ? "old" : now == m_new ? "new" : "MIXED: " + Names(now);
    EXPECT_EQ(0u, code);
    return now == m_old || now == m_new;
  }

  ReleaseServers m_servers;
  UpdateWorld m_world;
  Tree m_old, m_new;
};

// Unattended install of three files (two replace old ones, one is new, the main program last).
TEST_F(KillMatrixTest, InstallPassKilledAtEveryStep) {
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  m_world.PointAt("127.0.0.1:" + m_servers.Port());
  const std::wstring arguments = e2e::LaunchArguments(m_world.InstallFolder(), 1);
  int killPoints = 0, endedOld = 0, endedNew = 0;
  for (long step = 1; step <= 40; ++step) {
    SCOPED_TRACE("kill at step " + std::to_string(step));
    BackToOldRelease();
    DWORD code = Run(arguments, step, e2e::kTimeDivisor);
    if (code != kKilledAtStepExitCode) {
      // Past the last step: the install ran to its end.
      EXPECT_EQ(0u, code);
      EXPECT_EQ(m_new, ReadTree(m_world.InstallFolder()));
      break;
    }
    ++killPoints;
    std::string which;
    EXPECT_TRUE(RestartWithoutService(m_world.InstallFolder(), which)) << which;
    (which == "old" ? endedOld : endedNew) += which == "old" || which == "new";
    EXPECT_FALSE(Exists(m_world.Install(L"update\\~install.journal")));
    // A later run completes the update, with what the update folder still holds.
    m_servers.ClearLogs();
    EXPECT_EQ(0u, Run(arguments, 0, e2e::kTimeDivisor));
    EXPECT_EQ(m_new, ReadTree(m_world.InstallFolder())) << Names(ReadTree(m_world.InstallFolder()));
    std::vector<std::wstring> left;
    ListFilesRecursive(m_world.Install(L"update"), left);
    EXPECT_TRUE(left.empty()) << Updater::Narrow(left.empty() ? L"" : left[0]);
    if (which == "old") {
      EXPECT_EQ(0, m_servers.Count("GET", "/patch/bin/core.dll")) << "rolled back, yet refetched";
    }
  }
  // Plan, 2 x (aside, its record), 3 x (in, its record), done.
  EXPECT_EQ(12, killPoints);
  EXPECT_EQ(killPoints, endedOld + endedNew);
  std::printf("[kill matrix] install pass: %d kill points, %d ended old, %d ended new\n",
              killPoints, endedOld, endedNew);
}

// Configure mode (launch mode 4) applying a waiting update folder, killed at every step. The
// pending flag (id 18) stays 1 until a run has put every file in place.
TEST_F(KillMatrixTest, ConfigureModeKilledAtEveryStep) {
  // The client is not started afterwards: the main program's name names nothing there (a missing
  // client is started as quietly as a present one).
  const std::wstring arguments = L"path=" + m_world.InstallFolder() + L"\\absent.exe|mode=4";
  m_world.PointAt("127.0.0.1:" + m_servers.Port());
  int killPoints = 0, endedOld = 0, endedNew = 0;
  for (long step = 1; step <= 40; ++step) {
    SCOPED_TRACE("kill at step " + std::to_string(step));
    BackToOldRelease();
    ASSERT_TRUE(m_world.Configure(L"chs", 0, L"1"));
    for (const wchar_t* f : {L"Velmora.exe", L"bin\\core.dll", L"data\\new.dat"}) {
      std::wstring target = m_world.Install(std::wstring(L"update\\") + f);
      std::wstring folder, name;
      SplitPath(target, folder, name);
      CreateDirectoryTree(folder);
      ASSERT_TRUE(CopyFileW(m_world.Temp(std::wstring(L"c212\\") + f).c_str(), target.c_str(),
                            FALSE));
    }
    DWORD code = Run(arguments, step, e2e::kTimeDivisor);
    if (code != kKilledAtStepExitCode) {
      EXPECT_EQ(0u, code);
      EXPECT_EQ(m_new, ReadTree(m_world.InstallFolder()));
      EXPECT_EQ(L"0", m_world.ConfigValue(18));
      break;
    }
    ++killPoints;
    std::string which;
    EXPECT_TRUE(RestartWithoutService(m_world.InstallFolder(), which)) << which;
    (which == "old" ? endedOld : endedNew) += which == "old" || which == "new";
    EXPECT_EQ(L"1", m_world.ConfigValue(18));
    EXPECT_EQ(0u, Run(arguments, 0, e2e::kTimeDivisor));
    EXPECT_EQ(m_new, ReadTree(m_world.InstallFolder()));
    EXPECT_FALSE(Exists(m_world.Install(L"update")));
    EXPECT_EQ(L"0", m_world.ConfigValue(18));
  }
  EXPECT_EQ(12, killPoints);
  EXPECT_EQ(killPoints, endedOld + endedNew);
  std::printf("[kill matrix] configure mode: %d kill points, %d ended old, %d ended new\n",
              killPoints, endedOld, endedNew);
}

// A file held beyond the retries: configure mode moves nothing, deletes nothing and leaves the
// pending flag at 1 (the client is still started); the next configure start finishes the job.
TEST_F(KillMatrixTest, ConfigureModeKeepsWhatItCannotMove) {
  const std::wstring arguments = e2e::LaunchArguments(m_world.InstallFolder(), 4);
  ASSERT_TRUE(m_world.Configure(L"chs", 0, L"1"));
  CreateDirectoryTree(m_world.Install(L"update\\bin"));
  ASSERT_TRUE(CopyFileW(m_world.Temp(L"c212\\bin\\core.dll").c_str(),
                        m_world.Install(L"update\\bin\\core.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(m_world.Temp(L"c212\\Velmora.exe").c_str(),
                        m_world.Install(L"update\\Velmora.exe").c_str(), FALSE));
  HANDLE held = CreateFileW(m_world.Install(L"bin\\core.dll").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(0u, Run(arguments, 0, e2e::kTimeDivisor));
  CloseHandle(held);
  EndStartedClient();
  EXPECT_EQ(m_old, ReadTree(m_world.InstallFolder()));
  EXPECT_TRUE(Exists(m_world.Install(L"update\\bin\\core.dll")));
  EXPECT_TRUE(Exists(m_world.Install(L"update\\Velmora.exe")));
  EXPECT_EQ(L"1", m_world.ConfigValue(18));

  EXPECT_EQ(0u, Run(arguments, 0, e2e::kTimeDivisor));
  EndStartedClient();
  Tree expected = m_old;
  expected[L"Velmora.exe"] = m_new[L"Velmora.exe"];
  expected[L"bin\\core.dll"] = m_new[L"bin\\core.dll"];
  EXPECT_EQ(expected, ReadTree(m_world.InstallFolder()));
  EXPECT_FALSE(Exists(m_world.Install(L"update")));
  EXPECT_EQ(L"0", m_world.ConfigValue(18));
}

// The temporary folder on a small file system (mounted by with_release_servers.sh --small-disk,
// as root) fills up while the large file of a release downloads: the download fails, the install
// folder stays the old release, and once there is room a later run installs the update.
TEST_F(KillMatrixTest, DiskFillsDuringADownload) {
  const std::string smallDisk = e2e::Env("VELMORA_E2E_SMALL_DISK");
  if (smallDisk.empty()) GTEST_SKIP() << "needs root: no small file system mounted";
  const std::string big(1024 * 1024, 'b');
  e2e::WriteBytes(m_world.Temp(L"c212\\data\\big.bin"), big);
  m_servers.Reset();
  ASSERT_EQ(m_world.Publish(m_servers.ReleaseFolder()), 0u);
  m_new[L"data\\big.bin"] = big;
  ASSERT_TRUE(m_world.Configure(L"chs", 2));
  m_world.PointAt("127.0.0.1:" + m_servers.Port());
  const std::wstring arguments = e2e::LaunchArguments(m_world.InstallFolder(), 1);
  const std::wstring temp = testsupport::HostPath(smallDisk.c_str());

  wchar_t saved[MAX_PATH] = {};
  GetEnvironmentVariableW(L"TMP", saved, MAX_PATH);
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  DWORD code = Run(arguments, 0, L"1000");
  SetEnvironmentVariableW(L"TMP", saved[0] ? saved : nullptr);
  // The large file fails in every round (as may the stand-in client beside it), and the rounds
  // are twelve at most (a retry may start while a file of the round before is still on its way,
  // so a file can be fetched fewer times); then the background updater ends, with the client's
  // install untouched and no partial file left in the temporary folder.
  EXPECT_EQ(0u, code);
  const int fetched = m_servers.Count("GET", "/patch/data/big.bin");
  EXPECT_GE(fetched, 1) << m_servers.Log();
  EXPECT_LE(fetched, 12) << m_servers.Log();
  EXPECT_EQ(m_old, ReadTree(m_world.InstallFolder()));
  std::vector<std::wstring> left;
  ListFilesRecursive(temp, left);
  EXPECT_TRUE(left.empty()) << Updater::Narrow(left.empty() ? L"" : left[0]);
  // A later run, with room again, installs the update.
  DeleteTree(temp);
  EXPECT_EQ(0u, Run(arguments, 0, e2e::kTimeDivisor));
  EXPECT_EQ(m_new, ReadTree(m_world.InstallFolder()));
}

}  // namespace
