#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class TCommands;
class TPasswordKeyring;

// The program's command line. Without an option of its own the window opens (and Qt gets the
// arguments); otherwise the command runs here, below the window, so that it needs no display:
//   --help, --version, --clean [--dry-run] [--settings FILE], --disinfect.
class TCommandLine {
public:
  enum class TMode { Window, Help, Version, Clean, Disinfect, Invalid };

  // The exit codes of a command.
  static constexpr int ExitDone = 0;
  static constexpr int ExitError = 1;
  static constexpr int ExitNoSettings = 2;
  static constexpr int ExitInterrupted = 130;

  explicit TCommandLine(std::vector<std::string> Arguments);
  TCommandLine(int Argc, const char* const* Argv);

  TMode Mode() const { return FMode; }
  bool WantsWindow() const { return FMode == TMode::Window; }

  // Runs a command that is not the window and returns its exit code.
  int Run(std::ostream& Out, std::ostream& Err);

  // The settings file --clean reads when none is named; the program's place by default.
  std::function<std::string()> DefaultSettingsFile;
  // The keyring --clean reads the password from when the settings file keeps it there; the
  // desktop's Secret Service by default.
  std::function<std::shared_ptr<TPasswordKeyring>()> MakeKeyring;
  // Called with the window's logic before a run starts; lets tests aim it at their server.
  std::function<void(TCommands& Commands)> OnCommandsReady;

  static std::string HelpText();
  static std::string VersionText();

private:
  void Parse(const std::vector<std::string>& Arguments);
  int RunClean(std::ostream& Out, std::ostream& Err);
  int RunDisinfect(std::ostream& Out, std::ostream& Err);

  TMode FMode = TMode::Window;
  std::string FSettingsFile;
  bool FDryRun = false;
  std::string FError;
};
