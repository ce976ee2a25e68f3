#pragma once

#include "platform/EventQueue.h"

#include <chrono>
#include <deque>
#include <map>

// The headless event queue over poll(2), for tests, benchmarks and command-line drivers.
class TPollEventQueue : public TEventQueue {
public:
  TId WatchFd(int Fd, unsigned Events, TFdHandler Handler) override;
  void SetWatchEvents(TId Watch, unsigned Events) override;
  void Unwatch(TId Watch) override;
  TId StartTimer(unsigned Milliseconds, std::function<void()> Handler) override;
  void CancelTimer(TId Timer) override;
  void Post(std::function<void()> Handler) override;
  void PumpEvents() override;
  void WaitForEvents(int MaxMilliseconds = -1) override;

private:
  using TClock = std::chrono::steady_clock;
  struct TWatch {
    int Fd;
    unsigned Events;
    TFdHandler Handler;
  };
  struct TTimerEntry {
    TClock::time_point Due;
    std::function<void()> Handler;
  };

  // Polls with the given time-out and dispatches what is ready.
  void Dispatch(int PollTimeoutMs);
  int MillisecondsToNextTimer() const;

  TId FNextId = 1;
  std::map<TId, TWatch> FWatches;
  std::map<TId, TTimerEntry> FTimers;
  std::deque<std::function<void()>> FPosted;
};
