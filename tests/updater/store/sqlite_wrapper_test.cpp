/*
 * Tests the wrapper classes over an SQLite driver loaded at run time. It covers the error text of
 * CppSQLite3Exception, loading and unloading the driver's entry points, the errors raised without
 * a driver or an open connection, scalar reads, statement errors, field access, moving a query,
 * and reading with a wrong key. ThrownMessage turns an expected exception into its message so each
 * error can be compared as text, with an empty string meaning nothing was thrown.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_path.h"
#include "tests/support/temp_folder.h"
#include "updater/store/sqlite_db.h"
#include "updater/store/sqlite_exception.h"

namespace {

using testsupport::HostPath;

std::wstring Driver() { return HostPath(std::string(DBDRIVER_FOLDER) + "/DBDriver.dll"); }
std::wstring NoKeyDriver() { return HostPath(std::string(DBDRIVER_FOLDER) + "/nokey/DBDriver.dll"); }
std::wstring Fixture(const char* name) {
  return HostPath(STORE_FIXTURES) + L"\\" + std::wstring(name, name + strlen(name)) + L".db";
}

// The message of the exception `action` throws; empty when it throws none.
template <typename Action>
std::wstring ThrownMessage(Action action) {
  // Only CppSQLite3Exception is caught; any other exception leaves the helper and fails the test.
  try {
    action();
  } catch (const CppSQLite3Exception& e) {
    return e.errorMessage();
  }
  return L"";
}

// When text is shorter than prefix, compare looks at all of text, finds a difference, and the
// result is false.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Messages take the form NAME[code]: text. Codes outside the named ones, such as 26 and -3, give
// UNKNOWN_ERROR, a null text leaves nothing after the colon, and a copy carries the same message.
TEST(SqliteExceptionTest, MessageFormats) {
  const struct {
    int code;
    const wchar_t* text;
    const wchar_t* message;
  } cases[] = {
      {1000, L"Database not open", L"CPPSQLITE_ERROR[1000]: Database not open"},
      {0, L"x", L"SQLITE_OK[0]: x"},
      {1, L"no such table: t", L"SQLITE_ERROR[1]: no such table: t"},
      {5, L"database is locked", L"SQLITE_BUSY[5]: database is locked"},
      {25, nullptr, L"SQLITE_RANGE[25]: "},
      {26, L"file is encrypted or is not a database",
       L"UNKNOWN_ERROR[26]: file is encrypted or is not a database"},
      {100, L"", L"SQLITE_ROW[100]: "},
      {101, L"", L"SQLITE_DONE[101]: "},
      {-3, L"odd", L"UNKNOWN_ERROR[-3]: odd"},
  };
  for (const auto& c : cases) {
    CppSQLite3Exception e(c.code, c.text);
    EXPECT_EQ(e.errorCode(), c.code);
    EXPECT_STREQ(e.errorMessage(), c.message);
    CppSQLite3Exception copy(e);
    EXPECT_STREQ(copy.errorMessage(), c.message);
  }
}

// Load must fail for a missing file and for a driver without sqlite3_key, leaving every entry
// point null. Loading an already loaded driver again succeeds, and Unload clears the pointers.
TEST(SqliteDriverTest, LoadsOnlyACompleteDriver) {
  testsupport::TempFolder empty;
  CppSQLiteAPI api;
  EXPECT_FALSE(api.Load(empty.Path(L"DBDriver.dll")));
  EXPECT_FALSE(api.IsInitialized());
  // A driver without sqlite3_key is unloaded again and leaves no entry point behind.
  EXPECT_FALSE(api.Load(NoKeyDriver()));
  EXPECT_FALSE(api.IsInitialized());
  EXPECT_EQ(api.sqlite3_open16, nullptr);
  EXPECT_EQ(api.sqlite3_column_bytes16, nullptr);
  ASSERT_TRUE(api.Load(Driver()));
  EXPECT_TRUE(api.Load(Driver()));
  EXPECT_NE(api.sqlite3_key, nullptr);
  api.Unload();
  EXPECT_FALSE(api.IsInitialized());
  EXPECT_EQ(api.sqlite3_key, nullptr);
}

// With nothing loaded, open reports the missing driver and statements report that there is no
// connection, while close and finalize on nothing throw nothing.
TEST(SqliteDriverTest, WrapperErrorsWithoutDriverOrConnection) {
  CppSQLiteAPI api;
  CppSQLite3DB db(&api);
  EXPECT_EQ(ThrownMessage([&] { db.open(L"x.db"); }),
            L"CPPSQLITE_ERROR[1000]: Database driver not initialize");
  EXPECT_EQ(ThrownMessage([&] { db.execQuery(L"select 1"); }),
            L"CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(ThrownMessage([&] { db.key(); }), L"CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(ThrownMessage([&] { db.close(); }), L"");
  CppSQLite3Query none(&api);
  EXPECT_EQ(ThrownMessage([&] { none.eof(); }),
            L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  EXPECT_EQ(ThrownMessage([&] { none.fieldValue(0); }),
            L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  EXPECT_EQ(ThrownMessage([&] { none.finalize(); }), L"");
}

// Every test gets a fresh copy of the scalar fixture, opened and keyed, so writes in one test stay
// out of the others.
class SqliteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.Load(Driver()));
    ASSERT_TRUE(CopyFileW(Fixture("scalar").c_str(), temp.Path(L"scalar.db").c_str(), FALSE));
    db.open(temp.Path(L"scalar.db").c_str());
    db.key();
  }
  testsupport::TempFolder temp;
  CppSQLiteAPI api;
  // Declared after api because it holds a pointer to it. Members are destroyed in reverse order,
  // so the connection goes before the driver it uses.
  CppSQLite3DB db{&api};
};

// execScalar reads the leading integer of the first column of the first row. "42abc" gives 42,
// negative numbers keep their sign, NULL gives 0, and no row at all throws.
TEST_F(SqliteDbTest, ScalarTakesTheLeadingInteger) {
  EXPECT_EQ(db.execScalar(L"select strval from general_config where id=1"), 42);
  EXPECT_EQ(db.execScalar(L"select strval from general_config where id=2"), 0);
  EXPECT_EQ(db.execScalar(L"select strval from general_config where id=3"), -7);
  EXPECT_EQ(db.execScalar(L"select count(*) from general_config"), 3);
  EXPECT_EQ(db.execScalar(L"select NULL"), 0);
  EXPECT_EQ(ThrownMessage([&] { db.execScalar(L"select strval from general_config where id=9"); }),
            L"CPPSQLITE_ERROR[1000]: Invalid scalar query");
}

TEST_F(SqliteDbTest, StatementErrorsCarryTheEngineMessage) {
  // A failed prepare and a primary-key clash each throw with the engine's code and text after the
  // prefix.
  std::wstring message = ThrownMessage([&] { db.execQuery(L"select x from missing_table"); });
  EXPECT_TRUE(StartsWith(message, L"SQLITE_ERROR[1]: no such table: missing_table")) << message;
  message = ThrownMessage([&] { db.execDML(L"insert into general_config values(1, 'dup')"); });
  EXPECT_TRUE(StartsWith(message, L"SQLITE_ERROR[1]: ")) << message;
  EXPECT_NE(message.find(L"constraint"), std::wstring::npos) << message;
  // The failed statement was released: the connection closes cleanly.
  EXPECT_EQ(ThrownMessage([&] { db.close(); }), L"");
  EXPECT_FALSE(db.isOpen());
}

TEST_F(SqliteDbTest, QueryFieldsAndTakeOver) {
  CppSQLite3Query query = db.execQuery(L"select strval, NULL from general_config where id=1");
  EXPECT_FALSE(query.eof());
  EXPECT_EQ(query.numFields(), 2);
  EXPECT_STREQ(query.fieldValue(0), L"42abc");
  // A NULL column comes back as a null pointer, not as an empty string.
  EXPECT_EQ(query.fieldValue(1), nullptr);
  for (int bad : {-1, 2})
    EXPECT_EQ(ThrownMessage([&] { query.fieldValue(bad); }),
              L"CPPSQLITE_ERROR[1000]: Invalid field index requested");
  {
    CppSQLite3Query taker;
    taker = std::move(query);
    EXPECT_EQ(ThrownMessage([&] { query.eof(); }),
              L"CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_STREQ(taker.fieldValue(0), L"42abc");
  }  // the taker finalises; the emptied source does nothing when it goes
  // A query with no rows is at its end straight away.
  CppSQLite3Query empty = db.execQuery(L"select strval from general_config where id=99");
  EXPECT_TRUE(empty.eof());
  EXPECT_TRUE(db.tableExists(L"general_config"));
  EXPECT_FALSE(db.tableExists(L"other"));
  db.execDML(L"update general_config set strval='5' where id=1");
  EXPECT_EQ(db.execScalar(L"select strval from general_config where id=1"), 5);
}

// Opening and keying with the wrong key both succeed; the first read of the schema is what throws,
// with code 26.
TEST(SqliteKeyTest, WrongKeyOpensButCannotRead) {
  CppSQLiteAPI api;
  ASSERT_TRUE(api.Load(Driver()));
  CppSQLite3DB db(&api);
  db.open(Fixture("wrong_key").c_str());
  db.key();
  std::wstring message = ThrownMessage([&] { db.tableExists(L"general_config"); });
  EXPECT_TRUE(StartsWith(message, L"UNKNOWN_ERROR[26]: ")) << message;
}

}  // namespace
