#include "disinfect/Disinfection.h"
#include "fixtures/TempDir.h"
#include "platform/PollEventQueue.h"
#include "wine/WineServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

// The disinfection run against a real win64 Wine prefix and a real Windows program running under
// Wine. Wine only ever sees prefixes and a home directory made by this test.

namespace {

const std::string RemovedNotice =
    "W32.Tarvo.F worm was detected and successfully removed from your system.";
const std::string WarningNotice = "WARNING!!! W32.Tarvo.F worm was detected in your system.\n\r"
                                  "Please run an updated antivirus tool to disinfect it.";
const std::string CleanNotice = "Tarvo.F viruses were not detected in your computer.";

// A Windows program that sleeps; given a file name it first maps that file into its memory.
const char* const ProgramSource = R"(#include <windows.h>
int main(int argc, char** argv) {
  if (argc > 1) {
    HANDLE File = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (File == INVALID_HANDLE_VALUE)
      return 2;
    HANDLE Mapping = CreateFileMappingA(File, NULL, PAGE_READONLY, 0, 0, NULL);
    if (Mapping == NULL || MapViewOfFile(Mapping, FILE_MAP_READ, 0, 0, 0) == NULL)
      return 3;
  }
  Sleep(600000);
  return 0;
}
)";

const std::string MachineRun = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string MachineRun32 =
    "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string UserRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string Neighbour = "HKCU\\Software\\VeltraneTest";
const std::string WormPath = "C:\\windows\\winppr32.exe";

// The worm's start-up value as Wine writes it in a hive file and as "reg query" shows it.
const std::string TrayXHiveLine = "\"TrayX\"=\"C:\\\\windows\\\\winppr32.exe\"\n";
const std::string TrayXQueryLine = "    TrayX    REG_SZ    C:\\windows\\winppr32.exe\r\n";

std::string Without(std::string Text, const std::string& Line) {
  for (auto At = Text.find(Line); At != std::string::npos; At = Text.find(Line, At))
    Text.erase(At, Line.size());
  return Text;
}

// Where a hive differs from the one expected: the first line that differs, in both. (A hive is
// tens of thousands of lines, too many for a full difference.)
std::string FirstDifference(const std::string& Expected, const std::string& Actual) {
  std::size_t At = 0;
  while (At < Expected.size() && At < Actual.size() && Expected[At] == Actual[At])
    ++At;
  std::size_t LineStart = Expected.rfind('\n', At == 0 ? 0 : At - 1);
  LineStart = LineStart == std::string::npos || At == 0 ? 0 : LineStart + 1;
  auto LineAt = [&](const std::string& Text) {
    return Text.substr(LineStart, Text.find('\n', LineStart) - LineStart);
  };
  return "first difference at line " +
         std::to_string(std::count(Expected.begin(), Expected.begin() + LineStart, '\n') + 1) +
         ":\n  expected: " + LineAt(Expected) + "\n  actual:   " + LineAt(Actual);
}

std::string FindInPath(const std::string& Name) {
  const char* Path = getenv("PATH");
  std::string Directories = Path != nullptr ? Path : "/usr/bin:/bin";
  for (std::size_t Start = 0; Start <= Directories.size();) {
    std::size_t End = Directories.find(':', Start);
    if (End == std::string::npos)
      End = Directories.size();
    std::string Candidate = Directories.substr(Start, End - Start) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
    Start = End + 1;
  }
  return std::string();
}

bool Exists(const std::string& Path) {
  struct stat Info;
  return lstat(Path.c_str(), &Info) == 0;
}

