/*
 * Keeps one stepped statement together with its end flag and column count, and finalises the
 * statement when the query is finalised, destroyed or overwritten, as long as it owns it. Moving
 * passes the statement on and leaves the source holding none, so exactly one object finalises it.
 * Every reader first checks that a statement is held and that the driver is still loaded.
 */
#include "updater/store/sqlite_query.h"

#include "updater/store/sqlite_exception.h"

CppSQLite3Query::CppSQLite3Query(CppSQLiteAPI* api) : m_api(api) {}

// The column count is read once here and not again; the constructor itself assumes a loaded
// driver, because it calls the engine without checking.
CppSQLite3Query::CppSQLite3Query(CppSQLiteAPI* api, sqlite3* db, sqlite3_stmt* statement, bool eof,
                                 bool ownsStatement)
    : m_api(api), m_db(db), m_statement(statement), m_eof(eof), m_ownsStatement(ownsStatement) {
  m_columns = m_api->sqlite3_column_count(m_statement);
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    finalize();
  } catch (const CppSQLite3Exception&) {
  }
}

// m_api is taken directly and the remaining fields through takeOver, so the moved-from object's
// destructor finds no statement and finalises nothing.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept : m_api(other.m_api) {
  takeOver(other);
}

// The statement held so far is finalised before the new one is taken, and its errors are dropped
// because the operator is noexcept.
CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this == &other) return *this;
  try {
    finalize();
  } catch (const CppSQLite3Exception&) {
  }
  m_api = other.m_api;
  takeOver(other);
  return *this;
}

// Only the source's statement is cleared; its other fields stay, but every reader throws on a null
// statement anyway.
void CppSQLite3Query::takeOver(CppSQLite3Query& other) {
  m_db = other.m_db;
  m_statement = other.m_statement;
  m_eof = other.m_eof;
  m_columns = other.m_columns;
  m_ownsStatement = other.m_ownsStatement;
  other.m_statement = nullptr;
}

void CppSQLite3Query::checkStatement() {
  if (!m_statement) throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Null Virtual Machine pointer");
  if (!m_api || !m_api->IsInitialized())
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Database driver not initialize");
}

bool CppSQLite3Query::eof() {
  checkStatement();
  return m_eof;
}

int CppSQLite3Query::numFields() {
  checkStatement();
  return m_columns;
}

const wchar_t* CppSQLite3Query::fieldValue(int index) {
  checkStatement();
  // Valid indices run from 0 to m_columns - 1: with 3 columns, 0 to 2 pass and 3 or -1 throw.
  if (index < 0 || index > m_columns - 1)
    throw CppSQLite3Exception(CPPSQLITE_ERROR, L"Invalid field index requested");
  return static_cast<const wchar_t*>(m_api->sqlite3_column_text16(m_statement, index));
}

void CppSQLite3Query::finalize() {
  // A statement this query does not own is never finalised here, only let go when the query dies.
  if (!m_statement || !m_ownsStatement) return;
  if (!m_api || !m_api->IsInitialized()) {
    // The engine is gone, and with it the statement.
    m_statement = nullptr;
    return;
  }
  // The handle is cleared before any throw, so a later finalize() or the destructor does not
  // finalise it a second time.
  int rc = m_api->sqlite3_finalize(m_statement);
  m_statement = nullptr;
  if (rc != SQLITE_OK)
    throw CppSQLite3Exception(rc, static_cast<const wchar_t*>(m_api->sqlite3_errmsg16(m_db)));
}
