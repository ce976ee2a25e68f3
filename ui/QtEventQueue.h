#pragma once

#include "platform/EventQueue.h"

#include <QObject>
#include <QSocketNotifier>

#include <exception>
#include <map>
#include <memory>
#include <set>
#include <vector>

// The window program's event queue: descriptors through QSocketNotifier, timers through the
// object's Qt timers, posted work through queued invocations, and pumping through
// QCoreApplication::processEvents, so that one pump serves window input and sockets alike.
//
// An exception that leaves a handler never crosses Qt: when the handler ran inside this queue's
// PumpEvents or WaitForEvents, the first such exception is raised again from that call once Qt
// has returned; otherwise (the handler ran from the main loop) it goes to OnHandlerException.
class TQtEventQueue : public QObject, public TEventQueue {
  Q_OBJECT
public:
  explicit TQtEventQueue(QObject* Parent = nullptr);
  ~TQtEventQueue() override;

  TId WatchFd(int Fd, unsigned Events, TFdHandler Handler) override;
  void SetWatchEvents(TId Watch, unsigned Events) override;
  void Unwatch(TId Watch) override;
  TId StartTimer(unsigned Milliseconds, std::function<void()> Handler) override;
  void CancelTimer(TId Timer) override;
  void Post(std::function<void()> Handler) override;
  void PumpEvents() override;
  void WaitForEvents(int MaxMilliseconds = -1) override;

  std::function<void(std::exception_ptr)> OnHandlerException;

protected:
  void timerEvent(QTimerEvent* Event) override;

private:
  struct TWatch {
    int Fd;
    unsigned Events;
    TFdHandler Handler;
    std::unique_ptr<QSocketNotifier> Read;
    std::unique_ptr<QSocketNotifier> Write;
  };
  struct TTimerEntry {
    TId Id;
    std::function<void()> Handler;
  };

  void UpdateNotifiers(TId Id, TWatch& Watch);
  void Retire(std::unique_ptr<QSocketNotifier>& Notifier);
  void FdActivated(TId Id, QSocketNotifier::Type Type);
  void Call(const std::function<void()>& Handler);
  void Pump(bool Wait);

  TId FNextId = 1;
  std::map<TId, TWatch> FWatches;
  // Notifiers no longer in use; deleted only when no notifier signal is being delivered, since
  // a handler may unwatch the very descriptor whose notifier called it.
  std::vector<std::unique_ptr<QSocketNotifier>> FRetired;
  std::map<TId, int> FTimerIds;
  std::map<int, TTimerEntry> FTimers;
  // The Qt timers that only bound a WaitForEvents.
  std::set<int> FBounds;
  int FActivationDepth = 0;
  int FPumpDepth = 0;
  std::exception_ptr FPending;
};
