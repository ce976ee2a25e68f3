#pragma once

#include "wine/WinTypes.h"

#include <any>
#include <functional>
#include <set>
#include <string>

using TCreateToolhelp32Snapshot = std::function<HANDLE(DWORD Flags, DWORD ProcessID)>;
using TProcess32Walk = std::function<BOOL(HANDLE Snapshot, PROCESSENTRY32* Entry)>;

// The system library "Kernel32.DLL" as far as its Tool Help process snapshot goes, over the
// /proc file system at ProcRoot. Its entry points are found by name, as a program that loads
// them at run time finds them:
//   CreateToolhelp32Snapshot  (a TCreateToolhelp32Snapshot): the processes running now, or
//                             INVALID_HANDLE_VALUE when ProcRoot cannot be read;
//   Process32First, Process32Next  (TProcess32Walk): the entries in turn; the record's size
//                             field must hold sizeof(PROCESSENTRY32).
// A snapshot handle is closed with CloseHandle.
// The executable field of an entry is, for a process that a Wine loader runs (its executable
// is named wine..., e.g. wine64-preloader), the Windows program it runs as the loader shows it
// in its first argument (e.g. C:\windows\winppr32.exe); for every other process the file name
// of its executable, or of its first argument when the executable cannot be read.
class TToolHelp {
public:
  explicit TToolHelp(std::string ProcRoot = "/proc");

  // "Kernel32.DLL" in any letter case, with or without ".DLL"; 0 for any other library.
  HMODULE LoadLibraryA(const std::string& Name);
  BOOL FreeLibrary(HMODULE Module);
  // The entry point Name as a function of type F; an empty function when the library has no
  // entry point of that name and type.
  template <class F> F GetProcAddress(HMODULE Module, const std::string& Name) {
    std::any Found = Export(Module, Name);
    const F* Proc = std::any_cast<F>(&Found);
    if (Proc == nullptr) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return F();
    }
    return *Proc;
  }

  // Takes the entry point Name out of the library, as a system without it would be.
  void RemoveExport(const std::string& Name) { FRemoved.insert(Name); }
  // Diagnostics only: how many loads of the library have not been released yet.
  int LoadCount() const { return FLoadCount; }
  const std::string& ProcRoot() const { return FProcRoot; }

private:
  std::any Export(HMODULE Module, const std::string& Name);
  HANDLE CreateToolhelp32Snapshot(DWORD Flags, DWORD ProcessID);

  std::string FProcRoot;
  std::set<std::string> FRemoved;
  int FLoadCount = 0;
};
