// The password in the real desktop keyring, from the settings dialog to the command line. Runs
// on a session bus of its own with an unlocked GNOME Keyring (RunOnPrivateBus.sh keyring, see
// tests/CMakeLists.txt); the steps build on each other and run in order, the lock last.
#include "DialogInput.h"
#include "ModalHelper.h"

#include "app/CommandLine.h"
#include "app/Commands.h"
#include "fixtures/Pop3Transcript.h"
#include "settings/EncryptIt.h"
#include "ui/MainWindow.h"
#include "ui/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <memory>
#include <sstream>

using namespace Pop3Script;

namespace {

// Exit is -1 when the program did not finish or did not exit normally.
struct TProgramRun {
  int Exit = -1;
  QString Out, Err;
};

TProgramRun
RunProgram(const QString& Program, const QStringList& Arguments,
           const QProcessEnvironment& Environment = QProcessEnvironment::systemEnvironment()) {
  QProcess Process;
  Process.setProcessEnvironment(Environment);
  Process.start(Program, Arguments);
  TProgramRun Run;
  // The program gets up to 10 s to start and 30 s to finish. One that overruns is killed and
  // reaped, and the run reports -1 with the reason in Err.
  if (!Process.waitForStarted(10000) || !Process.waitForFinished(30000)) {
    Process.kill();
    Process.waitForFinished();
    Run.Err = Program + " did not run to its end";
    return Run;
  }
  Run.Exit = Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  Run.Out = QString::fromUtf8(Process.readAllStandardOutput());
  Run.Err = QString::fromUtf8(Process.readAllStandardError());
  return Run;
}

// Runs the same --clean command line inside this process, so the test covers both the built
// program and the code linked into the test. The return value of Run is taken as the exit code.
TProgramRun RunCommandLine(const std::string& File) {
  TCommandLine Line(std::vector<std::string>{"--clean", "--settings", File});
  std::ostringstream Out, Err;
  TProgramRun Run;
  Run.Exit = Line.Run(Out, Err);
  Run.Out = QString::fromStdString(Out.str());
  Run.Err = QString::fromStdString(Err.str());
  return Run;
}

} // namespace

class KeyringWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir Dir;
  std::string File;
  // Signs in twice with the password from the keyring: the program, then the command line in
  // this process.
  std::unique_ptr<TScriptedPop3Server> Server;
  // Holds the keyring's server attribute: host and port joined by a colon. It is set once the
  // scripted server's port is known.
  QString HostItem;
  const QString Password = QStringLiteral("correct horse, battery");

  // Gives the settings file as plain text, read through the same decryption the program uses.
  std::string FileText() { return DecryptText(ReadAll(File), SettingsKeyStart); }

  TProgramRun SecretToolLookup() {
    return RunProgram("secret-tool", {"lookup", "server", HostItem, "user", "alice"});
  }

  // Opens the window's settings dialog with a click on the menu and runs Action on it.
  bool WithDialog(TMainWindow& W, std::function<void(TSettingsDialog*)> Action) {
    // The watch is set before the click because the click runs the dialog's modal loop and returns
    // only after the dialog closes.
    auto Watch = WhenModal<TSettingsDialog>(std::move(Action));
    QMenuBar* Bar = W.menuBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->actionGeometry(W.SettingsAction).center());
    // True only when Action answered the dialog and no modal window was left open.
    return Watch->Answered && QApplication::activeModalWidget() == nullptr;
  }

  std::unique_ptr<TMainWindow> OpenWindow() {
    auto W = std::make_unique<TMainWindow>(File);
    W->show();
    if (!QTest::qWaitForWindowExposed(W.get()))
      return nullptr;
    return W;
  }

