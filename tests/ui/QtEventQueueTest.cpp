/*
 * Exercises the Qt-backed event queue with real sockets, threads and clocks. The tests cover
 * descriptor watches that report readiness level-triggered inside PumpEvents, watch masks changed
 * or dropped from inside handlers, and blocking and bounded waits checked for both wall time and
 * thread CPU time. They also cover one-shot and interval timers, work posted to a later pump, and
 * exceptions thrown by handlers. Each slot builds its own TQtEventQueue and sockets, so no state
 * crosses tests. Handlers capture locals by reference and run from the pump or wait calls made in
 * the same slot, or from Qt's loop in the last test.
 */
#include "ui/QtEventQueue.h"
#include "platform/Exception.h"
#include "platform/Timer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Owns both ends of a nonblocking Unix stream socket pair. An end holding -1 counts as closed, so
// the destructor skips it and CloseEnd can close one end early to give the other a hangup.
struct SocketPair {
  int Fd[2] = {-1, -1};
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Fd); }
  ~SocketPair() {
    for (int F : Fd)
      if (F >= 0)
        close(F);
  }
  // Sets the slot to -1 after closing, so the destructor does not close the same number a second
  // time.
  void CloseEnd(int I) {
    close(Fd[I]);
    Fd[I] = -1;
  }
};

// Measures CPU time used by the calling thread alone, in milliseconds, so a wait that sleeps can
// be told from one that loops, even at equal wall time. Example: tv_sec 2 and tv_nsec 500000 give
// 2000.5.
double ThreadCpuMs() {
  timespec T;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return T.tv_sec * 1000.0 + T.tv_nsec / 1e6;
}

// Records one handler call: the descriptor it was given and the readiness bit mask.
struct Call {
  int Fd;
  unsigned Ready;
};

} // namespace

class QtEventQueueTest : public QObject {
  Q_OBJECT
private slots:
  void readinessReachesTheHandlerInsidePump() {
    TQtEventQueue Q;
    SocketPair S;
    QVERIFY(S.Fd[0] >= 0);
    std::vector<Call> Calls;
    Q.WatchFd(S.Fd[0], TEventQueue::evRead, [&](int Fd, unsigned Ready) {
      Calls.push_back({Fd, Ready});
    });
    // Nothing has been written yet, so a pump must not call the handler.
    Q.PumpEvents();
    QCOMPARE(Calls.size(), size_t(0));
    // One byte written to the other end makes Fd[0] readable.
    QCOMPARE(write(S.Fd[1], "x", 1), ssize_t(1));
    Q.PumpEvents();
    QCOMPARE(Calls.size(), size_t(1));
    QCOMPARE(Calls[0].Fd, S.Fd[0]);
    QCOMPARE(Calls[0].Ready, TEventQueue::evRead);
    // Level-triggered: unread bytes report again on the next pump, read bytes do not.
    Q.PumpEvents();
    QCOMPARE(Calls.size(), size_t(2));
    char C;
    // Reading the only byte leaves the socket empty, so the next pump reports nothing.
    QCOMPARE(read(S.Fd[0], &C, 1), ssize_t(1));
    Q.PumpEvents();
    QCOMPARE(Calls.size(), size_t(2));
  }

  void watchEventsCanBeChangedAndHangupIsReported() {
    TQtEventQueue Q;
    SocketPair S;
    std::vector<unsigned> Seen;
    // A fresh socket has send buffer space, so an evWrite watch is ready at the first pump.
    auto Id = Q.WatchFd(S.Fd[0], TEventQueue::evWrite, [&](int, unsigned R) { Seen.push_back(R); });
    Q.PumpEvents();
    QVERIFY(!Seen.empty());
    QCOMPARE(Seen.back(), TEventQueue::evWrite);
    Seen.clear();
    // A mask of 0 keeps the watch registered but silences it. The next step re-arms it for
    // reading.
    Q.SetWatchEvents(Id, 0);
    Q.PumpEvents();
    QVERIFY(Seen.empty());
    Q.SetWatchEvents(Id, TEventQueue::evRead);
    // Closing the peer end must be reported as hangup together with evRead.
    S.CloseEnd(1);
    Q.PumpEvents();
    QVERIFY(!Seen.empty());
    QVERIFY(Seen.back() & TEventQueue::evHangup);
    QVERIFY(Seen.back() & TEventQueue::evRead);
  }

