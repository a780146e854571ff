// One connection to an encrypted SQLite database through a run-time-bound engine. Every failure
// is thrown as CppSQLite3Exception.
#pragma once

#include "updater/store/sqlite_api.h"
#include "updater/store/sqlite_query.h"

class CppSQLite3DB {
 public:
  // Long enough to outlast the main client's own writes to the shared database.
  static constexpr int kDefaultBusyTimeoutMs = 60000;

  explicit CppSQLite3DB(CppSQLiteAPI* api);
  // Closes the connection; errors are swallowed.
  ~CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

  void open(const wchar_t* path);
  // Applies the database key; called right after open(), before any statement.
  void key();
  void close();
  bool isOpen() const { return m_db != nullptr; }
  void setBusyTimeout(int ms) { m_busyTimeoutMs = ms; }

  bool tableExists(const wchar_t* table);
  void execDML(const wchar_t* sql);
  CppSQLite3Query execQuery(const wchar_t* sql);
  // The leading integer of the first column of the first row.
  int execScalar(const wchar_t* sql);

 private:
  sqlite3_stmt* compile(const wchar_t* sql);
  void checkConnection();
  const wchar_t* lastError();

  CppSQLiteAPI* m_api;
  sqlite3* m_db = nullptr;
  int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
};
