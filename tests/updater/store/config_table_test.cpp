/*
 * Checks the configuration table kept in a keyed SQLite database that is opened through a driver
 * DLL found in the main program folder. It covers string reads by id, the update policy at id 17,
 * the pending flag at id 18, creating the table, lazy opening, Close and reopening, shared use
 * from several threads, and the process-wide wrapper functions. Tests that only read bind a table
 * straight to a fixture file, while tests that write first copy the fixture into a temporary
 * folder through Use. The two lock tests start the db_lock_holder helper, hand it the names of two
 * events, and wait for its signal that it holds an exclusive transaction before they touch the
 * database.
 */
#include "updater/store/config_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/host_path.h"
#include "tests/support/saved_client_database.h"
#include "tests/support/temp_folder.h"
#include "updater/framework/unique_handle.h"
#include "updater/store/config_store.h"

namespace {

using testsupport::HostPath;

std::wstring DriverFolder() { return HostPath(DBDRIVER_FOLDER); }
// Maps a fixture name to its file, for example "full" to STORE_FIXTURES\full.db; the name is
// widened one char at a time, so only plain ASCII names come out right.
std::wstring Fixture(const std::string& name) {
  return HostPath(STORE_FIXTURES) + L"\\" + std::wstring(name.begin(), name.end()) + L".db";
}

// Compared as a whole string with what sqlite_master holds after EnsureTable, so every tab and
// space inside it must match the statement the table issues.
const wchar_t kCreateStatement[] =
    L"CREATE TABLE general_config(id INT NOT NULL, \t\t\t\t\t   strval CHAR(255) NOT NULL "
    L"DEFAULT '',\t\t\t\t\t   PRIMARY KEY (id))";

// A private copy of a fixture database and a table bound to it with the real engine.
class ConfigTableTest : public ::testing::Test {
 protected:
  // Gives each writing test its own copy of a fixture, so no test changes the shared files. An
  // empty name copies nothing and leaves path naming a file that does not exist. An ASSERT failing
  // here only returns from Use, so the test body still runs afterwards.
  void Use(const std::string& fixture, const std::wstring& driverFolder = DriverFolder()) {
    path = temp.Path(std::wstring(fixture.begin(), fixture.end()) + L".db");
    if (!fixture.empty()) {
      ASSERT_TRUE(CopyFileW(Fixture(fixture).c_str(), path.c_str(), FALSE));
    }
    table.SetMainProgramFolder(driverFolder);
    table.SetDatabaseFile(path);
  }
  // Runs on the table's own connection, so the tests call it only after a table method has opened
  // that connection.
  int Count(const wchar_t* sql) { return table.Database().execScalar(sql); }

