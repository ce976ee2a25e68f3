#include "app/InterruptSignals.h"

#include "platform/Exception.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The write end of the current object's pipe; the handler may touch nothing else.
volatile sig_atomic_t WriteFd = -1;
volatile sig_atomic_t Received = 0;

void OnSignal(int) {
  const int SavedErrno = errno;
  Received = 1;
  if (WriteFd >= 0) {
    const char Byte = 1;
    // A full pipe already holds a wake-up, so a byte that does not fit is not missed.
    [[maybe_unused]] ssize_t Written = write(WriteFd, &Byte, 1);
  }
  errno = SavedErrno;
}

} // namespace

TInterruptSignals::TInterruptSignals(TEventQueue& Queue) : FQueue(Queue) {
  if (pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw Exception("Cannot watch for interrupts");
  Received = 0;
  WriteFd = FPipe[1];
  FWatch = FQueue.WatchFd(FPipe[0], TEventQueue::evRead, [this](int Fd, unsigned) {
    char Buffer[64];
    while (read(Fd, Buffer, sizeof Buffer) > 0) {
    }
    if (FHandled)
      return;
    FHandled = true;
    if (OnInterrupt)
      OnInterrupt(this);
  });
  struct sigaction Action = {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  // The first interrupt is ours; the handler then falls back to the default, so a second one
  // ends the program.
  Action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &Action, &FOldInt);
  sigaction(SIGTERM, &Action, &FOldTerm);
}

TInterruptSignals::~TInterruptSignals() {
  sigaction(SIGINT, &FOldInt, nullptr);
  sigaction(SIGTERM, &FOldTerm, nullptr);
  WriteFd = -1;
  FQueue.Unwatch(FWatch);
  close(FPipe[0]);
  close(FPipe[1]);
}

bool TInterruptSignals::Interrupted() const {
  return Received != 0;
}