// Everything Wine is run with: the test's own home and data directories, no display, no
// prompts for Mono or Gecko, no menu entries, no debug output.
class TWineEnvironment {
public:
  explicit TWineEnvironment(const std::string& Root) {
    for (const char* Dir : {"/home", "/home/config", "/home/data", "/home/cache"})
      mkdir((Root + Dir).c_str(), 0700);
    FValues = {{"HOME", Root + "/home"},
               {"XDG_CONFIG_HOME", Root + "/home/config"},
               {"XDG_DATA_HOME", Root + "/home/data"},
               {"XDG_CACHE_HOME", Root + "/home/cache"},
               {"WINEARCH", "win64"},
               {"WINEDEBUG", "-all"},
               {"WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe="}};
  }
  // This process's environment with those values, in Prefix.
  std::vector<std::string> For(const std::string& Prefix) const {
    std::vector<std::string> Entries;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
      std::string Name(*Entry, std::strcspn(*Entry, "="));
      if (FValues.count(Name) == 0 && Name != "WINEPREFIX" && Name != "DISPLAY" &&
          Name != "WAYLAND_DISPLAY")
        Entries.push_back(*Entry);
    }
    for (const auto& [Name, Value] : FValues)
      Entries.push_back(Name + "=" + Value);
    Entries.push_back("WINEPREFIX=" + Prefix);
    return Entries;
  }
  // The values in this process's own environment for as long as the object lives, for the
  // "reg" that the run starts.
  class TApplied {
  public:
    explicit TApplied(const TWineEnvironment& Environment) {
      for (const auto& [Name, Value] : Environment.FValues)
        Set(Name, Value.c_str());
      Set("DISPLAY", nullptr);
      Set("WAYLAND_DISPLAY", nullptr);
    }
    ~TApplied() {
      for (const auto& [Name, Old] : FOld)
        if (Old)
          setenv(Name.c_str(), Old->c_str(), 1);
        else
          unsetenv(Name.c_str());
    }
    TApplied(const TApplied&) = delete;
    TApplied& operator=(const TApplied&) = delete;

  private:
    void Set(const std::string& Name, const char* Value) {
      const char* Old = getenv(Name.c_str());
      FOld[Name] = Old != nullptr ? std::optional<std::string>(Old) : std::nullopt;
      if (Value != nullptr)
        setenv(Name.c_str(), Value, 1);
      else
        unsetenv(Name.c_str());
    }
    std::map<std::string, std::optional<std::string>> FOld;
  };

private:
  std::map<std::string, std::string> FValues;
};

