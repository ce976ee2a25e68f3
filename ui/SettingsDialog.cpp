/*
 * Builds the three-tab settings dialog by hand at fixed pixel positions, fills it from the
 * settings file and keyring through LoadStoredSettings, and keeps port, warning and error marks in
 * step with the choices. Both OK buttons go to Confirm, which first asks about plain-text
 * passwords; SaveAndApply then checks the server, saves through TSettingsPassword and only then
 * hands the values to TCommands. EditBytes keeps unedited texts byte for byte as they were read,
 * and FShownProtocol and FShownSecurity remember the last choice so that a usual port can follow a
 * new one.
 */
#include "ui/SettingsDialog.h"

#include "app/Commands.h"
#include "settings/ServerItem.h"
#include "settings/SettingsFile.h"
#include "ui/Artwork.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextBlock>

TSettingsDialog::TSettingsDialog(TCommands& Commands, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FCommands(Commands), FPassword(Commands.Keyring()) {
  setObjectName(QStringLiteral("SettingsDialog"));
  setWindowTitle(QStringLiteral("Dialog"));
  setFont(DesignFont());
  // The dialog and its tab widget share one fixed size, and every child below is placed at
  // absolute coordinates.
  setFixedSize(326, 241);

  Tabs = new QTabWidget(this);
  Tabs->setObjectName(QStringLiteral("Tabs"));
  Tabs->setGeometry(0, 0, 326, 241);
  LoginTab = new QWidget;
  LoginTab->setObjectName(QStringLiteral("LoginTab"));
  PreferencesTab = new QWidget;
  PreferencesTab->setObjectName(QStringLiteral("PreferencesTab"));
  Tabs->addTab(LoginTab, QStringLiteral("Login"));
  Tabs->addTab(PreferencesTab, QStringLiteral("Preferences"));
  ConnectionTab = new QWidget;
  ConnectionTab->setObjectName(QStringLiteral("ConnectionTab"));
  Tabs->addTab(ConnectionTab, QStringLiteral("Connection"));

  AccountFrame = new QFrame(LoginTab);
  AccountFrame->setObjectName(QStringLiteral("AccountFrame"));
  AccountFrame->setGeometry(8, 8, 297, 161);
  AccountFrame->setFrameStyle(QFrame::Box | QFrame::Sunken);

  // Each label is sized to its text; the position given is its top-left corner only.
  auto AddLabel = [](QWidget* Parent, const char* Name, int Left, int Top, const char* Text) {
    auto* L = new QLabel(QLatin1String(Text), Parent);
    L->setObjectName(QLatin1String(Name));
    L->move(Left, Top);
    L->adjustSize();
    return L;
  };
  // Edits all go on the Login tab, 121 by 21 pixels at x 120, so only their top differs.
  auto AddEdit = [&](const char* Name, int Top) {
    auto* E = new QLineEdit(LoginTab);
    E->setObjectName(QLatin1String(Name));
    E->setGeometry(120, Top, 121, 21);
    return E;
  };
  AccountCaption = AddLabel(LoginTab, "AccountCaption", 24, 32, "Mail Account Server Information:");
  // Labels sit a little lower than their edits, level with the edit's text.
  HostLabel = AddLabel(LoginTab, "HostLabel", 24, 61, "Host");
  UserLabel = AddLabel(LoginTab, "UserLabel", 24, 93, "Account name");
  PasswordLabel = AddLabel(LoginTab, "PasswordLabel", 24, 125, "Password");
  HostEdit = AddEdit("HostEdit", 56);
  UserEdit = AddEdit("UserEdit", 88);
  PasswordEdit = AddEdit("PasswordEdit", 120);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  // Every character shows as "*", whatever the style's own mask character.
  PasswordEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));

  OkButton = new QPushButton(QStringLiteral("OK"), LoginTab);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setGeometry(79, 180, 75, 25);
  OkButton->setDefault(true);
  CancelDialogButton = new QPushButton(QStringLiteral("Cancel"), LoginTab);
  CancelDialogButton->setObjectName(QStringLiteral("CancelDialogButton"));
  CancelDialogButton->setGeometry(159, 180, 75, 25);

  KeywordCaption = AddLabel(PreferencesTab, "KeywordCaption", 16, 32,
                            "Optional subject keywords that must be filtered for deletion");
  // Wider than the design's font allows for, the text wraps within the page.
  KeywordCaption->setWordWrap(true);
  // The caption's bottom is kept at 54, just above the edit at 56: a wrapped height of 34 places
  // it at 20, while a height of 17 leaves it at 32.
  int CaptionHeight = KeywordCaption->heightForWidth(290);
  KeywordCaption->setGeometry(16, qMin(32, 54 - CaptionHeight), 290, CaptionHeight);
  KeywordEdit = new QPlainTextEdit(PreferencesTab);
  KeywordEdit->setObjectName(QStringLiteral("KeywordEdit"));
  KeywordEdit->setGeometry(16, 56, 273, 89);
  // Shown disabled, so the user cannot type keywords; SettingsShown still reads its first line.
  KeywordEdit->setEnabled(false);

  ProtocolLabel = AddLabel(ConnectionTab, "ProtocolLabel", 16, 29, "Protocol");
  ProtocolBox = new QComboBox(ConnectionTab);
  ProtocolBox->setObjectName(QStringLiteral("ProtocolBox"));
  ProtocolBox->addItems({QStringLiteral("POP3"), QStringLiteral("IMAP")});
  ProtocolBox->setGeometry(152, 24, 121, 21);
  SecurityLabel = AddLabel(ConnectionTab, "SecurityLabel", 16, 61, "Connection security");
  SecurityBox = new QComboBox(ConnectionTab);
  SecurityBox->setObjectName(QStringLiteral("SecurityBox"));
  SecurityBox->addItems(
      {QStringLiteral("SSL/TLS"), QStringLiteral("STARTTLS"), QStringLiteral("None")});
  SecurityBox->setGeometry(152, 56, 121, 21);
  PortLabel = AddLabel(ConnectionTab, "PortLabel", 16, 93, "Port");
  PortEdit = new QSpinBox(ConnectionTab);
  PortEdit->setObjectName(QStringLiteral("PortEdit"));
  // The spin box cannot hold 0 or a value above 65535.
  PortEdit->setRange(1, 65535);
  PortEdit->setGeometry(152, 88, 73, 21);
  PlainTextWarning =
      new QLabel(QStringLiteral("Others on the network can read the password."), ConnectionTab);
  PlainTextWarning->setObjectName(QStringLiteral("PlainTextWarning"));
  PlainTextWarning->setGeometry(16, 124, 290, 17);
  PlainTextWarning->setStyleSheet(QStringLiteral("color: #a00000"));
  // Hidden until UpdateWarning finds no security and a host other than this machine.
  PlainTextWarning->hide();
  KeyringBox =
      new QCheckBox(QStringLiteral("Keep the password in the desktop keyring"), ConnectionTab);
  KeyringBox->setObjectName(QStringLiteral("KeyringBox"));
  KeyringBox->setGeometry(16, 150, 290, 21);
  // What is wrong with the server's address, read from the file or typed: shown under the
  // account's fields until it is mended.
  ServerProblem = new QLabel(LoginTab);
  ServerProblem->setObjectName(QStringLiteral("ServerProblem"));
  ServerProblem->setGeometry(24, 146, 275, 17);
  ServerProblem->setStyleSheet(QStringLiteral("color: #a00000"));
  ServerProblem->setTextFormat(Qt::PlainText);
  ServerProblem->hide();
  connect(ProtocolBox, &QComboBox::currentIndexChanged, this, [this] { ChoiceChanged(); });
  // The Connection tab confirms and cancels on its own, in the Login tab's places.
  ConnectionOkButton = new QPushButton(QStringLiteral("OK"), ConnectionTab);
  ConnectionOkButton->setObjectName(QStringLiteral("ConnectionOkButton"));
  ConnectionOkButton->setGeometry(79, 180, 75, 25);
  ConnectionCancelButton = new QPushButton(QStringLiteral("Cancel"), ConnectionTab);
  ConnectionCancelButton->setObjectName(QStringLiteral("ConnectionCancelButton"));
  ConnectionCancelButton->setGeometry(159, 180, 75, 25);
  connect(SecurityBox, &QComboBox::currentIndexChanged, this, [this] { ChoiceChanged(); });
  // Typing a host re-checks the warning, since a loopback host needs none.
  connect(HostEdit, &QLineEdit::textChanged, this, [this] { UpdateWarning(); });

  // Tab order on the Login tab runs OK, Cancel, then the three account edits.
  setTabOrder(OkButton, CancelDialogButton);
  setTabOrder(CancelDialogButton, HostEdit);
  setTabOrder(HostEdit, UserEdit);
  setTabOrder(UserEdit, PasswordEdit);

  for (QPushButton* Ok : {OkButton, ConnectionOkButton})
    connect(Ok, &QPushButton::clicked, this, [this] { Confirm(); });
  for (QPushButton* Cancel : {CancelDialogButton, ConnectionCancelButton})
    connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Enter presses the OK of the tab in view.
  connect(Tabs, &QTabWidget::currentChanged, this, [this](int Index) {
    if (Index == Tabs->indexOf(ConnectionTab))
      ConnectionOkButton->setDefault(true);
    else
      OkButton->setDefault(true);
  });

  Tabs->setCurrentIndex(0);
  // Loading comes after the connections; LoadStoredSettings blocks the combo boxes' signals itself
  // so that loading does not move the port.
  LoadStoredSettings();
}

