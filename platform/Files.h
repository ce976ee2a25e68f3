#pragma once

#include <string>
#include <string_view>

// Whole-file reading and replacing, with the same guards for every file the program touches:
// descriptors are never inherited by a child, only regular files are read or replaced, and a
// replacement is on disk before it takes the file's place.

// Reads the whole of Path into Bytes. False, with Bytes empty, when Path cannot be opened, names
// anything but a regular file (so a FIFO in its place cannot hold the program up), or a read
// fails.
bool ReadWholeFile(const std::string& Path, std::string& Bytes);

// Who may read a replaced file, and what a link in its place means.
enum class TReplaceMode {
  // Readable and writable by its owner only; a link in the file's place is replaced itself.
  OwnerOnly,
  // A link is followed and the file it names replaced, keeping that file's mode and, where the
  // user may give it, its owner; a file that did not exist is readable by its owner only.
  KeepExisting,
};

// Makes Bytes the whole content of Path in one step: they are written to a temporary file beside
// it, synced, and renamed over it. False when anything fails or Path names something other than
// a regular file; the old file is then whole and no temporary file is left behind.
bool ReplaceFileAtomically(const std::string& Path, std::string_view Bytes, TReplaceMode Mode);

// Overwrites the regular file Path where it is, for a directory that takes no new file. Room for
// Bytes is reserved before a byte of the old content is touched, and when the write still fails
// the old content is put back, so that the file stays whole. OwnerOnly also makes the file
// readable by its owner only where the user may (a file of another owner keeps its mode).
// False when anything fails.
bool OverwriteFileInPlace(const std::string& Path, std::string_view Bytes, TReplaceMode Mode);

// The last part of a '/'-separated path: everything after its last slash.
std::string BaseName(const std::string& Path);
