#pragma once

#include "app/CommandResult.h"
#include "app/MessageIdentity.h"
#include "app/UserInterface.h"
#include "disinfect/Disinfection.h"
#include "mail/MailMessage.h"
#include "mailbox/MailboxSession.h"
#include "net/LookupSocket.h"
#include "platform/EventQueue.h"
#include "settings/MailSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TPasswordKeyring;

// The zone of the relay blocklist that the listing command asks.
inline constexpr const char* BlocklistZone = ".bl.spamcop.net";

// Makes the mailbox session that the settings ask for (POP3 or IMAP), not yet connected.
using TSessionFactory =
    std::function<std::unique_ptr<TMailboxSession>(const TMailSettings& Settings, TEventQueue&)>;

// The program's commands, written against the user-interface operations and the mailbox
// session so that they run without a window system: clean the mailbox, list it with the relay
// blocklist verdicts, delete the checked rows, disinfect the computer, cancel, open the
// settings. The window and the command line call them and show their results.
class TCommands {
public:
  // SettingsFile is the full path of login.inf. Keyring holds the password when the file does
  // not (SettingsPassword.h); the desktop's Secret Service unless given.
  TCommands(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile,
            std::shared_ptr<TPasswordKeyring> Keyring = nullptr);
  ~TCommands();
  TCommands(const TCommands&) = delete;
  TCommands& operator=(const TCommands&) = delete;

  // Reads login.inf into the settings in memory, with the password from the keyring when the
  // file keeps it there; a file that cannot be read leaves them empty, a keyring that cannot be
  // asked the password.
  void LoadStoredSettings();
  // The window is closing: a command still waiting ends at once, without a commit and without
  // further notices. Nothing raised while closing leaves this call.
  void CloseDown();

  // Stops a mailbox command at once, even in the middle of a wait: the connection closes
  // without a commit, so the server removes nothing.
  void Cancel();
  // Cancel was asked since the last command started.
  bool CancelRequested() const { return FCancelled; }
  void OpenSettings();
  // Whether the cleaning run removes what it recognises, or only lists it (a dry run: nothing
  // is marked, nothing committed).
  enum class TRemoval { Remove, DryRun };
  // Finds the worm's mails by size and subject, lists each one and removes them on the server.
  TCommandResult CleanMailbox(TRemoval Removal = TRemoval::Remove);
  // Lists every message with the relay blocklist's verdict on the relay that handed it on.
  TCommandResult ListMailbox();
  // Removes the messages of the checked rows, each only when it is still the message listed.
  TCommandResult DeleteCheckedMessages();
  TDisinfection::TOutcome Disinfect();

  // The settings dialog's OK, after a successful save. A command already running keeps the
  // settings it started with.
  void ApplySettings(const TMailSettings& Settings);
  const TMailSettings& Settings() const { return FSettings; }
  // Changes some of the settings in memory, as ApplySettings does for all of them.
  void EditSettings(const std::function<void(TMailSettings&)>& Change) { Change(FSettings); }
  const std::string& SettingsFile() const { return FSettingsFile; }
  TPasswordKeyring& Keyring() { return *FKeyring; }

  // Longest time one exchange with the server may take, in seconds (60 unless set).
  void SetTimeOut(int Seconds) { FTimeOut = Seconds; }
  // How the sessions are made; the settings' protocol by default. Tests give their own.
  void SetSessionFactory(TSessionFactory Factory) { FSessionFactory = std::move(Factory); }
  // How the "Date" column shows a date-time value's date part; the C library's short date
  // format unless the window sets its own.
  std::function<std::string(double DateTime)> FormatDate;

  // The relay blocklist look-up of the listing; tests aim it at their own name server.
  TLookupSocket& RelayLookup() { return FRelayLookup; }
  // A look-up of the listing is waiting for its answer.
  bool LookupPending() const { return FLookupPending; }
  // The session of the command running, or of the one that ran last; null before the first.
  TMailboxSession* Session() { return FSession.get(); }

private:
  // One mailbox command under way: the settings it started with, its session and its result.
  struct TRun;

  void RelayLookupDone(std::uint16_t Error);
  // Makes the run's session from its settings snapshot.
  void StartSession(TRun& Run);
  // What a command shows of its opening in the status bar: nothing (the listing), the
  // connection and the login (the deletion), or every step with its failures (the cleaning
  // run). A connection that could not be secured or a name that does not resolve is always
  // shown.
  enum class TOpening { Quiet, Connected, Full };
  // Connects and signs in, and reads the listing; false when the run ends here (Run.Result
  // says how).
  bool OpenMailbox(TRun& Run, TOpening Shown);
  // Runs a mailbox command's body: what leaves it closes the session without a commit, and
  // is passed on unless the window is closing.
  TCommandResult Guarded(TRun& Run, const std::function<TCommandResult()>& Body);
  // Whether the user cancelled or the window closes; then closes without a commit and records
  // the cancel.
  bool StopRequested(TRun& Run);
  // Closes without a commit and records the session's account of what failed. Reason, when
  // given, replaces the session's (a refusal on a live connection).
  void EndFailed(TRun& Run, const std::string& Reason = std::string());
  // Commits and ends the session; false, with the failure recorded, when the server did not
  // confirm it.
  bool Commit(TRun& Run);
  // A refused login: the session still ends politely, which removes nothing.
  void EndRefusedLogin(TRun& Run);
  // Takes the header of message Number into the model; false when it could not be had (the
  // run may then have ended: check Run.Ended).
  bool TakeHeader(TRun& Run, int Number);
  void Notice(const std::string& Text);
  std::string SafeSubject();
  std::string SafeFrom();
  // Appends a report row for message Number: number, sender, subject, date and size from the
  // model when Fetched, else empty text columns; the texts are cut for display.
  TUserInterface::TRow AddMessageRow(TRun& Run, int Number, bool Fetched,
                                     const std::string& Subject);

  TUserInterface& FUI;
  TEventQueue& FQueue;
  std::string FSettingsFile;
  std::shared_ptr<TPasswordKeyring> FKeyring;
  TMailSettings FSettings;
  int FTimeOut = 60;
  TSessionFactory FSessionFactory;
  std::unique_ptr<TMailboxSession> FSession;
  TMailMessage FMessage;
  TMessageIdentity FIdentity;
  TLookupSocket FRelayLookup;
  TDisinfection FDisinfection;
  // The row most recently added by the listing; the look-up verdict goes to it.
  TUserInterface::TRow FCurrentRow = -1;
  bool FLookupPending = false;
  // The header lines of the message the listing examines.
  std::vector<std::string> FHeaderLines;
  bool FCancelled = false;
  bool FClosing = false;
  // A mailbox command is in progress: Cancel closes its connection.
  bool FRunning = false;
};
