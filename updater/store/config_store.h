// The general configuration table of the main client's encrypted database, as the updater uses
// it. Free functions on the one process-wide connection, which the first call opens; none of them
// throws, and none reports a database problem other than through its result.
#pragma once

#include <string>

// Configuration ids the updater reads or writes.
enum ConfigId {
  kConfigUiLanguage = 2,
  kConfigDownloadFolder = 4,
  kConfigHomePage = 5,
  kConfigProxyUser = 15,
  kConfigProxyPassword = 16,
  kConfigUpdatePolicy = 17,
  kConfigPending = 18,
  kConfigManualDownloadPage = 22,
};

// The main client's folder from the launch parameters. The engine DLL is looked for in the install
// folder that follows from it; start-up sets it before the first access.
void SetConfigMainProgramFolder(const std::wstring& folder);

// 0 when the connection is open, -1 otherwise.
int EnsureConfigOpen();
// 0 when the table exists or was created, -1 otherwise.
int EnsureConfigTable();
// 0 with the trimmed value (empty when the row is missing), -1 on failure.
int GetConfigString(std::wstring& value, int id);
// 0, 1 or 2; 1 whenever the setting is absent, out of range or unreadable.
int GetUpdatePolicy();
// Writes flag 18 (non-zero: 1, zero: 0 where the row exists). Setting it gives 0 only when the
// flag is stored, -1 otherwise; clearing gives 0 once the connection is open.
int SetConfigPending(int value);
// Closes the connection and unloads the engine; -1 when closing failed.
int CloseConfig();
