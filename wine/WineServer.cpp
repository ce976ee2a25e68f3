/*
 * Watches and drives the wineserver of one prefix. The server is found through lock files whose
 * directory name is derived from the prefix's device and inode numbers. Running, ServerPid,
 * LingerSeconds and WaitForExit all start from LockFiles and IsLocked, so each call looks afresh
 * and keeps no state between calls. ProgramsRunning scans the proc root for Wine loaders bound to
 * the same prefix. RegDelete runs "wine reg delete" in that prefix and waits for it through a
 * pidfd and the optional event queue.
 */
#include "wine/WineServer.h"

#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "wine/ProcessExit.h"
#include "wine/ProcessInfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

// Lower-case hex without a prefix: 2049 becomes "801".
std::string Hex(unsigned long long Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%llx", Value);
  return Text;
}

// The directory name that <prefix>/wineserver holds: one name, no path.
std::string DirectoryNameIn(const std::string& File) {
  std::string Name;
  // A missing or empty file, or one of 256 bytes or more, gives no name; otherwise trailing
  // newlines, CRs and spaces are stripped.
  if (!ReadWholeFile(File, Name) || Name.empty() || Name.size() >= 256)
    return std::string();
  while (!Name.empty() && (Name.back() == '\n' || Name.back() == '\r' || Name.back() == ' '))
    Name.pop_back();
  // Rejects names that would leave /tmp or nest below it, since the result is joined as
  // /tmp/<name>.
  if (Name.empty() || Name == "." || Name == ".." ||
      Name.find_first_of(std::string("/\0\n", 3)) != std::string::npos)
    return std::string();
  return Name;
}

// Whether a process holds a lock on LockFile; Holder is its pid (0 when it cannot be seen).
bool IsLocked(const std::string& LockFile, pid_t& Holder) {
  Holder = 0;
  // O_NOFOLLOW makes a lock path that is a symbolic link fail to open, so such a path counts as
  // unlocked.
  int Fd = open(LockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0)
    return false;
  struct flock Query;
  std::memset(&Query, 0, sizeof Query);
  Query.l_type = F_WRLCK;
  Query.l_whence = SEEK_SET;
  // F_GETLK asks whether a whole-file write lock could be placed: a conflicting lock comes back in
  // Query, and F_UNLCK means none. Locks held by this process itself do not conflict, so they are
  // not reported.
  bool Held = fcntl(Fd, F_GETLK, &Query) == 0 && Query.l_type != F_UNLCK;
  close(Fd);
  // l_pid is 0 or less when the holder is not visible, so Holder stays 0.
  if (Held && Query.l_pid > 0)
    Holder = Query.l_pid;
  return Held;
}

int PidFdOpen(pid_t Pid) {
  // Returns -1 on failure, for example when the process has already gone.
  return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
}

// The arguments of a process's command line after its program name.
std::vector<std::string> Options(pid_t Pid) {
  std::vector<std::string> Arguments;
  std::string Line;
  if (!ReadWholeFile("/proc/" + std::to_string(Pid) + "/cmdline", Line))
    return Arguments;
  // cmdline separates arguments with NULs; a final NUL ends the loop without adding an empty
  // argument.
  for (std::size_t Start = 0; Start < Line.size();) {
    std::size_t End = Line.find('\0', Start);
    if (End == std::string::npos)
      End = Line.size();
    Arguments.push_back(Line.substr(Start, End - Start));
    Start = End + 1;
  }
  if (!Arguments.empty())
    Arguments.erase(Arguments.begin());
  return Arguments;
}

// Seconds in "-p<n>", "--persistent=<n>": -1 when none are given or they are no number.
int PersistSeconds(const std::string& Value) {
  // At most 9 digits, so stoi cannot overflow; a bare "-p" passes an empty value and so gets -1.
  if (Value.empty() || Value.size() > 9 ||
      Value.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(Value);
}

// Linger time used when the server's command line gives no persistence option.
constexpr int DefaultLingerSeconds = 3;

} // namespace

TWineServer::TWineServer(std::string Prefix, TEventQueue* Queue)
    : FPrefix(std::move(Prefix)), FQueue(Queue) {}

