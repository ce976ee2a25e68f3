#pragma once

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
class TForm1 : public TObject {
public:
  // SettingsFile is the full path of login.inf (beside the executable in the program).
  TForm1(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  void FormCreate();
  // The window is closing: a command still waiting ends at once, without QUIT and without
  // further notices.
  void FormClose();

  void btnCancelClick();
  void Settings1Click();
  void btnListTarvoClick();
  void btnListAllClick();
  void btnDeleteSelectedClick();
  void btnDisinfectClick();
  void LookupSocket1DnsLookupDone(TObject* Sender, std::uint16_t Error);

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

  TMailMessage MailMessage1;
  TPop3Session Pop3Session1;
  TLookupSocket LookupSocket1;

  // The row most recently added by the listing or the cleaning run; the look-up verdict goes to
  // it.
  TUserInterface::TRow CurrentItem = -1;
  bool LookupPending = false;
  // The header lines of the message the listing examines.
  std::vector<std::string> Memo1;

private:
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
  // The invisible record of message Number that the model holds: its unique id when the
  // server gives one, else a fingerprint of its sender, subject and date; empty when neither
  // can be had.
  std::string MessageKey(int Number, bool HeaderFetched);
  std::string HeaderFingerprint(int Number);
  // Whether message Number of the current session is still the one Key was recorded for.
  bool StillSameMessage(int Number, const std::string& Key);
  // The relay line's address as four decimal parts, or false when it is not one.
  static bool RelayQueryName(const std::vector<std::string>& Lines, std::string& QueryName);

  TUserInterface& FUI;
  TEventQueue& FQueue;
  std::string FSettingsFile;
  TDisinfection FDisinfection;
  bool FClosing = false;
  // Whether the session connected last answers UIDL; unknown until asked.
  enum class TUidl { Unknown, Supported, Unsupported } FUidl = TUidl::Unknown;
};
