#pragma once

#include <string>
#include <vector>

// The wineserver of a Wine prefix. While it runs it holds the prefix's registry in memory and
// writes the hive files from there, so an edit of the files would be undone: registry changes
// must then go through it, with Wine's own "reg" program. It is never stopped from here.
class TWineServer {
public:
  explicit TWineServer(std::string Prefix);

  // The lock files a server of this prefix holds while it runs: lock in its server directory
  // /tmp/.wine-<uid>/server-<dev>-<inode>/ (the prefix directory's device and inode in hex),
  // or, where <prefix>/wineserver names a directory under /tmp, /tmp/<name>/server-.../.
  std::vector<std::string> LockFiles() const;
  // A process holds one of the lock files.
  bool Running() const;

  // The "wine" command found through PATH, or empty when Wine is not installed.
  static std::string FindWine();
  // Runs "wine reg delete <Key> /v <Name> /f" (/ve for the empty name) in the prefix and
  // waits for it (TimeoutMs at most, then it is stopped). Key begins with the root's name, e.g.
  // HKEY_CURRENT_USER\Software\... . True when the command reports success.
  bool RegDelete(const std::string& Key, const std::string& Name, int TimeoutMs = 60000) const;

private:
  std::string FPrefix;
};
