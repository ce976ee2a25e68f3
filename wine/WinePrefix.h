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
