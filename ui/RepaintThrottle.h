#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

// Applies a widget's latest state at most once per interval: a change after a quiet spell is
// applied at once, changes that follow it within the interval wait for the interval's end and
// only the last state is drawn. The window's logic may change a text per message; the screen
// needs it only at its own rate, and laying out and painting every text would cost far more
// than the run itself.
class TRepaintThrottle : public QObject {
  Q_OBJECT
public:
  static constexpr int IntervalMs = 30;

  explicit TRepaintThrottle(std::function<void()> ApplyState, QObject* Parent = nullptr);

  // The state changed: apply it now or when the interval ends.
  void Changed();
  // Applies a waiting change at once, e.g. before a modal box or at a command's end.
  void Flush();
  bool Pending() const { return FPending; }

private:
  void Apply();

  std::function<void()> FApply;
  QTimer FTimer;
  QElapsedTimer FSinceApplied;
  bool FPending = false;
};
