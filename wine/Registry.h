#pragma once

#include "platform/EventQueue.h"
#include "wine/WinTypes.h"

#include <map>
#include <string>

// The registry of a Wine prefix: HKEY_LOCAL_MACHINE is <prefix>/system.reg, HKEY_CURRENT_USER
// <prefix>/user.reg. Values are removed from the hive files in place, or, while the prefix's
// wineserver runs (it would write its own copy back over the files), through Wine's "reg".
// With KEY_WOW64_32KEY a 32-bit program's view is opened: on a 64-bit prefix its
// HKEY_LOCAL_MACHINE\Software keys live under Software\Wow6432Node.
// Queue, when given, runs while Wine's "reg" does (see TWineServer).
class TRegistry {
public:
  explicit TRegistry(std::string Prefix, TEventQueue* Queue = nullptr);

  // Opens an existing key (never creates one). SubKey is relative to Key and must not begin
  // with a backslash; trailing backslashes are ignored. While the server runs, its copy may
  // hold keys not yet written out: the key is then not looked up, and a deletion in a key that
  // does not exist fails.
  LONG RegOpenKeyExA(HKEY Key, const std::string& SubKey, DWORD Options, REGSAM Desired,
                     HKEY* Result);
  LONG RegDeleteValueA(HKEY Key, const std::string& ValueName);
  LONG RegCloseKey(HKEY Key);

private:
  struct TOpenKey {
    HKEY Root;
    std::string Path;
  };
  std::string HiveFile(HKEY Root) const;
  // The root and path Key stands for; false when Key is neither a root nor open.
  bool Resolve(HKEY Key, TOpenKey& Found) const;

  std::string FPrefix;
  TEventQueue* FQueue;
  std::map<HKEY, TOpenKey> FOpen;
  HKEY FLastKey = 0;
};
