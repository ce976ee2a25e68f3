#pragma once

#include "settings/MailSettings.h"
#include "settings/ServerItem.h"
#include "settings/SettingsPassword.h"

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QComboBox;
class QFrame;
class QSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TCommands;

// The settings dialog: fills itself from the settings file when created; OK saves the file and,
// only when that succeeded, hands the values to the main window.
class TSettingsDialog : public QDialog {
  Q_OBJECT
public:
  explicit TSettingsDialog(TCommands& Commands, QWidget* Parent = nullptr);

  void LoadStoredSettings();
  // Saves what the dialog shows and hands it to the commands; false, with the wrong field
  // marked, when the server's address cannot be used.
  bool SaveAndApply();

  QTabWidget* Tabs;
  QWidget* LoginTab;
  QWidget* PreferencesTab;
  QWidget* ConnectionTab;
  QFrame* AccountFrame;
  QLabel* HostLabel;
  QLabel* UserLabel;
  QLabel* PasswordLabel;
  QLabel* AccountCaption;
  QLabel* KeywordCaption;
  QLineEdit* HostEdit;
  QLineEdit* UserEdit;
  QLineEdit* PasswordEdit;
  QPlainTextEdit* KeywordEdit;
  // The "Connection" tab: security choice, port, and a warning for plain text to another host.
  QLabel* ProtocolLabel;
  QComboBox* ProtocolBox;
  QLabel* SecurityLabel;
  QLabel* PortLabel;
  QComboBox* SecurityBox;
  QSpinBox* PortEdit;
  QLabel* PlainTextWarning;
  // Where OK puts the password: the desktop keyring when checked, login.inf otherwise.
  QCheckBox* KeyringBox;
  QLabel* ServerProblem;
  QPushButton* OkButton;
  QPushButton* CancelDialogButton;
  QPushButton* ConnectionOkButton;
  QPushButton* ConnectionCancelButton;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  // OK on either tab: saves and closes, unless the user keeps the dialog open to change a
  // plain-text connection to another host.
  void Confirm();
  // Whether the password may go as plain text: always to this machine; to another host only
  // when the user says so (or the settings read from the file already said so).
  bool PlainTextAccepted();
  // The choice in the combo box, and back; the entries follow TMailSecurity's order of
  // preference: SSL/TLS, STARTTLS, None.
  TMailSecurity SecurityChoice() const;
  TMailProtocol ProtocolChoice() const;
  void ChoiceChanged();
  void ShowServerProblem(const TServerItemError& Problem);
  std::string HostTyped() const;
  TMailSettings SettingsShown() const;
  void UpdateWarning();

  // The text of an edit as bytes: the bytes read from the file while the shown text is
  // unchanged, so that OK without a change stores exactly what was read.
  std::string EditBytes(const QString& Shown, const std::string& Loaded) const;

  TCommands& FCommands;
  TSettingsPassword FPassword;
  TMailSettings FLoaded;
  bool FFileRead = false;
  TMailSecurity FShownSecurity = TMailSecurity::SslTls;
  TMailProtocol FShownProtocol = TMailProtocol::Pop3;
};
