#pragma once

#include "wine/WinTypes.h"

#include <string>

// Files of the Windows directory, reached through their host paths (see WindowsPathToHost).

// Names are looked up as Windows does: the last component of a file name matches an entry whose
// name differs only in the case of ASCII letters (see WindowsFileToHost).

// Finds the entry FileName names (taken literally: no wildcards) and describes it in Data.
// A symbolic link is described by what it points to, a dangling one by itself. Returns a
// handle for FindClose, or INVALID_HANDLE_VALUE with the last error set.
HANDLE FindFirstFileA(const std::string& FileName, WIN32_FIND_DATAA* Data);
BOOL FindClose(HANDLE FindFile);

// Shifts a UTC file time to local time, with the offset from UTC in force at that moment.
BOOL FileTimeToLocalFileTime(const FILETIME* FileTime, FILETIME* LocalFileTime);
// Packs a file time into a DOS date and time; fails for years outside 1980 to 2107.
BOOL FileTimeToDosDateTime(const FILETIME* FileTime, WORD* FatDate, WORD* FatTime);

// Removes the directory entry FileName names (a symbolic link itself, never its target).
// Fails for a directory, for a read-only file (one without any write permission bit), and for
// a file that a live process executes or maps (ERROR_ACCESS_DENIED; see FileInUse).
BOOL DeleteFileA(const std::string& FileName);
