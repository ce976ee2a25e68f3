/*
 * Checks that the main window draws what its logic sets at a limited rate. The status text, rows
 * and progress bar may be set on every message, but the labels and list change at most about once
 * per TRepaintThrottle interval and always settle on the latest state. RowCount and GetCell answer
 * at once. Each test opens a fresh window on a settings file in a new temporary directory, and
 * cleanup destroys the window before the directory.
 */
#include "ModalHelper.h"

#include "app/Commands.h"
#include "fixtures/Pop3Transcript.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"
#include "ui/RepaintThrottle.h"
#include "ui/ReportListView.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Pop3Script;

// The logic may change the status text, the count and the rows once per message; the window
// draws them at most once per drawing interval and always ends with the latest state.
class DrawingRateTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;
  std::unique_ptr<TMainWindow> W;

  void Open() {
    W = std::make_unique<TMainWindow>((Dir->path() + "/login.inf").toStdString());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
  }

  // Applications during a burst: one at once, then at most one per interval.
  static qint64 MostApplications(qint64 ElapsedMs) {
    // This allows one application at once, one per full interval and one more for a partial
    // interval at the end. For instance, an interval of 50 ms over 300 ms would allow 300 / 50 + 2
    // = 8.
    return ElapsedMs / TRepaintThrottle::IntervalMs + 2;
  }

private slots:
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
  }
  void cleanup() {
    // The window goes first, while its directory still exists.
    W.reset();
    Dir.reset();
  }

  void statusTextFollowsAtScreenRate() {
    Open();
    W->SetStatusText("first");
    // The first change after a quiet spell is applied at once.
    QCOMPARE(W->StatusPanel->text(), QString("first"));

    QElapsedTimer Clock;
    Clock.start();
    int Calls = 0, Changes = 0;
    QString Shown = W->StatusPanel->text();
    while (Clock.elapsed() < 300) {
      W->SetStatusText("Skipping Message No:" + std::to_string(++Calls));
      W->PumpEvents();
      if (W->StatusPanel->text() != Shown) {
        Shown = W->StatusPanel->text();
        ++Changes;
      }
    }
    const qint64 Elapsed = Clock.elapsed();
    QVERIFY2(Changes <= MostApplications(Elapsed),
             qPrintable(QString("%1 changes in %2 ms").arg(Changes).arg(Elapsed)));
    QVERIFY2(Changes >= 2, "the text must move during a run, not only at its end");
    // More calls than visible changes shows that the texts set within one interval were merged
    // into one drawing.
    QVERIFY(Calls > Changes);
    const QString Last = QString("Skipping Message No:%1").arg(Calls);
    // The last text still appears once its interval has passed.
    QTRY_COMPARE_WITH_TIMEOUT(W->StatusPanel->text(), Last, 1000);
  }

  void rowsArriveInBatchesButReadAtOnce() {
    Open();
    QSignalSpy Inserted(W->ReportList->model(), &QAbstractItemModel::rowsInserted);
    QElapsedTimer Clock;
    Clock.start();
    int Rows = 0;
    while (Clock.elapsed() < 300) {
      const int Row = W->AddRow();
      QCOMPARE(Row, Rows);
      ++Rows;
      W->AddCell(Row, std::to_string(Rows));
      W->AddCell(Row, "Eve");
      // The logic reads its rows back at once, drawn or not.
      QCOMPARE(W->RowCount(), Rows);
      // Cell 0 of the logic is list column 1, since list column 0 holds the check box; the check
      // after the loop reads it there.
      QCOMPARE(W->GetCell(Row, 0), std::to_string(Rows));
      W->PumpEvents();
    }
    const qint64 Elapsed = Clock.elapsed();
    QVERIFY2(Inserted.count() <= MostApplications(Elapsed),
             qPrintable(QString("%1 insertions in %2 ms").arg(Inserted.count()).arg(Elapsed)));
    QTRY_COMPARE_WITH_TIMEOUT(W->ReportList->topLevelItemCount(), Rows, 1000);
    QCOMPARE(W->ReportList->topLevelItem(Rows - 1)->text(1), QString::number(Rows));

    // Clearing drops rows still waiting as well.
    W->AddRow();
    W->AddRow();
    // The two rows added here are dropped before they are drawn, so after two intervals the list
    // is still empty.
    W->ClearRows();
    QCOMPARE(W->RowCount(), 0);
    QTest::qWait(2 * TRepaintThrottle::IntervalMs);
    QCOMPARE(W->ReportList->topLevelItemCount(), 0);
  }

  void progressBarShowsMessageNOfTotalOnlyDuringARun() {
    Open();
    QVERIFY(!W->ProgressBar->isVisible());
    W->SetProgress(3, 10);
    QVERIFY(W->ProgressBar->isVisible());
    QCOMPARE(W->ProgressBar->value(), 3);
    QCOMPARE(W->ProgressBar->maximum(), 10);
    QCOMPARE(W->ProgressBar->text(), QString("3 of 10"));
    W->SetProgress(0, 0);
    // SetProgress(0, 0) hides the bar; the check retries for up to a second because the change may
    // wait for the drawing interval.
    QTRY_VERIFY_WITH_TIMEOUT(!W->ProgressBar->isVisible(), 1000);
  }

  // A real run by a click: the bar shows the message being examined while the server is slow,
  // and is gone once the run has ended.
  void progressBarDuringAClickedRun() {
    // Only message 2 is asked for with TOP, and the server pauses 800 ms before answering it. So a
    // look at 400 ms finds the run on message 2 of 3.
    TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                     List({"1 500", "2 100000", "3 500"}),
                                     {C("TOP 2 0"), Pause(800)},
                                     {SChunk("+OK\r\nSubject: Meeting notes\r\n\r\n.\r\n")},
                                     Quit()}));
    SaveSettings((Dir->path() + "/login.inf").toStdString(), {"127.0.0.1", "alice", "secret", ""});
    Open();
    W->Commands().EditSettings([&](TMailSettings& S) { S.Port = Server.Port(); });
    W->Commands().SetTimeOut(10);
    bool VisibleDuringRun = false;
    int Value = -1, Maximum = -1;
    QTimer::singleShot(400, W.get(), [&] {
      VisibleDuringRun = W->ProgressBar->isVisible();
      Value = W->ProgressBar->value();
      Maximum = W->ProgressBar->maximum();
    });
    auto Watch = WhenModal<QMessageBox>([](QMessageBox* Box) { Box->accept(); });
    // The click returns only after the run has ended and its closing notice has been accepted by
    // the watch.
    QTest::mouseClick(W->CleanButton, Qt::LeftButton);
    QVERIFY(Watch->Answered);
    QVERIFY(Server.WaitDone());
    QCOMPARE(QString::fromStdString(Server.FailureReport()), QString());
    QVERIFY(VisibleDuringRun);
    QCOMPARE(Value, 2);
    QCOMPARE(Maximum, 3);
    QVERIFY(!W->ProgressBar->isVisible());
    QCOMPARE(W->StatusPanel->text(), QString("Done."));
  }
};

QTEST_MAIN(DrawingRateTest)
#include "DrawingRateTest.moc"
