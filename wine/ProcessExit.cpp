/*
 * Waits for a pidfd to become readable. It either blocks in poll, or runs an event queue with a
 * watch on the pidfd until the watch fires or the deadline passes.
 */
#include "wine/ProcessExit.h"

#include <errno.h>
#include <poll.h>

#include <chrono>

namespace {

bool Ended(int PidFd) {
  pollfd Entry{PidFd, POLLIN, 0};
  return poll(&Entry, 1, 0) > 0;
}

} // namespace

bool WaitForProcessExit(int PidFd, int TimeoutMs, TEventQueue* Queue) {
  using TClock = std::chrono::steady_clock;
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  auto Remaining = [&]() -> int {
    if (TimeoutMs < 0)
      return -1;
    // Rounding up keeps a remainder of 0.3 ms from reading as 0, which would end the wait before
    // the deadline.
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left > 0 ? static_cast<int>(Left) : 0;
  };
  if (Queue == nullptr) {
    for (;;) {
      pollfd Entry{PidFd, POLLIN, 0};
      int Ready = poll(&Entry, 1, Remaining());
      if (Ready > 0)
        return true;
      // An interrupted poll is retried with the time that is left; a time-out or any other error
      // ends the wait.
      if (Ready == 0 || errno != EINTR)
        return false;
    }
  }
  bool Done = false;
  TEventQueue::TId Watch =
      Queue->WatchFd(PidFd, TEventQueue::evRead, [&Done](int, unsigned) { Done = true; });
  // Other handlers run during the wait and may throw: the watch must not outlive this frame.
  struct TUnwatch {
    TEventQueue* Queue;
    TEventQueue::TId Watch;
    ~TUnwatch() { Queue->Unwatch(Watch); }
  } Unwatch{Queue, Watch};
  while (!Done) {
    int Left = Remaining();
    if (Left == 0)
      break;
    Queue->WaitForEvents(Left);
  }
  // A last zero-time poll catches a process that ended just as the time ran out.
  return Done || Ended(PidFd);
}
