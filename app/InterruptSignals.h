#pragma once

#include "platform/EventQueue.h"

#include <csignal>
#include <functional>

// SIGINT and SIGTERM turned into an event of the queue, so that an interrupt is handled on the
// program's one thread like a click on Cancel. A second interrupt ends the program at once, as
// if nothing was watching. One object at a time; the previous handlers come back when it goes.
class TInterruptSignals {
public:
  explicit TInterruptSignals(TEventQueue& Queue);
  ~TInterruptSignals();
  TInterruptSignals(const TInterruptSignals&) = delete;
  TInterruptSignals& operator=(const TInterruptSignals&) = delete;

  // Whether an interrupt arrived, whether or not the queue handled it yet.
  bool Interrupted() const;

  // Called from the queue once for the first interrupt.
  std::function<void(TInterruptSignals* Sender)> OnInterrupt;

private:
  TEventQueue& FQueue;
  TEventQueue::TId FWatch = 0;
  int FPipe[2] = {-1, -1};
  bool FHandled = false;
  struct sigaction FOldInt = {};
  struct sigaction FOldTerm = {};
};