std::vector<std::string> TWineServer::LockFiles() const {
  std::vector<std::string> Files;
  struct stat Info;
  if (stat(FPrefix.c_str(), &Info) != 0)
    return Files;
  // For example, st_dev 0x803 and st_ino 0x1a2b give "server-803-1a2b".
  std::string Server = "server-" + Hex(static_cast<unsigned long long>(Info.st_dev)) + "-" +
                       Hex(static_cast<unsigned long long>(Info.st_ino));
  // Checks the per-user directory first, then a second one named in <prefix>/wineserver when that
  // file holds a valid name.
  Files.push_back("/tmp/.wine-" + std::to_string(getuid()) + "/" + Server + "/lock");
  std::string Named = DirectoryNameIn(FPrefix + "/wineserver");
  if (!Named.empty())
    Files.push_back("/tmp/" + Named + "/" + Server + "/lock");
  return Files;
}

bool TWineServer::Running() const {
  pid_t Holder;
  for (const std::string& File : LockFiles())
    if (IsLocked(File, Holder))
      return true;
  return false;
}

pid_t TWineServer::ServerPid() const {
  pid_t Holder;
  for (const std::string& File : LockFiles())
    if (IsLocked(File, Holder))
      return Holder;
  return 0;
}

int TWineServer::LingerSeconds() const {
  // -1 stands both for no visible server and for a persistent one; when several options are given,
  // the last one decides.
  pid_t Server = ServerPid();
  if (Server == 0)
    return -1;
  int Linger = DefaultLingerSeconds;
  for (const std::string& Option : Options(Server)) {
    // "-p5" gives 5; names starting with "--p" are kept out here so that they reach the
    // "--persistent" tests.
    if (Option.compare(0, 2, "-p") == 0 && Option.compare(0, 3, "--p") != 0)
      Linger = PersistSeconds(Option.substr(2));
    else if (Option == "--persistent")
      Linger = -1;
    else if (Option.compare(0, 13, "--persistent=") == 0)
      Linger = PersistSeconds(Option.substr(13));
  }
  return Linger;
}

bool TWineServer::ProgramsRunning(const std::string& ProcRoot) const {
  // The prefix's canonical path; when it cannot be resolved, Own stays null and no process
  // matches.
  std::unique_ptr<char, decltype(&free)> Own(realpath(FPrefix.c_str(), nullptr), &free);
  DIR* Directory = opendir(ProcRoot.c_str());
  if (Directory == nullptr)
    return false;
  // Wine's own programs end with the session: those of the system directory, and the desktop.
  const std::string System = "C:\\windows\\system32\\";
  const std::string Desktop = "C:\\windows\\explorer.exe";
  bool Found = false;
  while (!Found) {
    dirent* Item = readdir(Directory);
    if (Item == nullptr)
      break;
    // Only entries starting with a digit 1 to 9 are looked at as processes.
    if (Item->d_name[0] < '1' || Item->d_name[0] > '9')
      continue;
    std::string Process = ProcRoot + "/" + Item->d_name;
    std::string Executable = ProcessExecutable(Process);
    if (Executable.empty() || !IsWineLoader(BaseName(Executable)))
      continue;
    std::string Program = ProcessFirstArgument(Process);
    // Compared without regard to ASCII case, so system programs and the desktop are passed over in
    // any letter case.
    if (StartsWithTextAscii(Program, System) || SameTextAscii(Program, Desktop))
      continue;
    std::string Prefix = ProcessWinePrefix(Process);
    std::unique_ptr<char, decltype(&free)> Theirs(
        Prefix.empty() ? nullptr : realpath(Prefix.c_str(), nullptr), &free);
    // Both prefixes go through realpath, so links and relative paths to the same directory compare
    // equal.
    Found = Own && Theirs && std::strcmp(Own.get(), Theirs.get()) == 0;
  }
  closedir(Directory);
  return Found;
}

