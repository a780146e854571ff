// Helper process for the busy-timeout test: holds an exclusive lock on a database (as the main
// client does while it writes) until told to let go.
// usage: db_lock_holder DRIVER DATABASE LOCKED_EVENT RELEASE_EVENT
#include <windows.h>

#include "updater/framework/unique_handle.h"
#include "updater/store/sqlite_db.h"
#include "updater/store/sqlite_exception.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  framework::UniqueKernelHandle locked(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
  framework::UniqueKernelHandle release(OpenEventW(SYNCHRONIZE, FALSE, argv[4]));
  if (!locked || !release) return 3;
  CppSQLiteAPI api;
  if (!api.Load(argv[1])) return 4;
  CppSQLite3DB db(&api);
  try {
    db.open(argv[2]);
    db.key();
    db.execDML(L"BEGIN EXCLUSIVE");
    SetEvent(locked.Get());
    WaitForSingleObject(release.Get(), 60000);
    db.execDML(L"COMMIT");
    db.close();
  } catch (const CppSQLite3Exception&) {
    return 5;
  }
  return 0;
}
