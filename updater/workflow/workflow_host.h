// What the update workflow needs from the program around it besides the screen: the launch
// parameters and the update policy, the main client, other programs, the end of the program, the
// configuration database and the debugger output. CAppWorkflowHost implements it over the
// application object; workflow tests use a recording one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Outcome codes sent to the main client after an unattended update.
constexpr ULONG_PTR kClientUpdateInEffect = 10;
constexpr ULONG_PTR kClientUpdateAfterReboot = 11;
constexpr ULONG_PTR kClientUpdateAfterClientRestart = 12;

class IWorkflowHost {
 public:
  virtual ~IWorkflowHost() = default;

  // Launch mode 0 to 4 of the launch parameters; the workflow switches to 1 after a restart of
  // the main client.
  virtual int32_t LaunchMode() const = 0;
  virtual void SetLaunchMode(int32_t mode) = 0;
  // Configuration id 17 as read at start-up: 0, 1 or 2.
  virtual int32_t UpdatePolicy() const = 0;
  virtual std::wstring UiLanguage() const = 0;
  // Where the main client lives, and its program name ("Velmora.exe").
  virtual std::wstring InstallFolder() const = 0;
  virtual std::wstring MainProgramName() const = 0;

  // Asks every main client window to close and appends the process ids of their owners.
  virtual void AskMainClientsToClose(std::vector<DWORD>& processIds) = 0;
  // Sends an outcome code to the main client window, when one is found.
  virtual void TellMainClient(ULONG_PTR code) = 0;
  // Whether the process can still be opened.
  virtual bool ProcessAlive(DWORD processId) = 0;
  // Ends the process; true when it could be opened and was told to end.
  virtual bool TerminateClient(DWORD processId) = 0;

  // Starts a program or installer (shell "open", shown).
  virtual void StartProgram(const std::wstring& path) = 0;
  // Has the main dialog start the main client after `delayMs` (posted, handled later); false
  // when the request could not be posted.
  virtual bool PostLaunchClient(UINT delayMs) = 0;
  // Blocks this thread for the nominal period (through the time seam).
  virtual void Pause(UINT delayMs) = 0;
  // Ends the program once the current message is handled.
  virtual void EndProgram() = 0;
  // Lets the download worker continue while this thread goes on with a copy of its job.
  virtual void ReleaseDownloadWorker() = 0;

  // A configuration value (empty when missing or unreadable).
  virtual std::wstring ConfigString(int id) = 0;
  // Makes sure the configuration table exists and stores configuration id 18 = '1'; true only
  // when the flag is stored.
  virtual bool SetInstallPending() = 0;

  virtual void DebugLine(const std::wstring& line) = 0;
};
