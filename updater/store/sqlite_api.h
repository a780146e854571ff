// The SQLite engine, bound at run time. The updater links no engine: it loads the main client's
// engine DLL and resolves the entry points it uses into this table. All text crosses the engine
// boundary as UTF-16.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Engine result codes the wrapper acts on.
constexpr int SQLITE_OK = 0;
constexpr int SQLITE_ERROR = 1;
constexpr int SQLITE_SCHEMA = 17;
constexpr int SQLITE_ROW = 100;
constexpr int SQLITE_DONE = 101;

class CppSQLiteAPI {
 public:
  CppSQLiteAPI() = default;
  virtual ~CppSQLiteAPI();
  CppSQLiteAPI(const CppSQLiteAPI&) = delete;
  CppSQLiteAPI& operator=(const CppSQLiteAPI&) = delete;

  // Loads the driver and resolves every entry point; true when it is (or already was) loaded.
  // A driver that lacks any entry point is unloaded again and counts as absent.
  bool Load(const std::wstring& driverPath);
  // Frees the driver and forgets every entry point.
  void Unload();
  bool IsInitialized() const { return m_module.load() != nullptr; }

  // The entry points, in the order they are resolved. Null while no driver is loaded.
  int (*sqlite3_open16)(const void* path, sqlite3** db) = nullptr;
  int (*sqlite3_busy_timeout)(sqlite3* db, int ms) = nullptr;
  int (*sqlite3_close)(sqlite3* db) = nullptr;
  const void* (*sqlite3_errmsg16)(sqlite3* db) = nullptr;
  void (*sqlite3_free)(void* memory) = nullptr;
  int (*sqlite3_step)(sqlite3_stmt* statement) = nullptr;
  int (*sqlite3_finalize)(sqlite3_stmt* statement) = nullptr;
  int64_t (*sqlite3_last_insert_rowid)(sqlite3* db) = nullptr;
  int (*sqlite3_prepare16)(sqlite3* db, const void* sql, int bytes, sqlite3_stmt** statement,
                           const void** tail) = nullptr;
  int (*sqlite3_column_count)(sqlite3_stmt* statement) = nullptr;
  const void* (*sqlite3_column_text16)(sqlite3_stmt* statement, int column) = nullptr;
  int (*sqlite3_column_int)(sqlite3_stmt* statement, int column) = nullptr;
  double (*sqlite3_column_double)(sqlite3_stmt* statement, int column) = nullptr;
  const void* (*sqlite3_column_blob)(sqlite3_stmt* statement, int column) = nullptr;
  const void* (*sqlite3_column_name16)(sqlite3_stmt* statement, int column) = nullptr;
  const void* (*sqlite3_column_decltype16)(sqlite3_stmt* statement, int column) = nullptr;
  int (*sqlite3_column_type)(sqlite3_stmt* statement, int column) = nullptr;
  int (*sqlite3_column_bytes16)(sqlite3_stmt* statement, int column) = nullptr;
  int (*sqlite3_key)(sqlite3* db, const void* key, int bytes) = nullptr;

 private:
  bool ResolveAll(HMODULE module);
  void ClearEntries();

  std::atomic<HMODULE> m_module{nullptr};
};
