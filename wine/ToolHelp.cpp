/*
 * Emulates one system library that is loaded by name and hands out its Tool Help process-snapshot
 * entry points as std::function values wrapped in std::any. LoadLibraryA and FreeLibrary keep a
 * load count, and Export answers only while that count is above zero and the name has not been
 * removed. CreateToolhelp32Snapshot reads the numeric directories of the proc root once, copying
 * them into a TSnapshot handle object. Process32First and Process32Next then walk that copied list
 * through its cursor, so process changes after the snapshot is taken are never seen through it.
 */
#include "wine/ToolHelp.h"

#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "wine/Handles.h"
#include "wine/ProcessInfo.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The single module handle this library hands out; FreeLibrary and Export reject any other value.
constexpr HMODULE Kernel32Module = 0x7C800000;

class TSnapshot : public THandleObject {
public:
  std::vector<PROCESSENTRY32> Entries;
  // Index of the entry the next walk call returns; Process32First resets it to 0.
  std::size_t Next = 0;
};

// A Wine loader's first argument is returned whole, while a process whose executable cannot be
// read gets only the base name of that argument.
std::string ImageName(const std::string& ProcessDirectory) {
  std::string Executable = BaseName(ProcessExecutable(ProcessDirectory));
  if (!Executable.empty() && !IsWineLoader(Executable))
    return Executable;
  std::string Argument = ProcessFirstArgument(ProcessDirectory);
  if (Executable.empty())
    return BaseName(Argument);
  return Argument;
}

BOOL ReadEntry(HANDLE Snapshot, PROCESSENTRY32* Entry, bool First) {
  auto* Taken = HandleObjectAs<TSnapshot>(Snapshot);
  if (Taken == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (Entry == nullptr || Entry->dwSize != sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (First)
    Taken->Next = 0;
  // Past the end the cursor stays put, so every later Process32Next keeps failing with
  // ERROR_NO_MORE_FILES until Process32First starts over.
  if (Taken->Next >= Taken->Entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *Entry = Taken->Entries[Taken->Next++];
  return TRUE;
}

} // namespace

TToolHelp::TToolHelp(std::string ProcRoot) : FProcRoot(std::move(ProcRoot)) {}

HMODULE TToolHelp::LoadLibraryA(const std::string& Name) {
  if (!SameTextAscii(Name, "KERNEL32.DLL") && !SameTextAscii(Name, "KERNEL32")) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Each successful load must be matched by one FreeLibrary; once all loads are released, Export
  // withholds every entry point.
  ++FLoadCount;
  return Kernel32Module;
}

BOOL TToolHelp::FreeLibrary(HMODULE Module) {
  if (Module != Kernel32Module || FLoadCount == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  --FLoadCount;
  return TRUE;
}

std::any TToolHelp::Export(HMODULE Module, const std::string& Name) {
  // A removed or unknown name yields an empty std::any, which GetProcAddress turns into
  // ERROR_PROC_NOT_FOUND.
  if (Module != Kernel32Module || FLoadCount == 0 || FRemoved.count(Name) != 0)
    return std::any();
  if (Name == "CreateToolhelp32Snapshot")
    return TCreateToolhelp32Snapshot([this](DWORD Flags, DWORD ProcessID) {
      return CreateToolhelp32Snapshot(Flags, ProcessID);
    });
  if (Name == "Process32First")
    return TProcess32Walk(
        [](HANDLE Snapshot, PROCESSENTRY32* Entry) { return ReadEntry(Snapshot, Entry, true); });
  if (Name == "Process32Next")
    return TProcess32Walk(
        [](HANDLE Snapshot, PROCESSENTRY32* Entry) { return ReadEntry(Snapshot, Entry, false); });
  return std::any();
}

// ProcessID is ignored. Flags without TH32CS_SNAPPROCESS still give a valid handle, whose snapshot
// has no entries.
HANDLE TToolHelp::CreateToolhelp32Snapshot(DWORD Flags, DWORD) {
  DIR* Directory = opendir(FProcRoot.c_str());
  if (Directory == nullptr) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto Snapshot = std::make_unique<TSnapshot>();
  while ((Flags & TH32CS_SNAPPROCESS) != 0) {
    dirent* Item = readdir(Directory);
    if (Item == nullptr)
      break;
    char* End = nullptr;
    unsigned long Pid = std::strtoul(Item->d_name, &End, 10);
    // Keeps only whole decimal names without a leading zero that fit in a DWORD: "1234" passes,
    // while "0", "self" and "12a" are skipped.
    if (Item->d_name[0] < '1' || Item->d_name[0] > '9' || *End != '\0' || Pid > 0xFFFFFFFFUL)
      continue;
    std::string Name = ImageName(FProcRoot + "/" + Item->d_name);
    PROCESSENTRY32 Entry;
    std::memset(&Entry, 0, sizeof Entry);
    Entry.dwSize = sizeof Entry;
    Entry.th32ProcessID = static_cast<DWORD>(Pid);
    Entry.cntThreads = 1;
    // At most MAX_PATH - 1 = 259 bytes go into the zeroed record, so szExeFile always ends with a
    // NUL.
    std::size_t Length = std::min<std::size_t>(Name.size(), MAX_PATH - 1);
    std::memcpy(Entry.szExeFile, Name.data(), Length);
    Snapshot->Entries.push_back(Entry);
  }
  closedir(Directory);
  return NewHandle(std::move(Snapshot));
}
