/*
 * Decides whether a file is in use by scanning every numeric process directory under ProcRoot and
 * testing each with UsesFile until one matches. The file is identified by the device and inode
 * from lstat plus its resolved path. UsesFile tries, in order, the process's exe link, its
 * executable path, its memory mappings, and finally, for a Wine loader, the Windows program that
 * its first argument names within its prefix.
 */
#include "wine/FileInUse.h"

#include "platform/Files.h"
#include "platform/TextLines.h"
#include "wine/ProcessInfo.h"
#include "wine/WinePrefix.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// RealPath is empty when realpath fails; every path comparison then falls back to device and inode
// alone.
struct TFileId {
  dev_t Device;
  ino_t Inode;
  std::string RealPath;
};

bool SameFile(const TFileId& Id, const std::string& Path) {
  struct stat Info;
  return stat(Path.c_str(), &Info) == 0 && Info.st_dev == Id.Device && Info.st_ino == Id.Inode;
}

// The process file system names a mapping by the device and inode of the file mapped, as
// "major:minor inode" in its fifth and sixth fields (hexadecimal device numbers), followed by
// its path. Overlay file systems give the device of the layer below, so the path counts too.
bool MapsFile(const std::string& ProcessDirectory, const TFileId& Id) {
  std::string Maps;
  if (!ReadWholeFile(ProcessDirectory + "/maps", Maps))
    return false;
  const std::string Deleted = " (deleted)";
  for (const std::string& Line : SplitLines(Maps)) {
    unsigned Major = 0, Minor = 0;
    unsigned long long Inode = 0;
    int PathAt = -1;
    // The three skipped fields are the address range, the permissions and the offset. %n is not
    // counted in the return value, so 3 means the device and inode were read. Inode 0 marks an
    // anonymous mapping, which names no file.
    if (std::sscanf(Line.c_str(), "%*s %*s %*s %x:%x %llu %n", &Major, &Minor, &Inode, &PathAt) <
            3 ||
        Inode == 0)
      continue;
    if (makedev(Major, Minor) == Id.Device && static_cast<ino_t>(Inode) == Id.Inode)
      return true;
    if (PathAt > 0) {
      std::string Mapped = Line.substr(static_cast<std::size_t>(PathAt));
      // The kernel's mark on a removed file is taken off before comparing, as ProcessExecutable
      // does.
      if (Mapped.size() > Deleted.size() &&
          Mapped.compare(Mapped.size() - Deleted.size(), Deleted.size(), Deleted) == 0)
        Mapped.erase(Mapped.size() - Deleted.size());
      if (!Id.RealPath.empty() && Mapped == Id.RealPath)
        return true;
    }
  }
  return false;
}

// The prefix a host path lies in: everything before its last "/drive_c/".
std::string PrefixHolding(const std::string& RealPath) {
  // The last match wins: /a/drive_c/b/drive_c/c.exe gives /a/drive_c/b, and a path without
  // /drive_c/ gives an empty prefix.
  auto At = RealPath.rfind("/drive_c/");
  return At == std::string::npos ? std::string() : RealPath.substr(0, At);
}

bool UsesFile(const std::string& ProcessDirectory, const TFileId& Id) {
  if (SameFile(Id, ProcessDirectory + "/exe"))
    return true;
  std::string Executable = ProcessExecutable(ProcessDirectory);
  if ((!Id.RealPath.empty() && Executable == Id.RealPath) || MapsFile(ProcessDirectory, Id))
    return true;
  if (Executable.empty() || !IsWineLoader(BaseName(Executable)))
    return false;
  std::string Prefix = ProcessWinePrefix(ProcessDirectory);
  if (Prefix.empty())
    Prefix = PrefixHolding(Id.RealPath);
  std::string Program = WindowsPathInPrefix(Prefix, ProcessFirstArgument(ProcessDirectory));
  return !Program.empty() && SameFile(Id, Program);
}

} // namespace

bool FileInUse(const std::string& Path, const std::string& ProcRoot) {
  struct stat Info;
  if (lstat(Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode))
    return false;
  TFileId Id{Info.st_dev, Info.st_ino, std::string()};
  std::unique_ptr<char, decltype(&free)> Real(realpath(Path.c_str(), nullptr), &free);
  if (Real)
    Id.RealPath = Real.get();
  DIR* Directory = opendir(ProcRoot.c_str());
  if (Directory == nullptr)
    return false;
  bool Used = false;
  // The scan stops at the first process that uses the file.
  while (!Used) {
    dirent* Item = readdir(Directory);
    if (Item == nullptr)
      break;
    // Only names made of digits that do not start with 0 are process directories, so entries such
    // as self are skipped.
    if (Item->d_name[0] < '1' || Item->d_name[0] > '9' ||
        std::strspn(Item->d_name, "0123456789") != std::strlen(Item->d_name))
      continue;
    Used = UsesFile(ProcRoot + "/" + Item->d_name, Id);
  }
  closedir(Directory);
  return Used;
}
