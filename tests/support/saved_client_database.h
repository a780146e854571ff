// The main client's configuration database in the documents folder, moved aside for a test and
// put back afterwards. Tests that use it must not run beside each other (DESKTOP in
// velmora_add_test).
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "updater/store/config_table.h"

namespace testsupport {

class SavedClientDatabase {
 public:
  SavedClientDatabase() : m_path(MainClientDatabasePath()), m_saved(m_path + L".saved-by-test") {
    if (!m_path.empty())
      m_had = MoveFileExW(m_path.c_str(), m_saved.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
  }
  ~SavedClientDatabase() {
    if (m_path.empty()) return;
    DeleteFileW(m_path.c_str());
    if (m_had) MoveFileExW(m_saved.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  SavedClientDatabase(const SavedClientDatabase&) = delete;
  SavedClientDatabase& operator=(const SavedClientDatabase&) = delete;

  const std::wstring& Path() const { return m_path; }

 private:
  std::wstring m_path, m_saved;
  bool m_had = false;
};

}  // namespace testsupport
#endif
