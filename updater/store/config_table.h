// The general configuration table on one connection: the engine, the connection and the paths
// they come from. The process uses one instance (config_store.h); tests make their own with a
// database file of their choosing.
#pragma once

#include <mutex>
#include <string>

#include "updater/store/sqlite_api.h"
#include "updater/store/sqlite_db.h"

constexpr wchar_t kConfigTableName[] = L"general_config";

class ConfigTable {
 public:
  ConfigTable();
  ConfigTable(const ConfigTable&) = delete;
  ConfigTable& operator=(const ConfigTable&) = delete;

  // The driver is looked for in the install folder that follows from the main program folder;
  // both paths are fixed by the first access.
  void SetMainProgramFolder(const std::wstring& folder) { m_mainProgramFolder = folder; }
  // A database file other than the main client's one in the documents folder.
  void SetDatabaseFile(const std::wstring& path) { m_databasePath = path; }

  int EnsureOpen();
  int EnsureTable();
  int GetString(std::wstring& value, int id);
  int GetUpdatePolicy();
  // Value 1: writes the flag in one statement; 0 only when the flag is stored afterwards, -1
  // when nothing was written (no connection, locked or read-only database, wrong key, no table),
  // which leaves an existing flag as it was. Value 0: clears an existing flag; 0 once open.
  int SetPending(int value);
  int Close();

  CppSQLite3DB& Database() { return m_db; }
  CppSQLiteAPI& Api() { return m_api; }

 private:
  const std::wstring& DriverPath();
  const std::wstring& DatabasePath();

  // The first access may come from a worker thread (the proxy log-on reads ids 15 and 16) while
  // the UI thread opens too: one opening (driver, paths, connection, key) at a time.
  std::recursive_mutex m_openLock;
  CppSQLiteAPI m_api;
  CppSQLite3DB m_db;
  std::wstring m_mainProgramFolder;
  std::wstring m_driverPath;
  std::wstring m_databasePath;
};

// The main client's database: the user's documents folder + "\Velmora\AppData\config.db", with
// the folder created when missing. Empty while the documents folder cannot be determined.
std::wstring MainClientDatabasePath();
