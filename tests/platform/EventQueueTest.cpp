/*
 * Tests TPollEventQueue and TTimer from the outside: timers repeating, restarting and stopping,
 * watched descriptors delivering readiness to handlers, blocking waits that sleep, and posted
 * work. In these tests, callbacks run from inside PumpEvents or WaitForEvents on the test thread.
 * The tests move things forward by calling those methods and then measure wall time or CPU time.
 * WaitUntil repeats 50 ms waits until a condition holds or a limit passes. SocketPair gives a
 * connected Unix socket pair whose one end is watched while the other is written.
 */
#include "fixtures/Stopwatch.h"
#include "platform/PollEventQueue.h"
#include "platform/Timer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Pumps (blocking between events) until Pred holds or Limit passes.
template <class P> bool WaitUntil(TPollEventQueue& Q, P Pred, int LimitMs = 2000) {
  auto Start = Clock::now();
  while (!Pred()) {
    if (ElapsedMs(Start) > LimitMs)
      return false;
    // Capping each wait at 50 ms keeps the limit check running even when no event arrives.
    Q.WaitForEvents(50);
  }
  return true;
}

struct SocketPair {
  int Fd[2];
  // Uses EXPECT because a constructor cannot return early the way ASSERT would need.
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, Fd)); }
  ~SocketPair() {
    close(Fd[0]);
    close(Fd[1]);
  }
};

TEST(TimerTest, FiresRepeatedlyUntilStopped) {
  TPollEventQueue Q;
  TTimer T(Q);
  int Fired = 0;
  T.OnTimer = [&](TObject* Sender) {
    // The timer passes itself as the sender.
    EXPECT_EQ(&T, Sender);
    if (++Fired == 3)
      T.Stop();
  };
  T.SetInterval(10);
  T.Start();
  ASSERT_TRUE(WaitUntil(Q, [&] { return Fired == 3; }));
  // One more wait after the stop shows that no fourth call arrives.
  Q.WaitForEvents(50);
  EXPECT_EQ(3, Fired);
}

// Each rule is checked by how long the timer takes to fire after a disturbance at 60 ms into
// a 100 ms countdown: an unchanged countdown fires near 100 ms, a fresh one near 160 ms.
struct TimerRule {
  const char* Name;
  // Applied at 60 ms into the countdown.
  void (*Disturb)(TTimer&);
  // True when the disturbance must restart the countdown from the moment it happens.
  bool Fresh;
};

class TimerRuleTest : public testing::TestWithParam<TimerRule> {};

TEST_P(TimerRuleTest, CountdownAfterDisturbance) {
  TPollEventQueue Q;
  TTimer T(Q);
  bool Fired = false;
  T.OnTimer = [&](TObject*) {
    Fired = true;
    T.Stop();
  };
  T.SetInterval(100);
  auto Start = Clock::now();
  T.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Pumping once shows that nothing due before the disturbance has fired early.
  Q.PumpEvents();
  ASSERT_FALSE(Fired);
  GetParam().Disturb(T);
  ASSERT_TRUE(WaitUntil(Q, [&] { return Fired; }));
  long long Ms = ElapsedMs(Start);
  // The thresholds of 155 and 150 leave a margin around the expected 160 ms and 100 ms.
  if (GetParam().Fresh)
    EXPECT_GE(Ms, 155) << GetParam().Name;
  else
    EXPECT_LT(Ms, 150) << GetParam().Name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TimerRuleTest,
    testing::Values(TimerRule{"start while running", [](TTimer& T) { T.Start(); }, false},
                    TimerRule{"same interval", [](TTimer& T) { T.SetInterval(100); }, false},
                    TimerRule{"stop then start",
                              [](TTimer& T) {
                                T.Stop();
                                T.Start();
                              },
                              true}),
    [](const testing::TestParamInfo<TimerRule>& Info) {
      // GoogleTest parameter names allow only letters, digits and underscores, so spaces become
      // underscores.
      std::string Name = Info.param.Name;
      for (char& C : Name)
        if (C == ' ')
          C = '_';
      return Name;
    });

TEST(TimerTest, IntervalZeroNeverFires) {
  TPollEventQueue Q;
  TTimer T(Q);
  bool Fired = false;
  T.OnTimer = [&](TObject*) { Fired = true; };
  T.SetInterval(0);
  T.Start();
  // An interval of zero leaves the timer enabled yet silent over 100 ms of waits.
  EXPECT_TRUE(T.Enabled());
  for (int I = 0; I < 5; ++I)
    Q.WaitForEvents(20);
  EXPECT_FALSE(Fired);
}

