/*
 * Checks a queue whose clock is simulated: a wait jumps the clock straight to the next due timer
 * or to the wait's bound, ready sockets are served before any timer, and a wait that nothing could
 * end throws instead of hanging. TLoopbackPair supplies a connected pair of real non-blocking
 * sockets, so the fd watches see real readiness.
 */
#include "VirtualTimeEventQueue.h"
#include "fixtures/Stopwatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A connected loopback TCP pair, both ends non-blocking.
struct TLoopbackPair {
  int Client = -1, Server = -1;
  // Binding with a zeroed address leaves the port at 0, so the kernel picks a free loopback port;
  // getsockname then reads that port back for connect.
  TLoopbackPair() {
    int Listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ::bind(Listen, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    ::listen(Listen, 1);
    getsockname(Listen, reinterpret_cast<sockaddr*>(&Address), &Length);
    Client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(Client, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    // The listening socket stays blocking, so accept4 waits for the client's pending connection.
    // The accepted end is made non-blocking, and the listener is closed because one connection is
    // all that is needed.
    Server = ::accept4(Listen, nullptr, nullptr, SOCK_NONBLOCK);
    ::close(Listen);
  }
  ~TLoopbackPair() {
    ::close(Client);
    ::close(Server);
  }
};

TEST(VirtualTimeEventQueue, TimersFireInDueOrderWithoutRealWaiting) {
  TVirtualTimeEventQueue Queue;
  std::vector<std::string> Fired;
  Queue.StartTimer(30000, [&] { Fired.push_back("30 s (first)"); });
  Queue.StartTimer(5, [&] { Fired.push_back("5 ms"); });
  Queue.StartTimer(30000, [&] { Fired.push_back("30 s (second)"); });
  // It is cancelled before any wait, so its 10 ms deadline neither fires nor stops the clock, and
  // the first wait ends at 5.
  const TEventQueue::TId Cancelled = Queue.StartTimer(10, [&] { Fired.push_back("cancelled"); });
  Queue.CancelTimer(Cancelled);
  const auto Start = Clock::now();
  Queue.WaitForEvents();
  EXPECT_EQ(5, Queue.Now());
  // A bounded wait moves the clock by its bound when no timer is due sooner.
  Queue.WaitForEvents(1000);
  EXPECT_EQ(1005, Queue.Now());
  Queue.WaitForEvents();
  // Both 30 s timers share one deadline, and they fire in the order they were started.
  EXPECT_EQ(30000, Queue.Now());
  EXPECT_LT(ElapsedMs(Start), 1000);
  EXPECT_EQ((std::vector<std::string>{"5 ms", "30 s (first)", "30 s (second)"}), Fired);
}

// Bytes written before a wait are read before any timer: the reader must never see its
// deadline pass while the answer was already on its way.
TEST(VirtualTimeEventQueue, BytesOnTheirWayComeBeforeTheClockMoves) {
  TVirtualTimeEventQueue Queue;
  TLoopbackPair Pair;
  std::string Read;
  bool TimedOut = false;
  Queue.WatchFd(Pair.Client, TEventQueue::evRead, [&](int Fd, unsigned) {
    char Buffer[64];
    long N = ::recv(Fd, Buffer, sizeof Buffer, 0);
    if (N > 0)
      Read.append(Buffer, static_cast<std::size_t>(N));
  });
  Queue.WatchFd(Pair.Server, 0, [](int, unsigned) {});
  Queue.StartTimer(1000, [&] { TimedOut = true; });
  // Each round sends 5 bytes and waits, and the wait must return with the clock still at 0. So 50
  // rounds give 250 bytes, and the 1000 ms timer has not fired.
  for (int Round = 0; Round < 50; ++Round) {
    ASSERT_EQ(5, ::send(Pair.Server, "+OK\r\n", 5, MSG_NOSIGNAL));
    Queue.WaitForEvents();
    ASSERT_EQ(0, Queue.Now());
  }
  EXPECT_FALSE(TimedOut);
  EXPECT_EQ(250u, Read.size());
  // Only once nothing is pending does the clock jump to the timer's deadline.
  Queue.WaitForEvents();
  EXPECT_TRUE(TimedOut);
  EXPECT_EQ(1000, Queue.Now());
}

TEST(VirtualTimeEventQueue, AWaitThatNothingCanEndIsReported) {
  TVirtualTimeEventQueue Queue;
  TLoopbackPair Pair;
  Queue.StuckRealMs = 20;
  Queue.WatchFd(Pair.Client, TEventQueue::evRead, [](int, unsigned) {});
  // With only an idle read watch and no timer or posted work, nothing can end the wait, so it
  // throws.
  EXPECT_THROW(Queue.WaitForEvents(), TVirtualTimeEventQueue::ENothingToWaitFor);
  // Posted work is something to do.
  bool Ran = false;
  Queue.Post([&] { Ran = true; });
  EXPECT_NO_THROW(Queue.WaitForEvents());
  EXPECT_TRUE(Ran);
}

} // namespace
