#pragma once

#include "app/MessageIdentity.h"
#include "app/UserInterface.h"
#include "disinfect/Disinfection.h"
#include "mail/MailMessage.h"
#include "net/LookupSocket.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "pop3/Pop3Session.h"
#include "settings/MailSettings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The zone of the relay blocklist that the listing command asks.
inline constexpr const char* BlocklistZone = ".bl.spamcop.net";

// The main window's logic: its settings fields, the cancel flag, its components and the command
// handlers, written against the user-interface operations so that it runs without a window
// system.
class TCommands : public TObject {
public:
  // SettingsFile is the full path of login.inf (beside the executable in the program).
  TCommands(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile);
  ~TCommands() override;
  TCommands(const TCommands&) = delete;
  TCommands& operator=(const TCommands&) = delete;

  void LoadStoredSettings();
  // The window is closing: a command still waiting ends at once, without QUIT and without
  // further notices. Nothing raised while closing leaves this call.
  void CloseDown();

  // Stops a cleaning run at once, even in the middle of a wait: the connection closes without
  // QUIT, so the server deletes nothing.
  void Cancel();
  void OpenSettings();
  void CleanMailbox();
  void ListMailbox();
  void DeleteCheckedMessages();
  void Disinfect();
  void RelayLookupDone(TObject* Sender, std::uint16_t Error);

  // The settings dialog's OK, after a successful save.
  void ApplySettings(const TMailSettings& Settings);
  const std::string& SettingsFile() const { return FSettingsFile; }

  // How the "Date" column shows a date-time value's date part; the C library's short date
  // format unless the window sets its own.
  std::function<std::string(double DateTime)> FormatDate;

  std::string FHost;
  std::string FUser;
  std::string FPassword;
  std::string FFilterText;
  bool FCancelled = false;

  TMailMessage Message;
  TPop3Session Pop3Session;
  TLookupSocket RelayLookup;

  // The row most recently added by the listing or the cleaning run; the look-up verdict goes to
  // it.
  TUserInterface::TRow CurrentRow = -1;
  bool LookupPending = false;
  // The header lines of the message the listing examines.
  std::vector<std::string> HeaderLines;

private:
  // How a command's session ended. Completed only when QUIT was confirmed; a Failed session was
  // closed without QUIT.
  enum class TOutcome { Completed, Cancelled, Failed };

  // Hands the settings to the session and connects; false when no session was opened. Raises
  // the reason when the connection could not be secured as the settings ask.
  bool ConnectSession();
  // "Connected.", or "Connected (TLS)." when the connection is secured.
  std::string ConnectedText() const;
  // A notice, unless the window is closing.
  void Notice(const std::string& Text);
  // Subject and sender of the message in the model; a text that cannot be decoded counts as
  // empty.
  std::string SafeSubject();
  std::string SafeFrom();
  // Appends a report row for message Number: number, sender, subject, date and size from the
  // model when Fetched, else empty text columns; the texts are cut for display.
  TUserInterface::TRow AddMessageRow(int Number, bool Fetched, const std::string& Subject);
  // Whether a false result of the session was a refusal on a live connection (the command may
  // go on), rather than the session ending.
  bool SessionAlive() const;
  // Ends the session without QUIT. For a failure, raises the error the window shows: Command
  // names the command, Reason what failed (the session's own account when empty), and the
  // text says that nothing was deleted. Cancel and closing the window raise nothing.
  void EndFailed(const std::string& Command, const std::string& Reason = std::string());
  // QUIT; Completed when the server confirmed it, else ends the session as failed.
  void QuitOrFail(const std::string& Command);

  TUserInterface& FUI;
  TEventQueue& FQueue;
  std::string FSettingsFile;
  TDisinfection FDisinfection;
  TMessageIdentity FIdentity;
  bool FClosing = false;
  // A cleaning run is in progress: Cancel closes its connection.
  bool FRunning = false;
};