void TSettingsDialog::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (Tabs->currentWidget() == LoginTab)
    HostEdit->setFocus(Qt::OtherFocusReason);
}

bool TSettingsDialog::PlainTextAccepted() {
  const TMailSecurity Security = SecurityChoice();
  const std::string Host = HostTyped();
  // No question for a secure choice, an empty host, or a loopback host.
  if (Security != TMailSecurity::None || Host.empty() || IsLoopbackHost(Host))
    return true;
  // Settings read that way already were accepted when they were made.
  if (FFileRead && FLoaded.Security == TMailSecurity::None && FLoaded.Host == Host)
    return true;
  const auto Answer = QMessageBox::warning(
      this, ApplicationTitle(),
      QStringLiteral("With the connection security \"None\", the password for %1 travels as "
                     "plain text, and others on the network can read it.\n\nSave these settings "
                     "anyway?")
          .arg(HostEdit->text().trimmed()),
      QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
  if (Answer == QMessageBox::Save)
    return true;
  Tabs->setCurrentWidget(ConnectionTab);
  SecurityBox->setFocus(Qt::OtherFocusReason);
  return false;
}

void TSettingsDialog::Confirm() {
  if (!PlainTextAccepted())
    return;
  bool Keep = false;
  // SaveAndApply returns false when it has marked a field or reported a failed save, and the
  // dialog stays open; an exception shows the error box and leaves Keep false, so the dialog then
  // closes.
  CallGuarded([&] { Keep = !SaveAndApply(); });
  if (!Keep)
    accept();
}

void TSettingsDialog::LoadStoredSettings() {
  // Reset first so that fields the file does not hold keep their defaults.
  FLoaded = TMailSettings{};
  const TSettingsLoad Load = LoadSettingsFile(FCommands.SettingsFile(), FLoaded);
  // A file whose server address cannot be used still gives its account; the field that is
  // wrong says why.
  const bool Loaded = Load.Status == TSettingsLoadStatus::Loaded ||
                      Load.Status == TSettingsLoadStatus::NoHost ||
                      Load.Status == TSettingsLoadStatus::BadHostItem;
  // Any other status drops whatever the load filled in, so the dialog starts from defaults.
  if (!Loaded)
    FLoaded = TMailSettings{};
  // Only a fully loaded file counts as read: it alone gives its own security and port, and only it
  // lets PlainTextAccepted skip the question.
  FFileRead = Load.Status == TSettingsLoadStatus::Loaded;
  const TPasswordRead Password =
      FPassword.Read(FLoaded, FFileRead || Load.Status == TSettingsLoadStatus::NoHost);
  KeyringBox->setChecked(Password.Suggested == TPasswordPlace::Keyring);
  // New settings start secure; a file read keeps its own choice (None on 110 when it was
  // written before the choice existed).
  FShownProtocol = FLoaded.Protocol;
  FShownSecurity = FFileRead ? FLoaded.Security : TMailSecurity::SslTls;
  // Signals are blocked so that setting the indexes does not run ChoiceChanged, which could move
  // the port.
  for (QComboBox* Box : {ProtocolBox, SecurityBox})
    Box->blockSignals(true);
  ProtocolBox->setCurrentIndex(FShownProtocol == TMailProtocol::Imap ? 1 : 0);
  SecurityBox->setCurrentIndex(FShownSecurity == TMailSecurity::SslTls     ? 0
                               : FShownSecurity == TMailSecurity::StartTls ? 1
                                                                           : 2);
  for (QComboBox* Box : {ProtocolBox, SecurityBox})
    Box->blockSignals(false);
  // Without a file read, the port is the default for the shown protocol with SSL/TLS.
  PortEdit->setValue(FFileRead ? FLoaded.Port : DefaultPort(FShownProtocol, FShownSecurity));
  HostEdit->setText(ToQString(FLoaded.Host));
  UserEdit->setText(ToQString(FLoaded.User));
  PasswordEdit->setText(ToQString(FLoaded.Password));
  // Cleared first so that an empty filter also empties the editor when the dialog reloads.
  KeywordEdit->clear();
  if (!FLoaded.FilterText.empty())
    KeywordEdit->setPlainText(ToQString(FLoaded.FilterText));
  // Only a bad host item shows a reason; the empty reason in every other case hides the label and
  // removes earlier marks.
  ShowServerProblem(Load.Status == TSettingsLoadStatus::BadHostItem
                        ? TServerItemError{Load.Field, Load.Reason}
                        : TServerItemError{TServerField::Host, std::string()});
  UpdateWarning();
}

void TSettingsDialog::ShowServerProblem(const TServerItemError& Problem) {
  ServerProblem->setText(ToQString(Problem.Reason));
  ServerProblem->setVisible(!Problem.Reason.empty());
  // The marks of all three fields are cleared on each call, so only the latest problem is shown.
  for (QWidget* Field : {static_cast<QWidget*>(HostEdit), static_cast<QWidget*>(PortEdit),
                         static_cast<QWidget*>(ProtocolBox)})
    Field->setStyleSheet(QString());
  if (Problem.Reason.empty())
    return;
  // Port problems mark the port, connection problems the protocol box, and every other field the
  // host.
  QWidget* Wrong = Problem.Field == TServerField::Port         ? static_cast<QWidget*>(PortEdit)
                   : Problem.Field == TServerField::Connection ? static_cast<QWidget*>(ProtocolBox)
                                                               : static_cast<QWidget*>(HostEdit);
  Wrong->setStyleSheet(QStringLiteral("border: 1px solid #a00000"));
  Wrong->setToolTip(ToQString(Problem.Reason));
}

TMailProtocol TSettingsDialog::ProtocolChoice() const {
  // Any index but 1 reads as POP3.
  return ProtocolBox->currentIndex() == 1 ? TMailProtocol::Imap : TMailProtocol::Pop3;
}

TMailSecurity TSettingsDialog::SecurityChoice() const {
  switch (SecurityBox->currentIndex()) {
  case 0:
    return TMailSecurity::SslTls;
  case 1:
    return TMailSecurity::StartTls;
  // Index 2, and -1 for an empty box, read as None.
  default:
    return TMailSecurity::None;
  }
}

// A port left at the old choice's usual number follows to the new one's; any other port is the
// user's own and stays.
void TSettingsDialog::ChoiceChanged() {
  const TMailProtocol Protocol = ProtocolChoice();
  const TMailSecurity Security = SecurityChoice();
  // Example: shown POP3 with SSL/TLS and the port at that pair's default; choosing IMAP sets
  // IMAP's default for SSL/TLS, while a port the user changed stays.
  if (PortEdit->value() == DefaultPort(FShownProtocol, FShownSecurity))
    PortEdit->setValue(DefaultPort(Protocol, Security));
  // Remembered after the check, so the next change compares against this choice.
  FShownProtocol = Protocol;
  FShownSecurity = Security;
  UpdateWarning();
}

void TSettingsDialog::UpdateWarning() {
  PlainTextWarning->setVisible(SecurityChoice() == TMailSecurity::None &&
                               !IsLoopbackHost(HostTyped()));
}

std::string TSettingsDialog::EditBytes(const QString& Shown, const std::string& Loaded) const {
  // Example: a Latin-1 byte E9 read from the file shows as "é"; left unchanged, the single byte is
  // kept rather than its two UTF-8 bytes.
  if (Shown == ToQString(Loaded))
    return Loaded;
  return FromQString(Shown);
}

// The host as typed, without the brackets that an IPv6 address is written with in a URL.
std::string TSettingsDialog::HostTyped() const {
  QString Host = HostEdit->text().trimmed();
  // Example: "[::1]" becomes "::1"; "[]" is left alone, being only two characters.
  if (Host.size() > 2 && Host.startsWith(QLatin1Char('[')) && Host.endsWith(QLatin1Char(']')))
    Host = Host.mid(1, Host.size() - 2);
  return EditBytes(Host, FLoaded.Host);
}

TMailSettings TSettingsDialog::SettingsShown() const {
  TMailSettings Settings;
  Settings.Host = HostTyped();
  // User and password are not trimmed, unlike the host.
  Settings.User = EditBytes(UserEdit->text(), FLoaded.User);
  Settings.Password = EditBytes(PasswordEdit->text(), FLoaded.Password);
  // Only the first line of the keyword editor is stored.
  Settings.FilterText = EditBytes(KeywordEdit->document()->firstBlock().text(), FLoaded.FilterText);
  Settings.Protocol = ProtocolChoice();
  Settings.Security = SecurityChoice();
  Settings.Port = PortEdit->value();
  return Settings;
}

bool TSettingsDialog::SaveAndApply() {
  const TMailSettings Settings = SettingsShown();
  TServerItemError Problem;
  // An empty host skips the server check and is saved as it is.
  if (!Settings.Host.empty() && !CheckServerSettings(Settings, Problem)) {
    ShowServerProblem(Problem);
    // A host problem opens the Login tab, any other the Connection tab.
    Tabs->setCurrentWidget(Problem.Field == TServerField::Host ? LoginTab : ConnectionTab);
    return false;
  }
  const TPasswordSave Saved =
      FPassword.Save(FCommands.SettingsFile(), Settings,
                     KeyringBox->isChecked() ? TPasswordPlace::Keyring : TPasswordPlace::File);
  // A failed save applies nothing and keeps the dialog open, pointing the user at the keyring
  // check box by its own text.
  if (!Saved.Saved) {
    ShowErrorBox("The password cannot be kept in the desktop keyring, so nothing was saved. " +
                 Saved.Keyring.Message +
                 "\n\nTo keep the password in the settings file instead, clear \"" +
                 FromQString(KeyringBox->text()) + "\" on the Connection tab.");
    return false;
  }
  // Applied only after a successful save, so the window never runs on unsaved settings.
  FCommands.ApplySettings(Settings);
  // A keyring still holding an old password is only reported: the new settings are saved and
  // applied, and SaveAndApply still returns true.
  if (Saved.Keyring.Status != TKeyringStatus::Ok)
    ShowErrorBox("The settings were saved, but the password kept before could not be removed "
                 "from the desktop keyring. " +
                 Saved.Keyring.Message);
  return true;
}
