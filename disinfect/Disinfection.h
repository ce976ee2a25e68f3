#pragma once

#include "platform/EventQueue.h"
#include "wine/ToolHelp.h"
#include "wine/WinePrefix.h"

#include <functional>
#include <memory>
#include <string>

// Finds, stops and removes the Tarvo.F worm in a Wine prefix: its files in the Windows
// directory, its process "winppr32.exe" and its start-up value "TrayX".
class TDisinfection {
public:
  // ShowNotice is the window's plain notice (modal, one OK button). Prefix: the Wine prefix
  // directory. ToolHelp: the process snapshot library (the running system's by default).
  // Queue: the window's event queue, run while the wineserver or Wine's "reg" is waited for so
  // that the window keeps answering; without one those waits block.
  TDisinfection(std::function<void(const std::string& Text)> ShowNotice,
                std::string Prefix = WinePrefixDirectory(),
                std::shared_ptr<TToolHelp> ToolHelp = std::make_shared<TToolHelp>(),
                TEventQueue* Queue = nullptr);

  // How a disinfection run ended.
  enum class TOutcome {
    // The worm's files were not found.
    Clean,
    // The worm was found and removed.
    Cleaned,
    // The worm was found and could not be removed entirely.
    StillInfected,
    // There is no Wine prefix at the path: nothing was examined.
    NoPrefix,
    // A run was already waiting; this one did nothing.
    Busy,
  };

  // Detection and report: shows one of three notices, or that there is no prefix to examine.
  // An error raised by KillApp leaves it. A click that arrives while a run waits is ignored.
  TOutcome Disinfect();
  // Removal, strictly in order: the worm's processes, winppr32.exe, then (only after that)
  // winsst32.dat, then the registry values whatever came before. True when both files went.
  bool KillWorms(const std::string& WindowsDirectory);
  // Terminates every process whose image file name is ExeName, letter case aside. False when
  // the process list could not be read; raises Exception when the snapshot entry point is
  // missing.
  bool KillApp(const std::string& ExeName);

private:
  void Notice(const std::string& Text);

  std::function<void(const std::string& Text)> FShowNotice;
  std::string FPrefix;
  std::shared_ptr<TToolHelp> FToolHelp;
  TEventQueue* FQueue;
  bool FRunning = false;
};
