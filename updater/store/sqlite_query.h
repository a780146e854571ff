// One prepared statement positioned on its first result row.
#pragma once

#include "updater/store/sqlite_api.h"

class CppSQLite3Query {
 public:
  // Holds no statement: every operation but destruction throws "Null Virtual Machine pointer".
  explicit CppSQLite3Query(CppSQLiteAPI* api = nullptr);
  CppSQLite3Query(CppSQLiteAPI* api, sqlite3* db, sqlite3_stmt* statement, bool eof,
                  bool ownsStatement = true);
  // Finalises an owned statement; errors are swallowed.
  ~CppSQLite3Query();

  // Taking over: the source is left without a statement.
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;

  bool eof();
  int numFields();
  // The column's text in the current row, owned by the engine until the statement is finalised;
  // null for SQL NULL.
  const wchar_t* fieldValue(int index);
  void finalize();

 private:
  void checkStatement();
  void takeOver(CppSQLite3Query& other);

  CppSQLiteAPI* m_api;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statement = nullptr;
  bool m_eof = true;
  int m_columns = 0;
  bool m_ownsStatement = false;
};
