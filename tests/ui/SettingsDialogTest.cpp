#include "ModalHelper.h"

#include "app/Commands.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/SettingsDialog.h"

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
  bool WithDialog(std::function<void(TSettingsDialog*)> Action) {
    auto Watch = WhenModal<TSettingsDialog>(std::move(Action));
    QMenuBar* Bar = W->menuBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->actionGeometry(W->SettingsAction).center());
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
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(D->windowTitle(), QString("Dialog"));
      QCOMPARE(D->size(), QSize(326, 241));
      QCOMPARE(D->minimumSize(), D->maximumSize());
      QCOMPARE(D->Tabs->count(), 3);
      QCOMPARE(D->Tabs->tabText(0), QString("Login"));
      QCOMPARE(D->Tabs->tabText(1), QString("Preferences"));
      QCOMPARE(D->Tabs->tabText(2), QString("Connection"));
      QCOMPARE(D->Tabs->currentIndex(), 0);
      QCOMPARE(D->HostEdit->text(), QString("pop.example.com"));
      QCOMPARE(D->UserEdit->text(), QString("alice"));
      QCOMPARE(D->PasswordEdit->text(), QString("s3cret"));
      QCOMPARE(D->PasswordEdit->echoMode(), QLineEdit::Password);
      QCOMPARE(D->PasswordEdit->displayText(), QString("******"));
      QCOMPARE(D->KeywordEdit->toPlainText(), QString("Re: hello"));
      QVERIFY(!D->KeywordEdit->isEnabled());
      QCOMPARE(D->AccountCaption->text(), QString("Mail Account Server Information:"));
      QCOMPARE(D->HostLabel->text(), QString("Host"));
      QCOMPARE(D->UserLabel->text(), QString("Account name"));
      QCOMPARE(D->PasswordLabel->text(), QString("Password"));
      QCOMPARE(D->KeywordCaption->text(),
               QString("Optional subject keywords that must be filtered for deletion"));
      QCOMPARE(D->HostEdit->geometry(), QRect(120, 56, 121, 21));
      QCOMPARE(D->UserEdit->geometry(), QRect(120, 88, 121, 21));
      QCOMPARE(D->PasswordEdit->geometry(), QRect(120, 120, 121, 21));
      QCOMPARE(D->OkButton->geometry(), QRect(79, 180, 75, 25));
      QCOMPARE(D->CancelDialogButton->geometry(), QRect(159, 180, 75, 25));
      QCOMPARE(D->KeywordEdit->geometry(), QRect(16, 56, 273, 89));
      QCOMPARE(D->OkButton->parentWidget(), D->LoginTab);
      QCOMPARE(D->CancelDialogButton->parentWidget(), D->LoginTab);
      QVERIFY(D->OkButton->isDefault());
      QCOMPARE(D->OkButton->nextInFocusChain(), D->CancelDialogButton);
      QCOMPARE(D->CancelDialogButton->nextInFocusChain(), D->HostEdit);
      QCOMPARE(D->HostEdit->nextInFocusChain(), D->UserEdit);
      QCOMPARE(D->UserEdit->nextInFocusChain(), D->PasswordEdit);
      QTest::mouseClick(D->CancelDialogButton, Qt::LeftButton);
    }));
  }

  void okWithoutChangesKeepsTheStoredValues() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    // A password in Latin-1 bytes and one with a blank, as an older file may hold them.
    WriteText(File, "pop.example.com,bob,\"p\xe9 w\",one  two,three,");
    Open(File);
    for (int Round = 0; Round < 3; ++Round)
      QVERIFY(
          WithDialog([](TSettingsDialog* D) { QTest::mouseClick(D->OkButton, Qt::LeftButton); }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop.example.com,bob,\"p\xe9 w\",one two three,"));
    QCOMPARE(W->Commands().Settings().Password, std::string("p\xe9 w"));
    QCOMPARE(W->Commands().Settings().FilterText, std::string("one two three"));
  }

  void typedValuesAreSavedAndAppliedAtOnce() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"old.example.com", "old", "old", "keep me"});
    Open(File);
    QVERIFY(WithDialog([](TSettingsDialog* D) {
      Type(D->HostEdit, "mail.example.org");
      Type(D->UserEdit, "");
      Type(D->PasswordEdit, "new pass, with comma");
      // The old file's plain text goes to another host now: the user confirms it.
      auto Warning =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Warning->Answered);
    }));
    QCOMPARE(W->Commands().Settings().Host, std::string("mail.example.org"));
    QCOMPARE(W->Commands().Settings().User, std::string());
    QCOMPARE(W->Commands().Settings().Password, std::string("new pass, with comma"));
    QCOMPARE(W->Commands().Settings().FilterText, std::string("keep me"));
    TMailSettings Stored;
    QVERIFY(LoadSettings(File, Stored));
    QCOMPARE(Stored.Host, std::string("mail.example.org"));
    QCOMPARE(Stored.User, std::string());
    QCOMPARE(Stored.Password, std::string("new pass, with comma"));
    QCOMPARE(Stored.FilterText, std::string("keep me"));

    // Enter presses OK.
    QVERIFY(WithDialog([](TSettingsDialog* D) {
      Type(D->HostEdit, "");
      QTest::keyClick(D->HostEdit, Qt::Key_Return);
    }));
    QVERIFY(W->Commands().Settings().Host.empty());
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
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Type(D->HostEdit, "other.example.com");
      Type(D->PasswordEdit, "changed");
      if (Escape)
        QTest::keyClick(D->PasswordEdit, Qt::Key_Escape);
      else
        QTest::mouseClick(D->CancelDialogButton, Qt::LeftButton);
    }));
    QCOMPARE(ReadAll(File), Before);
    QCOMPARE(W->Commands().Settings().Host, std::string("pop.example.com"));
    QCOMPARE(W->Commands().Settings().Password, std::string("pw"));
  }

  void eachOpeningReadsTheFileAnew() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"first.example.com", "a", "b", ""});
    Open(File);
    QString Seen;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = D->HostEdit->text();
      D->reject();
    }));
    QCOMPARE(Seen, QString("first.example.com"));
    SaveSettings(File, {"second.example.com", "a", "b", "x"});
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = D->HostEdit->text() + "|" + D->KeywordEdit->toPlainText();
      D->reject();
    }));
    QCOMPARE(Seen, QString("second.example.com|x"));
    // The window's own values change only through OK.
    QCOMPARE(W->Commands().Settings().Host, std::string("first.example.com"));

    QFile::remove(QString::fromStdString(File));
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = D->HostEdit->text() + D->UserEdit->text() + D->PasswordEdit->text() +
             D->KeywordEdit->toPlainText();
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
    QCOMPARE(W->Commands().Settings().Host, std::string("old.example.com"));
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
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QVERIFY(D->HostEdit->text().isEmpty());
      Type(D->HostEdit, "new.example.com");
      ErrorWatch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
        Title = Box->windowTitle();
        Text = Box->text();
        Icon = Box->icon();
        Buttons = Box->buttons().size();
        QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
      });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
    }));
    QVERIFY(ErrorWatch && ErrorWatch->Answered);
    QCOMPARE(Text, QString::fromStdString("Cannot create file " + File + "."));
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Buttons, 1);
    QCOMPARE(W->Commands().Settings().Host, std::string("old.example.com"));
    QCOMPARE(W->Commands().Settings().FilterText, std::string("old filter"));

    if (!DirectoryInPlace) {
      // Reopened once the directory is back, the dialog shows the old file's values.
      QVERIFY(QDir(Dir->path()).rename("moved", "app"));
      QString Seen;
      QVERIFY(WithDialog([&](TSettingsDialog* D) {
        Seen = D->HostEdit->text();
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
    auto Shown = [](TSettingsDialog* D) {
      return D->SecurityBox->currentText() + " " + QString::number(D->PortEdit->value()) +
             (D->PlainTextWarning->isHidden() ? "" : " warned");
    };
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      // New settings start secure.
      QCOMPARE(Shown(D), QString("SSL/TLS 995"));
      Type(D->HostEdit, "mail.example.com");
      Type(D->UserEdit, "alice");
      QTest::keyClick(D->SecurityBox, Qt::Key_Down);
      QCOMPARE(Shown(D), QString("STARTTLS 110"));
      QTest::keyClick(D->SecurityBox, Qt::Key_Down);
      QCOMPARE(Shown(D), QString("None 110 warned"));
      QCOMPARE(D->PlainTextWarning->text(),
               QString("Others on the network can read the password."));
      Type(D->HostEdit, "127.0.0.1");
      // No warning for this machine itself.
      QCOMPARE(Shown(D), QString("None 110"));
      Type(D->HostEdit, "mail.example.com");
      D->PortEdit->selectAll();
      QTest::keyClicks(D->PortEdit, "2110");
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      auto Warning =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Warning->Answered);
    }));
    QCOMPARE(W->Commands().Settings().Security, TMailSecurity::None);
    QCOMPARE(W->Commands().Settings().Port, 2110);
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("mail.example.com:2110,alice,,,"));

    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      QTest::keyClick(D->SecurityBox, Qt::Key_Up);
      QTest::keyClick(D->SecurityBox, Qt::Key_Up);
      // A port of one's own stays.
      QCOMPARE(Shown(D), QString("SSL/TLS 2110"));
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
    }));
    QCOMPARE(W->Commands().Settings().Security, TMailSecurity::SslTls);
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:2110,alice,,,"));
    QString Seen;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = Shown(D);
      D->reject();
    }));
    QCOMPARE(Seen, QString("SSL/TLS 2110"));

    // A file from before the choice existed means no security on 110.
    WriteText(File, "old.example.com,bob,pw,");
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = Shown(D);
      D->reject();
    }));
    QCOMPARE(Seen, QString("None 110 warned"));
  }

  // The Connection tab confirms with Enter and cancels with Escape like the Login tab; the focus
  // starts in Host; a plain-text connection to another host is confirmed on whichever tab OK is
  // pressed, and the dialog stays open when the user declines.
  void connectionTabKeysAndThePlainTextWarning() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"mail.example.com", "alice", "pw", "", TMailSecurity::SslTls, 995});
    Open(File);
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(D->HostEdit));
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      D->PortEdit->setFocus();
      D->PortEdit->selectAll();
      QTest::keyClicks(D->PortEdit, "2995");
      QTest::keyClick(D->PortEdit, Qt::Key_Return);
    }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:2995,alice,pw,,"));

    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      D->PortEdit->setFocus();
      D->PortEdit->selectAll();
      QTest::keyClicks(D->PortEdit, "7");
      QTest::keyClick(D->PortEdit, Qt::Key_Escape);
    }));
    QCOMPARE(W->Commands().Settings().Port, 2995);

    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      D->SecurityBox->setCurrentIndex(2);
      D->Tabs->setCurrentWidget(D->LoginTab);
      auto Declined =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Cancel)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Declined->Answered);
      QVERIFY(D->isVisible());
      QCOMPARE(D->Tabs->currentWidget(), D->ConnectionTab);
      QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
               std::string("pop3s://mail.example.com:2995,alice,pw,,"));
      auto Accepted =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
      QVERIFY(Accepted->Answered);
    }));
    QCOMPARE(W->Commands().Settings().Security, TMailSecurity::None);
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("mail.example.com:2995,alice,pw,,"));
  }

  // IMAP is chosen beside the security, its usual ports follow; a server address that cannot be
  // used is shown at its field, from the file or as typed, and never saved.
  void protocolChoiceAndServerProblems() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    WriteText(File, "pop4://mail.example.com,alice,pw,");
    Open(File);
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QVERIFY(D->ServerProblem->isVisible());
      QVERIFY(D->ServerProblem->text().contains("pop4"));
      QCOMPARE(D->UserEdit->text(), QString("alice"));
      Type(D->HostEdit, "mail example com");
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(D->isVisible());
      QVERIFY(D->ServerProblem->isVisible());
      QCOMPARE(D->Tabs->currentWidget(), D->LoginTab);
      Type(D->HostEdit, "[2001:db8::7]");
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      QCOMPARE(D->ProtocolBox->currentText() + " " + D->SecurityBox->currentText() + " " +
                   QString::number(D->PortEdit->value()),
               QString("POP3 SSL/TLS 995"));
      D->ProtocolBox->setCurrentIndex(1);
      QCOMPARE(D->PortEdit->value(), 993);
      D->SecurityBox->setCurrentIndex(1);
      QCOMPARE(D->PortEdit->value(), 143);
      D->SecurityBox->setCurrentIndex(0);
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("imaps://[2001:db8::7]:993,alice,pw,,"));
    QCOMPARE(W->Commands().Settings().Protocol, TMailProtocol::Imap);
    QCOMPARE(W->Commands().Settings().Host, std::string("2001:db8::7"));
  }

private:
  static void WriteText(const std::string& File, const std::string& Text) {
    std::ofstream Out(File, std::ios::binary);
    Out << EncryptText(Text, SettingsKeyStart);
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "SettingsDialogTest.moc"
