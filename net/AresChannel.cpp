/*
 * Drives a c-ares channel from the event queue. c-ares reports the events it wants on each socket
 * through SockStateCallback, and UpdateWatch turns them into queue watches kept in FWatches by
 * descriptor. Readiness comes back through SocketReady into ares_process_fd. Rearm keeps a single
 * queue timer set to the channel's next time-out, so callers must call it after handing a query to
 * the channel. Close destroys the channel and then removes whatever watches and timer remain.
 */
#include "net/AresChannel.h"

TAresChannel::TAresChannel(TEventQueue& Queue) : FQueue(Queue) {}

// The library is cleaned up only when this object's own ares_library_init succeeded.
TAresChannel::~TAresChannel() {
  Close();
  if (FLibraryStarted)
    ares_library_cleanup();
}

int TAresChannel::Open(const std::string& Servers, unsigned TimeoutMs, unsigned Tries) {
  Close();
  // A failed init leaves FLibraryStarted false, so the next Open tries again.
  if (!FLibraryStarted) {
    int Status = ares_library_init(ARES_LIB_INIT_ALL);
    if (Status != ARES_SUCCESS)
      return Status;
    FLibraryStarted = true;
  }
  ares_options Options{};
  // The socket-state callback is always installed, and carries this object back to
  // SockStateCallback as its data.
  int Mask = ARES_OPT_SOCK_STATE_CB;
  Options.sock_state_cb = SockStateCallback;
  Options.sock_state_cb_data = this;
  if (TimeoutMs > 0) {
    Options.timeout = static_cast<int>(TimeoutMs);
    Mask |= ARES_OPT_TIMEOUTMS;
  }
  if (Tries > 0) {
    Options.tries = static_cast<int>(Tries);
    Mask |= ARES_OPT_TRIES;
  }
  // A lookups string of "b" means DNS only, without the hosts file. It is applied only together
  // with explicit Servers.
  char Lookups[] = "b";
  if (!Servers.empty()) {
    Options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    Options.ndots = 1;
    Options.domains = nullptr;
    Options.ndomains = 0;
    Options.lookups = Lookups;
    Mask |= ARES_OPT_FLAGS | ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
  }
  ares_channel Channel = nullptr;
  int Status = ares_init_options(&Channel, &Options, Mask);
  // Both steps share one cleanup path: on any failure the half-made channel is destroyed and
  // FChannel stays null, since Close already ran.
  if (Status == ARES_SUCCESS && !Servers.empty())
    Status = ares_set_servers_ports_csv(Channel, Servers.c_str());
  if (Status != ARES_SUCCESS) {
    if (Channel)
      ares_destroy(Channel);
    return Status;
  }
  FChannel = Channel;
  return ARES_SUCCESS;
}

void TAresChannel::Close() {
  if (FChannel) {
    ares_channel Channel = FChannel;
    ares_destroy(Channel);
    FChannel = nullptr;
  }
  // Watches and the timer are dropped after the channel, so nothing left on the queue can reach a
  // destroyed channel.
  for (const auto& [Fd, W] : FWatches)
    FQueue.Unwatch(W.Id);
  FWatches.clear();
  if (FTimer) {
    FQueue.CancelTimer(FTimer);
    FTimer = 0;
  }
}

void TAresChannel::SockStateCallback(void* Data, ares_socket_t Fd, int Readable, int Writable) {
  static_cast<TAresChannel*>(Data)->UpdateWatch(Fd, Readable != 0, Writable != 0);
}

void TAresChannel::UpdateWatch(int Fd, bool Readable, bool Writable) {
  // Example: Readable true and Writable false give evRead only. Both false mean c-ares no longer
  // uses the socket, so its watch is removed.
  unsigned Events = (Readable ? TEventQueue::evRead : 0) | (Writable ? TEventQueue::evWrite : 0);
  auto It = FWatches.find(Fd);
  if (Events == 0) {
    if (It != FWatches.end()) {
      FQueue.Unwatch(It->second.Id);
      FWatches.erase(It);
    }
    return;
  }
  // An existing watch is changed in place, keeping its id, and FWatches keeps the events asked for
  // so SocketReady can map a hang-up onto them.
  if (It != FWatches.end()) {
    It->second.Events = Events;
    FQueue.SetWatchEvents(It->second.Id, Events);
    return;
  }
  TEventQueue::TId Id = FQueue.WatchFd(
      Fd, Events, [this](int ReadyFd, unsigned Ready) { SocketReady(ReadyFd, Ready); });
  FWatches.emplace(Fd, TWatch{Id, Events});
}

void TAresChannel::SocketReady(int Fd, unsigned Ready) {
  auto It = FWatches.find(Fd);
  // A report for a descriptor already unwatched, or after Close, is ignored.
  if (It == FWatches.end() || !FChannel)
    return;
  unsigned Asked = It->second.Events;
  // A hang-up or error is handed to the resolver as readiness for what it waits for, so that
  // its own read or write finds the error and drops the connection.
  bool Trouble = (Ready & (TEventQueue::evHangup | TEventQueue::evError)) != 0;
  bool Read = (Ready & TEventQueue::evRead) || (Trouble && (Asked & TEventQueue::evRead));
  bool Write = (Ready & TEventQueue::evWrite) || (Trouble && (Asked & TEventQueue::evWrite));
  // ARES_SOCKET_BAD makes ares_process_fd skip that direction; processing may change the next
  // time-out, hence the Rearm.
  ares_process_fd(FChannel, Read ? Fd : ARES_SOCKET_BAD, Write ? Fd : ARES_SOCKET_BAD);
  Rearm();
}

void TAresChannel::Rearm() {
  // Only one timer runs at a time: the old one is cancelled before the new time-out is read.
  if (FTimer) {
    FQueue.CancelTimer(FTimer);
    FTimer = 0;
  }
  if (!FChannel)
    return;
  timeval Left{};
  // A null result means no query is waiting, so no timer is armed.
  timeval* Due = ares_timeout(FChannel, nullptr, &Left);
  if (!Due)
    return;
  // Rounded up, so that the resolver finds its time-out passed when the timer fires.
  long long Ms = static_cast<long long>(Due->tv_sec) * 1000 + (Due->tv_usec + 999) / 1000;
  // Example: tv_sec 2 and tv_usec 1500 give 2000 + 2 = 2002 ms. When the timer fires, it processes
  // time-outs with no socket and re-arms itself.
  FTimer = FQueue.StartTimer(static_cast<unsigned>(Ms), [this] {
    // Cleared first because this timer has already fired, so Rearm does not cancel it again.
    FTimer = 0;
    if (!FChannel)
      return;
    ares_process_fd(FChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    Rearm();
  });
}
