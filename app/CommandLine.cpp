/*
 * Turns the arguments into one mode when the object is built, and Run then acts on that mode and
 * returns an exit code. Help and version only print text. Clean and disinfect run the window's
 * logic through a console user interface driven by a poll event queue. Before cleaning, the
 * settings file and the password are checked first, and a failure there exits with 2 without
 * contacting the server.
 */
#include "app/CommandLine.h"

#include "app/Commands.h"
#include "app/ConsoleUserInterface.h"
#include "app/InterruptSignals.h"
#include "platform/DateTime.h"
#include "platform/PollEventQueue.h"
#include "settings/SecretServiceKeyring.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsPassword.h"

#include <cstdio>
#include <exception>

#ifndef VELTRANE_VERSION
#define VELTRANE_VERSION "0"
#endif

namespace {

// Dates in the rows are for scripts: one format whatever the locale.
std::string IsoDate(double DateTime) {
  // The date part becomes a fixed-width text: year 9, month 3, day 7 gives "0009-03-07".
  int Year, Month, Day;
  DecodeDate(DateTime, Year, Month, Day);
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02d", Year, Month, Day);
  return Buffer;
}

} // namespace

TCommandLine::TCommandLine(std::vector<std::string> Arguments)
    : DefaultSettingsFile(SettingsFileName),
      MakeKeyring([] { return std::make_shared<TSecretServiceKeyring>(); }) {
  Parse(Arguments);
}

// Argv[0] is skipped when present; with Argc 0 the vector is empty, so the window opens.
TCommandLine::TCommandLine(int Argc, const char* const* Argv)
    : TCommandLine(std::vector<std::string>(Argv + (Argc > 0 ? 1 : 0), Argv + Argc)) {}

void TCommandLine::Parse(const std::vector<std::string>& Arguments) {
  // Only arguments of ours make a command; anything else is left to the window (Qt's own
  // options such as -platform), unless it looks like a long option nobody knows.
  bool Ours = false;
  // This first pass only decides whether the command line is ours. "-platform xcb" stays with the
  // window, while "--bogus" makes it ours and then fails as an unknown option.
  for (const std::string& A : Arguments)
    if (A.compare(0, 2, "--") == 0 || A == "-h")
      Ours = true;
  if (!Ours) {
    FMode = TMode::Window;
    return;
  }

  bool Help = false, Version = false, Clean = false, Disinfect = false, Settings = false;
  bool DryRun = false;
  // Only the first problem is kept, so the message names the earliest bad argument.
  auto Invalid = [this](const std::string& Text) {
    if (FError.empty())
      FError = Text;
  };
  for (std::size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& A = Arguments[I];
    if (A == "--help" || A == "-h")
      Help = true;
    else if (A == "--version")
      Version = true;
    else if (A == "--clean")
      Clean = true;
    else if (A == "--disinfect")
      Disinfect = true;
    else if (A == "--dry-run")
      DryRun = true;
    else if (A == "--settings" || A.compare(0, 11, "--settings=") == 0) {
      // The two forms are told apart by length. Bare "--settings" has 10 characters and takes the
      // next argument. "--settings=" has 11, so "--settings=" alone leaves an empty name and fails
      // the check below.
      Settings = true;
      if (A.size() > 10)
        FSettingsFile = A.substr(11);
      else if (I + 1 < Arguments.size())
        FSettingsFile = Arguments[++I];
      else
        Invalid("--settings needs a file name");
      if (FSettingsFile.empty())
        Invalid("--settings needs a file name");
    } else if (A.compare(0, 2, "--") == 0)
      Invalid("unknown option " + A);
    else
      Invalid("unexpected argument " + A);
  }
  // The order sets precedence: "--help --bogus" prints the help and exits 0, and help wins over
  // version.
  if (Help)
    FMode = TMode::Help;
  else if (Version)
    FMode = TMode::Version;
  else if (!FError.empty())
    FMode = TMode::Invalid;
  else if (Clean && Disinfect)
    Invalid("--clean and --disinfect cannot be combined");
  else if (Settings && !Clean)
    Invalid("--settings goes with --clean");
  else if (DryRun && !Clean)
    Invalid("--dry-run goes with --clean");
  else if (Clean) {
    FMode = TMode::Clean;
    FDryRun = DryRun;
  } else if (Disinfect)
    FMode = TMode::Disinfect;
  // The combination checks only record an error, so the mode is set to Invalid here unless help or
  // version was chosen.
  if (!FError.empty() && FMode != TMode::Help && FMode != TMode::Version)
    FMode = TMode::Invalid;
}

std::string TCommandLine::HelpText() {
  return "Usage: veltrane [--clean [--dry-run] [--settings FILE] | --disinfect | --help | "
         "--version]\n"
         "\n"
         "Cleans up after the Tarvo.F mail worm. Without an option, the window opens.\n"
         "\n"
         "  --clean          delete the worm's mails from the POP3 or IMAP mailbox of the\n"
         "                   settings, without a window\n"
         "  --dry-run        with --clean: list what would be deleted, delete nothing\n"
         "  --settings FILE  with --clean: read the account settings from FILE (saved by the\n"
         "                   window's Settings menu) instead of the program's login.inf\n"
         "  --disinfect      find, stop and remove the worm in the Wine prefix\n"
         "                   ($WINEPREFIX, else ~/.wine)\n"
         "  --help           show this help\n"
         "  --version        show the version\n"
         "\n"
         "--clean writes each recognised message to standard output as one tab-separated row:\n"
         "number, from, subject, date (YYYY-MM-DD), size. Status texts and notices go to\n"
         "standard error. SIGINT or SIGTERM cancels the run: the connection is closed without\n"
         "QUIT, so nothing is deleted.\n"
         "\n"
         "Exit status: 0 done (deleted or not, clean or cleaned), 1 an error (printed) or a\n"
         "computer still infected, 2 no usable settings (also: the password is kept in the\n"
         "desktop keyring, which cannot be reached or is locked), 130 interrupted.\n";
}

