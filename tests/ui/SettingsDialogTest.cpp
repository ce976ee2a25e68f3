/*
 * Drives the main window's settings dialog through real mouse and key events. Each test writes an
 * encrypted settings file into a fresh temporary directory and opens a main window on it with an
 * in-memory keyring. It then opens the dialog from the menu bar and checks the dialog's fields,
 * the file's decrypted text and the window's live settings afterwards. The dialog's exec() blocks
 * the click that opens it, so every check on the dialog runs inside a WhenModal handler. Message
 * boxes raised by OK are answered by nested watches armed before the click. init and cleanup
 * rebuild the directory and keyring for each test row and destroy the window before its directory.
 */
#include "DialogInput.h"
#include "ModalHelper.h"

#include "app/Commands.h"
#include "settings/EncryptIt.h"
#include "settings/MemoryKeyring.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/SettingsDialog.h"

#include <QCheckBox>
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

class SettingsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;
  // Reset in cleanup before Dir, so the window is gone before the directory holding its file.
  std::unique_ptr<TMainWindow> W;
  std::string Path;
  // The desktop keyring as the window sees it: one in memory that works unless told otherwise.
  std::shared_ptr<TMemoryKeyring> Keyring;

  // Replaces any earlier window with one on File and the shared keyring. It then waits until the
  // window is exposed, so menu bar geometry is valid for the clicks WithDialog makes.
  void Open(std::string File) {
    Path = std::move(File);
    W = std::make_unique<TMainWindow>(Path, nullptr, Keyring);
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
  }

  // Opens the dialog with a real click on the menu bar and runs Action on it.
  bool WithDialog(std::function<void(TSettingsDialog*)> Action) {
    // The watch must be armed before the click, because the click does not return until the dialog
    // has closed.
    auto Watch = WhenModal<TSettingsDialog>(std::move(Action));
    QMenuBar* Bar = W->menuBar();
    // Clicks the centre of the settings action's rectangle in the menu bar, so the dialog opens
    // the way a user would open it.
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->actionGeometry(W->SettingsAction).center());
    // True only if the dialog was found within the watch's limit and no modal window is left once
    // the click returns.
    return Watch->Answered && QApplication::activeModalWidget() == nullptr;
  }

