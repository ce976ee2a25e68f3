#include "platform/PollReadiness.h"

#include "platform/EventQueue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned R = TEventQueue::evRead;
constexpr unsigned W = TEventQueue::evWrite;
constexpr unsigned H = TEventQueue::evHangup;
constexpr unsigned E = TEventQueue::evError;

TEST(PollReadiness, AsksForWhatTheWatchWants) {
  EXPECT_EQ(0, PollEventsFor(0));
  EXPECT_EQ(POLLIN, PollEventsFor(R));
  EXPECT_EQ(POLLOUT, PollEventsFor(W));
  EXPECT_EQ(POLLIN | POLLOUT, PollEventsFor(R | W));
  // Hang-up and error are reported unasked; asking for them adds nothing.
  EXPECT_EQ(POLLIN, PollEventsFor(R | H | E));
}

TEST(PollReadiness, ReportedFlagsBecomeReadinessBits) {
  const std::pair<short, unsigned> Cases[] = {
      {0, 0},
      {POLLIN, R},
      {POLLOUT, W},
      {POLLIN | POLLHUP, R | H},
      {POLLERR, E},
      {POLLNVAL, E},
      {POLLOUT | POLLERR | POLLHUP, W | H | E},
      // Urgent data is no readiness the queue knows.
      {POLLPRI, 0},
  };
  for (auto [Revents, Bits] : Cases)
    EXPECT_EQ(Bits, ReadinessFromPoll(Revents)) << "revents " << Revents;
}

// What the kernel reports for a socket whose peer has gone, and for a closed descriptor.
TEST(PollReadiness, RealDescriptors) {
  int Pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, Pair));
  close(Pair[1]);
  pollfd P{Pair[0], PollEventsFor(R), 0};
  ASSERT_EQ(1, poll(&P, 1, 0));
  EXPECT_EQ(R | H, ReadinessFromPoll(P.revents));
  close(Pair[0]);
  P.revents = 0;
  ASSERT_EQ(1, poll(&P, 1, 0));
  EXPECT_EQ(E, ReadinessFromPoll(P.revents));
}

} // namespace
