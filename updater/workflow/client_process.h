// The main client's processes as the install step watches them.
#pragma once

#include <windows.h>

// True while the process exists and has not ended. A process that has ended but is still held
// open by someone counts as gone: only a running client can hold the files.
bool ClientProcessRunning(DWORD processId);

// Ends the process (exit code -1); true when it could be opened and was told to end.
bool TerminateClientProcess(DWORD processId);