private slots:
  // Runs before each test row: a new directory and a new keyring, so no keyring entry or recorded
  // call carries over to another test.
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
    Keyring = std::make_shared<TMemoryKeyring>();
  }
  // The window goes first because it was opened on a file inside the directory.
  void cleanup() {
    W.reset();
    Dir.reset();
  }

  void dialogShowsTheFileAndItsLayout() {
    // Filter text with two blanks comes back from SaveSettings with one, as the KeywordEdit check
    // below expects.
    SaveSettings(Dir->filePath("login.inf").toStdString(),
                 {"pop.example.com", "alice", "s3cret", "Re:  hello"});
    Open(Dir->filePath("login.inf").toStdString());
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(D->windowTitle(), QString("Dialog"));
      // The size and geometries here are exact pixel values, so any layout change in the dialog
      // fails these checks.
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
      // Six echo characters, one for each character of the six-character password.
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
      // The buttons are children of the Login tab itself. The Connection tab has its own OK
      // button, used in later tests.
      QCOMPARE(D->OkButton->parentWidget(), D->LoginTab);
      QCOMPARE(D->CancelDialogButton->parentWidget(), D->LoginTab);
      QVERIFY(D->OkButton->isDefault());
      QCOMPARE(D->OkButton->nextInFocusChain(), D->CancelDialogButton);
      QCOMPARE(D->CancelDialogButton->nextInFocusChain(), D->HostEdit);
      QCOMPARE(D->HostEdit->nextInFocusChain(), D->UserEdit);
      QCOMPARE(D->UserEdit->nextInFocusChain(), D->PasswordEdit);
      // Cancel closes the dialog, so WithDialog finds no modal window left.
      QTest::mouseClick(D->CancelDialogButton, Qt::LeftButton);
    }));
  }

  void okWithoutChangesKeepsTheStoredValues() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    // A password in Latin-1 bytes and one with a blank, as an older file may hold them.
    WriteText(File, "pop.example.com,bob,\"p\xe9 w\",one  two,three,");
    Open(File);
    // Three OK rounds show that resaving unchanged values is stable. The filter's doubled blank
    // and the comma between the old file's items both become single spaces, and the password with
    // a blank stays quoted.
    for (int Round = 0; Round < 3; ++Round)
      QVERIFY(
          WithDialog([](TSettingsDialog* D) { QTest::mouseClick(D->OkButton, Qt::LeftButton); }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop.example.com,bob,\"p\xe9 w\",one two three,"));
    // The window's password keeps its Latin-1 byte and blank exactly as read.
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
      // A comma inside the password must survive the comma-separated file, as the reload below
      // checks.
      Type(D->PasswordEdit, "new pass, with comma");
      // The old file's plain text goes to another host now: the user confirms it.
      auto Warning =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Warning->Answered);
    }));
    // The window takes the new values as soon as OK returns.
    QCOMPARE(W->Commands().Settings().Host, std::string("mail.example.org"));
    QCOMPARE(W->Commands().Settings().User, std::string());
    QCOMPARE(W->Commands().Settings().Password, std::string("new pass, with comma"));
    QCOMPARE(W->Commands().Settings().FilterText, std::string("keep me"));
    // Loading the file separately shows the save itself, not just the in-memory change.
    TMailSettings Stored;
    QVERIFY(LoadSettings(File, Stored));
    QCOMPARE(Stored.Host, std::string("mail.example.org"));
    QCOMPARE(Stored.User, std::string());
    QCOMPARE(Stored.Password, std::string("new pass, with comma"));
    QCOMPARE(Stored.FilterText, std::string("keep me"));

    // Enter presses OK.
    QVERIFY(WithDialog([](TSettingsDialog* D) {
      // An empty host is accepted by Enter and saved as empty.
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
  // Both ways of leaving must discard the typed host and password. The file's bytes and the
  // window's settings are compared with what they were before.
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

  // The dialog loads from the file at each opening, not from the window's settings. A file changed
  // behind the window shows up in the next dialog, while the window keeps its first values.
  void eachOpeningReadsTheFileAnew() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"first.example.com", "a", "b", ""});
    Open(File);
    QString Seen;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Seen = D->HostEdit->text();
      // reject() closes the dialog as Cancel would, with no click needed.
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

    // With the file gone, every field opens empty.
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
      // The dialog reads the file anew and cannot, so Host starts empty in both rows.
      QVERIFY(D->HostEdit->text().isEmpty());
      Type(D->HostEdit, "new.example.com");
      // Armed inside the dialog handler because the error box only appears while OK is being
      // handled.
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
    // The error names the full path that could not be created.
    QCOMPARE(Text, QString::fromStdString("Cannot create file " + File + "."));
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Buttons, 1);
    // A failed save leaves the window's settings as they were, filter included.
    QCOMPARE(W->Commands().Settings().Host, std::string("old.example.com"));
    QCOMPARE(W->Commands().Settings().FilterText, std::string("old filter"));

    // Only the moved-directory row can get the file back, because the other row deleted it.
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
    // No file exists yet, so the dialog starts from new settings.
    Open(File);
    // Sums up the Connection tab in one string: the security choice, the port, and " warned" while
    // the plain-text warning is visible.
    auto Shown = [](TSettingsDialog* D) {
      return D->SecurityBox->currentText() + " " + QString::number(D->PortEdit->value()) +
             (D->PlainTextWarning->isHidden() ? "" : " warned");
    };
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      // New settings start secure.
      QCOMPARE(Shown(D), QString("SSL/TLS 995"));
      Type(D->HostEdit, "mail.example.com");
      Type(D->UserEdit, "alice");
      // Each Down steps the security box. The port follows the choice while it is still the usual
      // port: 995 for SSL/TLS, 110 for STARTTLS and None.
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
      // Selecting all first makes the typed digits replace the port instead of adding to it.
      D->PortEdit->selectAll();
      QTest::keyClicks(D->PortEdit, "2110");
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      // Saving with no security to a remote host raises a confirmation box, and Save accepts it.
      auto Warning =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Warning->Answered);
    }));
    QCOMPARE(W->Commands().Settings().Security, TMailSecurity::None);
    QCOMPARE(W->Commands().Settings().Port, 2110);
    // With no security, the stored server item is host and port alone. The SSL/TLS save below adds
    // a scheme prefix.
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("mail.example.com:2110,alice,,,"));

    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(Shown(D), QString("None 2110 warned"));
      // Two steps up pass STARTTLS back to SSL/TLS. The port stays 2110 because it was not the
      // usual one.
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
    // The old file has no scheme and no port, so it reads as None on 110, with the warning because
    // the host is not this machine.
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
    // SaveSettings also takes security and port, so this file starts on SSL/TLS at 995.
    SaveSettings(File, {"mail.example.com", "alice", "pw", "", TMailSecurity::SslTls, 995});
    Open(File);
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      // The focus moves with the activation, which may come after the dialog shows.
      QVERIFY(QTest::qWaitForWindowActive(D));
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(D->HostEdit));
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      D->PortEdit->setFocus();
      D->PortEdit->selectAll();
      // Return in the port field accepts the dialog from the Connection tab and saves the new
      // port.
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
      // Escape from the Connection tab discards the typed port and keeps the 2995 saved before.
      QTest::keyClick(D->PortEdit, Qt::Key_Escape);
    }));
    QCOMPARE(W->Commands().Settings().Port, 2995);

    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      // Index 2 of the security box is None, the order the earlier Down presses showed.
      D->SecurityBox->setCurrentIndex(2);
      // Switching back to the Login tab shows that the confirmation also guards that tab's OK
      // button.
      D->Tabs->setCurrentWidget(D->LoginTab);
      auto Declined =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Cancel)->click(); });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      // Declining keeps the dialog open, turns to the Connection tab where the choice is made, and
      // writes nothing to the file.
      QVERIFY(Declined->Answered);
      QVERIFY(D->isVisible());
      QCOMPARE(D->Tabs->currentWidget(), D->ConnectionTab);
      QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
               std::string("pop3s://mail.example.com:2995,alice,pw,,"));
      auto Accepted =
          WhenModal<QMessageBox>([](QMessageBox* B) { B->button(QMessageBox::Save)->click(); });
      // The Connection tab's own OK goes through the same confirmation.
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
    // An unknown scheme in the stored server item is shown at the Host field instead of stopping
    // the load, and the user name is still read.
    WriteText(File, "pop4://mail.example.com,alice,pw,");
    Open(File);
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QVERIFY(D->ServerProblem->isVisible());
      QVERIFY(D->ServerProblem->text().contains("pop4"));
      QCOMPARE(D->UserEdit->text(), QString("alice"));
      // A host with blanks cannot be used. OK leaves the dialog open on the Login tab with the
      // problem still shown.
      Type(D->HostEdit, "mail example com");
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(D->isVisible());
      QVERIFY(D->ServerProblem->isVisible());
      QCOMPARE(D->Tabs->currentWidget(), D->LoginTab);
      // A bracketed IPv6 literal is accepted. The file keeps the brackets in front of the port,
      // while the window's host has none.
      Type(D->HostEdit, "[2001:db8::7]");
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      QCOMPARE(D->ProtocolBox->currentText() + " " + D->SecurityBox->currentText() + " " +
                   QString::number(D->PortEdit->value()),
               QString("POP3 SSL/TLS 995"));
      // Index 1 of the protocol box is IMAP. Its usual ports replace POP3's as the choices change:
      // 993 with SSL/TLS and 143 with STARTTLS.
      D->ProtocolBox->setCurrentIndex(1);
      QCOMPARE(D->PortEdit->value(), 993);
      D->SecurityBox->setCurrentIndex(1);
      QCOMPARE(D->PortEdit->value(), 143);
      D->SecurityBox->setCurrentIndex(0);
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    // Back on SSL/TLS the port returns to 993, and IMAP over SSL/TLS is saved with a scheme prefix
    // of its own.
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("imaps://[2001:db8::7]:993,alice,pw,,"));
    QCOMPARE(W->Commands().Settings().Protocol, TMailProtocol::Imap);
    QCOMPARE(W->Commands().Settings().Host, std::string("2001:db8::7"));
  }

  // The box sits on the Connection tab between the warning and the buttons. It starts checked
  // where the password is in the keyring, and for new settings when a keyring answers; the
  // window starts with the password from wherever it is.
  void keyringBoxStartsWhereThePasswordIs_data() {
    QTest::addColumn<QString>("FileText"); // empty: no file
    QTest::addColumn<int>("Answer");       // -1: the keyring works
    QTest::addColumn<bool>("Checked");
    QTest::addColumn<QString>("Password");
    QTest::addColumn<bool>("Asked");
    // Works is -1, outside the status values, and leaves the keyring working. The other two are
    // cast to the status the keyring is told to answer with.
    const int Works = -1, NotReachable = static_cast<int>(TKeyringStatus::NotReachable),
              Locked = static_cast<int>(TKeyringStatus::Locked);
    QTest::newRow("new settings, a keyring answers") << "" << Works << true << "" << true;
    QTest::newRow("new settings, no keyring") << "" << NotReachable << false << "" << true;
    // A password in the file means the keyring is never asked, so even an unreachable keyring does
    // not matter.
    QTest::newRow("password in the file")
        << "mail.example.com,alice,pw,," << NotReachable << false << "pw" << false;
    QTest::newRow("password in the keyring")
        << "mail.example.com,alice,,," << Works << true << "kept" << true;
    QTest::newRow("an empty password, nothing kept")
        << "mail.example.com,bob,,," << Works << false << "" << true;
    QTest::newRow("keyring out of reach")
        << "mail.example.com,alice,,," << NotReachable << false << "" << true;
    // A locked keyring still leaves the box checked for a file with no password, although no
    // password comes back.
    QTest::newRow("keyring locked") << "mail.example.com,alice,,," << Locked << true << "" << true;
  }
  void keyringBoxStartsWhereThePasswordIs() {
    QFETCH(QString, FileText);
    QFETCH(int, Answer);
    QFETCH(bool, Checked);
    QFETCH(QString, Password);
    QFETCH(bool, Asked);
    const std::string File = Dir->filePath("login.inf").toStdString();
    if (!FileText.isEmpty())
      WriteText(File, FileText.toStdString());
    // Every row gets the same keyring entry. Only rows whose keyring works and whose file names
    // that account get the password back.
    Keyring->Entries[{"mail.example.com", "alice"}] = "kept";
    if (Answer >= 0)
      Keyring->AnswerEverything(static_cast<TKeyringStatus>(Answer));
    Open(File);
    // The window reads the password when it starts, before any dialog opens.
    QCOMPARE(QString::fromStdString(W->Commands().Settings().Password), Password);
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      QCOMPARE(D->KeyringBox->text(), QString("Keep the password in the desktop keyring"));
      QCOMPARE(D->KeyringBox->parentWidget(), D->ConnectionTab);
      // These geometry checks are relative: the box sits between the warning and the buttons,
      // inside the tab, and wide enough that its text is not clipped.
      QVERIFY(D->KeyringBox->geometry().top() >= D->PlainTextWarning->geometry().bottom());
      QVERIFY(D->KeyringBox->geometry().bottom() < D->ConnectionOkButton->geometry().top());
      QVERIFY(D->ConnectionTab->rect().contains(D->KeyringBox->geometry()));
      QVERIFY(D->KeyringBox->sizeHint().width() <= D->KeyringBox->width());
      QCOMPARE(D->KeyringBox->isChecked(), Checked);
      QCOMPARE(D->PasswordEdit->text(), Password);
      D->reject();
    }));
    // Calls records each keyring request, so an empty list means the keyring was never asked.
    QCOMPARE(!Keyring->Calls.empty(), Asked);
  }

  // Kept in the keyring, the password leaves the file's item empty; it follows the account to a
  // new name, and the window has it at once and at its next start.
  void okWithTheBoxCheckedKeepsThePasswordInTheKeyring() {
    const std::string File = Dir->filePath("login.inf").toStdString();
    Open(File);
    QVERIFY(WithDialog([](TSettingsDialog* D) {
      Type(D->HostEdit, "mail.example.com");
      Type(D->UserEdit, "alice");
      Type(D->PasswordEdit, "s3cret, new");
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      // New settings with a working keyring start with the box checked.
      QVERIFY(D->KeyringBox->isChecked());
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    // The file's password item is empty. The keyring holds the password under the stored server
    // item and the user name.
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:995,alice,,,"));
    using TEntries = std::map<TMemoryKeyring::TKey, std::string>;
    QCOMPARE(Keyring->Entries,
             (TEntries{{{"pop3s://mail.example.com:995", "alice"}, "s3cret, new"}}));
    QCOMPARE(W->Commands().Settings().Password, std::string("s3cret, new"));

    QVERIFY(WithDialog([](TSettingsDialog* D) {
      QCOMPARE(D->PasswordEdit->text(), QString("s3cret, new"));
      QVERIFY(D->KeyringBox->isChecked());
      // Renaming the account moves the entry: the new name's key gets the password, and the old
      // key is removed, as the last recorded call shows.
      Type(D->UserEdit, "bob");
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
    }));
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:995,bob,,,"));
    QCOMPARE(Keyring->Entries,
             (TEntries{{{"pop3s://mail.example.com:995", "bob"}, "s3cret, new"}}));
    QCOMPARE(Keyring->Calls.back(), std::string("Remove pop3s://mail.example.com:995 alice"));

    // A new window on the same file gets the password back from the keyring when it starts.
    W.reset();
    Open(File);
    QCOMPARE(W->Commands().Settings().User, std::string("bob"));
    QCOMPARE(W->Commands().Settings().Password, std::string("s3cret, new"));
  }

  // Cleared, the box moves the password back into the file and removes the keyring's entry; an
  // entry the keyring cannot remove is told of, and the settings are saved all the same.
  void uncheckingMovesThePasswordBackIntoTheFile_data() {
    QTest::addColumn<bool>("RemoveRefused");
    QTest::newRow("removed") << false;
    QTest::newRow("removal refused") << true;
  }
  void uncheckingMovesThePasswordBackIntoTheFile() {
    QFETCH(bool, RemoveRefused);
    const std::string File = Dir->filePath("login.inf").toStdString();
    // The file names the account but leaves the password item empty, so the password comes from
    // the keyring entry set next.
    WriteText(File, "pop3s://mail.example.com:995,alice,,Re: x,");
    Keyring->Entries[{"pop3s://mail.example.com:995", "alice"}] = "kept";
    // Only removal is refused, so the lookup at start still returns the password.
    if (RemoveRefused)
      Keyring->Answers["Remove"] = TKeyringStatus::Locked;
    Open(File);
    QString Text;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      // Clearing the box is the only change made in the dialog.
      QTest::mouseClick(D->KeyringBox, Qt::LeftButton);
      QVERIFY(!D->KeyringBox->isChecked());
      std::shared_ptr<TModalWatch> Warning;
      if (RemoveRefused)
        Warning = WhenModal<QMessageBox>([&](QMessageBox* Box) {
          Text = Box->text();
          QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
        });
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
      // The warning box is expected only in the refused row.
      QVERIFY(!Warning || Warning->Answered);
    }));
    // Both rows end with the password in the file, because a refused removal does not stop the
    // save.
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:995,alice,kept,Re: x,"));
    QCOMPARE(W->Commands().Settings().Password, std::string("kept"));
    QCOMPARE(Keyring->Calls.back(), std::string("Remove pop3s://mail.example.com:995 alice"));
    // The keyring's entry is gone only when removal went through.
    QCOMPARE(Keyring->Entries.empty(), !RemoveRefused);
    if (RemoveRefused)
      QCOMPARE(Text, QString("The settings were saved, but the password kept before could not be "
                             "removed from the desktop keyring. The keyring is locked."));

    // The file has the password now: reopening asks no keyring.
    const std::size_t Calls = Keyring->Calls.size();
    bool Checked = true;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      Checked = D->KeyringBox->isChecked();
      D->reject();
    }));
    QVERIFY(!Checked);
    QCOMPARE(Keyring->Calls.size(), Calls);
  }

  // A keyring that does not take the password leaves everything as it was: an error box says
  // why, the dialog stays open, and the file can still take the password instead.
  void aKeyringThatRefusesThePasswordSavesNothing_data() {
    QTest::addColumn<int>("Answer");
    QTest::addColumn<QString>("Reason");
    QTest::newRow("locked") << static_cast<int>(TKeyringStatus::Locked) << "The keyring is locked.";
    QTest::newRow("out of reach") << static_cast<int>(TKeyringStatus::NotReachable)
                                  << "The keyring cannot be reached.";
    QTest::newRow("failed") << static_cast<int>(TKeyringStatus::Failed) << "The keyring refused.";
  }
  void aKeyringThatRefusesThePasswordSavesNothing() {
    QFETCH(int, Answer);
    QFETCH(QString, Reason);
    const std::string File = Dir->filePath("login.inf").toStdString();
    SaveSettings(File, {"mail.example.com", "alice", "old", "", TMailSecurity::SslTls, 995});
    const std::string Before = ReadAll(File);
    // Only storing is refused, so the keyring still answers other requests.
    Keyring->Answers["Store"] = static_cast<TKeyringStatus>(Answer);
    Open(File);
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QVERIFY(WithDialog([&](TSettingsDialog* D) {
      // The file holds a password, so the box starts clear. Checking it makes OK try to store the
      // new password in the keyring.
      Type(D->PasswordEdit, "new");
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      QVERIFY(!D->KeyringBox->isChecked());
      QTest::mouseClick(D->KeyringBox, Qt::LeftButton);
      auto Error = WhenModal<QMessageBox>([&](QMessageBox* Box) {
        Text = Box->text();
        Icon = Box->icon();
        QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
      });
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
      QVERIFY(Error->Answered);
      QVERIFY(D->isVisible());
      // While the box stays checked, nothing is written and the window keeps its old password.
      QCOMPARE(ReadAll(File), Before);
      QCOMPARE(W->Commands().Settings().Password, std::string("old"));
      // Clearing the box again lets the next OK save the password into the file and close the
      // dialog.
      QTest::mouseClick(D->KeyringBox, Qt::LeftButton);
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Text, "The password cannot be kept in the desktop keyring, so nothing was saved. " +
                       Reason +
                       "\n\nTo keep the password in the settings file instead, clear \"Keep the "
                       "password in the desktop keyring\" on the Connection tab.");
    QCOMPARE(DecryptText(ReadAll(File), SettingsKeyStart),
             std::string("pop3s://mail.example.com:995,alice,new,,"));
    QCOMPARE(W->Commands().Settings().Password, std::string("new"));
    // The keyring took no entry in either attempt.
    QVERIFY(Keyring->Entries.empty());
  }

private:
  // Encrypts Text exactly as the file is read and writes it directly, bypassing SaveSettings, so
  // tests can supply item layouts such as old formats or unknown schemes. The stream is binary so
  // the encrypted bytes go out unchanged.
  static void WriteText(const std::string& File, const std::string& Text) {
    std::ofstream Out(File, std::ios::binary);
    Out << EncryptText(Text, SettingsKeyStart);
  }
};

QTEST_MAIN(SettingsDialogTest)
#include "SettingsDialogTest.moc"
