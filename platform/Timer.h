#pragma once

#include "platform/EventQueue.h"
#include "platform/Object.h"

#include <functional>

// An interval timer on the event queue, with the semantics the socket conversation relies on:
// starting a running timer changes nothing, stopping and starting it again begins a fresh
// countdown, setting the interval it already has changes nothing (another value restarts a
// running countdown), and an interval of 0 never fires.
class TTimer : public TObject {
public:
  explicit TTimer(TEventQueue& Queue) : FQueue(Queue) {}
  ~TTimer() override;
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  unsigned Interval() const { return FInterval; }
  void SetInterval(unsigned Milliseconds);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  void Start() { SetEnabled(true); }
  void Stop() { SetEnabled(false); }

  std::function<void(TObject* Sender)> OnTimer;

private:
  void Arm();
  void Disarm();
  void Expired();

  TEventQueue& FQueue;
  unsigned FInterval = 1000;
  bool FEnabled = false;
  TEventQueue::TId FPending = 0;
};