std::string TCommandLine::VersionText() {
  return std::string("QZ Veltrane ") + VELTRANE_VERSION + "\n";
}

// Parse has already fixed FMode, so Run only dispatches on it.
int TCommandLine::Run(std::ostream& Out, std::ostream& Err) {
  switch (FMode) {
  case TMode::Help:
    Out << HelpText() << std::flush;
    return ExitDone;
  case TMode::Version:
    Out << VersionText() << std::flush;
    return ExitDone;
  case TMode::Clean:
    return RunClean(Out, Err);
  case TMode::Disinfect:
    return RunDisinfect(Out, Err);
  case TMode::Invalid:
    Err << "veltrane: " << FError << "\nTry 'veltrane --help'.\n" << std::flush;
    return ExitError;
  case TMode::Window:
    break;
  }
  // Window mode has nothing to run here and ends with an error exit.
  Err << "veltrane: the window cannot be opened from here\n" << std::flush;
  return ExitError;
}

int TCommandLine::RunClean(std::ostream& Out, std::ostream& Err) {
  // A file named with --settings wins. Otherwise the default function gives the name, or an empty
  // name if no function is set.
  const std::string File =
      !FSettingsFile.empty() ? FSettingsFile : (DefaultSettingsFile ? DefaultSettingsFile() : "");
  TPollEventQueue Queue;
  TConsoleUserInterface UI(Queue, Out, Err);
  TMailSettings Settings;
  const TSettingsLoad Load = LoadSettingsFile(File, Settings);
  if (Load.Status != TSettingsLoadStatus::Loaded) {
    UI.ShowError("no usable settings: " + SettingsLoadMessage(File, Load));
    return ExitNoSettings;
  }
  // Both an unset factory and one that returns null fall back to the Secret Service keyring.
  std::shared_ptr<TPasswordKeyring> Keyring = MakeKeyring ? MakeKeyring() : nullptr;
  if (!Keyring)
    Keyring = std::make_shared<TSecretServiceKeyring>();
  // Trying the server with an empty password instead would only earn a refused login.
  const std::string PasswordProblem =
      TSettingsPassword::ReadProblem(TSettingsPassword(*Keyring).Read(Settings, true));
  if (!PasswordProblem.empty()) {
    UI.ShowError("no usable settings: " + PasswordProblem);
    return ExitNoSettings;
  }

  // The same keyring goes to the commands, so the password read above and the run use one store.
  TCommands Commands(UI, Queue, File, Keyring);
  Commands.ApplySettings(Settings);
  Commands.FormatDate = IsoDate;
  // A signal calls Cancel, which abandons the session without a commit, so the server keeps every
  // message.
  TInterruptSignals Signals(Queue);
  Signals.OnInterrupt = [&Commands](TInterruptSignals*) { Commands.Cancel(); };
  if (OnCommandsReady)
    OnCommandsReady(Commands);
  // The dry run is announced before any row is written.
  if (FDryRun)
    UI.ShowError("dry run: the recognised emails are listed, nothing is deleted");
  TCommandResult Result;
  try {
    Result =
        Commands.CleanMailbox(FDryRun ? TCommands::TRemoval::DryRun : TCommands::TRemoval::Remove);
  } catch (const std::exception& E) {
    // An exception raised after a signal counts as the interruption: exit 130, and its text is not
    // printed.
    if (Signals.Interrupted())
      return ExitInterrupted;
    UI.ShowError(E.what());
    return ExitError;
  }
  // An interruption is checked before Completed, so an interrupted run exits 130.
  if (Signals.Interrupted() || Result.Cancelled())
    return ExitInterrupted;
  if (Result.Completed())
    return ExitDone;
  // A run that could not connect or log in ends on its reason, which the status line printed.
  const std::string Text = ErrorText(Result);
  // For no host, no connection or a refused login ErrorText is empty, so nothing more is printed,
  // but the exit is still 1.
  if (!Text.empty())
    UI.ShowError(Text);
  return ExitError;
}

int TCommandLine::RunDisinfect(std::ostream& Out, std::ostream& Err) {
  TPollEventQueue Queue;
  TConsoleUserInterface UI(Queue, Out, Err);
  // Disinfection reads no mail settings, so no settings file is given and the keyring is the
  // default one.
  TCommands Commands(UI, Queue, std::string());
  if (OnCommandsReady)
    OnCommandsReady(Commands);
  TDisinfection::TOutcome Outcome;
  try {
    Outcome = Commands.Disinfect();
  } catch (const std::exception& E) {
    UI.ShowError(E.what());
    return ExitError;
  }
  switch (Outcome) {
  case TDisinfection::TOutcome::Clean:
  case TDisinfection::TOutcome::Cleaned:
    return ExitDone;
  // A missing Wine prefix counts as unusable settings, exit 2. A computer still infected or busy
  // falls through to exit 1.
  case TDisinfection::TOutcome::NoPrefix:
    return ExitNoSettings;
  case TDisinfection::TOutcome::StillInfected:
  case TDisinfection::TOutcome::Busy:
    break;
  }
  return ExitError;
}
