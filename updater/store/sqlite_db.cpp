/*
 * Wraps one engine connection whose every call goes through the run-time-bound entry-point table,
 * turning each non-OK engine result into a thrown CppSQLite3Exception. The expected order is
 * open(), then key(), then statements, then close() or destruction. execDML and execQuery compile
 * one statement, step it once and, if finalising reports a schema change, compile and run it
 * again. execQuery hands its statement to a CppSQLite3Query that owns it from then on, and
 * execScalar reads the first field of that query.
 */
#include "updater/store/sqlite_db.h"

#include <string>

#include "updater/base/leading_integer.h"
#include "updater/store/sqlite_exception.h"

namespace {

// The main client encrypts its database with this key.
constexpr char kDatabaseKey[] = "3479_ouisby_bdqbyyp_6001";
// The length is passed to the engine explicitly, so the static_assert keeps it equal to the
// literal's characters without its terminator; the engine then receives exactly the key bytes.
constexpr int kDatabaseKeyLength = 24;
static_assert(sizeof(kDatabaseKey) - 1 == kDatabaseKeyLength, "the key is 24 ASCII bytes");

}  // namespace

CppSQLite3DB::CppSQLite3DB(CppSQLiteAPI* api) : m_api(api) {}

// close() throws when the driver has been unloaded while a connection is still open, or when the
// engine refuses to close; the catch keeps either case out of destruction.
CppSQLite3DB::~CppSQLite3DB() {
  try {
    close();
  } catch (const CppSQLite3Exception&) {
  }
}

const wchar_t* CppSQLite3DB::lastError() {
  return static_cast<const wchar_t*>(m_api->sqlite3_errmsg16(m_db));
}

// The connection is checked before the driver, so a closed object reports "Database not open" even
// when no driver is loaded.
void CppSQLite3DB::checkConnection() {
  if (!m_db) throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database not open");
  if (!m_api || !m_api->IsInitialized())
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database driver not initialize");
}

// The driver is checked before the early return, so calling open() again on an open object still
// throws once the driver is gone.
void CppSQLite3DB::open(const wchar_t* path) {
  if (!m_api || !m_api->IsInitialized())
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database driver not initialize");
  // Opening again would lose the connection that is open.
  if (m_db) return;
  sqlite3* db = nullptr;
  int rc = m_api->sqlite3_open16(path, &db);
  if (rc != SQLITE_OK) {
    // The engine hands out a connection even when opening fails; it must be closed, and the
    // object must not count as open.
    std::wstring message =
        db ? static_cast<const wchar_t*>(m_api->sqlite3_errmsg16(db)) : L"out of memory";
    if (db) m_api->sqlite3_close(db);
    throw CppSQLite3Exception(rc, message.c_str());
  }
  // A success code with no connection is treated as not open rather than stored as a null handle.
  if (!db) throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database not open");
  m_db = db;
  // The timeout is applied only here, so a setBusyTimeout() call made after open() takes effect at
  // the next open.
  m_api->sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

// Needs an open connection; the key is applied to the connection as it stands and is not
// remembered for a later reopen.
void CppSQLite3DB::key() {
  checkConnection();
  int rc = m_api->sqlite3_key(m_db, kDatabaseKey, kDatabaseKeyLength);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, lastError());
}

// Closing an object that is not open does nothing; when the engine refuses to close, m_db stays
// set and the object still counts as open.
void CppSQLite3DB::close() {
  if (!m_db) return;
  if (!m_api || !m_api->IsInitialized())
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database driver not initialize");
  int rc = m_api->sqlite3_close(m_db);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, lastError());
  m_db = nullptr;
}

// Returns true when count(*) over sqlite_master for that name is 1 or more; a null name is
// searched as the empty name.
bool CppSQLite3DB::tableExists(const wchar_t* table) {
  std::wstring sql = L"select count(*) from sqlite_master where type='table' and name='";
  sql += table ? table : L"";
  sql += L"'";
  return execScalar(sql.c_str()) > 0;
}

sqlite3_stmt* CppSQLite3DB::compile(const wchar_t* sql) {
  checkConnection();
  sqlite3_stmt* statement = nullptr;
  // A length of -1 makes the engine read the SQL up to its terminator; the tail is ignored, so
  // only the first statement in the text is compiled.
  int rc = m_api->sqlite3_prepare16(m_db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, lastError());
  return statement;
}

void CppSQLite3DB::execDML(const wchar_t* sql) {
  checkConnection();
  // Each pass compiles afresh because a schema change makes the old statement unusable; the loop
  // ends only by returning or throwing.
  for (;;) {
    sqlite3_stmt* statement = compile(sql);
    int rc = m_api->sqlite3_step(statement);
    if (rc == SQLITE_ERROR) {
      // Finalising releases the statement and leaves the engine's specific message behind.
      m_api->sqlite3_finalize(statement);
      throw CppSQLite3Exception(SQLITE_ERROR, lastError());
    }
    // The step's own code is not checked beyond SQLITE_ERROR; the code finalize returns carries
    // the statement's outcome and decides between retry, success and failure.
    rc = m_api->sqlite3_finalize(statement);
    // SQLITE_SCHEMA means the schema changed under the statement, for example through another
    // connection; compiling again picks up the new schema and the statement runs a second time.
    if (rc == SQLITE_SCHEMA) continue;
    // A statement that did not complete (busy, locked, ...) is a failure, not a success.
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, lastError());
    return;
  }
}

CppSQLite3Query CppSQLite3DB::execQuery(const wchar_t* sql) {
  checkConnection();
  for (;;) {
    sqlite3_stmt* statement = compile(sql);
    int rc = m_api->sqlite3_step(statement);
    // SQLITE_DONE gives a query already at its end with no row; SQLITE_ROW gives one positioned on
    // its first row. Either way the query takes ownership of the statement, which is not finalised
    // here.
    if (rc == SQLITE_DONE) return CppSQLite3Query(m_api, m_db, statement, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(m_api, m_db, statement, false);
    // Any other step result is finalised here, and the code finalize returns decides between retry
    // and failure.
    rc = m_api->sqlite3_finalize(statement);
    if (rc == SQLITE_SCHEMA) continue;
    throw CppSQLite3Exception(rc, lastError());
  }
}

// Example: "select count(*) from t" on a table of 3 rows yields one row whose text is "3", giving
// 3; a query that returns no row or no column throws instead.
int CppSQLite3DB::execScalar(const wchar_t* sql) {
  CppSQLite3Query query = execQuery(sql);
  if (query.eof() || query.numFields() < 1)
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Invalid scalar query");
  return LeadingInteger(query.fieldValue(0));
}