  testsupport::TempFolder temp;
  std::wstring path;
  ConfigTable table;
};

// Id 2 holds the UI language: surrounding spaces are dropped and case is kept. A missing row still
// returns 0 but clears the output, which started as "before".
TEST_F(ConfigTableTest, LanguageIsTrimmed) {
  const struct {
    const char* fixture;
    const wchar_t* value;
  } cases[] = {{"lang_cht_spaced", L"cht"}, {"lang_CHT", L"CHT"}, {"no_rows", L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ConfigTable fresh;
    fresh.SetMainProgramFolder(DriverFolder());
    fresh.SetDatabaseFile(Fixture(c.fixture));
    std::wstring value = L"before";
    EXPECT_EQ(fresh.GetString(value, 2), 0);
    EXPECT_EQ(value, c.value);
  }
}

// Stored 0 and 2 come back as they are, 2 even with spaces around it. 7 and -1, a missing row, a
// missing table and an unreadable key all give 1, while text with no leading number reads as 0.
TEST_F(ConfigTableTest, UpdatePolicyFromId17) {
  const struct {
    const char* fixture;
    int policy;
  } cases[] = {{"policy_7", 1}, {"policy_minus1", 1}, {"policy_2_spaced", 2}, {"policy_letters", 0},
               {"policy_0", 0}, {"no_rows", 1},       {"no_table", 1},        {"wrong_key", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ConfigTable fresh;
    fresh.SetMainProgramFolder(DriverFolder());
    fresh.SetDatabaseFile(Fixture(c.fixture));
    EXPECT_EQ(fresh.GetUpdatePolicy(), c.policy);
  }
}

// A second SetPending(1) must update the id 18 row in place rather than insert another; the flag
// is stored as the text "1", and SetPending(0) overwrites it with "0".
TEST_F(ConfigTableTest, SetPendingOneTwiceLeavesOneRow) {
  Use("no_rows");
  EXPECT_EQ(table.SetPending(1), 0);
  EXPECT_EQ(table.SetPending(1), 0);
  EXPECT_EQ(Count(L"select count(*) from general_config where id=18"), 1);
  std::wstring value;
  EXPECT_EQ(table.GetString(value, 18), 0);
  EXPECT_EQ(value, L"1");
  EXPECT_EQ(table.SetPending(0), 0);
  EXPECT_EQ(table.GetString(value, 18), 0);
  EXPECT_EQ(value, L"0");
}

// Clearing a flag that was never set succeeds without inserting a row.
TEST_F(ConfigTableTest, SetPendingZeroWithoutTheRowWritesNothing) {
  Use("no_rows");
  EXPECT_EQ(table.SetPending(0), 0);
  EXPECT_EQ(Count(L"select count(*) from general_config where id=18"), 0);
}

// Without the table, reads return -1 and clear the output, and SetPending fails instead of
// creating the table. Only EnsureTable creates it, and a second EnsureTable on the existing table
// still returns 0.
TEST_F(ConfigTableTest, MissingTableFailsReadsAndIsCreatedOnlyOnRequest) {
  Use("no_table");
  std::wstring value = L"before";
  EXPECT_EQ(table.GetString(value, 2), -1);
  EXPECT_EQ(value, L"");
  // A write without the table creates nothing and says so.
  EXPECT_EQ(table.SetPending(1), -1);
  EXPECT_FALSE(table.Database().tableExists(kConfigTableName));

  EXPECT_EQ(table.EnsureTable(), 0);
  // sqlite_master keeps the create statement as it was issued, which lets the test check the exact
  // column definitions.
  CppSQLite3Query sql = table.Database().execQuery(
      L"select sql from sqlite_master where type='table' and name='general_config'");
  ASSERT_FALSE(sql.eof());
  EXPECT_STREQ(sql.fieldValue(0), kCreateStatement);
  EXPECT_EQ(table.EnsureTable(), 0);
  EXPECT_EQ(table.SetPending(1), 0);
  EXPECT_EQ(table.GetString(value, 18), 0);
  EXPECT_EQ(value, L"1");
}

// The install step tells the user "restart the client" only when the flag is really stored, so
// every way of not writing it must be reported, and none may lose a flag that is already there.
TEST_F(ConfigTableTest, SettingThePendingFlagReportsEveryWriteThatDidNotHappen) {
  // (A read-only file cannot be had here: the tests run as root, whom file modes do not stop.)
  const struct {
    const char* what;
    const char* fixture;
    int result;
  } cases[] = {
      {"wrong key", "wrong_key", -1},
      {"file with the flag", "pending", 0},
      {"no table", "no_table", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTable fresh;
    // Each case writes to its own copy, named after its fixture, so one case's write cannot affect
    // the next.
    std::wstring copy = temp.Path(std::wstring(c.fixture, c.fixture + strlen(c.fixture)) + L".db");
    ASSERT_TRUE(CopyFileW(Fixture(c.fixture).c_str(), copy.c_str(), FALSE));
    fresh.SetMainProgramFolder(DriverFolder());
    fresh.SetDatabaseFile(copy);
    EXPECT_EQ(fresh.SetPending(1), c.result);
    // Only the fixture that already holds the flag is read back, to prove the write kept it at
    // "1".
    if (std::string(c.fixture) == "pending") {
      std::wstring value;
      EXPECT_EQ(fresh.GetString(value, 18), 0);
      EXPECT_EQ(value, L"1");
    }
    // Close returns 0 even after a failed write or with an unreadable key.
    EXPECT_EQ(fresh.Close(), 0);
  }
}

// The helper process keeps an exclusive transaction open, so SetPending gives up after the short
// busy timeout and returns -1. After the helper commits and exits, the flag the fixture already
// held still reads "1".
TEST_F(ConfigTableTest, PendingFlagWriteAgainstALockedDatabaseFailsAndKeepsTheFlag) {
  Use("pending");
  // The event names carry this process id, so test runs in parallel do not share events.
  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring lockedName = L"Local\\velmora-pending-locked-" + suffix;
  const std::wstring releaseName = L"Local\\velmora-pending-release-" + suffix;
  // Manual-reset events that start unsignalled; the helper opens them by the names passed on its
  // command line.
  framework::UniqueKernelHandle locked(CreateEventW(nullptr, TRUE, FALSE, lockedName.c_str()));
  framework::UniqueKernelHandle release(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
  testsupport::ChildProcess holder;
  ASSERT_TRUE(holder.Start(testsupport::Quoted(HostPath(DB_LOCK_HOLDER)) + L" " +
                           testsupport::Quoted(DriverFolder() + L"\\DBDriver.dll") + L" " +
                           testsupport::Quoted(path) + L" " + lockedName + L" " + releaseName));
  // Only index 0, the locked event, passes. The helper exiting first yields WAIT_OBJECT_0 + 1 and
  // a hung helper yields a timeout, and both fail the assertion.
  HANDLE started[] = {locked.Get(), holder.Handle()};
  ASSERT_EQ(WaitForMultipleObjects(2, started, FALSE, 20000), WAIT_OBJECT_0)
      << "the lock holder did not take its lock";
  // The lock outlasts a short busy wait, as a client that keeps writing would.
  table.Database().setBusyTimeout(200);
  // Opening succeeds even while the other process holds the lock; it is the write that runs into
  // it.
  ASSERT_EQ(table.EnsureOpen(), 0);
  EXPECT_EQ(table.SetPending(1), -1);
  // Lets the helper commit and close; its exit within 10 seconds shows it was not stuck.
  SetEvent(release.Get());
  EXPECT_TRUE(holder.WaitForExit(10000));
  std::wstring value;
  EXPECT_EQ(table.GetString(value, 18), 0);
  EXPECT_EQ(value, L"1");
}

// A missing driver and a driver lacking sqlite3_key both fail to open (-1); a wrong key opens (0)
// but every read fails. In all three cases reads give -1, the policy falls back to 1, EnsureTable
// fails, and SetPending(0) returns whatever EnsureOpen returned.
TEST_F(ConfigTableTest, UnusableDriverOrKeyGivesDefaults) {
  // An empty folder, so no DBDriver.dll can be found in it.
  testsupport::TempFolder noDriver;
  const struct {
    const char* what;
    std::wstring driverFolder;
    const char* fixture;
    int open;
  } cases[] = {
      {"missing driver", noDriver.Root(), "full", -1},
      {"driver without sqlite3_key", DriverFolder() + L"\\nokey", "full", -1},
      {"wrong key", DriverFolder(), "wrong_key", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTable fresh;
    fresh.SetMainProgramFolder(c.driverFolder);
    fresh.SetDatabaseFile(Fixture(c.fixture));
    EXPECT_EQ(fresh.EnsureOpen(), c.open);
    std::wstring value = L"untouched";
    EXPECT_EQ(fresh.GetString(value, 2), -1);
    // Only a connection that could not be opened leaves the output as it was.
    EXPECT_EQ(value, c.open == -1 ? L"untouched" : L"");
    EXPECT_EQ(fresh.GetUpdatePolicy(), 1);
    EXPECT_EQ(fresh.SetPending(0), c.open);
    EXPECT_EQ(fresh.EnsureTable(), -1);
    EXPECT_EQ(fresh.Close(), 0);
  }
}

// With no database file at all, reads fail with an empty result and the policy defaults to 1.
TEST_F(ConfigTableTest, NoDatabaseFileAtAllGivesDefaults) {
  Use("");
  // The file goes into a subfolder that exists but is empty, so the only thing missing is the file
  // itself.
  path = temp.Path(L"absent\\config.db");
  CreateDirectoryW(temp.Path(L"absent").c_str(), nullptr);
  table.SetDatabaseFile(path);
  std::wstring language;
  EXPECT_EQ(table.GetString(language, 2), -1);
  EXPECT_EQ(language, L"");  // start-up falls back to "chs"
  EXPECT_EQ(table.GetUpdatePolicy(), 1);
}

// Close must close the connection and unload the driver, nulling its entry points. The next
// GetUpdatePolicy then loads and opens everything again on its own and reads 2 from the full
// fixture.
TEST_F(ConfigTableTest, CloseUnloadsTheDriverAndTheNextAccessOpensAgain) {
  Use("full");
  EXPECT_EQ(table.EnsureOpen(), 0);
  EXPECT_TRUE(table.Api().IsInitialized());
  EXPECT_EQ(table.Close(), 0);
  EXPECT_FALSE(table.Database().isOpen());
  EXPECT_FALSE(table.Api().IsInitialized());
  EXPECT_EQ(table.Api().sqlite3_open16, nullptr);
  EXPECT_EQ(table.GetUpdatePolicy(), 2);
}

// The connection is opened before the threads start, so this covers concurrent reads only. Each
// thread makes 150 rounds reading its own id and the policy, and the atomic counter records a
// wrong answer from any thread.
TEST_F(ConfigTableTest, ThreeThreadsReadTheOneConnectionAtOnce) {
  Use("full");
  ASSERT_EQ(table.EnsureOpen(), 0);  // the UI thread opens it before any worker exists
  std::atomic<int> failures{0};
  auto reader = [&](int id, const wchar_t* expected) {
    for (int i = 0; i < 150; ++i) {
      std::wstring value;
      if (table.GetString(value, id) != 0 || value != expected) ++failures;
      if (table.GetUpdatePolicy() != 2) ++failures;
    }
  };
  std::thread ui(reader, 2, L"cht");
  std::thread query(reader, 15, L"proxy-user");
  std::thread download(reader, 16, L"proxy-pass");
  ui.join();
  query.join();
  download.join();
  EXPECT_EQ(failures.load(), 0);
}

// The proxy log-on may be the first access of all, on a worker thread, while the UI thread reads
// too: the lazy open must happen once, and no thread may use an entry point before it is set.
TEST_F(ConfigTableTest, FirstOpenFromSeveralThreadsAtOnce) {
  // Three rounds with a new table each time. Nine threads spin on go so that their first reads
  // start together, and none of them finds the connection open beforehand.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ConfigTable fresh;
    fresh.SetMainProgramFolder(DriverFolder());
    fresh.SetDatabaseFile(Fixture("full"));
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    auto reader = [&](int id, const wchar_t* expected) {
      while (!go.load()) std::this_thread::yield();
      std::wstring value;
      if (fresh.GetString(value, id) != 0 || value != expected) ++failures;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back(reader, 2, L"cht");
      threads.emplace_back(reader, 15, L"proxy-user");
      threads.emplace_back(reader, 16, L"proxy-pass");
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fresh.Close(), 0);
  }
}

// No busy timeout is set here, so the table's own setting must keep the read waiting. The read is
// still unfinished after 1.5 seconds and returns the right value once the helper lets go.
TEST_F(ConfigTableTest, BusyTimeoutWaitsForAnotherProcessToReleaseItsLock) {
  Use("full");
  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring lockedName = L"Local\\velmora-store-locked-" + suffix;
  const std::wstring releaseName = L"Local\\velmora-store-release-" + suffix;
  framework::UniqueKernelHandle locked(CreateEventW(nullptr, TRUE, FALSE, lockedName.c_str()));
  framework::UniqueKernelHandle release(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
  testsupport::ChildProcess holder;
  ASSERT_TRUE(holder.Start(testsupport::Quoted(HostPath(DB_LOCK_HOLDER)) + L" " +
                           testsupport::Quoted(DriverFolder() + L"\\DBDriver.dll") + L" " +
                           testsupport::Quoted(path) + L" " + lockedName + L" " + releaseName));
  HANDLE started[] = {locked.Get(), holder.Handle()};
  ASSERT_EQ(WaitForMultipleObjects(2, started, FALSE, 20000), WAIT_OBJECT_0)
      << "the lock holder did not take its lock";

  ASSERT_EQ(table.EnsureOpen(), 0);
  // The read runs on its own thread so that this thread can release the lock while the read waits.
  auto read = std::async(std::launch::async, [&] {
    std::wstring value;
    int rc = table.GetString(value, 15);
    // A distinct text, so a failed read shows up in the comparison below.
    return rc == 0 ? value : L"failed";
  });
  // While the other process holds its lock the read keeps waiting instead of failing.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  SetEvent(release.Get());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get(), L"proxy-user");
  EXPECT_TRUE(holder.WaitForExit(10000));
  // Exit code 0 means the helper committed and closed without an exception.
  EXPECT_EQ(holder.ExitCode(), 0u);
}

// The process-wide functions work on the database at MainClientDatabasePath, which must end in the
// tail below. The pending fixture is copied there, so the language reads "cht", the policy reads
// 1, and clearing the flag reads back "0".
TEST(ClientDatabaseTest, ProcessWideOperationsUseTheDocumentsFolder) {
  testsupport::SavedClientDatabase saved;
  const std::wstring path = MainClientDatabasePath();
  const std::wstring tail = L"\\Velmora\\AppData\\config.db";
  ASSERT_GT(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  ASSERT_TRUE(CopyFileW(Fixture("pending").c_str(), path.c_str(), FALSE));

  SetConfigMainProgramFolder(DriverFolder());
  EXPECT_EQ(EnsureConfigOpen(), 0);
  std::wstring language;
  EXPECT_EQ(GetConfigString(language, kConfigUiLanguage), 0);
  EXPECT_EQ(language, L"cht");
  EXPECT_EQ(GetUpdatePolicy(), 1);
  EXPECT_EQ(SetConfigPending(0), 0);
  std::wstring pending;
  EXPECT_EQ(GetConfigString(pending, kConfigPending), 0);
  EXPECT_EQ(pending, L"0");
  EXPECT_EQ(EnsureConfigTable(), 0);
  EXPECT_EQ(CloseConfig(), 0);
}

}  // namespace
