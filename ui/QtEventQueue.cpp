/*
 * Runs TEventQueue's watches, timers and posted work on Qt's own loop: a watch owns up to two
 * QSocketNotifier objects, a timer is one of this object's Qt timers killed at its first event,
 * and pumping is processEvents. Watches and timers draw their ids from the one counter FNextId.
 * Every handler runs through Call, whose exceptions Pump rethrows or OnHandlerException receives,
 * and notifiers of removed watches wait in FRetired until no activation is running.
 */
#include "ui/QtEventQueue.h"

#include "platform/PollReadiness.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimerEvent>

#include <poll.h>

#include <cerrno>
#include <climits>

TQtEventQueue::TQtEventQueue(QObject* Parent) : QObject(Parent) {}

TQtEventQueue::~TQtEventQueue() {
  for (auto& [Id, QtId] : FTimerIds)
    killTimer(QtId);
  for (int QtId : FBounds)
    killTimer(QtId);
}

TEventQueue::TId TQtEventQueue::WatchFd(int Fd, unsigned Events, TFdHandler Handler) {
  TId Id = FNextId++;
  TWatch& W = FWatches[Id];
  W.Fd = Fd;
  W.Events = Events;
  W.Handler = std::move(Handler);
  UpdateNotifiers(Id, W);
  return Id;
}

void TQtEventQueue::SetWatchEvents(TId Watch, unsigned Events) {
  auto It = FWatches.find(Watch);
  if (It == FWatches.end())
    return;
  It->second.Events = Events;
  UpdateNotifiers(Watch, It->second);
}

void TQtEventQueue::Unwatch(TId Watch) {
  auto It = FWatches.find(Watch);
  if (It == FWatches.end())
    return;
  Retire(It->second.Read);
  Retire(It->second.Write);
  FWatches.erase(It);
  // Inside an activation the retired notifier may be the one still delivering its signal, so
  // FdActivated clears the list when the outermost activation ends.
  if (FActivationDepth == 0)
    FRetired.clear();
}

void TQtEventQueue::UpdateNotifiers(TId Id, TWatch& W) {
  // A notifier is made the first time its direction is wanted and later only enabled or disabled;
  // its slot carries the watch id and looks the watch up again when it fires.
  auto Ensure = [&](std::unique_ptr<QSocketNotifier>& N, QSocketNotifier::Type Type, bool On) {
    if (!N && On) {
      N = std::make_unique<QSocketNotifier>(W.Fd, Type);
      connect(N.get(), &QSocketNotifier::activated, this,
              [this, Id, Type] { FdActivated(Id, Type); });
    }
    if (N)
      N->setEnabled(On);
  };
  Ensure(W.Read, QSocketNotifier::Read, (W.Events & evRead) != 0);
  Ensure(W.Write, QSocketNotifier::Write, (W.Events & evWrite) != 0);
}

void TQtEventQueue::Retire(std::unique_ptr<QSocketNotifier>& Notifier) {
  if (!Notifier)
    return;
  Notifier->setEnabled(false);
  Notifier->disconnect(this);
  FRetired.push_back(std::move(Notifier));
}

void TQtEventQueue::FdActivated(TId Id, QSocketNotifier::Type Type) {
  auto It = FWatches.find(Id);
  if (It == FWatches.end())
    return;
  TWatch& W = It->second;
  // The notifier says only that something happened; ask the descriptor what it is, so that the
  // handler sees the same readiness bits as with the headless queue.
  pollfd P{W.Fd, PollEventsFor(Type == QSocketNotifier::Read ? evRead : evWrite), 0};
  // A zero timeout only samples the descriptor; interrupted calls are repeated, and nothing ready
  // or a poll failure reports nothing.
  int Ready;
  do
    Ready = poll(&P, 1, 0);
  while (Ready < 0 && errno == EINTR);
  if (Ready <= 0)
    return;
  unsigned Bits = ReadinessFromPoll(P.revents);
  // Hang-up and error go with the read side, or with the write side of a watch without one.
  bool ReportsFailure = Type == QSocketNotifier::Read || !(W.Events & evRead);
  if (!ReportsFailure)
    Bits &= ~(evHangup | evError);
  if (Bits == 0)
    return;
  // Handler and descriptor are copied because the handler may unwatch and so erase W.
  TFdHandler Handler = W.Handler;
  int Fd = W.Fd;
  ++FActivationDepth;
  Call([&] { Handler(Fd, Bits); });
  if (--FActivationDepth == 0)
    FRetired.clear();
}