TEST(TimerTest, DestroyedTimerDoesNotFire) {
  TPollEventQueue Q;
  bool Fired = false;
  {
    TTimer T(Q);
    T.OnTimer = [&](TObject*) { Fired = true; };
    T.SetInterval(5);
    T.Start();
  }
  // The timer was destroyed while started; its pending 5 ms tick must not call the handler.
  Q.WaitForEvents(30);
  EXPECT_FALSE(Fired);
}

TEST(EventQueueTest, ReadableSocketReachesHandlerInsidePump) {
  TPollEventQueue Q;
  SocketPair P;
  int Calls = 0;
  unsigned Seen = 0;
  Q.WatchFd(P.Fd[0], TEventQueue::evRead, [&](int Fd, unsigned Ready) {
    EXPECT_EQ(P.Fd[0], Fd);
    Seen = Ready;
    ++Calls;
    char Buf[8];
    (void)!read(Fd, Buf, sizeof Buf);
  });
  Q.PumpEvents();
  EXPECT_EQ(0, Calls) << "nothing to read yet";
  ASSERT_EQ(1, write(P.Fd[1], "x", 1));
  Q.PumpEvents();
  EXPECT_EQ(1, Calls);
  EXPECT_TRUE(Seen & TEventQueue::evRead);
  Q.PumpEvents();
  EXPECT_EQ(1, Calls) << "drained, so no second call";
}

TEST(EventQueueTest, BlockingWaitReturnsWhenDescriptorBecomesReadable) {
  TPollEventQueue Q;
  SocketPair P;
  bool Read = false;
  Q.WatchFd(P.Fd[0], TEventQueue::evRead, [&](int, unsigned) { Read = true; });
  std::thread Writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!write(P.Fd[1], "x", 1);
  });
  auto Start = Clock::now();
  // With no timeout the wait blocks until an event arrives; the writer supplies one after 100 ms.
  Q.WaitForEvents();
  long long Ms = ElapsedMs(Start);
  Writer.join();
  EXPECT_TRUE(Read);
  EXPECT_GE(Ms, 90);
  EXPECT_LT(Ms, 2000);
}

TEST(EventQueueTest, WaitSleepsWithoutSpinning) {
  TPollEventQueue Q;
  SocketPair P;
  Q.WatchFd(P.Fd[0], TEventQueue::evRead, [](int, unsigned) {});
  std::clock_t Cpu = std::clock();
  auto Start = Clock::now();
  Q.WaitForEvents(200);
  EXPECT_GE(ElapsedMs(Start), 190);
  // CPU time under 50 ms over a 200 ms wait shows the queue slept instead of polling in a loop.
  double CpuMs = 1000.0 * (std::clock() - Cpu) / CLOCKS_PER_SEC;
  EXPECT_LT(CpuMs, 50.0);
}

TEST(EventQueueTest, UnwatchInsideHandlerStopsFurtherCalls) {
  TPollEventQueue Q;
  SocketPair P;
  int Calls = 0;
  TEventQueue::TId Id = 0;
  Id = Q.WatchFd(P.Fd[0], TEventQueue::evRead, [&](int, unsigned) {
    ++Calls;
    // The handler never reads the byte, so the descriptor stays readable; only the Unwatch keeps
    // the second pump from calling again.
    Q.Unwatch(Id);
  });
  ASSERT_EQ(1, write(P.Fd[1], "x", 1));
  Q.PumpEvents();
  Q.PumpEvents();
  EXPECT_EQ(1, Calls);
}

TEST(EventQueueTest, PostedWorkRunsInOrderOnALaterPump) {
  TPollEventQueue Q;
  std::string Log;
  Q.Post([&] {
    Log += "a";
    // Work posted from inside a posted task waits for the next pump rather than running in the
    // same one.
    Q.Post([&] { Log += "c"; });
  });
  Q.Post([&] { Log += "b"; });
  EXPECT_EQ("", Log);
  Q.PumpEvents();
  EXPECT_EQ("ab", Log);
  Q.PumpEvents();
  EXPECT_EQ("abc", Log);
}

} // namespace