  void handlerMayUnwatchItself() {
    TQtEventQueue Q;
    SocketPair S;
    int Calls = 0;
    TEventQueue::TId Id = 0;
    // The handler drops its own watch while the queue is dispatching it. The socket stays readable
    // and writable, so a second call would show that the watch survived. Id is captured by
    // reference and assigned before any pump runs the handler.
    Id = Q.WatchFd(S.Fd[0], TEventQueue::evRead | TEventQueue::evWrite, [&](int, unsigned) {
      ++Calls;
      Q.Unwatch(Id);
    });
    QCOMPARE(write(S.Fd[1], "x", 1), ssize_t(1));
    Q.PumpEvents();
    Q.PumpEvents();
    QCOMPARE(Calls, 1);
  }

  void blockingWaitReturnsOnReadabilityWithoutSpinning() {
    TQtEventQueue Q;
    SocketPair S;
    bool Handled = false;
    Q.WatchFd(S.Fd[0], TEventQueue::evRead, [&](int Fd, unsigned) {
      char Buffer[16];
      // Drains the nonblocking socket until read returns no more data, so the level-triggered
      // watch goes quiet.
      while (read(Fd, Buffer, sizeof Buffer) > 0)
        Handled = true;
    });
    // The writer sleeps 300 ms before writing, so WaitForEvents(-1) must block that long and wake
    // on readability. The loop gives up after 5 s, so a lost wakeup fails the test instead of
    // hanging it.
    std::thread Writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)!write(S.Fd[1], "hello", 5);
    });
    QElapsedTimer Clock;
    Clock.start();
    const double Cpu = ThreadCpuMs();
    while (!Handled && Clock.elapsed() < 5000)
      Q.WaitForEvents(-1);
    const double CpuUsed = ThreadCpuMs() - Cpu;
    const qint64 Elapsed = Clock.elapsed();
    Writer.join();
    QVERIFY(Handled);
    // The 250 ms floor leaves slack below the writer's 300 ms. The 2000 ms ceiling fails a wait
    // that did not wake on readiness.
    QVERIFY2(Elapsed >= 250, qPrintable(QString::number(Elapsed)));
    QVERIFY2(Elapsed < 2000, qPrintable(QString::number(Elapsed)));
    // A spinning wait would burn most of the 300 ms.
    QVERIFY2(CpuUsed < 60, qPrintable(QString("cpu %1 ms").arg(CpuUsed)));
  }

  void boundedWaitReturnsAfterItsLimit() {
    TQtEventQueue Q;
    QElapsedTimer Clock;
    Clock.start();
    const double Cpu = ThreadCpuMs();
    // With nothing watched and no timer, the wait must sleep out its 200 ms limit. The 190 ms
    // floor allows for rounding, and the CPU check rules out polling.
    Q.WaitForEvents(200);
    const double CpuUsed = ThreadCpuMs() - Cpu;
    QVERIFY2(Clock.elapsed() >= 190, qPrintable(QString::number(Clock.elapsed())));
    QVERIFY2(Clock.elapsed() < 1500, qPrintable(QString::number(Clock.elapsed())));
    QVERIFY2(CpuUsed < 60, qPrintable(QString("cpu %1 ms").arg(CpuUsed)));
  }

  void timersFireOnceInOrderAndCanBeCancelled() {
    TQtEventQueue Q;
    std::vector<int> Fired;
    QElapsedTimer Clock;
    Clock.start();
    qint64 FirstAt = -1;
    // Timers are started out of deadline order (120, 60 and 30 ms), and the 30 ms one is cancelled
    // at once. The expected order 1, 3, 2 means the 10 ms timer started at about 60 ms fires at
    // about 70 ms, before the 120 ms timer.
    Q.StartTimer(120, [&] { Fired.push_back(2); });
    Q.StartTimer(60, [&] {
      Fired.push_back(1);
      FirstAt = Clock.elapsed();
      // A timer started from a timer handler.
      Q.StartTimer(10, [&] { Fired.push_back(3); });
    });
    auto Cancelled = Q.StartTimer(30, [&] { Fired.push_back(99); });
    Q.CancelTimer(Cancelled);
    while (Fired.size() < 3 && Clock.elapsed() < 3000)
      Q.WaitForEvents(-1);
    QCOMPARE(Fired, (std::vector<int>{1, 3, 2}));
    QVERIFY2(FirstAt >= 55, qPrintable(QString::number(FirstAt)));
    // An extra 100 ms wait shows that no timer fires twice and that the cancelled one never fires.
    Q.WaitForEvents(100);
    QCOMPARE(Fired.size(), size_t(3));
  }

  void intervalTimerRunsOnTheQueue() {
    TQtEventQueue Q;
    // TTimer is driven by the queue it is given. Its handler stops it from inside the third tick.
    TTimer T(Q);
    int Ticks = 0;
    T.OnTimer = [&](TObject* Sender) {
      QCOMPARE(Sender, static_cast<TObject*>(&T));
      if (++Ticks == 3)
        T.Stop();
    };
    T.SetInterval(20);
    T.Start();
    QElapsedTimer Clock;
    Clock.start();
    while (Ticks < 3 && Clock.elapsed() < 3000)
      Q.WaitForEvents(-1);
    // The extra 80 ms spans four 20 ms intervals, so a timer that kept running would push Ticks
    // past 3.
    Q.WaitForEvents(80);
    QCOMPARE(Ticks, 3);
  }

  void postedWorkRunsInALaterPump() {
    TQtEventQueue Q;
    std::vector<int> Ran;
    // Work posted from inside posted work waits for the following pump: the first pump runs 1 and
    // 2, and only the second runs 3.
    Q.Post([&] {
      Ran.push_back(1);
      Q.Post([&] { Ran.push_back(3); });
    });
    Q.Post([&] { Ran.push_back(2); });
    QVERIFY(Ran.empty());
    Q.PumpEvents();
    QCOMPARE(Ran, (std::vector<int>{1, 2}));
    Q.PumpEvents();
    QCOMPARE(Ran, (std::vector<int>{1, 2, 3}));
  }

  void handlerErrorsReachThePumpCallerOrTheReporter() {
    TQtEventQueue Q;
    // Both throwing items and the item after them share one pump. The pump still runs the later
    // item and then hands the first exception to its caller.
    Q.Post([] { throw Exception("first"); });
    Q.Post([] { throw Exception("second"); });
    bool Later = false;
    Q.Post([&] { Later = true; });
    try {
      Q.PumpEvents();
      QFAIL("no exception");
    } catch (const Exception& E) {
      QCOMPARE(E.Message(), std::string("first"));
    }
    QVERIFY(Later);

    // From the main loop there is no caller: the reporter gets it.
    std::vector<std::string> Reported;
    // The reporter receives an exception_ptr, and rethrowing it is how the Exception and its
    // message are recovered.
    Q.OnHandlerException = [&](std::exception_ptr P) {
      try {
        std::rethrow_exception(P);
      } catch (const Exception& E) {
        Reported.push_back(E.Message());
      }
    };
    // A 0 ms timer fires from Qt's own event loop, which QTRY_COMPARE spins while it polls. No
    // PumpEvents caller exists there to receive the exception.
    Q.StartTimer(0, [] { throw Exception("from the loop"); });
    QTRY_COMPARE(Reported.size(), size_t(1));
    QCOMPARE(Reported[0], std::string("from the loop"));
  }
};

QTEST_MAIN(QtEventQueueTest)
#include "QtEventQueueTest.moc"