// A child process with its output in a file; stopped and reaped at the end if still running.
class TProcess {
public:
  TProcess(const std::vector<std::string>& Argv, const std::vector<std::string>& Environment,
           const std::string& Output) {
    std::vector<char*> Args, Envp;
    for (const std::string& Arg : Argv)
      Args.push_back(const_cast<char*>(Arg.c_str()));
    Args.push_back(nullptr);
    for (const std::string& Entry : Environment)
      Envp.push_back(const_cast<char*>(Entry.c_str()));
    Envp.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    int Error = posix_spawnp(&FPid, Argv[0].c_str(), &Actions, nullptr, Args.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    EXPECT_EQ(0, Error) << "cannot start " << Argv[0];
    if (Error != 0)
      FPid = -1;
  }
  ~TProcess() {
    if (FPid > 0 && !FStatus) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // The wait status once the process has ended within Seconds, else nothing.
  std::optional<int> Wait(int Seconds) {
    for (auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
         !FStatus && FPid > 0 && std::chrono::steady_clock::now() < End;) {
      int Status = 0;
      if (waitpid(FPid, &Status, WNOHANG) == FPid)
        FStatus = Status;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FStatus;
  }

private:
  pid_t FPid = -1;
  std::optional<int> FStatus;
};

// Runs a command to its end (Seconds at most); its exit code, -1 when it failed otherwise.
int RunCommand(const std::vector<std::string>& Argv, const std::vector<std::string>& Environment,
               const std::string& Output, int Seconds = 120) {
  TProcess Command(Argv, Environment, Output);
  std::optional<int> Status = Command.Wait(Seconds);
  if (!Status || !WIFEXITED(*Status))
    return -1;
  return WEXITSTATUS(*Status);
}

// Whether process Pid maps the file at Path (the way Wine loads a program, and how the mapping
// program holds the worm's file).
bool Maps(pid_t Pid, const std::string& Path) {
  std::ifstream Maps("/proc/" + std::to_string(Pid) + "/maps");
  for (std::string Line; std::getline(Maps, Line);)
    if (Line.size() >= Path.size() &&
        Line.compare(Line.size() - Path.size(), Path.size(), Path) == 0)
      return true;
  return false;
}

bool WaitUntil(const std::function<bool()>& Condition, int Seconds) {
  for (auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
       std::chrono::steady_clock::now() < End;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (Condition())
      return true;
  return Condition();
}

struct TScenario {
  const char* Title;
  std::string WormFile; // in the Windows directory; empty: no worm
  std::string DataFile;
  bool WormRuns;         // started under Wine as C:\windows\winppr32.exe
  bool PersistentServer; // a wineserver -p runs in the prefix before anything else
  bool Holder;           // another Windows program maps the worm's file and is not stopped
  std::string Notice;
  bool FilesRemoved;
};

class RealWineTest : public ::testing::Test {
protected:
  std::string Prefix(const std::string& Name) const { return Root.File(Name); }
  std::string Log(const std::string& Name) const { return Root.File(Name + ".log"); }

  // The values "reg query" shows in the three Run keys and a neighbouring key.
  std::string Query(const std::string& In, const std::string& Name) {
    std::string Output = Log(Name);
    EXPECT_EQ(0, RunCommand({"wine", "cmd", "/c",
                             "reg query " + MachineRun + " & reg query " + MachineRun32 +
                                 " & reg query " + UserRun + " & reg query " + Neighbour},
                            Env.For(In), Output))
        << ReadFileBytes(Output);
    return ReadFileBytes(Output);
  }

  // A copy of the base prefix: links to its files, but hives of its own (Wine replaces those by
  // rename, the run by rename too, so the base stays as it was).
  void Restore(const std::string& To) {
    ASSERT_EQ(0, RunCommand({"cp", "-a", "-l", Base, To}, Env.For(To), Log("cp")));
    for (const char* Hive : {"/system.reg", "/user.reg", "/userdef.reg"}) {
      std::string Bytes = ReadFileBytes(To + Hive);
      ASSERT_EQ(0, unlink((To + Hive).c_str()));
      WriteFileBytes(To + Hive, Bytes);
    }
  }

  TTempDir Root{"realwine"};
  TWineEnvironment Env{Root.Path()};
  std::string Base = Root.File("base");
  std::string Program = Root.File("program.exe");
};

TEST_F(RealWineTest, DisinfectsAWin64PrefixUnderWine) {
  for (const char* Tool : {"wine", "wineboot", "wineserver", "x86_64-w64-mingw32-gcc"})
    ASSERT_FALSE(FindInPath(Tool).empty())
        << Tool << " is not installed (scripts/install-deps installs it)";

  WriteFileBytes(Root.File("program.c"), ProgramSource);
  ASSERT_EQ(
      0, RunCommand({"x86_64-w64-mingw32-gcc", "-O1", "-s", "-o", Program, Root.File("program.c")},
                    Env.For(Base), Log("mingw")))
      << ReadFileBytes(Log("mingw"));

  // The base prefix, made once: a wineboot, then the worm's start-up values and their neighbours
  // added while a program keeps one Wine session going.
  ASSERT_EQ(0, RunCommand({"wineboot", "-i"}, Env.For(Base), Log("wineboot"), 240))
      << ReadFileBytes(Log("wineboot"));
  WriteFileBytes(Base + "/drive_c/windows/keeper.exe", ReadFileBytes(Program));
  {
    TProcess Keeper({"wine", "C:\\windows\\keeper.exe"}, Env.For(Base), Log("keeper"));
    ASSERT_TRUE(
        WaitUntil([&] { return Maps(Keeper.Pid(), Base + "/drive_c/windows/keeper.exe"); }, 120));
    const std::vector<std::vector<std::string>> Values = {
        {MachineRun, "Audio", "REG_SZ", "C:\\mixer.exe"},
        {MachineRun, "TrayX", "REG_SZ", WormPath},
        {MachineRun, "Zeta", "REG_DWORD", "1"},
        {MachineRun32, "TrayX", "REG_SZ", WormPath},
        {MachineRun32, "TrayXY", "REG_SZ", "C:\\tray.exe"},
        {UserRun, "Audio", "REG_SZ", "C:\\mixer.exe"},
        {UserRun, "TrayX", "REG_SZ", WormPath},
        {Neighbour, "TrayX", "REG_SZ", "C:\\windows\\tray.exe"},
    };
    for (const auto& V : Values)
      ASSERT_EQ(0,
                RunCommand({"wine", "reg", "add", V[0], "/v", V[1], "/t", V[2], "/d", V[3], "/f"},
                           Env.For(Base), Log("reg")))
          << V[0] << " " << V[1] << ": " << ReadFileBytes(Log("reg"));
  }
  // The keeper has been stopped: the server writes the hives and ends.
  ASSERT_EQ(0, RunCommand({"wineserver", "-w"}, Env.For(Base), Log("wait")));
  ASSERT_FALSE(TWineServer(Base).Running());
  const std::string BaseSystem = ReadFileBytes(Base + "/system.reg");
  const std::string BaseUser = ReadFileBytes(Base + "/user.reg");
  ASSERT_NE(std::string::npos, BaseSystem.find(TrayXHiveLine));
  ASSERT_NE(std::string::npos, BaseUser.find(TrayXHiveLine));
  const std::string BaseQuery = Query(Base, "base-query");
  ASSERT_EQ(BaseQuery.size() - 3 * TrayXQueryLine.size(), Without(BaseQuery, TrayXQueryLine).size())
      << BaseQuery;
  ASSERT_EQ(0, RunCommand({"wineserver", "-w"}, Env.For(Base), Log("wait")));

  const TScenario Scenarios[] = {
      {"the worm runs; the server ends after it", "winppr32.exe", "winsst32.dat", true, false,
       false, RemovedNotice, true},
      {"the worm runs beside a persistent server", "winppr32.exe", "winsst32.dat", true, true,
       false, RemovedNotice, true},
      {"no Wine session: the hives are edited directly", "winppr32.exe", "winsst32.dat", false,
       false, false, RemovedNotice, true},
      {"file names in other letter cases", "WINPPR32.EXE", "WinSst32.dat", true, false, false,
       RemovedNotice, true},
      {"another program maps the worm's file and is not stopped", "winppr32.exe", "winsst32.dat",
       true, false, true, WarningNotice, false},
      {"no infection", "", "", false, false, false, CleanNotice, false},
  };
  int Number = 0;
  for (const TScenario& Case : Scenarios) {
    SCOPED_TRACE(Case.Title);
    std::string P = Prefix("case" + std::to_string(++Number));
    // Whatever becomes of the case, no Wine process of its prefix outlives it.
    struct TSessionEnd {
      std::vector<std::string> Environment;
      std::string Log;
      ~TSessionEnd() {
        RunCommand({"wineserver", "-k"}, Environment, Log);
        RunCommand({"wineserver", "-w"}, Environment, Log);
      }
    } SessionEnd{Env.For(P), Log("end")};
    Restore(P);
    std::string Windows = P + "/drive_c/windows";
    if (!Case.WormFile.empty()) {
      WriteFileBytes(Windows + "/" + Case.WormFile, ReadFileBytes(Program));
      WriteFileBytes(Windows + "/" + Case.DataFile, "worm data");
    }
    if (Case.PersistentServer) {
      ASSERT_EQ(0, RunCommand({"wineserver", "-p"}, Env.For(P), Log("server")));
      ASSERT_TRUE(WaitUntil([&] { return TWineServer(P).Running(); }, 30));
    }
    std::optional<TProcess> Worm, Holder;
    if (Case.WormRuns) {
      Worm.emplace(std::vector<std::string>{"wine", WormPath}, Env.For(P), Log("worm"));
      ASSERT_TRUE(WaitUntil([&] { return Maps(Worm->Pid(), Windows + "/" + Case.WormFile); }, 120))
          << ReadFileBytes(Log("worm"));
    }
    if (Case.Holder) {
      WriteFileBytes(Windows + "/vtholder.exe", ReadFileBytes(Program));
      Holder.emplace(std::vector<std::string>{"wine", "C:\\windows\\vtholder.exe", WormPath},
                     Env.For(P), Log("holder"));
      ASSERT_TRUE(
          WaitUntil([&] { return Maps(Holder->Pid(), Windows + "/" + Case.WormFile); }, 120))
          << ReadFileBytes(Log("holder"));
    }

    // The hives as they are when the run edits them: a server that ends during the run writes
    // them as it goes, so they are read the moment it has gone, from the run's own queue.
    TPollEventQueue Queue;
    std::string SystemBefore = ReadFileBytes(P + "/system.reg");
    std::string UserBefore = ReadFileBytes(P + "/user.reg");
    bool ServerEnded = !TWineServer(P).Running();
    struct TPidFd {
      int Fd = -1;
      ~TPidFd() {
        if (Fd >= 0)
          close(Fd);
      }
    } ServerFd;
    if (!ServerEnded) {
      ServerFd.Fd = static_cast<int>(syscall(SYS_pidfd_open, TWineServer(P).ServerPid(), 0));
      ASSERT_GE(ServerFd.Fd, 0);
      Queue.WatchFd(ServerFd.Fd, TEventQueue::evRead, [&](int, unsigned) {
        if (ServerEnded)
          return;
        ServerEnded = true;
        SystemBefore = ReadFileBytes(P + "/system.reg");
        UserBefore = ReadFileBytes(P + "/user.reg");
      });
    }

    std::vector<std::string> Notices;
    {
      TWineEnvironment::TApplied Applied(Env);
      TDisinfection Run([&](const std::string& Text) { Notices.push_back(Text); }, P,
                        std::make_shared<TToolHelp>(), &Queue);
      Run.Disinfect();
    }
    EXPECT_EQ(std::vector<std::string>{Case.Notice}, Notices);

    if (Worm) {
      std::optional<int> Status = Worm->Wait(30);
      EXPECT_TRUE(Status && WIFSIGNALED(*Status) && WTERMSIG(*Status) == SIGKILL)
          << "the worm was not stopped";
    }
    if (Holder) {
      EXPECT_FALSE(Holder->Wait(0)) << "a program that is not the worm was stopped";
    }
    if (!Case.WormFile.empty()) {
      EXPECT_NE(Case.FilesRemoved, Exists(Windows + "/" + Case.WormFile));
      EXPECT_NE(Case.FilesRemoved, Exists(Windows + "/" + Case.DataFile));
    }

    bool Infected = !Case.WormFile.empty();
    if (!Case.PersistentServer && !Case.Holder) {
      // Nothing kept a server going: it ended while the run waited on its queue, with the values
      // still in the hives it wrote, and the run then edited the hives directly, byte for byte.
      EXPECT_TRUE(ServerEnded) << "the server outlasted the run's wait";
      if (Infected) {
        EXPECT_NE(std::string::npos, SystemBefore.find(TrayXHiveLine));
        EXPECT_NE(std::string::npos, UserBefore.find(TrayXHiveLine));
      }
      for (const auto& [Before, Hive] :
           {std::pair{&SystemBefore, "/system.reg"}, std::pair{&UserBefore, "/user.reg"}}) {
        std::string Expected = Infected ? Without(*Before, TrayXHiveLine) : *Before;
        std::string Actual = ReadFileBytes(P + Hive);
        EXPECT_TRUE(Expected == Actual) << Hive << ", " << FirstDifference(Expected, Actual);
      }
    }
    // Wine's own view, value for value: TrayX gone from the three Run keys and nothing else.
    EXPECT_EQ(Infected ? Without(BaseQuery, TrayXQueryLine) : BaseQuery, Query(P, "query"));
  }
}

} // namespace
