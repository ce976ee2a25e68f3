#include "wine/ProcessInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Up to Limit bytes of a process file; the kernel hands them out in pieces.
std::string ReadProcFile(const std::string& Path, std::size_t Limit) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    return std::string();
  std::string Bytes;
  char Buffer[4096];
  while (Bytes.size() < Limit) {
    ssize_t Got = read(Fd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      break;
    Bytes.append(Buffer, static_cast<std::size_t>(Got));
  }
  close(Fd);
  if (Bytes.size() > Limit)
    Bytes.resize(Limit);
  return Bytes;
}

} // namespace

std::string ProcessExecutable(const std::string& ProcessDirectory) {
  std::vector<char> Buffer(4096);
  ssize_t Length = readlink((ProcessDirectory + "/exe").c_str(), Buffer.data(), Buffer.size());
  if (Length <= 0 || static_cast<std::size_t>(Length) >= Buffer.size())
    return std::string();
  std::string Target(Buffer.data(), static_cast<std::size_t>(Length));
  const std::string Deleted = " (deleted)";
  struct stat Info;
  if (Target.size() > Deleted.size() &&
      Target.compare(Target.size() - Deleted.size(), Deleted.size(), Deleted) == 0 &&
      lstat(Target.c_str(), &Info) != 0)
    Target.erase(Target.size() - Deleted.size());
  return Target;
}

std::string ProcessFirstArgument(const std::string& ProcessDirectory) {
  std::string Line = ReadProcFile(ProcessDirectory + "/cmdline", 4096);
  return Line.substr(0, Line.find('\0'));
}

std::string ProcessEnvironmentValue(const std::string& ProcessDirectory, const std::string& Name) {
  std::string Environment = ReadProcFile(ProcessDirectory + "/environ", 1 << 20);
  std::string Wanted = Name + "=";
  for (std::size_t Start = 0; Start < Environment.size();) {
    std::size_t End = Environment.find('\0', Start);
    if (End == std::string::npos)
      End = Environment.size();
    if (Environment.compare(Start, Wanted.size(), Wanted) == 0)
      return Environment.substr(Start + Wanted.size(), End - Start - Wanted.size());
    Start = End + 1;
  }
  return std::string();
}

std::string ProcessWinePrefix(const std::string& ProcessDirectory) {
  std::string Prefix = ProcessEnvironmentValue(ProcessDirectory, "WINEPREFIX");
  if (Prefix.empty()) {
    std::string Home = ProcessEnvironmentValue(ProcessDirectory, "HOME");
    if (!Home.empty())
      Prefix = Home + "/.wine";
  }
  return Prefix;
}

bool IsWineLoader(const std::string& ExecutableName) {
  return ExecutableName.compare(0, 4, "wine") == 0 &&
         ExecutableName.compare(0, 10, "wineserver") != 0;
}
