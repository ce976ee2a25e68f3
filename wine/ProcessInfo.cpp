/*
 * Reads single entries from one process's directory: the exe link, the command line and the
 * environment.
 */
#include "wine/ProcessInfo.h"

#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

std::string ProcessExecutable(const std::string& ProcessDirectory) {
  std::vector<char> Buffer(4096);
  ssize_t Length = readlink((ProcessDirectory + "/exe").c_str(), Buffer.data(), Buffer.size());
  // readlink neither terminates its text nor reports truncation, so a result that fills the whole
  // buffer is treated as unreadable.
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
  std::string Line;
  ReadWholeFile(ProcessDirectory + "/cmdline", Line);
  // With no NUL, find gives npos, and the whole text up to 4096 bytes is taken as the argument.
  return Line.substr(0, std::min<std::size_t>(Line.find('\0'), 4096));
}

std::string ProcessEnvironmentValue(const std::string& ProcessDirectory, const std::string& Name) {
  std::string Environment;
  ReadWholeFile(ProcessDirectory + "/environ", Environment);
  std::string Wanted = Name + "=";
  for (std::size_t Start = 0; Start < Environment.size();) {
    std::size_t End = Environment.find('\0', Start);
    if (End == std::string::npos)
      End = Environment.size();
    // Matching "Name=" rather than Name keeps HOME from matching HOMEDIR=...; the first matching
    // entry wins.
    if (Environment.compare(Start, Wanted.size(), Wanted) == 0)
      return Environment.substr(Start + Wanted.size(), End - Start - Wanted.size());
    Start = End + 1;
  }
  return std::string();
}

std::string ProcessWinePrefix(const std::string& ProcessDirectory) {
  std::string Prefix = ProcessEnvironmentValue(ProcessDirectory, "WINEPREFIX");
  // An empty WINEPREFIX counts as unset.
  if (Prefix.empty()) {
    std::string Home = ProcessEnvironmentValue(ProcessDirectory, "HOME");
    if (!Home.empty())
      Prefix = Home + "/.wine";
  }
  return Prefix;
}

bool IsWineLoader(const std::string& ExecutableName) {
  // wine64 passes, while a name shorter than four characters never matches.
  return ExecutableName.compare(0, 4, "wine") == 0 &&
         ExecutableName.compare(0, 10, "wineserver") != 0;
}
