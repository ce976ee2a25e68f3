#include "platform/PollEventQueue.h"

#include "platform/PollReadiness.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

TEventQueue::TId TPollEventQueue::WatchFd(int Fd, unsigned Events, TFdHandler Handler) {
  TId Id = FNextId++;
  FWatches.emplace(Id, TWatch{Fd, Events, std::move(Handler)});
  return Id;
}

void TPollEventQueue::SetWatchEvents(TId Watch, unsigned Events) {
  auto It = FWatches.find(Watch);
  if (It != FWatches.end())
    It->second.Events = Events;
}

void TPollEventQueue::Unwatch(TId Watch) {
  FWatches.erase(Watch);
}

TEventQueue::TId TPollEventQueue::StartTimer(unsigned Milliseconds, std::function<void()> Handler) {
  TId Id = FNextId++;
  FTimers.emplace(
      Id, TTimerEntry{TClock::now() + std::chrono::milliseconds(Milliseconds), std::move(Handler)});
  return Id;
}

void TPollEventQueue::CancelTimer(TId Timer) {
  FTimers.erase(Timer);
}

void TPollEventQueue::Post(std::function<void()> Handler) {
  FPosted.push_back(std::move(Handler));
}

void TPollEventQueue::PumpEvents() {
  Dispatch(0);
}

void TPollEventQueue::WaitForEvents(int MaxMilliseconds) {
  int Timeout = MillisecondsToNextTimer();
  if (MaxMilliseconds >= 0 && (Timeout < 0 || MaxMilliseconds < Timeout))
    Timeout = MaxMilliseconds;
  if (!FPosted.empty())
    Timeout = 0;
  Dispatch(Timeout);
}

int TPollEventQueue::MillisecondsToNextTimer() const {
  if (FTimers.empty())
    return -1;
  auto Next = std::min_element(FTimers.begin(), FTimers.end(), [](const auto& A, const auto& B) {
                return A.second.Due < B.second.Due;
              })->second.Due;
  auto Now = TClock::now();
  if (Next <= Now)
    return 0;
  // Round up so that a wait never wakes just before the timer is due and then spins.
  auto Micro = std::chrono::duration_cast<std::chrono::microseconds>(Next - Now).count();
  long long Ms = (Micro + 999) / 1000;
  return static_cast<int>(std::min<long long>(Ms, INT_MAX));
}

void TPollEventQueue::Dispatch(int PollTimeoutMs) {
  // A watch that asks for nothing is not polled at all, so a hang-up it does not care about
  // cannot keep waking the loop.
  std::vector<pollfd> Fds;
  std::vector<TId> Ids;
  for (const auto& [Id, W] : FWatches) {
    if (W.Events == 0)
      continue;
    Fds.push_back(pollfd{W.Fd, PollEventsFor(W.Events), 0});
    Ids.push_back(Id);
  }
  int Ready = poll(Fds.data(), Fds.size(), PollTimeoutMs);
  if (Ready < 0 && errno != EINTR)
    Ready = 0;

  for (size_t I = 0; Ready > 0 && I < Fds.size(); ++I) {
    if (Fds[I].revents == 0)
      continue;
    auto It = FWatches.find(Ids[I]);
    if (It == FWatches.end())
      continue;
    // The handler may unwatch itself; call a copy.
    TFdHandler Handler = It->second.Handler;
    Handler(Fds[I].fd, ReadinessFromPoll(Fds[I].revents));
  }

  auto Now = TClock::now();
  std::vector<TId> Due;
  for (const auto& [Id, T] : FTimers)
    if (T.Due <= Now)
      Due.push_back(Id);
  for (TId Id : Due) {
    auto It = FTimers.find(Id);
    if (It == FTimers.end())
      continue;
    auto Handler = std::move(It->second.Handler);
    FTimers.erase(It);
    Handler();
  }

  // Only work posted before this pump runs now; what it posts waits for the next one.
  std::deque<std::function<void()>> Posted;
  Posted.swap(FPosted);
  for (auto& Handler : Posted)
    Handler();
}
