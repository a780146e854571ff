// velupdater.exe as a process: instance control between real updaters, the self-copy, and the
// start-up's use of the configuration database. Every updater here runs with a main program
// folder of the test's own, so none of them reaches a configuration database unless the test
// puts the engine DLL there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#include "tests/support/saved_client_database.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_dialog.h"
#include "tests/support/wait_until.h"
#include "updater/app/instance_handshake.h"
#include "updater/app/launch_parameters.h"
#include "updater/framework/dialog.h"
#include "updater/framework/unique_handle.h"
#include "updater/store/config_table.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HostPath;
using testsupport::Quoted;
using testsupport::WaitUntil;

constexpr int kActionButton = 1004;

std::wstring UpdaterExe() { return HostPath(VELUPDATER_EXE); }

bool IsMarked(HWND window) {
  return reinterpret_cast<UINT_PTR>(GetPropW(window, kInstanceName)) == kInstancePropertyValue;
}

// The main dialog of updater process `processId`, marked or not.
HWND MainDialogOf(DWORD processId) {
  return testsupport::FindProcessWindow(
      processId, [](HWND window) { return ::GetDlgItem(window, kActionButton) != nullptr; });
}

// An updater under test: started with `arguments`, ended with a quit message when the test ends.
class Updater {
 public:
  bool Start(const std::wstring& arguments) {
    return m_process.Start(Quoted(UpdaterExe()) + L" " + arguments);
  }
  // Waits until the main dialog exists.
  HWND Dialog() {
    HWND found = nullptr;
    WaitUntil([&] { return (found = MainDialogOf(m_process.Id())) != nullptr; }, 20000);
    return found;
  }
  // Ends the dialog's modal loop the way the workflow ends the program, so start-up returns and
  // ExitInstance runs; the exit status is returned.
  DWORD Quit() {
    HWND dialog = MainDialogOf(m_process.Id());
    if (dialog) PostThreadMessageW(GetWindowThreadProcessId(dialog, nullptr), WM_QUIT, 0, 0);
    if (!m_process.WaitForExit(15000)) m_process.Kill();
    return m_process.ExitCode();
  }
  ChildProcess& Process() { return m_process; }

 private:
  ChildProcess m_process;
};

class VelupdaterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A leftover updater from elsewhere would take the hand-overs meant for the test.
    ASSERT_EQ(FindRunningUpdaterWindow(), nullptr) << "another updater is running";
    HANDLE existing = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kInstanceName);
    if (existing) CloseHandle(existing);
    ASSERT_EQ(existing, nullptr) << "the instance mutex is held elsewhere";
  }
  // Launch arguments that keep the updater's self-copy and database look-up in the temp folder.
  std::wstring Arguments(int mode) const {
    return L"path=" + temp.Path(L"Velmora.exe") + L"|mode=" + std::to_wstring(mode);
  }

  testsupport::TempFolder temp;
};

// Stands in for the running updater: holds the mutex, marks its dialog, records the requests.
class RecordingUpdater : public framework::CDialog, private IHandshakeReceiver {
 public:
  RecordingUpdater() : framework::CDialog(IDD_TEST_HIDDEN) {}
  std::vector<std::string> calls;

 protected:
  bool OnInitDialog() override {
    MarkRunningUpdater(GetSafeHwnd());
    return true;
  }
  std::optional<LRESULT> WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COPYDATA && ReceiveInstanceHandshake(lParam, *this)) return 1;
    return framework::CDialog::WindowProc(message, wParam, lParam);
  }

 private:
  void ShowForHandshake() override { calls.push_back("show"); }
  void RestartUpdateCheck() override { calls.push_back("restart"); }
  void StartConfigureForHandshake() override { calls.push_back("configure"); }
};

TEST_F(VelupdaterProcessTest, SecondUpdaterSendsTheRequestCodeOfItsLaunchMode) {
  framework::UniqueKernelHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceName));
  RecordingUpdater running;
  ASSERT_TRUE(running.Create(nullptr));
  const struct {
    int mode;
    std::vector<std::string> calls;
  } cases[] = {{0, {"show", "restart"}}, {1, {"restart"}}, {2, {"show", "restart"}},
               {3, {"configure"}},       {4, {}},          {5, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    running.calls.clear();
    Updater second;
    ASSERT_TRUE(second.Start(Arguments(c.mode)));
    ASSERT_TRUE(second.Process().WaitForExit(20000));
    EXPECT_EQ(second.Process().ExitCode(), 0u);
    EXPECT_EQ(running.calls, c.calls);
  }
}

