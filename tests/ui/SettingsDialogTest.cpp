#include "ModalHelper.h"

#include "app/Form1.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/frmSettings.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

void Type(QLineEdit* Edit, const QString& Text) {
  Edit->selectAll();
  QTest::keyClick(Edit, Qt::Key_Delete);
  QTest::keyClicks(Edit, Text);
}

} // namespace

class SettingsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;
  std::unique_ptr<TMainWindow> W;
  std::string Path;

  void Open(std::string File) {
    Path = std::move(File);
    W = std::make_unique<TMainWindow>(Path);
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
  }

  // Opens the dialog with a real click on the menu bar and runs Action on it.
  bool WithDialog(std::function<void(TfrmSettings*)> Action) {
    auto Watch = WhenModal<TfrmSettings>(std::move(Action));
    QMenuBar* Bar = W->menuBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->actionGeometry(W->Settings1).center());
    return Watch->Answered && QApplication::activeModalWidget() == nullptr;
  }

private slots:
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
  }
  void cleanup() {
    W.reset();
    Dir.reset();
  }

  void dialogShowsTheFileAndItsLayout() {
    SaveSettings(Dir->filePath("login.inf").toStdString(),
                 {"pop.example.com", "alice", "s3cret", "Re:  hello"});
    Open(Dir->filePath("login.inf").toStdString());
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      QCOMPARE(D->windowTitle(), QString("Dialog"));
      QCOMPARE(D->size(), QSize(326, 241));
      QCOMPARE(D->minimumSize(), D->maximumSize());
      QCOMPARE(D->PageControl1->count(), 3);
      QCOMPARE(D->PageControl1->tabText(0), QString("Login"));
      QCOMPARE(D->PageControl1->tabText(1), QString("Preferences"));
      QCOMPARE(D->PageControl1->tabText(2), QString("Connection"));
      QCOMPARE(D->PageControl1->currentIndex(), 0);
      QCOMPARE(D->edtHost->text(), QString("pop.example.com"));
      QCOMPARE(D->edtUser->text(), QString("alice"));
      QCOMPARE(D->edtPassword->text(), QString("s3cret"));
      QCOMPARE(D->edtPassword->echoMode(), QLineEdit::Password);
      QCOMPARE(D->edtPassword->displayText(), QString("******"));
      QCOMPARE(D->memFilters->toPlainText(), QString("Re: hello"));
      QVERIFY(!D->memFilters->isEnabled());
      QCOMPARE(D->Label4->text(), QString("Mail Account Server Information:"));
      QCOMPARE(D->Label1->text(), QString("Host"));
      QCOMPARE(D->Label2->text(), QString("Account name"));
      QCOMPARE(D->Label3->text(), QString("Password"));
      QCOMPARE(D->Label5->text(),
               QString("Optional subject keywords that must be filtered for deletion"));
      QCOMPARE(D->edtHost->geometry(), QRect(120, 56, 121, 21));
      QCOMPARE(D->edtUser->geometry(), QRect(120, 88, 121, 21));
      QCOMPARE(D->edtPassword->geometry(), QRect(120, 120, 121, 21));
      QCOMPARE(D->OKBtn->geometry(), QRect(79, 180, 75, 25));
      QCOMPARE(D->CancelBtn->geometry(), QRect(159, 180, 75, 25));
      QCOMPARE(D->memFilters->geometry(), QRect(16, 56, 273, 89));
      QCOMPARE(D->OKBtn->parentWidget(), D->TabSheet1);
      QCOMPARE(D->CancelBtn->parentWidget(), D->TabSheet1);
      QVERIFY(D->OKBtn->isDefault());
      QCOMPARE(D->OKBtn->nextInFocusChain(), D->CancelBtn);
      QCOMPARE(D->CancelBtn->nextInFocusChain(), D->edtHost);
      QCOMPARE(D->edtHost->nextInFocusChain(), D->edtUser);
      QCOMPARE(D->edtUser->nextInFocusChain(), D->edtPassword);
      QTest::mouseClick(D->CancelBtn, Qt::LeftButton);
    }));
  }

  void okWithoutChangesKeepsTheStoredValues() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    // A password in Latin-1 bytes and one with a blank, as an older file may hold them.
    WriteText(File, "pop.example.com,bob,\"p\xe9 w\",one  two,three,");
    Open(File);
    for (int Round = 0; Round < 3; ++Round)
      QVERIFY(WithDialog([](TfrmSettings* D) { QTest::mouseClick(D->OKBtn, Qt::LeftButton); }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop.example.com,bob,\"p\xe9 w\",one two three,"));
    QCOMPARE(W->Form().FPassword, std::string("p\xe9 w"));
    QCOMPARE(W->Form().FFilterText, std::string("one two three"));
  }

  void typedValuesAreSavedAndAppliedAtOnce() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"old.example.com", "old", "old", "keep me"});
    Open(File);
    QVERIFY(WithDialog([](TfrmSettings* D) {
      Type(D->edtHost, "mail.example.org");
      Type(D->edtUser, "");
      Type(D->edtPassword, "new pass, with comma");
      QTest::mouseClick(D->OKBtn, Qt::LeftButton);
    }));
    QCOMPARE(W->Form().FHost, std::string("mail.example.org"));
    QCOMPARE(W->Form().FUser, std::string());
    QCOMPARE(W->Form().FPassword, std::string("new pass, with comma"));
    QCOMPARE(W->Form().FFilterText, std::string("keep me"));
    TMailSettings Stored;
    QVERIFY(LoadSettings(File, Stored));
    QCOMPARE(Stored.Host, std::string("mail.example.org"));
    QCOMPARE(Stored.User, std::string());
    QCOMPARE(Stored.Password, std::string("new pass, with comma"));
    QCOMPARE(Stored.FilterText, std::string("keep me"));

    // Enter presses OK.
    QVERIFY(WithDialog([](TfrmSettings* D) {
      Type(D->edtHost, "");
      QTest::keyClick(D->edtHost, Qt::Key_Return);
    }));
    QVERIFY(W->Form().FHost.empty());
    QVERIFY(LoadSettings(File, Stored));
    QVERIFY(Stored.Host.empty());
  }

  void cancelAndEscapeChangeNothing_data() {
    QTest::addColumn<bool>("Escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
  }
  void cancelAndEscapeChangeNothing() {
    QFETCH(bool, Escape);
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"pop.example.com", "alice", "pw", ""});
    const std::string Before = ReadAll(File);
    Open(File);
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Type(D->edtHost, "other.example.com");
      Type(D->edtPassword, "changed");
      if (Escape)
        QTest::keyClick(D->edtPassword, Qt::Key_Escape);
      else
        QTest::mouseClick(D->CancelBtn, Qt::LeftButton);
    }));
    QCOMPARE(ReadAll(File), Before);
    QCOMPARE(W->Form().FHost, std::string("pop.example.com"));
    QCOMPARE(W->Form().FPassword, std::string("pw"));
  }

  void eachOpeningReadsTheFileAnew() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"first.example.com", "a", "b", ""});
    Open(File);
    QString Seen;
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Seen = D->edtHost->text();
      D->reject();
    }));
    QCOMPARE(Seen, QString("first.example.com"));
    SaveSettings(File, {"second.example.com", "a", "b", "x"});
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Seen = D->edtHost->text() + "|" + D->memFilters->toPlainText();
      D->reject();
    }));
    QCOMPARE(Seen, QString("second.example.com|x"));
    // The window's own values change only through OK.
    QCOMPARE(W->Form().FHost, std::string("first.example.com"));

    QFile::remove(QString::fromStdString(File));
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Seen = D->edtHost->text() + D->edtUser->text() + D->edtPassword->text() +
             D->memFilters->toPlainText();
      D->reject();
    }));
    QVERIFY(Seen.isEmpty());
  }

  void failedSaveShowsTheErrorAndKeepsTheOldSettings_data() {
    QTest::addColumn<bool>("DirectoryInPlace");
    QTest::newRow("directory missing") << false;
    QTest::newRow("directory in the file's place") << true;
  }
  void failedSaveShowsTheErrorAndKeepsTheOldSettings() {
    QFETCH(bool, DirectoryInPlace);
    // Tests run as root, whom permissions do not stop: make the path itself unusable.
    QVERIFY(QDir(Dir->path()).mkdir("app"));
    const std::string File = Dir->filePath("app/login.inf").toStdString();
    SaveSettings(File, {"old.example.com", "alice", "pw", "old filter"});
    Open(File);
    QCOMPARE(W->Form().FHost, std::string("old.example.com"));
    if (DirectoryInPlace) {
      QVERIFY(QFile::remove(QString::fromStdString(File)));
      QVERIFY(QDir(Dir->path()).mkdir("app/login.inf"));
    } else {
      QVERIFY(QDir(Dir->path()).rename("app", "moved"));
    }

    QString Title, Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    int Buttons = 0;
    std::shared_ptr<TModalWatch> ErrorWatch;
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      QVERIFY(D->edtHost->text().isEmpty());
      Type(D->edtHost, "new.example.com");
      ErrorWatch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
        Title = Box->windowTitle();
        Text = Box->text();
        Icon = Box->icon();
        Buttons = Box->buttons().size();
        QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
      });
      QTest::mouseClick(D->OKBtn, Qt::LeftButton);
    }));
    QVERIFY(ErrorWatch && ErrorWatch->Answered);
    QCOMPARE(Text, QString::fromStdString("Cannot create file " + File + "."));
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Buttons, 1);
    QCOMPARE(W->Form().FHost, std::string("old.example.com"));
    QCOMPARE(W->Form().FFilterText, std::string("old filter"));

    if (!DirectoryInPlace) {
      // Reopened once the directory is back, the dialog shows the old file's values.
      QVERIFY(QDir(Dir->path()).rename("moved", "app"));
      QString Seen;
      QVERIFY(WithDialog([&](TfrmSettings* D) {
        Seen = D->edtHost->text();
        D->reject();
      }));
      QCOMPARE(Seen, QString("old.example.com"));
    }
  }

  // The choice made on the Connection tab is stored, applied, and shown again on reopening; the
  // port follows the choice only while it is the usual one.
  void connectionChoiceIsStoredAndShownAgain() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    Open(File);
    auto Shown = [](TfrmSettings* D) {
      return D->cbSecurity->currentText() + " " + QString::number(D->edtPort->value()) +
             (D->lblPlainWarning->isHidden() ? "" : " warned");
    };
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      // New settings start secure.
      QCOMPARE(Shown(D), QString("SSL/TLS 995"));
      Type(D->edtHost, "mail.example.com");
      Type(D->edtUser, "alice");
      QTest::keyClick(D->cbSecurity, Qt::Key_Down);
      QCOMPARE(Shown(D), QString("STARTTLS 110"));
      QTest::keyClick(D->cbSecurity, Qt::Key_Down);
      QCOMPARE(Shown(D), QString("None 110 warned"));
      QCOMPARE(D->lblPlainWarning->text(), QString("Others on the network can read the password."));
      Type(D->edtHost, "127.0.0.1");
      // No warning for this machine itself.
      QCOMPARE(Shown(D), QString("None 110"));
      Type(D->edtHost, "mail.example.com");
      D->edtPort->selectAll();
      QTest::keyClicks(D->edtPort, "2110");
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      QTest::mouseClick(D->OKBtn, Qt::LeftButton);
    }));
    QCOMPARE(W->Form().Pop3Session1.Security, TPop3Session::scNone);
    QCOMPARE(W->Form().Pop3Session1.Port, 2110);
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("mail.example.com:2110,alice,,,"));

    QVERIFY(WithDialog([&](TfrmSettings* D) {
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      QTest::keyClick(D->cbSecurity, Qt::Key_Up);
      QTest::keyClick(D->cbSecurity, Qt::Key_Up);
      // A port of one's own stays.
      QCOMPARE(Shown(D), QString("SSL/TLS 2110"));
      QTest::mouseClick(D->OKBtn, Qt::LeftButton);
    }));
    QCOMPARE(W->Form().Pop3Session1.Security, TPop3Session::scImplicitTls);
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:2110,alice,,,"));
    QString Seen;
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Seen = Shown(D);
      D->reject();
    }));
    QCOMPARE(Seen, QString("SSL/TLS 2110"));

    // A file from before the choice existed means no security on 110.
    WriteText(File, "old.example.com,bob,pw,");
    QVERIFY(WithDialog([&](TfrmSettings* D) {
      Seen = Shown(D);
      D->reject();
    }));
    QCOMPARE(Seen, QString("None 110 warned"));
  }

private:
  static void WriteText(const std::string& File, const std::string& Text) {
    std::ofstream Out(File, std::ios::binary);
    Out << EncryptText(Text, SettingsKeyStart);
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "SettingsDialogTest.moc"
