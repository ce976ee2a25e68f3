#pragma once

#include "platform/EventQueue.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The wineserver of a Wine prefix. While it runs it holds the prefix's registry in memory and
// writes the hive files from there, so an edit of the files would be undone: registry changes
// must then go through it, with Wine's own "reg" program. It is never stopped from here.
// Waits (for "reg", for the server to end) run the event queue when one is given, so that the
// window keeps answering; without one they block.
class TWineServer {
public:
  explicit TWineServer(std::string Prefix, TEventQueue* Queue = nullptr);

  // The lock files a server of this prefix holds while it runs: lock in its server directory
  // /tmp/.wine-<uid>/server-<dev>-<inode>/ (the prefix directory's device and inode in hex),
  // or, where <prefix>/wineserver names a directory under /tmp, /tmp/<name>/server-.../.
  std::vector<std::string> LockFiles() const;
  // A process holds one of the lock files.
  bool Running() const;
  // The process that holds the lock, 0 when none does or it cannot be seen from here.
  pid_t ServerPid() const;

  // How long the running server stays once its last client has gone, from its command line
  // ("-p" / "--persistent" with an optional number of seconds; none given: for ever, the
  // option absent: Wine's default of 3 s). -1 for ever, and when no server runs.
  int LingerSeconds() const;
  // A Windows program of this prefix other than Wine's own (those under C:\windows\system32,
  // and its desktop C:\windows\explorer.exe) runs, and so keeps the server going. A Wine
  // process whose prefix cannot be told from its environment is left out: mistaking it costs
  // only a wait for a server that stays.
  bool ProgramsRunning(const std::string& ProcRoot = "/proc") const;
  // Waits until no server of this prefix runs, TimeoutMs at most; true when none runs then.
  bool WaitForExit(int TimeoutMs) const;

  // The "wine" command found through PATH, or empty when Wine is not installed.
  static std::string FindWine();
  // Runs "wine reg delete <Key> /v <Name> /f" (/ve for the empty name) in the prefix and
  // waits for it (TimeoutMs at most, then it is stopped). Key begins with the root's name, e.g.
  // HKEY_CURRENT_USER\Software\... . True when the command reports success.
  bool RegDelete(const std::string& Key, const std::string& Name, int TimeoutMs = 60000) const;

private:
  std::string FPrefix;
  TEventQueue* FQueue;
};
