#include "platform/Timer.h"

TTimer::~TTimer() {
  Disarm();
}

void TTimer::SetInterval(unsigned Milliseconds) {
  if (Milliseconds == FInterval)
    return;
  FInterval = Milliseconds;
  Disarm();
  if (FEnabled)
    Arm();
}

void TTimer::SetEnabled(bool Value) {
  if (Value == FEnabled)
    return;
  FEnabled = Value;
  if (FEnabled)
    Arm();
  else
    Disarm();
}

void TTimer::Arm() {
  if (FInterval == 0)
    return;
  FPending = FQueue.StartTimer(FInterval, [this] { Expired(); });
}

void TTimer::Disarm() {
  if (FPending != 0)
    FQueue.CancelTimer(FPending);
  FPending = 0;
}

void TTimer::Expired() {
  FPending = 0;
  // An interval timer keeps running until it is stopped; the handler may stop it.
  Arm();
  if (OnTimer)
    OnTimer(this);
}
