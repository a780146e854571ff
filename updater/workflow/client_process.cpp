/*
 * Opens the client process by id for each query and closes the handle on return; a process that
 * cannot be opened counts as not running and cannot be ended.
 */
#include "updater/workflow/client_process.h"

#include "updater/framework/unique_handle.h"

bool ClientProcessRunning(DWORD processId) {
  framework::UniqueKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  if (!process) return false;
  return WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

bool TerminateClientProcess(DWORD processId) {
  framework::UniqueKernelHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId));
  if (!process) return false;
  TerminateProcess(process.Get(), static_cast<UINT>(-1));
  return true;
}
