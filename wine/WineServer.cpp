#include "wine/WineServer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

std::string Hex(unsigned long long Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%llx", Value);
  return Text;
}

// The directory name that <prefix>/wineserver holds: one name, no path.
std::string DirectoryNameIn(const std::string& File) {
  int Fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    return std::string();
  char Buffer[256];
  ssize_t Got = read(Fd, Buffer, sizeof Buffer);
  close(Fd);
  if (Got <= 0 || static_cast<std::size_t>(Got) >= sizeof Buffer)
    return std::string();
  std::string Name(Buffer, static_cast<std::size_t>(Got));
  while (!Name.empty() && (Name.back() == '\n' || Name.back() == '\r' || Name.back() == ' '))
    Name.pop_back();
  if (Name.empty() || Name == "." || Name == ".." ||
      Name.find_first_of(std::string("/\0\n", 3)) != std::string::npos)
    return std::string();
  return Name;
}

bool IsLocked(const std::string& LockFile) {
  int Fd = open(LockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0)
    return false;
  struct flock Query;
  std::memset(&Query, 0, sizeof Query);
  Query.l_type = F_WRLCK;
  Query.l_whence = SEEK_SET;
  bool Held = fcntl(Fd, F_GETLK, &Query) == 0 && Query.l_type != F_UNLCK;
  close(Fd);
  return Held;
}

} // namespace

TWineServer::TWineServer(std::string Prefix) : FPrefix(std::move(Prefix)) {}

std::vector<std::string> TWineServer::LockFiles() const {
  std::vector<std::string> Files;
  struct stat Info;
  if (stat(FPrefix.c_str(), &Info) != 0)
    return Files;
  std::string Server = "server-" + Hex(static_cast<unsigned long long>(Info.st_dev)) + "-" +
                       Hex(static_cast<unsigned long long>(Info.st_ino));
  Files.push_back("/tmp/.wine-" + std::to_string(getuid()) + "/" + Server + "/lock");
  std::string Named = DirectoryNameIn(FPrefix + "/wineserver");
  if (!Named.empty())
    Files.push_back("/tmp/" + Named + "/" + Server + "/lock");
  return Files;
}

bool TWineServer::Running() const {
  for (const std::string& File : LockFiles())
    if (IsLocked(File))
      return true;
  return false;
}

std::string TWineServer::FindWine() {
  const char* Path = getenv("PATH");
  std::string Directories = Path != nullptr ? Path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t Start = 0;
  for (;;) {
    std::size_t End = Directories.find(':', Start);
    std::string Directory =
        Directories.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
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
  std::string Wine = FindWine();
  if (Wine.empty())
    return false;
  std::vector<std::string> Arguments = {"wine", "reg", "delete", Key};
  if (Name.empty())
    Arguments.push_back("/ve");
  else {
    Arguments.push_back("/v");
    Arguments.push_back(Name);
  }
  Arguments.push_back("/f");
  std::vector<std::string> Environment;
  for (char** Entry = environ; Entry != nullptr && *Entry != nullptr; ++Entry)
    if (std::strncmp(*Entry, "WINEPREFIX=", 11) != 0 && std::strncmp(*Entry, "WINEDEBUG=", 10) != 0)
      Environment.push_back(*Entry);
  Environment.push_back("WINEPREFIX=" + FPrefix);
  Environment.push_back("WINEDEBUG=-all");

  std::vector<char*> Argv;
  for (std::string& Argument : Arguments)
    Argv.push_back(Argument.data());
  Argv.push_back(nullptr);
  std::vector<char*> Envp;
  for (std::string& Entry : Environment)
    Envp.push_back(Entry.data());
  Envp.push_back(nullptr);

  int Null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (Null < 0)
    return false;
  pid_t Child = fork();
  if (Child == 0) {
    dup2(Null, 0);
    dup2(Null, 1);
    dup2(Null, 2);
    execve(Wine.c_str(), Argv.data(), Envp.data());
    _exit(127);
  }
  close(Null);
  if (Child < 0)
    return false;

  int Status = 0;
  for (int Waited = 0;; Waited += 10) {
    pid_t Done = waitpid(Child, &Status, WNOHANG);
    if (Done == Child)
      break;
    if (Done < 0 && errno != EINTR)
      return false;
    if (Waited >= TimeoutMs) {
      kill(Child, SIGKILL);
      while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    timespec Pause{0, 10 * 1000 * 1000};
    nanosleep(&Pause, nullptr);
  }
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}