TEventQueue::TId TQtEventQueue::StartTimer(unsigned Milliseconds, std::function<void()> Handler) {
  TId Id = FNextId++;
  int Ms = Milliseconds > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(Milliseconds);
  int QtId = startTimer(Ms, Qt::PreciseTimer);
  // When Qt returns 0 the id is not recorded, so its handler never runs and CancelTimer ignores
  // it.
  if (QtId != 0) {
    FTimerIds[Id] = QtId;
    FTimers[QtId] = TTimerEntry{Id, std::move(Handler)};
  }
  return Id;
}

void TQtEventQueue::CancelTimer(TId Timer) {
  auto It = FTimerIds.find(Timer);
  if (It == FTimerIds.end())
    return;
  killTimer(It->second);
  FTimers.erase(It->second);
  FTimerIds.erase(It);
}

void TQtEventQueue::timerEvent(QTimerEvent* Event) {
  int QtId = Event->timerId();
  // Killing the Qt timer at its first event makes each timer one-shot; a timer that only bounded a
  // wait has no entry and just wakes the loop.
  killTimer(QtId);
  FBounds.erase(QtId);
  auto It = FTimers.find(QtId);
  if (It == FTimers.end())
    return;
  // The entry is removed before the call, so the handler may start timers or cancel its own id.
  std::function<void()> Handler = std::move(It->second.Handler);
  FTimerIds.erase(It->second.Id);
  FTimers.erase(It);
  Call(Handler);
}

void TQtEventQueue::Post(std::function<void()> Handler) {
  QMetaObject::invokeMethod(
      this, [this, Handler = std::move(Handler)] { Call(Handler); }, Qt::QueuedConnection);
}

void TQtEventQueue::Call(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    // Inside a pump only the first exception is kept for Pump to rethrow; later ones are dropped,
    // as is one outside a pump when OnHandlerException is not set.
    if (FPumpDepth > 0) {
      if (!FPending)
        FPending = std::current_exception();
    } else if (OnHandlerException) {
      try {
        OnHandlerException(std::current_exception());
      } catch (...) {
      }
    }
  }
}

void TQtEventQueue::Pump(bool Wait) {
  ++FPumpDepth;
  QCoreApplication::processEvents(Wait ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
  --FPumpDepth;
  if (FPending) {
    std::exception_ptr E = FPending;
    FPending = nullptr;
    std::rethrow_exception(E);
  }
}

void TQtEventQueue::PumpEvents() {
  Pump(false);
}

void TQtEventQueue::WaitForEvents(int MaxMilliseconds) {
  if (MaxMilliseconds == 0) {
    Pump(false);
    return;
  }
  // A timer of no handler's own bounds the wait; its event only wakes the loop.
  int Bound = MaxMilliseconds > 0 ? startTimer(MaxMilliseconds, Qt::PreciseTimer) : 0;
  if (Bound != 0)
    FBounds.insert(Bound);
  auto EndBound = [&] {
    // The erase succeeds only while timerEvent has not yet killed the bound, so the timer is never
    // killed twice.
    if (Bound != 0 && FBounds.erase(Bound) != 0)
      killTimer(Bound);
  };
  try {
    Pump(true);
  } catch (...) {
    EndBound();
    throw;
  }
  EndBound();
}
