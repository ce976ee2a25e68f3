/*
 * Locates the Wine prefix and maps Windows-style names onto host paths. WinePrefixDirectory takes
 * the prefix from the environment or the home directory. WindowsPathInPrefix walks a drive path
 * through the prefix's dosdevices links one component at a time, calling FindNameCaseBlind for
 * each. WindowsFileToHost applies that case-blind lookup only to the last component of a name
 * already converted to a host path.
 */
#include "wine/WinePrefix.h"

#include "platform/AsciiCase.h"

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// An empty HOME counts as unset; when the password database gives no directory either, "/" is
// returned, which makes the default prefix "/.wine".
std::string HomeDirectory() {
  if (const char* Home = getenv("HOME"); Home != nullptr && *Home != '\0')
    return Home;
  // getpwuid_r stores the entry's strings in this buffer; if it is too small the call fails and
  // "/" is used.
  std::vector<char> Buffer(16384);
  passwd Entry;
  passwd* Found = nullptr;
  if (getpwuid_r(getuid(), &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found != nullptr &&
      Found->pw_dir != nullptr)
    return Found->pw_dir;
  return "/";
}

} // namespace

std::string WinePrefixDirectory() {
  std::string Prefix;
  if (const char* Env = getenv("WINEPREFIX"); Env != nullptr && *Env != '\0')
    Prefix = Env;
  else {
    Prefix = HomeDirectory();
    if (Prefix.empty() || Prefix.back() != '/')
      Prefix += '/';
    Prefix += ".wine";
  }
  // Trailing slashes are stripped but a lone "/" is kept: "/home/u/pfx//" becomes "/home/u/pfx".
  while (Prefix.size() > 1 && Prefix.back() == '/')
    Prefix.pop_back();
  return Prefix;
}

UINT GetWindowsDirectoryA(const std::string& Prefix, char* Buffer, UINT Size) {
  std::string Directory = Prefix + "/drive_c/windows";
  // Prefix "/p" gives "/p/drive_c/windows", 18 characters: with Size 18 the function returns 19
  // and writes nothing, and with Size 19 it copies the path and returns 18.
  if (Directory.size() + 1 > Size)
    return static_cast<UINT>(Directory.size() + 1);
  std::memcpy(Buffer, Directory.c_str(), Directory.size() + 1);
  return static_cast<UINT>(Directory.size());
}

std::string WindowsPathToHost(const std::string& FileName) {
  std::string Path = FileName;
  for (char& C : Path)
    if (C == '\\')
      C = '/';
  return Path;
}

std::string FindNameCaseBlind(const std::string& Directory, const std::string& Name) {
  // Rejects names that would name Directory itself, its parent, or a path below it.
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos)
    return std::string();
  struct stat Info;
  // An exact name wins without reading the listing; lstat lets a dangling link count as present.
  if (lstat((Directory + "/" + Name).c_str(), &Info) == 0)
    return Name;
  DIR* Listing = opendir(Directory.c_str());
  if (Listing == nullptr)
    return std::string();
  std::string Found;
  while (dirent* Item = readdir(Listing)) {
    std::string Candidate = Item->d_name;
    // Keeps the smallest match in byte order, so the choice does not depend on readdir's order.
    if (SameTextAscii(Candidate, Name) && (Found.empty() || Candidate < Found))
      Found = Candidate;
  }
  closedir(Listing);
  return Found;
}

std::string WindowsFileToHost(const std::string& FileName) {
  std::string Path = WindowsPathToHost(FileName);
  auto Slash = Path.find_last_of('/');
  // With no slash or a trailing slash there is nothing to look up, so the converted path is
  // returned as it is.
  if (Slash == std::string::npos || Slash + 1 == Path.size())
    return Path;
  // For "/x" the directory is "/" rather than the empty string.
  std::string Directory = Slash == 0 ? std::string("/") : Path.substr(0, Slash);
  std::string Found = FindNameCaseBlind(Directory, Path.substr(Slash + 1));
  return Found.empty() ? Path : Path.substr(0, Slash + 1) + Found;
}

std::string WindowsPathInPrefix(const std::string& Prefix, const std::string& Path) {
  if (Path.size() < 3 || Path[1] != ':' || Path[2] != '\\' ||
      !((Path[0] >= 'a' && Path[0] <= 'z') || (Path[0] >= 'A' && Path[0] <= 'Z')))
    return std::string();
  // Wine names its drive links in lower case.
  char Drive = static_cast<char>(AsciiUpper(Path[0]) - 'A' + 'a');
  // "c:\..." and "C:\..." both lead to <prefix>/dosdevices/c:.
  std::string Host = Prefix + "/dosdevices/" + Drive + ":";
  // Start <= size lets the last component be read; empty components from doubled or trailing
  // backslashes are skipped, so "C:\Windows\" yields just "Windows".
  for (std::size_t Start = 3; Start <= Path.size();) {
    std::size_t End = Path.find('\\', Start);
    if (End == std::string::npos)
      End = Path.size();
    std::string Component = Path.substr(Start, End - Start);
    if (!Component.empty()) {
      std::string Found = FindNameCaseBlind(Host, Component);
      if (Found.empty())
        return std::string();
      Host += "/" + Found;
    }
    Start = End + 1;
  }
  return Host;
}
