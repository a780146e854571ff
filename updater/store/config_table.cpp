#include "updater/store/config_table.h"

#include <shlobj.h>

#include <cwchar>
#include <cwctype>
#include <vector>

#include "updater/base/file_helpers.h"
#include "updater/base/leading_integer.h"
#include "updater/store/sqlite_exception.h"

namespace {

std::wstring Trim(const wchar_t* text) {
  std::wstring value = text ? text : L"";
  size_t begin = 0, end = value.size();
  while (begin < end && std::iswspace(value[begin])) ++begin;
  while (end > begin && std::iswspace(value[end - 1])) --end;
  return value.substr(begin, end - begin);
}

template <typename... Args>
std::wstring Format(const wchar_t* format, Args... args) {
  std::vector<wchar_t> buffer(512);
  int n = swprintf(buffer.data(), buffer.size(), format, args...);
  return n < 0 ? std::wstring() : std::wstring(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

std::wstring MainClientDatabasePath() {
  wchar_t documents[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, documents, CSIDL_PERSONAL, FALSE) || !documents[0])
    return std::wstring();
  std::wstring folder = std::wstring(documents) + L"\\Velmora\\AppData";
  if (!DirectoryExists(folder)) CreateDirectoryTree(folder);
  return folder + L"\\config.db";
}

ConfigTable::ConfigTable() : m_db(&m_api) {}

const std::wstring& ConfigTable::DriverPath() {
  if (m_driverPath.empty())
    m_driverPath = GetInstallFolder(m_mainProgramFolder) + L"\\DBDriver.dll";
  return m_driverPath;
}

const std::wstring& ConfigTable::DatabasePath() {
  if (m_databasePath.empty()) m_databasePath = MainClientDatabasePath();
  return m_databasePath;
}

int ConfigTable::EnsureOpen() {
  std::lock_guard<std::recursive_mutex> lock(m_openLock);
  if (m_db.isOpen()) return 0;
  if (!m_api.Load(DriverPath())) return -1;
  // Without a documents folder there is no database to open; a later call tries again.
  if (DatabasePath().empty()) return -1;
  try {
    m_db.open(DatabasePath().c_str());
    m_db.key();
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
  return 0;
}

int ConfigTable::EnsureTable() {
  if (EnsureOpen() != 0) return -1;
  try {
    if (m_db.tableExists(kConfigTableName)) return 0;
    m_db.execDML(Format(L"CREATE TABLE %ls(id INT NOT NULL, \t\t\t\t\t   strval CHAR(255) NOT NULL "
                        L"DEFAULT '',\t\t\t\t\t   PRIMARY KEY (id))",
                        kConfigTableName)
                     .c_str());
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
  return 0;
}

int ConfigTable::GetString(std::wstring& value, int id) {
  if (EnsureOpen() != 0) return -1;
  value.clear();
  try {
    CppSQLite3Query query = m_db.execQuery(
        Format(L"select strval from %ls where id = %d", kConfigTableName, id).c_str());
    if (!query.eof()) value = Trim(query.fieldValue(0));
  } catch (const CppSQLite3Exception&) {
    value.clear();
    return -1;
  }
  return 0;
}

int ConfigTable::GetUpdatePolicy() {
  constexpr int kDefaultPolicy = 1;
  if (EnsureOpen() != 0) return kDefaultPolicy;
  try {
    if (!m_db.tableExists(kConfigTableName)) return kDefaultPolicy;
    CppSQLite3Query query =
        m_db.execQuery(Format(L"select strval from %ls where id=17", kConfigTableName).c_str());
    if (query.eof()) return kDefaultPolicy;
    int policy = LeadingInteger(Trim(query.fieldValue(0)).c_str());
    return policy >= 0 && policy <= 2 ? policy : kDefaultPolicy;
  } catch (const CppSQLite3Exception&) {
    return kDefaultPolicy;
  }
}

int ConfigTable::SetPending(int value) {
  if (EnsureOpen() != 0) return -1;
  if (value == 0) {
    // Clearing a flag that was never set is no failure; start-up ignores the result anyway.
    try {
      m_db.execDML(
          Format(L"update %ls set strval = '%d' where id=18", kConfigTableName, 0).c_str());
    } catch (const CppSQLite3Exception&) {
    }
    return 0;
  }
  // One statement: either the flag is there afterwards or the row is as it was. A delete and an
  // insert run apart could lose an existing flag when only the insert fails.
  try {
    m_db.execDML(Format(L"insert or replace into %ls(id, strval) values(18, '1')", kConfigTableName)
                     .c_str());
    // The install step tells the user that a client restart suffices only on this result, so it
    // must mean that the flag is really stored.
    CppSQLite3Query check =
        m_db.execQuery(Format(L"select strval from %ls where id=18", kConfigTableName).c_str());
    if (check.eof() || Trim(check.fieldValue(0)) != L"1") return -1;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
  return 0;
}

int ConfigTable::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_openLock);
  try {
    m_db.close();
  } catch (const CppSQLite3Exception&) {
    // The connection is still open, so the engine has to stay loaded with it.
    return -1;
  }
  m_api.Unload();
  return 0;
}
