#pragma once

#include "wine/WinTypes.h"

// Opening and terminating processes of this computer by identifier.

// A handle to the running process ProcessID, or 0 with the last error set. The calling
// process itself and pid 1 are never handed out: nothing here may stop them.
HANDLE OpenProcess(DWORD DesiredAccess, BOOL InheritHandle, DWORD ProcessID);
// Ends the process at once (SIGKILL; a signal cannot carry ExitCode) and gives it a moment (1 s
// at most) to be gone, so that its files are free when this returns. The handle stays bound to
// the process it was opened for, even if its identifier has been reused since.
BOOL TerminateProcess(HANDLE Process, UINT ExitCode);
