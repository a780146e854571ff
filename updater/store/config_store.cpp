#include "updater/store/config_store.h"

#include "updater/store/config_table.h"

namespace {

// The process's one engine binding and connection. The UI thread opens it during start-up, before
// any worker exists; the workers then read through it without a lock, which the engine's
// serialized threading mode allows.
ConfigTable& ProcessConfig() {
  static ConfigTable table;
  return table;
}

}  // namespace

void SetConfigMainProgramFolder(const std::wstring& folder) {
  ProcessConfig().SetMainProgramFolder(folder);
}

int EnsureConfigOpen() { return ProcessConfig().EnsureOpen(); }
int EnsureConfigTable() { return ProcessConfig().EnsureTable(); }
int GetConfigString(std::wstring& value, int id) { return ProcessConfig().GetString(value, id); }
int GetUpdatePolicy() { return ProcessConfig().GetUpdatePolicy(); }
int SetConfigPending(int value) { return ProcessConfig().SetPending(value); }
int CloseConfig() { return ProcessConfig().Close(); }
