/*
 * Binds the database engine's C entry points from a DLL loaded at run time. Load loads the driver
 * and fills each member pointer through Resolve; Unload, also run by the destructor, nulls the
 * pointers and frees the library. Callers load before calling any pointer; after Unload they are
 * all null until the next Load.
 */
#include "updater/store/sqlite_api.h"

namespace {

// Looks up one export by name. A missing export leaves the slot untouched and gives false; the
// cast through void* turns the FARPROC into the slot's own pointer type.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& slot) {
  FARPROC address = GetProcAddress(module, name);
  if (!address) return false;
  slot = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

CppSQLiteAPI::~CppSQLiteAPI() { Unload(); }

bool CppSQLiteAPI::Load(const std::wstring& driverPath) {
  // A second Load on a loaded driver returns true without loading again, whatever path it is
  // given.
  if (m_module.load()) return true;
  HMODULE module = LoadLibraryW(driverPath.c_str());
  if (!module) return false;
  // The module handle is what marks the driver initialised: it is published only once every
  // entry point has been resolved, so no thread sees an initialised driver with empty entries.
  if (ResolveAll(module)) {
    m_module.store(module);
    return true;
  }
  // Undoes the pointers resolved before the first missing name, so none is left pointing into the
  // freed module.
  ClearEntries();
  FreeLibrary(module);
  return false;
}

void CppSQLiteAPI::Unload() {
  // exchange hands the handle out once, so a repeated Unload, such as the destructor after Close,
  // frees nothing twice.
  HMODULE module = m_module.exchange(nullptr);
  ClearEntries();
  if (module) FreeLibrary(module);
}

// The && chain stops at the first missing export and leaves the later slots unassigned.
bool CppSQLiteAPI::ResolveAll(HMODULE m) {
  return Resolve(m, "sqlite3_open16", sqlite3_open16) &&
         Resolve(m, "sqlite3_busy_timeout", sqlite3_busy_timeout) &&
         Resolve(m, "sqlite3_close", sqlite3_close) &&
         Resolve(m, "sqlite3_errmsg16", sqlite3_errmsg16) &&
         Resolve(m, "sqlite3_free", sqlite3_free) && Resolve(m, "sqlite3_step", sqlite3_step) &&
         Resolve(m, "sqlite3_finalize", sqlite3_finalize) &&
         Resolve(m, "sqlite3_last_insert_rowid", sqlite3_last_insert_rowid) &&
         Resolve(m, "sqlite3_prepare16", sqlite3_prepare16) &&
         Resolve(m, "sqlite3_column_count", sqlite3_column_count) &&
         Resolve(m, "sqlite3_column_text16", sqlite3_column_text16) &&
         Resolve(m, "sqlite3_column_int", sqlite3_column_int) &&
         Resolve(m, "sqlite3_column_double", sqlite3_column_double) &&
         Resolve(m, "sqlite3_column_blob", sqlite3_column_blob) &&
         Resolve(m, "sqlite3_column_name16", sqlite3_column_name16) &&
         Resolve(m, "sqlite3_column_decltype16", sqlite3_column_decltype16) &&
         Resolve(m, "sqlite3_column_type", sqlite3_column_type) &&
         Resolve(m, "sqlite3_column_bytes16", sqlite3_column_bytes16) &&
         Resolve(m, "sqlite3_key", sqlite3_key);
}

void CppSQLiteAPI::ClearEntries() {
  sqlite3_open16 = nullptr;
  sqlite3_busy_timeout = nullptr;
  sqlite3_close = nullptr;
  sqlite3_errmsg16 = nullptr;
  sqlite3_free = nullptr;
  sqlite3_step = nullptr;
  sqlite3_finalize = nullptr;
  sqlite3_last_insert_rowid = nullptr;
  sqlite3_prepare16 = nullptr;
  sqlite3_column_count = nullptr;
  sqlite3_column_text16 = nullptr;
  sqlite3_column_int = nullptr;
  sqlite3_column_double = nullptr;
  sqlite3_column_blob = nullptr;
  sqlite3_column_name16 = nullptr;
  sqlite3_column_decltype16 = nullptr;
  sqlite3_column_type = nullptr;
  sqlite3_column_bytes16 = nullptr;
  sqlite3_key = nullptr;
}
