#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// Answers the next modal window of type T from the event loop, while the click that opened it
// is still blocked in its exec(). When no such window shows up within the limit, the modal
// window found then (if any) is closed so that the test fails instead of hanging.
struct TModalWatch {
  bool Answered = false;
  bool Missed = false;
  bool LeftOpen = false;
};

template <class T>
std::shared_ptr<TModalWatch> WhenModal(std::function<void(T*)> Action, int LimitMs = 5000) {
  auto Watch = std::make_shared<TModalWatch>();
  auto* Poll = new QTimer(qApp);
  auto Clock = std::make_shared<QElapsedTimer>();
  Clock->start();
  Poll->setInterval(5);
  QObject::connect(Poll, &QTimer::timeout, Poll, [=] {
    if (Watch->Answered || Watch->Missed)
      return;
    QWidget* Modal = QApplication::activeModalWidget();
    T* Wanted = qobject_cast<T*>(Modal);
    if (Wanted != nullptr && Wanted->isVisible()) {
      Watch->Answered = true;
      Poll->stop();
      QPointer<QWidget> Guard(Wanted);
      Action(Wanted);
      // A failed check inside Action returns early; close the window so the test goes on.
      if (Guard && Guard->isVisible()) {
        Watch->LeftOpen = true;
        Guard->close();
      }
    } else if (Clock->elapsed() > LimitMs) {
      Watch->Missed = true;
      Poll->stop();
      if (Modal != nullptr)
        Modal->close();
    } else {
      return;
    }
    Poll->deleteLater();
  });
  Poll->start();
  return Watch;
}
