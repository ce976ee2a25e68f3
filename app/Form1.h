#pragma once

#include "app/UserInterface.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "settings/MailSettings.h"

#include <cstdint>
#include <string>

// The main window's logic: its settings fields, the cancel flag and the command handlers,
// written against the user-interface operations so that it runs without a window system.
class TForm1 : public TObject {
public:
  // SettingsFile is the full path of login.inf (beside the executable in the program).
  TForm1(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  void FormCreate();
  // The window is closing: a command still waiting ends at once, without QUIT.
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

  std::string FHost;
  std::string FUser;
  std::string FPassword;
  std::string FFilterText;
  bool FCancelled = false;

private:
  TUserInterface& FUI;
  TEventQueue& FQueue;
  std::string FSettingsFile;
  bool FClosing = false;
};
