/*
 * Builds the settings dialog by hand as a fixed 326 by 241 window with three tabs, then fills it
 * from the settings file through FormCreate at the end of the constructor. On OK it builds a
 * TMailSettings from the controls, saves it and passes it to the main form. FLoaded keeps what was
 * read for the dialog's whole life, so EditBytes can return the original bytes of fields the user
 * left alone. FShownSecurity records which security choice the port field was last set for, so
 * SecurityChanged can tell a default port from one the user typed.
 */
#include "ui/frmSettings.h"

#include "app/Form1.h"
#include "settings/ServerItem.h"
#include "settings/SettingsFile.h"
#include "ui/Artwork.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextBlock>

TfrmSettings::TfrmSettings(TForm1& Form, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FForm(Form) {
  setObjectName(QStringLiteral("frmSettings"));
  setWindowTitle(QStringLiteral("Dialog"));
  setFont(DesignFont());
  setFixedSize(326, 241);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setGeometry(0, 0, 326, 241);
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
  PageControl1->addTab(TabSheet1, QStringLiteral("Login"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Preferences"));
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
  PageControl1->addTab(TabSheet3, QStringLiteral("Connection"));

  Bevel1 = new QFrame(TabSheet1);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setGeometry(8, 8, 297, 161);
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);

  auto AddLabel = [](QWidget* Parent, const char* Name, int Left, int Top, const char* Text) {
    auto* L = new QLabel(QLatin1String(Text), Parent);
    L->setObjectName(QLatin1String(Name));
    L->move(Left, Top);
    L->adjustSize();
    return L;
  };
  // Every login edit shares the same left edge and size, so only its top varies; the tops step by
  // 32 from 56.
  auto AddEdit = [&](const char* Name, int Top) {
    auto* E = new QLineEdit(TabSheet1);
    E->setObjectName(QLatin1String(Name));
    E->setGeometry(120, Top, 121, 21);
    return E;
  };
  Label4 = AddLabel(TabSheet1, "Label4", 24, 32, "Mail Account Server Information:");
  // Labels sit a little lower than their edits, level with the edit's text.
  Label1 = AddLabel(TabSheet1, "Label1", 24, 61, "Host");
  Label2 = AddLabel(TabSheet1, "Label2", 24, 93, "Account name");
  Label3 = AddLabel(TabSheet1, "Label3", 24, 125, "Password");
  edtHost = AddEdit("edtHost", 56);
  edtUser = AddEdit("edtUser", 88);
  edtPassword = AddEdit("edtPassword", 120);
  edtPassword->setEchoMode(QLineEdit::Password);
  // Every character shows as "*", whatever the style's own mask character.
  edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));

  OKBtn = new QPushButton(QStringLiteral("OK"), TabSheet1);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setGeometry(79, 180, 75, 25);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), TabSheet1);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  CancelBtn->setGeometry(159, 180, 75, 25);

  Label5 = AddLabel(TabSheet2, "Label5", 16, 32,
                    "Optional subject keywords that must be filtered for deletion");
  // Wider than the design's font allows for, the text wraps within the page.
  Label5->setWordWrap(true);
  int Label5Height = Label5->heightForWidth(290);
  // The label's bottom is kept at 54 or higher, two pixels above the memo at 56. A wrapped height
  // of 30 gives a top of 24, while any height of 22 or less leaves the top at 32.
  Label5->setGeometry(16, qMin(32, 54 - Label5Height), 290, Label5Height);
  memFilters = new QPlainTextEdit(TabSheet2);
  memFilters->setObjectName(QStringLiteral("memFilters"));
  memFilters->setGeometry(16, 56, 273, 89);
  memFilters->setEnabled(false);

  Label6 = AddLabel(TabSheet3, "Label6", 16, 37, "Connection security");
  cbSecurity = new QComboBox(TabSheet3);
  cbSecurity->setObjectName(QStringLiteral("cbSecurity"));
  cbSecurity->addItems(
      {QStringLiteral("SSL/TLS"), QStringLiteral("STARTTLS"), QStringLiteral("None")});
  cbSecurity->setGeometry(152, 32, 121, 21);
  Label7 = AddLabel(TabSheet3, "Label7", 16, 69, "Port");
  edtPort = new QSpinBox(TabSheet3);
  edtPort->setObjectName(QStringLiteral("edtPort"));
  // A value outside this range cannot be entered, so the stored Port is never 0.
  edtPort->setRange(1, 65535);
  edtPort->setGeometry(152, 64, 73, 21);
  lblPlainWarning =
      new QLabel(QStringLiteral("Others on the network can read the password."), TabSheet3);
  lblPlainWarning->setObjectName(QStringLiteral("lblPlainWarning"));
  lblPlainWarning->setGeometry(16, 104, 290, 17);
  lblPlainWarning->setStyleSheet(QStringLiteral("color: #a00000"));
  // The label stays hidden until UpdateWarning decides otherwise, and FormCreate calls
  // UpdateWarning once the fields are filled.
  lblPlainWarning->hide();
  // A change of choice may move both the port and the warning, while a change of host affects only
  // the warning, since a loopback host needs none.
  connect(cbSecurity, &QComboBox::currentIndexChanged, this, [this] { SecurityChanged(); });
  connect(edtHost, &QLineEdit::textChanged, this, [this] { UpdateWarning(); });

  // The chain runs OK, Cancel, then the three login edits; the controls of the other tabs are not
  // placed in it here.
  setTabOrder(OKBtn, CancelBtn);
  setTabOrder(CancelBtn, edtHost);
  setTabOrder(edtHost, edtUser);
  setTabOrder(edtUser, edtPassword);

  // accept() runs once CallGuarded returns, whatever OKBtnClick did.
  connect(OKBtn, &QPushButton::clicked, this, [this] {
    CallGuarded([this] { OKBtnClick(); });
    accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  PageControl1->setCurrentIndex(0);
  FormCreate();
}

void TfrmSettings::FormCreate() {
  // FLoaded is reset when loading fails, so no value from a failed load reaches the edits.
  bool Loaded = LoadSettings(FForm.SettingsFile(), FLoaded);
  if (!Loaded)
    FLoaded = TMailSettings{};
  // New settings start secure; a file read keeps its own choice (None on 110 when it was
  // written before the choice existed).
  FShownSecurity = Loaded ? FLoaded.Security : TMailSecurity::SslTls;
  // Signals are off while the index is set, so SecurityChanged does not run against a port field
  // that still holds its initial value.
  cbSecurity->blockSignals(true);
  cbSecurity->setCurrentIndex(FShownSecurity == TMailSecurity::SslTls     ? 0
                              : FShownSecurity == TMailSecurity::StartTls ? 1
                                                                          : 2);
  cbSecurity->blockSignals(false);
  // A file's own port is kept as written; only new settings take the default port of the chosen
  // security.
  edtPort->setValue(Loaded ? FLoaded.Port : DefaultPort(FShownSecurity));
  edtHost->setText(ToQString(FLoaded.Host));
  edtUser->setText(ToQString(FLoaded.User));
  edtPassword->setText(ToQString(FLoaded.Password));
  memFilters->clear();
  if (!FLoaded.FilterText.empty())
    memFilters->setPlainText(ToQString(FLoaded.FilterText));
  UpdateWarning();
}

// Any index other than 0 or 1, including -1 for no selection, reads as None.
TMailSecurity TfrmSettings::SecurityChoice() const {
  switch (cbSecurity->currentIndex()) {
  case 0:
    return TMailSecurity::SslTls;
  case 1:
    return TMailSecurity::StartTls;
  default:
    return TMailSecurity::None;
  }
}

// A port left at the old choice's usual number follows to the new one's; any other port is the
// user's own and stays.
void TfrmSettings::SecurityChanged() {
  // For example, going from SSL/TLS to STARTTLS with the port still at the SSL/TLS default moves
  // it to the STARTTLS default. FShownSecurity is updated either way, so the next change compares
  // against the new choice's default.
  TMailSecurity Now = SecurityChoice();
  if (edtPort->value() == DefaultPort(FShownSecurity))
    edtPort->setValue(DefaultPort(Now));
  FShownSecurity = Now;
  UpdateWarning();
}

void TfrmSettings::UpdateWarning() {
  // The host is trimmed before the loopback test, so surrounding spaces do not make a local host
  // look remote.
  lblPlainWarning->setVisible(SecurityChoice() == TMailSecurity::None &&
                              !IsLoopbackHost(FromQString(edtHost->text().trimmed())));
}

std::string TfrmSettings::EditBytes(const QString& Shown, const std::string& Loaded) const {
  // Comparing after conversion keeps bytes that would not survive a round trip through ToQString
  // and FromQString, as long as the field is unchanged.
  if (Shown == ToQString(Loaded))
    return Loaded;
  return FromQString(Shown);
}

void TfrmSettings::OKBtnClick() {
  TMailSettings Settings;
  Settings.Host = EditBytes(edtHost->text(), FLoaded.Host);
  Settings.User = EditBytes(edtUser->text(), FLoaded.User);
  Settings.Password = EditBytes(edtPassword->text(), FLoaded.Password);
  // Only the memo's first line is read. When the loaded filter text spans several lines the
  // comparison fails, and just that line's bytes are stored.
  Settings.FilterText = EditBytes(memFilters->document()->firstBlock().text(), FLoaded.FilterText);
  // Security and Port come straight from the controls; only the text fields go through EditBytes.
  Settings.Security = SecurityChoice();
  Settings.Port = edtPort->value();
  SaveSettings(FForm.SettingsFile(), Settings);
  FForm.ApplySettings(Settings);
}