// The instance name is held by something the updater can neither open nor create as its mutex
// (here an event of that name; on Windows also an updater of another integrity level): the new
// updater is a second instance all the same.
TEST_F(VelupdaterProcessTest, UnobtainableMutexMeansSecondInstance) {
  framework::UniqueKernelHandle blocker(CreateEventW(nullptr, TRUE, FALSE, kInstanceName));
  ASSERT_TRUE(blocker);
  ASSERT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kInstanceName), nullptr);

  // Nothing to hand over to: the updater ends without a dialog ...
  Updater alone;
  ASSERT_TRUE(alone.Start(Arguments(1)));
  ASSERT_TRUE(alone.Process().WaitForExit(20000));
  EXPECT_EQ(MainDialogOf(alone.Process().Id()), nullptr);

  // ... and a running updater gets the request.
  RecordingUpdater running;
  ASSERT_TRUE(running.Create(nullptr));
  Updater second;
  ASSERT_TRUE(second.Start(Arguments(1)));
  ASSERT_TRUE(second.Process().WaitForExit(20000));
  EXPECT_EQ(running.calls, std::vector<std::string>{"restart"});
}

TEST_F(VelupdaterProcessTest, HandOverToARunningUpdater) {
  Updater first;
  ASSERT_TRUE(first.Start(Arguments(1)));
  HWND dialog = first.Dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return IsMarked(dialog); }));
  EXPECT_FALSE(IsWindowVisible(dialog)) << "background mode starts hidden";

  // Mode 1 restarts the check without showing; mode 5 sends code 0, which is ignored.
  for (int mode : {1, 5}) {
    Updater second;
    ASSERT_TRUE(second.Start(Arguments(mode)));
    ASSERT_TRUE(second.Process().WaitForExit(20000)) << mode;
    EXPECT_FALSE(IsWindowVisible(dialog)) << mode;
  }
  // Mode 0 makes the running updater visible.
  Updater second;
  ASSERT_TRUE(second.Start(Arguments(0)));
  ASSERT_TRUE(second.Process().WaitForExit(20000));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }));
  EXPECT_TRUE(first.Process().Running());

  EXPECT_EQ(first.Quit(), 0u);
}