private slots:
  void initTestCase() {
    QVERIFY2(qgetenv("VELTRANE_KEYRING_SETUP") == "keyring",
             "run through ctest (RunOnPrivateBus.sh keyring)");
    QVERIFY(Dir.isValid());
    File = Dir.filePath("login.inf").toStdString();
    // One server serves both sign-ins of the clean step in order: the program's first, then the
    // in-process one. Each lists no messages and quits, and AcceptNext lets the server take the
    // second connection.
    Server = std::make_unique<TScriptedPop3Server>(Join({Opening("alice", Password.toStdString()),
                                                         List({}),
                                                         Quit(),
                                                         {AcceptNext()},
                                                         Opening("alice", Password.toStdString()),
                                                         List({}),
                                                         Quit()}),
                                                   60000);
    HostItem = QStringLiteral("127.0.0.1:%1").arg(Server->Port());
  }

  // With the keyring box checked, OK writes the host, the user and an empty password field to the
  // file. It stores the password under that host and user in the keyring, where secret-tool then
  // finds it.
  void theDialogKeepsThePasswordInTheKeyring() {
    auto W = OpenWindow();
    QVERIFY(W);
    QVERIFY(WithDialog(*W, [&](TSettingsDialog* D) {
      // A Secret Service answers on this bus.
      QVERIFY(D->KeyringBox->isChecked());
      Type(D->HostEdit, "127.0.0.1");
      Type(D->UserEdit, "alice");
      Type(D->PasswordEdit, Password);
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      D->SecurityBox->setCurrentIndex(2);
      D->PortEdit->setValue(Server->Port());
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    QCOMPARE(FileText(), HostItem.toStdString() + ",alice,,,");
    const TProgramRun Lookup = SecretToolLookup();
    QCOMPARE(Lookup.Exit, 0);
    QCOMPARE(Lookup.Out, Password);
    QCOMPARE(QString::fromStdString(W->Commands().Settings().Password), Password);
  }

  void cleanSignsInWithThePasswordFromTheKeyring() {
    const TProgramRun Program =
        RunProgram(VELTRANE_PROGRAM, {"--clean", "--settings", QString::fromStdString(File)});
    QVERIFY2(Program.Exit == 0, qPrintable(Program.Err));
    const TProgramRun InProcess = RunCommandLine(File);
    QVERIFY2(InProcess.Exit == 0, qPrintable(InProcess.Err));
    QVERIFY(Server->WaitDone());
    QCOMPARE(Server->FailureReport(), std::string());
    // Exactly two sessions are expected, one per sign-in.
    QCOMPARE(Server->Connections(), 2);
  }

  void withoutABusCleanExitsTwo() {
    QVERIFY(QDir(Dir.path()).mkdir("empty-runtime"));
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    // The bus address names a socket that does not exist and the runtime directory is empty, so no
    // keyring can be found. The file still says the password is in the keyring, hence exit 2.
    Environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Dir.filePath("no-bus"));
    Environment.insert("XDG_RUNTIME_DIR", Dir.filePath("empty-runtime"));
    const TProgramRun Run = RunProgram(
        VELTRANE_PROGRAM, {"--clean", "--settings", QString::fromStdString(File)}, Environment);
    QCOMPARE(Run.Exit, 2);
    QCOMPARE(Run.Err, QString("veltrane: no usable settings: the password is kept in the desktop "
                              "keyring, which cannot be reached\n"));
  }

  void theBoxMovesThePasswordOutAndBackIn() {
    auto W = OpenWindow();
    QVERIFY(W);
    QVERIFY(WithDialog(*W, [&](TSettingsDialog* D) {
      QVERIFY(D->KeyringBox->isChecked());
      QCOMPARE(D->PasswordEdit->text(), Password);
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      QTest::mouseClick(D->KeyringBox, Qt::LeftButton);
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    // Unchecking the box moves the password into the file as a quoted field and removes it from
    // the keyring, so the lookup prints nothing.
    QCOMPARE(FileText(), HostItem.toStdString() + ",alice,\"" + Password.toStdString() + "\",,");
    TProgramRun Lookup = SecretToolLookup();
    QCOMPARE(Lookup.Out, QString());

    QVERIFY(WithDialog(*W, [&](TSettingsDialog* D) {
      QVERIFY(!D->KeyringBox->isChecked());
      D->Tabs->setCurrentWidget(D->ConnectionTab);
      QTest::mouseClick(D->KeyringBox, Qt::LeftButton);
      QTest::mouseClick(D->ConnectionOkButton, Qt::LeftButton);
    }));
    // Checking the box again empties the file's password field and stores the password in the
    // keyring once more.
    QCOMPARE(FileText(), HostItem.toStdString() + ",alice,,,");
    Lookup = SecretToolLookup();
    QCOMPARE(Lookup.Out, Password);
  }

  // Last: a locked collection stays locked, as unlocking takes a prompt.
  void aLockedKeyringStopsCleanButNotTheWindow() {
    // Locks the login collection through the Secret Service Lock method; the reply lists the
    // collections that were locked.
    const TProgramRun Lock = RunProgram(
        "gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                  "['/org/freedesktop/secrets/collection/login']"});
    QVERIFY2(Lock.Exit == 0, qPrintable(Lock.Err));
    QVERIFY2(Lock.Out.contains("/org/freedesktop/secrets/collection/login"), qPrintable(Lock.Out));

    const QString Locked = "veltrane: no usable settings: the password is kept in the desktop "
                           "keyring, which is locked\n";
    // A locked keyring gives exit 2 and the same message, both in this process and from the
    // program.
    const TProgramRun InProcess = RunCommandLine(File);
    QCOMPARE(InProcess.Exit, 2);
    QCOMPARE(InProcess.Err, Locked);
    const TProgramRun Program =
        RunProgram(VELTRANE_PROGRAM, {"--clean", "--settings", QString::fromStdString(File)});
    QCOMPARE(Program.Exit, 2);
    QCOMPARE(Program.Err, Locked);

    const std::string Before = ReadAll(File);
    auto W = OpenWindow();
    QVERIFY(W);
    QCOMPARE(W->Commands().Settings().Host, std::string("127.0.0.1"));
    // The window still opens from the file, with the host but without a password.
    QCOMPARE(W->Commands().Settings().Password, std::string());
    QString Text;
    QVERIFY(WithDialog(*W, [&](TSettingsDialog* D) {
      QVERIFY(D->KeyringBox->isChecked());
      QCOMPARE(D->PasswordEdit->text(), QString());
      Type(D->PasswordEdit, "new");
      auto Error = WhenModal<QMessageBox>([&](QMessageBox* Box) {
        Text = Box->text();
        QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
      });
      QTest::mouseClick(D->OkButton, Qt::LeftButton);
      QVERIFY(Error->Answered);
      // After the error the dialog stays open for the user; it is then cancelled.
      QVERIFY(D->isVisible());
      QTest::mouseClick(D->CancelDialogButton, Qt::LeftButton);
    }));
    QVERIFY2(Text.contains("nothing was saved") && Text.contains("locked"), qPrintable(Text));
    // Nothing was written: the file is byte for byte as before.
    QCOMPARE(ReadAll(File), Before);
  }
};

QTEST_MAIN(KeyringWindowTest)
#include "KeyringWindowTest.moc"
