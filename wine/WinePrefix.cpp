#include "wine/WinePrefix.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

std::string HomeDirectory() {
  if (const char* Home = getenv("HOME"); Home != nullptr && *Home != '\0')
    return Home;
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
  while (Prefix.size() > 1 && Prefix.back() == '/')
    Prefix.pop_back();
  return Prefix;
}

UINT GetWindowsDirectoryA(const std::string& Prefix, char* Buffer, UINT Size) {
  std::string Directory = Prefix + "/drive_c/windows";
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