TEST_F(VelupdaterProcessTest, RunningDialogHandlesOnlyTheRightToken) {
  Updater first;
  ASSERT_TRUE(first.Start(Arguments(1)));
  HWND dialog = first.Dialog();
  ASSERT_NE(dialog, nullptr);

  auto send = [&](const char* token, DWORD size, ULONG_PTR code) {
    char payload[kHandshakeBufferSize] = {};
    memcpy(payload, token, size);
    COPYDATASTRUCT copy = {code, size, payload};
    return SendMessageW(dialog, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
  };
  std::string wrongFirst = kHandshakeToken;
  wrongFirst[0] = 'U';
  std::string wrongLast = kHandshakeToken;
  wrongLast[30] = 'S';
  std::string overlong = std::string(kHandshakeToken) + "x";  // byte 32 is not the terminator
  EXPECT_EQ(send(kHandshakeToken, 31, 0), 1);
  EXPECT_EQ(send(wrongFirst.c_str(), 31, 0), 0);
  EXPECT_EQ(send(wrongLast.c_str(), 31, 0), 0);
  EXPECT_EQ(send(overlong.c_str(), 32, 0), 0);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_EQ(first.Quit(), 0u);
}

TEST_F(VelupdaterProcessTest, ConfigureBesideASecondConfigureRunsAsSecondInstance) {
  Updater first;
  ASSERT_TRUE(first.Start(Arguments(4)));
  HWND firstDialog = first.Dialog();
  ASSERT_NE(firstDialog, nullptr);
  EXPECT_FALSE(IsMarked(firstDialog));

  // No marked window to hand over to: mode 3 carries on as mode 4 ...
  Updater second;
  ASSERT_TRUE(second.Start(Arguments(3)));
  HWND secondDialog = second.Dialog();
  ASSERT_NE(secondDialog, nullptr);
  EXPECT_FALSE(IsMarked(secondDialog));
  EXPECT_FALSE(IsWindowVisible(secondDialog));
  // ... while any other mode ends silently.
  Updater third;
  ASSERT_TRUE(third.Start(Arguments(1)));
  EXPECT_TRUE(third.Process().WaitForExit(20000));
  EXPECT_EQ(MainDialogOf(third.Process().Id()), nullptr);

  EXPECT_EQ(second.Quit(), 0u);
  EXPECT_EQ(first.Quit(), 0u);
}

TEST_F(VelupdaterProcessTest, SelfCopyWhenTheMainProgramFolderDiffers) {
  // Both folders exist on the host with these exact names (made at configure time), so the
  // copy lands in the lower-case one although Windows paths ignore case.
  const std::wstring root = HostPath(CASE_FOLDERS);
  const std::wstring own = root + L"\\Updater", other = root + L"\\updater";
  const std::wstring elsewhere = temp.Root();
  const std::wstring spaced = temp.Path(L"Program Files");
  ASSERT_TRUE(CreateDirectoryW(spaced.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(UpdaterExe().c_str(), (own + L"\\velupdater.exe").c_str(), FALSE));
  // The updater ends right after the copy: the mutex is held and no updater window exists.
  framework::UniqueKernelHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceName));
  const struct {
    const char* what;
    std::wstring arguments;
    std::wstring target;
  } cases[] = {
      {"folders differ in letter case only", L"path=" + other + L"\\Velmora.exe|mode=1", other},
      {"another folder", L"path=" + elsewhere + L"\\Velmora.exe|mode=1", elsewhere},
      {"* for the space in the folder", L"path=" + temp.Path(L"Program*Files\\Velmora.exe"),
       spaced},
      {"positional command line", L"CODE " + elsewhere + L"\\Velmora.exe Title 0 1", elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring copy = c.target + L"\\velupdater.exe";
    DeleteFileW(copy.c_str());
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(Quoted(own + L"\\velupdater.exe") + L" " + c.arguments));
    ASSERT_TRUE(updater.WaitForExit(20000));
    EXPECT_NE(GetFileAttributesW(copy.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileW(copy.c_str());
  }
  DeleteFileW((own + L"\\velupdater.exe").c_str());
}

std::wstring ReadConfig(const std::wstring& database, int id) {
  ConfigTable table;
  table.SetMainProgramFolder(HostPath(DBDRIVER_FOLDER));
  table.SetDatabaseFile(database);
  std::wstring value = L"<unread>";
  table.GetString(value, id);
  return value;
}

// The flag is cleared once the configure run has put every waiting file in place (here: none
// waits), not at its start: a run that cannot move everything leaves it for the next one.
TEST_F(VelupdaterProcessTest, ConfigureRunClearsThePendingFlagOnceTheFolderIsApplied) {
  testsupport::SavedClientDatabase database;
  ASSERT_FALSE(database.Path().empty());
  ASSERT_TRUE(
      CopyFileW(HostPath(std::string(STORE_FIXTURES) + "/pending.db").c_str(), database.Path().c_str(), FALSE));
  ASSERT_EQ(ReadConfig(database.Path(), 18), L"1");
  ASSERT_TRUE(CopyFileW(HostPath(std::string(DBDRIVER_FOLDER) + "/DBDriver.dll").c_str(),
                        temp.Path(L"DBDriver.dll").c_str(), FALSE));

  Updater updater;
  SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", L"100");
  ASSERT_TRUE(updater.Start(Arguments(3)));
  SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", nullptr);
  ASSERT_NE(updater.Dialog(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ReadConfig(database.Path(), 18) == L"0"; }, 30000));
  // The language of the database (Traditional) is the dialog's.
  wchar_t caption[64] = {};
  GetDlgItemTextW(updater.Dialog(), kActionButton, caption, 64);
  EXPECT_STREQ(caption, L"下載");
  EXPECT_EQ(updater.Quit(), 0u);
}

TEST_F(VelupdaterProcessTest, StartsWithDefaultsWithoutAnyDatabase) {
  testsupport::SavedClientDatabase
      database;  // no database file, and no engine in the install folder
  Updater updater;
  ASSERT_TRUE(updater.Start(Arguments(1)));
  HWND dialog = updater.Dialog();
  ASSERT_NE(dialog, nullptr);
  wchar_t caption[64] = {};
  GetDlgItemTextW(dialog, kActionButton, caption, 64);
  EXPECT_STREQ(caption, L"下载");
  EXPECT_EQ(updater.Quit(), 0u);
  EXPECT_EQ(GetFileAttributesW(database.Path().c_str()), INVALID_FILE_ATTRIBUTES);
}

// The environment of the updaters a test starts: periods scaled down through the time seam.
class ScaledTime {
 public:
  explicit ScaledTime(const wchar_t* divisor) {
    SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", divisor);
  }
  ~ScaledTime() { SetEnvironmentVariableW(L"VELMORA_TIME_DIVISOR", nullptr); }
};

BOOL CALLBACK CollectClient(HWND window, LPARAM list) {
  if (reinterpret_cast<UINT_PTR>(GetPropW(window, L"zuv_ari_dorezori")) == 225) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    reinterpret_cast<std::vector<DWORD>*>(list)->push_back(id);
  }
  return TRUE;
}

