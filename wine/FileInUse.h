#pragma once

#include <string>

// Whether a live process uses the file at Path as Windows would refuse to delete it: it
// executes the file, maps it into memory, or is a Wine process whose Windows program (the
// drive path in its command line, looked up in its prefix without regard to ASCII case) is
// this file. A Wine process whose environment cannot be read is taken to run in the prefix
// that holds Path. Only a regular file can be in use; a symbolic link never is, whatever it
// points to. ProcRoot is the process file system to look in.
bool FileInUse(const std::string& Path, const std::string& ProcRoot = "/proc");