bool TWineServer::WaitForExit(int TimeoutMs) const {
  using TClock = std::chrono::steady_clock;
  // A negative time-out puts the deadline in the past, so a running server makes the call return
  // false at once.
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  while (Running()) {
    // Rounding up turns a remaining 0.4 ms into 1, so the last fraction still gets a wait.
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (Left <= 0)
      return false;
    pid_t Server = ServerPid();
    // The holder is looked up anew on each pass because it may change while waiting.
    int PidFd = Server > 0 ? PidFdOpen(Server) : -1;
    if (PidFd >= 0) {
      // The result is not used: the loop tests Running again, and the deadline decides what is
      // returned.
      WaitForProcessExit(PidFd, static_cast<int>(Left), FQueue);
      close(PidFd);
      continue;
    }
    // A holder out of sight (another pid namespace): look again shortly.
    int Step = static_cast<int>(std::min<long long>(Left, 50));
    if (FQueue != nullptr)
      FQueue->WaitForEvents(Step);
    else
      poll(nullptr, 0, Step);
  }
  return true;
}

std::string TWineServer::FindWine() {
  const char* Path = getenv("PATH");
  // Used only when PATH is unset; an empty PATH searches nothing and yields an empty string.
  std::string Directories = Path != nullptr ? Path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t Start = 0;
  for (;;) {
    std::size_t End = Directories.find(':', Start);
    std::string Directory =
        Directories.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    // Empty PATH entries are skipped rather than taken as the current directory.
    if (!Directory.empty()) {
      std::string Candidate = Directory + "/wine";
      struct stat Info;
      if (stat(Candidate.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
          access(Candidate.c_str(), X_OK) == 0)
        return Candidate;
    }
    if (End == std::string::npos)
      return std::string();
    Start = End + 1;
  }
}

bool TWineServer::RegDelete(const std::string& Key, const std::string& Name, int TimeoutMs) const {
  // FindWine only confirms that wine exists; posix_spawnp below does its own PATH search.
  std::string Wine = FindWine();
  if (Wine.empty())
    return false;
  std::vector<std::string> Arguments = {"wine", "reg", "delete", Key};
  // An empty Name targets the key's default value with /ve; /f suppresses reg's confirmation
  // prompt.
  if (Name.empty())
    Arguments.push_back("/ve");
  else {
    Arguments.push_back("/v");
    Arguments.push_back(Name);
  }
  Arguments.push_back("/f");
  std::vector<std::string> Environment;
  // Keeps the caller's environment except WINEPREFIX and WINEDEBUG, which are replaced so that the
  // command acts on this prefix with Wine's debug output off.
  for (char** Entry = environ; Entry != nullptr && *Entry != nullptr; ++Entry)
    if (std::strncmp(*Entry, "WINEPREFIX=", 11) != 0 && std::strncmp(*Entry, "WINEDEBUG=", 10) != 0)
      Environment.push_back(*Entry);
  Environment.push_back("WINEPREFIX=" + FPrefix);
  Environment.push_back("WINEDEBUG=-all");

  // Argv and Envp point into Arguments and Environment, which must stay unchanged until the spawn.
  std::vector<char*> Argv;
  for (std::string& Argument : Arguments)
    Argv.push_back(Argument.data());
  Argv.push_back(nullptr);
  std::vector<char*> Envp;
  for (std::string& Entry : Environment)
    Envp.push_back(Entry.data());
  Envp.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // All three standard streams of the child go to /dev/null.
  for (int Fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&Actions, Fd, "/dev/null", O_RDWR, 0);
  pid_t Child = -1;
  int Spawned = posix_spawnp(&Child, "wine", &Actions, nullptr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0)
    return false;

  // A pidfd of one's own unreaped child fails only for lack of descriptors; without one the
  // command could not be waited for within the time-out, so it is stopped.
  int PidFd = PidFdOpen(Child);
  bool Ended = PidFd >= 0 && WaitForProcessExit(PidFd, TimeoutMs, FQueue);
  // A failed pidfd, a time-out or a failed wait all lead to killing the child.
  if (!Ended)
    kill(Child, SIGKILL);
  if (PidFd >= 0)
    close(PidFd);
  // The child is always reaped, killed or not, and waitpid is retried when a signal interrupts it,
  // so no zombie remains.
  int Status = 0;
  pid_t Reaped;
  while ((Reaped = waitpid(Child, &Status, 0)) < 0 && errno == EINTR) {
  }
  // Without the child's own status there is no proof that reg deleted anything.
  return Ended && Reaped == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}
