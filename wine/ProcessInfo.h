#pragma once

#include <string>

// What the process file system tells about one process. ProcessDirectory is its directory
// there, e.g. /proc/1234. Everything reads as empty when the process has ended or may not be
// looked at.

// The executable's path. A removed executable is named with the kernel's " (deleted)" mark
// taken off, unless a file of the marked name exists.
std::string ProcessExecutable(const std::string& ProcessDirectory);
// The first NUL-terminated argument of its command line (its first 4 KiB at most).
std::string ProcessFirstArgument(const std::string& ProcessDirectory);
// The value of the environment variable Name the process started with.
std::string ProcessEnvironmentValue(const std::string& ProcessDirectory, const std::string& Name);
// The Wine prefix a Wine process runs in: its WINEPREFIX, else its HOME's .wine; empty when its
// environment cannot be read.
std::string ProcessWinePrefix(const std::string& ProcessDirectory);

// A Wine loader, whose process runs a Windows program (wine, wine64, wine64-preloader, ...),
// by the file name of its executable; the wineserver is none.
bool IsWineLoader(const std::string& ExecutableName);