// Stand-in clients the updater started (they carry no log, so they are found by their window).
std::vector<DWORD> StartedClients() {
  std::vector<DWORD> ids;
  EnumWindows(&CollectClient, reinterpret_cast<LPARAM>(&ids));
  return ids;
}

void EndStartedClients() {
  for (DWORD id : StartedClients()) {
    framework::UniqueKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (!process) continue;
    TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), 5000);
  }
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Touch(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// A visible window of the updater other than its main dialog: the please-wait dialog.
bool PleaseWaitShown(DWORD processId) {
  return testsupport::FindProcessWindow(processId, [](HWND window) {
           return IsWindowVisible(window) && ::GetDlgItem(window, kActionButton) == nullptr;
         }) != nullptr;
}

class ConfigureProcessTest : public VelupdaterProcessTest {
 protected:
  void SetUp() override {
    VelupdaterProcessTest::SetUp();
    ASSERT_TRUE(StartedClients().empty()) << "a stand-in client is running";
    ASSERT_TRUE(
        CopyFileW(HostPath(VELMORA_CLIENT_EXE).c_str(), temp.Path(L"Velmora.exe").c_str(), FALSE));
  }
  void TearDown() override { EndStartedClients(); }
  void WaitingUpdate() {
    CreateDirectoryW(temp.Path(L"update").c_str(), nullptr);
    CreateDirectoryW(temp.Path(L"update\\bin").c_str(), nullptr);
    Touch(temp.Path(L"update\\core.dll"));
    Touch(temp.Path(L"update\\bin\\x.dll"));
  }
  ScaledTime scaled{L"10"};
};

// Launch modes 3 and 4 apply the waiting update folder behind the please-wait dialog and start
// the client again; a first configure run then stays in the background, a second one ends.
TEST_F(ConfigureProcessTest, ConfigureStartsApplyTheUpdateFolderAndStartTheClient) {
  for (int mode : {kLaunchConfigure, kLaunchConfigureSecond}) {
    SCOPED_TRACE(mode);
    WaitingUpdate();
    Updater updater;
    ASSERT_TRUE(updater.Start(Arguments(mode)));
    EXPECT_TRUE(WaitUntil([&] { return PleaseWaitShown(updater.Process().Id()); }, 20000));
    ASSERT_TRUE(WaitUntil([] { return !StartedClients().empty(); }, 30000));
    EXPECT_TRUE(Exists(temp.Path(L"core.dll")));
    EXPECT_TRUE(Exists(temp.Path(L"bin\\x.dll")));
    EXPECT_FALSE(Exists(temp.Path(L"update")));
    EXPECT_TRUE(WaitUntil([&] { return !PleaseWaitShown(updater.Process().Id()); }, 10000));
    if (mode == kLaunchConfigureSecond) {
      EXPECT_TRUE(updater.Process().WaitForExit(20000));
    } else {
      EXPECT_TRUE(updater.Process().Running());
      HWND dialog = MainDialogOf(updater.Process().Id());
      ASSERT_NE(dialog, nullptr);
      EXPECT_FALSE(IsWindowVisible(dialog));
      EXPECT_EQ(updater.Quit(), 0u);
    }
    EndStartedClients();
  }
}

// A configure start while an updater runs hands the work to it (request 202).
TEST_F(ConfigureProcessTest, ConfigureRequestReachesTheRunningUpdater) {
  Updater first;
  ASSERT_TRUE(first.Start(Arguments(kLaunchConfigure)));
  ASSERT_TRUE(WaitUntil([] { return !StartedClients().empty(); }, 30000));
  EndStartedClients();
  ASSERT_TRUE(first.Process().Running());  // now in the background

  WaitingUpdate();
  Updater second;
  ASSERT_TRUE(second.Start(Arguments(kLaunchConfigure)));
  EXPECT_TRUE(second.Process().WaitForExit(20000));
  ASSERT_TRUE(WaitUntil([] { return !StartedClients().empty(); }, 30000));
  EXPECT_TRUE(Exists(temp.Path(L"core.dll")));
  EXPECT_TRUE(Exists(temp.Path(L"bin\\x.dll")));
  EXPECT_FALSE(Exists(temp.Path(L"update")));
  EXPECT_EQ(first.Quit(), 0u);
}

}  // namespace
