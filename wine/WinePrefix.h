#pragma once

#include "wine/WinTypes.h"

#include <string>

// The Wine prefix where the Windows programs of this user live: $WINEPREFIX, else ~/.wine.
std::string WinePrefixDirectory();

// The Windows directory of Prefix, <prefix>/drive_c/windows, copied with its NUL into Buffer
// when it fits in Size bytes. Returns its length without the NUL, or, when it does not fit,
// the size the buffer needs (NUL included) and leaves Buffer as it was.
UINT GetWindowsDirectoryA(const std::string& Prefix, char* Buffer, UINT Size);

// The host path a Windows-style file name stands for: backslashes separate path components.
std::string WindowsPathToHost(const std::string& FileName);

// The name of the entry of Directory that Name stands for, as Windows finds files: Name itself
// when such an entry exists, else one whose name differs only in the case of ASCII letters (the
// first in byte order when several do). Empty when there is none.
std::string FindNameCaseBlind(const std::string& Directory, const std::string& Name);

// The host path of a Windows-style file name whose last component is looked up as Windows does,
// without regard to ASCII case; unchanged when no entry matches.
std::string WindowsFileToHost(const std::string& FileName);

// The host path that a Windows path such as C:\windows\winppr32.exe names in Prefix: its drive
// through <prefix>/dosdevices, each component below it looked up without regard to ASCII case.
// Empty when Path is not an absolute path on a drive or a component is missing.
std::string WindowsPathInPrefix(const std::string& Prefix, const std::string& Path);
