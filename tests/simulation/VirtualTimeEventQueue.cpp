#include "VirtualTimeEventQueue.h"

#include "platform/PollReadiness.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

// The kernel's TCP state of a connect under way (linux/tcp.h names the states nowhere).
constexpr int TcpSynSent = 2;

struct TSocketState {
  std::string Peer;
  tcp_info Info{};
};

std::string AddressKey(const sockaddr_storage& Address, socklen_t Length) {
  return std::string(reinterpret_cast<const char*>(&Address), Length);
}

} // namespace

TEventQueue::TId TVirtualTimeEventQueue::WatchFd(int Fd, unsigned Events, TFdHandler Handler) {
  TId Id = FNextId++;
  FWatches.emplace(Id, TWatch{Fd, Events, std::move(Handler)});
  return Id;
}

void TVirtualTimeEventQueue::SetWatchEvents(TId Watch, unsigned Events) {
  auto It = FWatches.find(Watch);
  if (It != FWatches.end())
    It->second.Events = Events;
}

void TVirtualTimeEventQueue::Unwatch(TId Watch) {
  FWatches.erase(Watch);
}

TEventQueue::TId TVirtualTimeEventQueue::StartTimer(unsigned Milliseconds,
                                                    std::function<void()> Handler) {
  TId Id = FNextId++;
  const std::int64_t Due = FNow + Milliseconds;
  FTimers.emplace(std::make_pair(Due, Id), std::move(Handler));
  FTimerDue.emplace(Id, Due);
  return Id;
}

void TVirtualTimeEventQueue::CancelTimer(TId Timer) {
  auto It = FTimerDue.find(Timer);
  if (It == FTimerDue.end())
    return;
  FTimers.erase(std::make_pair(It->second, Timer));
  FTimerDue.erase(It);
}

void TVirtualTimeEventQueue::Post(std::function<void()> Handler) {
  FPosted.push_back(std::move(Handler));
}

void TVirtualTimeEventQueue::PumpEvents() {
  DispatchDescriptors(0);
  DispatchTimers();
  DispatchPosted();
}

void TVirtualTimeEventQueue::WaitForEvents(int MaxMilliseconds) {
  if (!FPosted.empty() || (NextDue() >= 0 && NextDue() <= FNow)) {
    DispatchDescriptors(0);
    DispatchTimers();
    DispatchPosted();
    return;
  }
  // Bytes still on their way must arrive before the clock may move: the peer would otherwise
  // see a deadline pass that the data beat. Readiness is polled again after the last check, as
  // bytes may have landed between the two.
  for (int Round = 0; Round < 1000; ++Round) {
    if (DispatchDescriptors(0)) {
      DispatchTimers();
      DispatchPosted();
      return;
    }
    if (!BytesInFlight())
      break;
    ++FInFlightWaits;
    if (DispatchDescriptors(1)) {
      DispatchTimers();
      DispatchPosted();
      return;
    }
  }
  std::int64_t Target = NextDue();
  if (MaxMilliseconds >= 0 && (Target < 0 || FNow + MaxMilliseconds < Target))
    Target = FNow + MaxMilliseconds;
  if (Target < 0) {
    // Only the real world could wake this wait now: give it a moment, then call it stuck.
    if (!DispatchDescriptors(StuckRealMs))
      throw ENothingToWaitFor();
    DispatchTimers();
    DispatchPosted();
    return;
  }
  if (Target > FNow) {
    FNow = Target;
    ++FJumps;
  }
  DispatchDescriptors(0);
  DispatchTimers();
  DispatchPosted();
}

std::int64_t TVirtualTimeEventQueue::NextDue() const {
  return FTimers.empty() ? -1 : FTimers.begin()->first.first;
}

bool TVirtualTimeEventQueue::BytesInFlight() const {
  // Both ends of every loopback connection of the simulation are watched here: a connection
  // has bytes on their way when one end sent more than the other end has received so far.
  std::map<std::string, TSocketState> Sockets;
  for (const auto& [Id, W] : FWatches) {
    TSocketState State;
    socklen_t Length = sizeof State.Info;
    if (getsockopt(W.Fd, IPPROTO_TCP, TCP_INFO, &State.Info, &Length) != 0)
      continue;
    if (State.Info.tcpi_state == TcpSynSent)
      return true;
    sockaddr_storage Local{}, Peer{};
    socklen_t LocalLength = sizeof Local, PeerLength = sizeof Peer;
    if (getsockname(W.Fd, reinterpret_cast<sockaddr*>(&Local), &LocalLength) != 0 ||
        getpeername(W.Fd, reinterpret_cast<sockaddr*>(&Peer), &PeerLength) != 0)
      continue;
    State.Peer = AddressKey(Peer, PeerLength);
    Sockets.emplace(AddressKey(Local, LocalLength), State);
  }
  for (const auto& [Local, State] : Sockets) {
    auto Peer = Sockets.find(State.Peer);
    if (Peer == Sockets.end())
      continue;
    const std::uint64_t Sent = State.Info.tcpi_bytes_sent - State.Info.tcpi_bytes_retrans;
    if (Sent > Peer->second.Info.tcpi_bytes_received)
      return true;
    // Held back by Nagle while an acknowledgement is delayed: it goes out on its own soon.
    if (State.Info.tcpi_notsent_bytes > 0)
      return true;
  }
  return false;
}

bool TVirtualTimeEventQueue::DispatchDescriptors(int PollTimeoutMs) {
  std::vector<pollfd> Fds;
  std::vector<TId> Ids;
  for (const auto& [Id, W] : FWatches) {
    if (W.Events == 0)
      continue;
    Fds.push_back(pollfd{W.Fd, PollEventsFor(W.Events), 0});
    Ids.push_back(Id);
  }
  if (Fds.empty()) {
    if (PollTimeoutMs > 0)
      poll(nullptr, 0, PollTimeoutMs);
    return false;
  }
  int Ready = poll(Fds.data(), Fds.size(), PollTimeoutMs);
  if (Ready < 0 && errno != EINTR)
    Ready = 0;
  bool Any = false;
  for (std::size_t I = 0; Ready > 0 && I < Fds.size(); ++I) {
    if (Fds[I].revents == 0)
      continue;
    auto It = FWatches.find(Ids[I]);
    if (It == FWatches.end())
      continue;
    Any = true;
    TFdHandler Handler = It->second.Handler;
    Handler(Fds[I].fd, ReadinessFromPoll(Fds[I].revents));
  }
  return Any;
}

void TVirtualTimeEventQueue::DispatchTimers() {
  std::vector<TId> Due;
  for (const auto& [Key, Handler] : FTimers) {
    if (Key.first > FNow)
      break;
    Due.push_back(Key.second);
  }
  for (TId Id : Due) {
    auto DueIt = FTimerDue.find(Id);
    if (DueIt == FTimerDue.end())
      continue;
    auto It = FTimers.find(std::make_pair(DueIt->second, Id));
    auto Handler = std::move(It->second);
    FTimers.erase(It);
    FTimerDue.erase(DueIt);
    Handler();
  }
}

void TVirtualTimeEventQueue::DispatchPosted() {
  std::deque<std::function<void()>> Posted;
  Posted.swap(FPosted);
  for (auto& Handler : Posted)
    Handler();
}
