#pragma once

#include "platform/EventQueue.h"

#include <ares.h>

#include <map>
#include <string>

// One c-ares channel driven by the program's event queue: the resolver's sockets are watched on
// the queue and its time-outs run as queue timers, so a look-up never blocks the thread.
class TAresChannel {
public:
  explicit TAresChannel(TEventQueue& Queue);
  ~TAresChannel();
  TAresChannel(const TAresChannel&) = delete;
  TAresChannel& operator=(const TAresChannel&) = delete;

  // Opens a fresh channel (closing any open one). Servers in code ("127.0.0.1:5353") are the
  // only ones asked, for the name exactly as given (no hosts file, no search domains); empty
  // Servers take the system configuration. A time-out or number of tries of 0 keeps the
  // resolver's default. Returns the resolver's status.
  int Open(const std::string& Servers, unsigned TimeoutMs, unsigned Tries);
  // Destroys the channel: every query still under way is called back with ARES_EDESTRUCTION.
  void Close();
  bool IsOpen() const { return FChannel != nullptr; }
  ares_channel Channel() const { return FChannel; }
  // Re-arms the time-out timer after work was handed to the channel.
  void Rearm();

private:
  struct TWatch {
    TEventQueue::TId Id;
    unsigned Events;
  };

  static void SockStateCallback(void* Data, ares_socket_t Fd, int Readable, int Writable);
  void UpdateWatch(int Fd, bool Readable, bool Writable);
  void SocketReady(int Fd, unsigned Ready);

  TEventQueue& FQueue;
  bool FLibraryStarted = false;
  ares_channel FChannel = nullptr;
  std::map<int, TWatch> FWatches;
  TEventQueue::TId FTimer = 0;
};
