#pragma once

#include "platform/EventQueue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

// The event queue for simulations: descriptors are polled for real, but timers run on a virtual
// clock that jumps to the next timer when nothing else can happen, so that a wait for a reply
// that never comes ends at once in real time while the client still sees its full deadline.
//
// Nothing can happen when no descriptor is ready, nothing is posted, and no watched socket
// still has bytes on their way to its peer (loopback delivery is nearly always done when
// send returns; this covers the rest). A wait with no timer armed and nothing to wake it would
// sleep forever: it throws ENothingToWaitFor after StuckRealMs of real time instead.
class TVirtualTimeEventQueue : public TEventQueue {
public:
  struct ENothingToWaitFor : std::runtime_error {
    ENothingToWaitFor()
        : std::runtime_error("a wait had no timer armed and nothing that could wake it") {}
  };

  TId WatchFd(int Fd, unsigned Events, TFdHandler Handler) override;
  void SetWatchEvents(TId Watch, unsigned Events) override;
  void Unwatch(TId Watch) override;
  TId StartTimer(unsigned Milliseconds, std::function<void()> Handler) override;
  void CancelTimer(TId Timer) override;
  void Post(std::function<void()> Handler) override;
  void PumpEvents() override;
  void WaitForEvents(int MaxMilliseconds = -1) override;

  // Virtual milliseconds since the queue was made.
  std::int64_t Now() const { return FNow; }
  // How often the virtual clock jumped, and the real waits for bytes still on their way.
  int Jumps() const { return FJumps; }
  int InFlightWaits() const { return FInFlightWaits; }
  bool HasTimers() const { return !FTimers.empty(); }

  int StuckRealMs = 300;

private:
  struct TWatch {
    int Fd;
    unsigned Events;
    TFdHandler Handler;
  };

  // Polls with the given real time-out and handles ready descriptors; true when any was ready.
  bool DispatchDescriptors(int PollTimeoutMs);
  void DispatchTimers();
  void DispatchPosted();
  // Some watched socket still has bytes not yet taken in by its peer.
  bool BytesInFlight() const;
  // The due time of the earliest timer; -1 when none is armed.
  std::int64_t NextDue() const;

  std::int64_t FNow = 0;
  TId FNextId = 1;
  std::map<TId, TWatch> FWatches;
  // Ordered by due time, then by the order of starting, so that ties fire alike on every run.
  std::map<std::pair<std::int64_t, TId>, std::function<void()>> FTimers;
  std::map<TId, std::int64_t> FTimerDue;
  std::deque<std::function<void()>> FPosted;
  int FJumps = 0;
  int FInFlightWaits = 0;
};
