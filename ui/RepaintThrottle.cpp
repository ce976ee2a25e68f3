/*
 * Throttles with a single-shot timer and a clock restarted at each apply; the timeout, Flush and a
 * due Changed all end in Apply.
 */
#include "ui/RepaintThrottle.h"

TRepaintThrottle::TRepaintThrottle(std::function<void()> ApplyState, QObject* Parent)
    : QObject(Parent), FApply(std::move(ApplyState)) {
  FTimer.setSingleShot(true);
  FTimer.setTimerType(Qt::PreciseTimer);
  connect(&FTimer, &QTimer::timeout, this, [this] { Apply(); });
}

void TRepaintThrottle::Changed() {
  FPending = true;
  if (FTimer.isActive())
    return;
  // The clock is invalid before the first apply and counts as a full interval; example: applied 12
  // ms ago, a change arms the timer for 18 ms.
  const qint64 Elapsed = FSinceApplied.isValid() ? FSinceApplied.elapsed() : IntervalMs;
  if (Elapsed >= IntervalMs)
    Apply();
  else
    FTimer.start(static_cast<int>(IntervalMs - Elapsed));
}

void TRepaintThrottle::Flush() {
  if (FPending)
    Apply();
}

void TRepaintThrottle::Apply() {
  FTimer.stop();
  FPending = false;
  FSinceApplied.start();
  if (FApply)
    FApply();
}
