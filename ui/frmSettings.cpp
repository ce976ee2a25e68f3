#include "ui/frmSettings.h"

#include "app/Form1.h"
#include "settings/SettingsFile.h"
#include "ui/Artwork.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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
  Label5->setGeometry(16, qMin(32, 54 - Label5Height), 290, Label5Height);
  memFilters = new QPlainTextEdit(TabSheet2);
  memFilters->setObjectName(QStringLiteral("memFilters"));
  memFilters->setGeometry(16, 56, 273, 89);
  memFilters->setEnabled(false);

  setTabOrder(OKBtn, CancelBtn);
  setTabOrder(CancelBtn, edtHost);
  setTabOrder(edtHost, edtUser);
  setTabOrder(edtUser, edtPassword);

  connect(OKBtn, &QPushButton::clicked, this, [this] {
    CallGuarded([this] { OKBtnClick(); });
    accept();
  });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  PageControl1->setCurrentIndex(0);
  FormCreate();
}

void TfrmSettings::FormCreate() {
  if (!LoadSettings(FForm.SettingsFile(), FLoaded))
    FLoaded = TMailSettings{};
  edtHost->setText(ToQString(FLoaded.Host));
  edtUser->setText(ToQString(FLoaded.User));
  edtPassword->setText(ToQString(FLoaded.Password));
  memFilters->clear();
  if (!FLoaded.FilterText.empty())
    memFilters->setPlainText(ToQString(FLoaded.FilterText));
}

std::string TfrmSettings::EditBytes(const QString& Shown, const std::string& Loaded) const {
  if (Shown == ToQString(Loaded))
    return Loaded;
  return FromQString(Shown);
}

void TfrmSettings::OKBtnClick() {
  TMailSettings Settings;
  Settings.Host = EditBytes(edtHost->text(), FLoaded.Host);
  Settings.User = EditBytes(edtUser->text(), FLoaded.User);
  Settings.Password = EditBytes(edtPassword->text(), FLoaded.Password);
  Settings.FilterText = EditBytes(memFilters->document()->firstBlock().text(), FLoaded.FilterText);
  SaveSettings(FForm.SettingsFile(), Settings);
  FForm.ApplySettings(Settings);
}
