/*
 * Opens keys as entries in its own FOpen map, each holding a root and a backslash-joined path, and
 * checks them against the hive file, which is read fresh on each call. A deletion goes through
 * TWineServer while the prefix's server runs; otherwise it edits the hive file through
 * TRegistryHive and saves it.
 */
#include "wine/Registry.h"

#include "platform/AsciiCase.h"
#include "wine/RegistryHive.h"
#include "wine/WineServer.h"

namespace {

std::string WithoutTrailingBackslashes(std::string Path) {
  while (!Path.empty() && Path.back() == '\\')
    Path.pop_back();
  return Path;
}

// Software\X... as a 32-bit program on a 64-bit system sees it: Software\Wow6432Node\X...
std::string Wow64Path(const std::string& Path) {
  const std::string Software = "SOFTWARE";
  // For example, Software\Foo becomes Software\Wow6432Node\Foo, and Software alone becomes
  // Software\Wow6432Node. SoftwareX and paths already under Wow6432Node come back unchanged; 12 is
  // the length of \WOW6432NODE.
  if (!StartsWithTextAscii(Path, Software) ||
      (Path.size() > Software.size() && Path[Software.size()] != '\\'))
    return Path;
  std::string Rest = Path.substr(Software.size());
  if (StartsWithTextAscii(Rest, "\\WOW6432NODE") && (Rest.size() == 12 || Rest[12] == '\\'))
    return Path;
  return Path.substr(0, Software.size()) + "\\Wow6432Node" + Rest;
}

} // namespace

TRegistry::TRegistry(std::string Prefix, TEventQueue* Queue)
    : FPrefix(std::move(Prefix)), FQueue(Queue) {}

std::string TRegistry::HiveFile(HKEY Root) const {
  // Any root other than HKEY_LOCAL_MACHINE maps to user.reg.
  return FPrefix + (Root == HKEY_LOCAL_MACHINE ? "/system.reg" : "/user.reg");
}

bool TRegistry::Resolve(HKEY Key, TOpenKey& Found) const {
  if (Key == HKEY_LOCAL_MACHINE || Key == HKEY_CURRENT_USER) {
    Found = TOpenKey{Key, std::string()};
    return true;
  }
  auto It = FOpen.find(Key);
  if (It == FOpen.end())
    return false;
  Found = It->second;
  return true;
}

LONG TRegistry::RegOpenKeyExA(HKEY Key, const std::string& SubKey, DWORD, REGSAM Desired,
                              HKEY* Result) {
  TOpenKey Parent;
  if (!Resolve(Key, Parent))
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  if (!SubKey.empty() && SubKey[0] == '\\')
    return static_cast<LONG>(ERROR_BAD_PATHNAME);
  std::string Path = WithoutTrailingBackslashes(SubKey);
  if (!Parent.Path.empty())
    Path = Path.empty() ? Parent.Path : Parent.Path + "\\" + Path;

  TRegistryHive Hive;
  bool Loaded = Hive.LoadFromFile(HiveFile(Parent.Root));
  // The 32-bit view applies only when the system hive loads and carries the 64-bit mark.
  if (Parent.Root == HKEY_LOCAL_MACHINE && (Desired & KEY_WOW64_32KEY) != 0 && Loaded &&
      Hive.Is64Bit())
    Path = Wow64Path(Path);
  // A running server may hold keys that it has not written out yet: it decides at deletion.
  if (!TWineServer(FPrefix).Running() && !(Loaded && Hive.HasKey(Path)))
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);

  // Values start at 0x100 and step by 4 (0x100, 0x104, ...). They wrap back to 0x100 near
  // 0x7FFFFFF0 and skip any value still open.
  do
    FLastKey = FLastKey >= 0x7FFFFFF0 ? 0x100 : (FLastKey < 0x100 ? 0x100 : FLastKey + 4);
  while (FOpen.count(FLastKey) != 0);
  FOpen[FLastKey] = TOpenKey{Parent.Root, Path};
  *Result = FLastKey;
  return static_cast<LONG>(ERROR_SUCCESS);
}

LONG TRegistry::RegDeleteValueA(HKEY Key, const std::string& ValueName) {
  TOpenKey Target;
  if (!Resolve(Key, Target))
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  TWineServer Server(FPrefix, FQueue);
  if (Server.Running()) {
    std::string RootName =
        Target.Root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    std::string FullKey = Target.Path.empty() ? RootName : RootName + "\\" + Target.Path;
    // Deleting through the server needs Wine's own executable; without one the call is refused as
    // access denied.
    if (TWineServer::FindWine().empty())
      return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return static_cast<LONG>(Server.RegDelete(FullKey, ValueName) ? ERROR_SUCCESS
                                                                  : ERROR_FILE_NOT_FOUND);
  }
  std::string File = HiveFile(Target.Root);
  TRegistryHive Hive;
  // Without a server the key must exist in the file, and a value absent from it reports not found
  // rather than success.
  if (!Hive.LoadFromFile(File) || !Hive.HasKey(Target.Path))
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  if (Hive.DeleteValue(Target.Path, ValueName) == 0)
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  return static_cast<LONG>(Hive.SaveToFile(File) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
}

LONG TRegistry::RegCloseKey(HKEY Key) {
  if (Key == HKEY_LOCAL_MACHINE || Key == HKEY_CURRENT_USER)
    return static_cast<LONG>(ERROR_SUCCESS);
  // Closing a root does nothing and succeeds; any other value that is not open fails.
  return static_cast<LONG>(FOpen.erase(Key) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}
