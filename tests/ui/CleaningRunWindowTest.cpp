#include "ModalHelper.h"

#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/Pop3Transcript.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"
#include "ui/ReportListView.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Pop3Script;

// The cleaning run started and cancelled by real clicks on the window.
class CleaningRunWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;

  std::string SettingsPath() const { return (Dir->path() + "/login.inf").toStdString(); }

  std::unique_ptr<TMainWindow> OpenWindow(int Port, const std::string& User,
                                          const std::string& Password) {
    SaveSettings(SettingsPath(), {"127.0.0.1", User, Password, ""});
    auto W = std::make_unique<TMainWindow>(SettingsPath());
    W->Commands().EditSettings([&](TMailSettings& S) { S.Port = Port; });
    W->Commands().SetTimeOut(10);
    W->show();
    return W;
  }

private slots:
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
  }
  void cleanup() { Dir.reset(); }

  void clickCleansARealMailbox() {
    TDovecot Dovecot;
    Dovecot.AddMessage({"From: \"Worm\" <w@example.test>", "Subject: Re: Details"}, 100000);
    std::string Ordinary = Dovecot.AddMessage({"Subject: Meeting notes"}, 100500);
    Dovecot.AddMessage({"Subject: =?iso-8859-1?Q?Thank_you!?="}, 95000);
    Dovecot.Start();
    auto W = OpenWindow(Dovecot.Port(), Dovecot.User(), Dovecot.Password());

    // The closing notice comes while the run still holds the session: the button is disabled
    // and the rows are there.
    bool EnabledDuringRun = true;
    int RowsDuringRun = -1;
    QString Notice;
    auto Watch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
      EnabledDuringRun = W->CleanButton->isEnabled();
      RowsDuringRun = W->ReportList->topLevelItemCount();
      Notice = Box->text();
      Box->accept();
    });
    QTest::mouseClick(W->CleanButton, Qt::LeftButton);
    QVERIFY(Watch->Answered);
    QCOMPARE(Notice, QString("Detected viruses were removed from server."));
    QVERIFY(!EnabledDuringRun);
    QCOMPARE(RowsDuringRun, 2);

    QVERIFY(W->CleanButton->isEnabled());
    QCOMPARE(W->StatusPanel->text(), QString("Done."));
    QCOMPARE(W->CountLabel->text(), QString("Total messages:3"));
    QCOMPARE(W->ReportList->topLevelItem(0)->text(1), QString("1"));
    QCOMPARE(W->ReportList->topLevelItem(0)->text(2), QString("Worm"));
    QCOMPARE(W->ReportList->topLevelItem(1)->text(3), QString("Thank you!"));
    QCOMPARE(Dovecot.MessageFiles(), std::vector<std::string>{Ordinary});
  }

  // Cancel takes effect at once, even while the run waits for the server: the connection
  // closes without QUIT and the cancel notice is all the user is told.
  void cancelClickDuringARunDeletesNothing() {
    TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                     List({"1 100000", "2 100000"}),
                                     {C("TOP 1 0"), ExpectClosed()}}));
    auto W = OpenWindow(Server.Port(), "alice", "secret");
    QTimer::singleShot(300, W.get(), [&] { QTest::mouseClick(W->CancelButton, Qt::LeftButton); });
    QString Notice;
    auto Watch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
      Notice = Box->text();
      Box->accept();
    });
    QTest::mouseClick(W->CleanButton, Qt::LeftButton);
    QVERIFY(Watch->Answered);
    QCOMPARE(Notice, QString("Operation was canceled. No emails were deleted."));
    QVERIFY(Server.WaitDone());
    QCOMPARE(QString::fromStdString(Server.FailureReport()), QString());
    QVERIFY(W->CleanButton->isEnabled());
    QCOMPARE(W->ReportList->topLevelItemCount(), 0);
  }

  // A 10 MB subject reaches the status bar and the list only as a short cut text, so the
  // window stays responsive; the marker at the subject's end still makes it a worm mail.
  void hugeSubjectShowsPromptly() {
    const std::string Subject = std::string(10u << 20, 'x') + " Re: Details";
    std::string Top =
        "+OK\r\nFrom: \"Worm\" <w@example.test>\r\nSubject: " + Subject + "\r\n\r\n.\r\n";
    TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                     List({"1 100000"}),
                                     {C("TOP 1 0"), SChunk(Top)},
                                     UidlList({"1 u1"}),
                                     Dele(1),
                                     Quit()}),
                               20000);
    auto W = OpenWindow(Server.Port(), "alice", "secret");
    W->Commands().SetTimeOut(30);
    QString Notice;
    auto Watch = WhenModal<QMessageBox>(
        [&](QMessageBox* Box) {
          Notice = Box->text();
          Box->accept();
        },
        60000);
    QElapsedTimer Clock;
    Clock.start();
    QTest::mouseClick(W->CleanButton, Qt::LeftButton);
    const qint64 Elapsed = Clock.elapsed();
    QVERIFY(Watch->Answered);
    QCOMPARE(Notice, QString("Detected viruses were removed from server."));
    QVERIFY(Server.WaitDone());
    QCOMPARE(QString::fromStdString(Server.FailureReport()), QString());
    QCOMPARE(W->ReportList->topLevelItemCount(), 1);
    const QString Shown = W->ReportList->topLevelItem(0)->text(3);
    QCOMPARE(Shown, QString(300, 'x') + "...");
    // A guard against the window freezing on the whole text (minutes before), not a target.
    QVERIFY2(Elapsed < 30000, qPrintable(QString("took %1 ms").arg(Elapsed)));
  }

  // Closing the window while the run waits for the server ends the run at once: no QUIT, so
  // nothing is deleted, and no notice is left standing over a closed window.
  void closingTheWindowDuringARunEndsItWithoutQuit() {
    TScriptedPop3Server Server(Join(
        {Opening("alice", "secret"), List({"1 100000", "2 100000"}), {C("TOP 1 0"), Pause(4000)}}));
    auto W = OpenWindow(Server.Port(), "alice", "secret");
    QTimer::singleShot(300, W.get(), [&] { W->close(); });
    auto Watch = WhenModal<QMessageBox>([](QMessageBox* Box) { Box->accept(); }, 3000);
    QElapsedTimer Clock;
    Clock.start();
    QTest::mouseClick(W->CleanButton, Qt::LeftButton);
    QVERIFY2(Clock.elapsed() < 3000, "the run went on waiting for the server");
    QVERIFY(!W->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(Watch->Missed, 5000);
    QVERIFY(!Watch->Answered);
    QVERIFY(Server.WaitDone());
    QCOMPARE(Server.Commands(), (std::vector<std::string>{"CAPA", "USER alice", "PASS secret",
                                                          "CAPA", "LIST", "TOP 1 0"}));
  }
};

QTEST_MAIN(CleaningRunWindowTest)
#include "CleaningRunWindowTest.moc"
