#include "disinfect/Disinfection.h"

#include "platform/AsciiCase.h"
#include "platform/Exception.h"
#include "wine/Handles.h"
#include "wine/Processes.h"
#include "wine/Registry.h"
#include "wine/WinFiles.h"
#include "wine/WineServer.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

// Stored with its leading backslash, which marks it as starting at the root key; the call gets
// it without that backslash.
const std::string RunKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\";

// A wineserver whose last client has gone ends on its own after its linger time and the exit
// of Wine's system programs (about 3 s on an idle machine, longer under load); it is waited for
// when it lingers no longer than LongestLingerSeconds, ExitGraceSeconds beyond its linger time at
// most.
constexpr int LongestLingerSeconds = 10;
constexpr int ExitGraceSeconds = 10;

// Present as a file: an entry that is not a directory, whose last-write time (local) can be
// written as a DOS date and time.
bool FileExists(const std::string& FileName) {
  WIN32_FIND_DATAA Data;
  HANDLE Found = FindFirstFileA(FileName, &Data);
  if (Found == INVALID_HANDLE_VALUE)
    return false;
  FindClose(Found);
  if ((Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  FILETIME Local;
  WORD FatDate, FatTime;
  return FileTimeToLocalFileTime(&Data.ftLastWriteTime, &Local) &&
         FileTimeToDosDateTime(&Local, &FatDate, &FatTime);
}

// The file-name part of an executable field: everything after its last "\" or ":".
std::string ExtractFileName(const std::string& Path) {
  auto Separator = Path.find_last_of("\\:");
  return Separator == std::string::npos ? Path : Path.substr(Separator + 1);
}

// The Windows directory as the platform reports it; a buffer of MAX_PATH first, a larger one
// when a long prefix path does not fit in it.
std::string WindowsDirectoryOf(const std::string& Prefix) {
  std::vector<char> Buffer(MAX_PATH, '\0');
  UINT Length = GetWindowsDirectoryA(Prefix, Buffer.data(), MAX_PATH);
  if (Length >= MAX_PATH) {
    Buffer.assign(Length, '\0');
    GetWindowsDirectoryA(Prefix, Buffer.data(), Length);
  }
  return std::string(Buffer.data());
}

} // namespace

TDisinfection::TDisinfection(std::function<void(const std::string& Text)> ShowNotice,
                             std::string Prefix, std::shared_ptr<TToolHelp> ToolHelp,
                             TEventQueue* Queue)
    : FShowNotice(std::move(ShowNotice)), FPrefix(std::move(Prefix)),
      FToolHelp(std::move(ToolHelp)), FQueue(Queue) {}

void TDisinfection::Notice(const std::string& Text) {
  if (FShowNotice)
    FShowNotice(Text);
}

TDisinfection::TOutcome TDisinfection::Disinfect() {
  if (FRunning)
    return TOutcome::Busy;
  FRunning = true;
  struct TRunEnd {
    bool& Running;
    ~TRunEnd() { Running = false; }
  } RunEnd{FRunning};
  // A computer nobody examined gets no clean bill.
  struct stat Info;
  if (stat((FPrefix + "/drive_c").c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) {
    Notice("No Wine prefix was found at " + FPrefix +
           ", so the computer was not examined. Set WINEPREFIX to the prefix where Windows "
           "programs are installed.");
    return TOutcome::NoPrefix;
  }
  std::string Directory = WindowsDirectoryOf(FPrefix);
  bool WormFound = FileExists(Directory + "\\winppr32.exe");
  bool LoaderFound = FileExists(Directory + "\\winsst32.exe");
  if (!WormFound && !LoaderFound) {
    Notice("Tarvo.F viruses were not detected in your computer.");
    return TOutcome::Clean;
  }
  if (KillWorms(Directory)) {
    Notice("W32.Tarvo.F worm was detected and successfully removed from your system.");
    return TOutcome::Cleaned;
  }
  Notice("WARNING!!! W32.Tarvo.F worm was detected in your system.\n\rPlease run an updated "
         "antivirus tool to disinfect it.");
  return TOutcome::StillInfected;
}

bool TDisinfection::KillWorms(const std::string& WindowsDirectory) {
  bool Result = false;
  KillApp("winppr32.exe");
  if (DeleteFileA(WindowsDirectory + "\\winppr32.exe"))
    if (DeleteFileA(WindowsDirectory + "\\winsst32.dat"))
      Result = true;

  // Choosing between the hive files and Wine's "reg" only now, after the worm has gone: a
  // server whose last client was the worm is on its way out, and "reg" would boot a whole new
  // Wine session for every value. Such a server is given its moment to end (it writes the
  // hives as it goes); one that stays takes the deletions through "reg".
  TWineServer Server(FPrefix, FQueue);
  if (Server.Running()) {
    int Linger = Server.LingerSeconds();
    if (Linger >= 0 && Linger <= LongestLingerSeconds && !Server.ProgramsRunning())
      Server.WaitForExit((Linger + ExitGraceSeconds) * 1000);
  }
  TRegistry Registry(FPrefix, FQueue);
  std::string SubKey = RunKey.substr(1);
  HKEY Key;
  // The worm is a 32-bit program: on a 64-bit prefix its machine-wide value lives in the
  // 32-bit view, so both views are cleaned (on a 32-bit prefix they are the same key).
  for (REGSAM View : {REGSAM(0), KEY_WOW64_32KEY})
    if (Registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, SubKey, 0, KEY_ALL_ACCESS | View, &Key) ==
        static_cast<LONG>(ERROR_SUCCESS)) {
      Registry.RegDeleteValueA(Key, "TrayX");
      Registry.RegCloseKey(Key);
    }
  if (Registry.RegOpenKeyExA(HKEY_CURRENT_USER, SubKey, 0, KEY_ALL_ACCESS, &Key) ==
      static_cast<LONG>(ERROR_SUCCESS)) {
    Registry.RegDeleteValueA(Key, "TrayX");
    Registry.RegCloseKey(Key);
  }
  return Result;
}

bool TDisinfection::KillApp(const std::string& ExeName) {
  bool Result = true;
  HMODULE Library = FToolHelp->LoadLibraryA("Kernel32.DLL");
  if (Library == 0)
    return false;
  struct TLibraryRelease {
    TToolHelp& ToolHelp;
    HMODULE Library;
    ~TLibraryRelease() { ToolHelp.FreeLibrary(Library); }
  } Release{*FToolHelp, Library};

  auto CreateSnapshot =
      FToolHelp->GetProcAddress<TCreateToolhelp32Snapshot>(Library, "CreateToolhelp32Snapshot");
  if (!CreateSnapshot)
    throw Exception("Process address for CreateToolhelp32Snapshot not found. . . Window Sys Error "
                    "is\n" +
                    std::to_string(GetLastError()));
  auto ProcessFirst = FToolHelp->GetProcAddress<TProcess32Walk>(Library, "Process32First");
  auto ProcessNext = FToolHelp->GetProcAddress<TProcess32Walk>(Library, "Process32Next");

  HANDLE Snapshot = CreateSnapshot(TH32CS_SNAPPROCESS, 0);
  if (Snapshot == INVALID_HANDLE_VALUE) {
    Notice(" no Snapshot");
    return false;
  }
  PROCESSENTRY32 Entry{};
  Entry.dwSize = sizeof(PROCESSENTRY32);
  bool More = ProcessFirst && ProcessFirst(Snapshot, &Entry);
  if (!More)
    Result = false;
  while (More) {
    std::string ExeFile(Entry.szExeFile, strnlen(Entry.szExeFile, MAX_PATH));
    if (SameTextAscii(ExtractFileName(ExeFile), ExeName)) {
      HANDLE Process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, Entry.th32ProcessID);
      TerminateProcess(Process, 1);
      CloseHandle(Process);
    }
    More = ProcessNext && ProcessNext(Snapshot, &Entry);
  }
  CloseHandle(Snapshot);
  return Result;
}
