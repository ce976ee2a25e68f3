#pragma once

#include <cstdint>
#include <functional>

// The one event queue of the program's thread. Sockets, timers and posted completions are all
// handled from here, and only inside PumpEvents or WaitForEvents, so every handler runs on the
// one thread. Handlers may add or remove watches, timers and posts, including their own.
class TEventQueue {
public:
  using TId = std::uint64_t;

  // Readiness bits: asked for with WatchFd, reported to the handler. Hang-up and error are
  // always reported, asked for or not.
  static constexpr unsigned evRead = 1;
  static constexpr unsigned evWrite = 2;
  static constexpr unsigned evHangup = 4;
  static constexpr unsigned evError = 8;

  using TFdHandler = std::function<void(int Fd, unsigned Ready)>;

  virtual ~TEventQueue() = default;

  // Level-triggered: the handler is called on every pump while the descriptor stays ready.
  virtual TId WatchFd(int Fd, unsigned Events, TFdHandler Handler) = 0;
  virtual void SetWatchEvents(TId Watch, unsigned Events) = 0;
  virtual void Unwatch(TId Watch) = 0;

  // One-shot timer, due Milliseconds from now; TTimer builds interval timers on it.
  virtual TId StartTimer(unsigned Milliseconds, std::function<void()> Handler) = 0;
  virtual void CancelTimer(TId Timer) = 0;

  // Runs Handler from a later pump, after the events already pending.
  virtual void Post(std::function<void()> Handler) = 0;

  // Handles everything pending now (ready descriptors, due timers, posted work) and returns
  // without waiting for anything new.
  virtual void PumpEvents() = 0;

  // Sleeps until an event source is ready or a timer is due (at most MaxMilliseconds when that
  // is not negative), then handles what is pending. Never spins.
  virtual void WaitForEvents(int MaxMilliseconds = -1) = 0;
};
