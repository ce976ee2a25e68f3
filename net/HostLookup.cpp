/*
 * Resolves one host name at a time through a c-ares channel owned by TImpl. Start reopens the
 * channel when settings changed, tags the query with a fresh request number and calls
 * ares_getaddrinfo. Callback converts the result with AnswerFor and hands it to Answered, which
 * posts the Done call onto the queue. A request number that no longer matches FRequest marks an
 * answer from a cancelled or replaced look-up, which is dropped. Resolver builds a THostLookup
 * that holds itself alive through a shared pointer until Done or the returned cancel function
 * runs.
 */
#include "net/HostLookup.h"

#include "net/AresChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace {

TLookupAnswer AnswerFor(int Status, const ares_addrinfo* Result) {
  TLookupAnswer Answer;
  switch (Status) {
  case ARES_SUCCESS:
    break;
  case ARES_ENOTFOUND:
  case ARES_ENODATA:
  case ARES_ENONAME:
  case ARES_EBADNAME:
    Answer.Status = TLookupStatus::NoAddress;
    return Answer;
  case ARES_ETIMEOUT:
  case ARES_ESERVFAIL:
  case ARES_ECONNREFUSED:
  case ARES_EOF:
    Answer.Status = TLookupStatus::NoAnswer;
    return Answer;
  default:
    Answer.Status = TLookupStatus::Failed;
    Answer.Detail = ares_strerror(Status);
    return Answer;
  }
  for (const ares_addrinfo_node* Node = Result ? Result->nodes : nullptr; Node;
       Node = Node->ai_next) {
    char Text[INET6_ADDRSTRLEN] = {};
    // Nodes of another family, or too short for their own, are skipped.
    if (Node->ai_family == AF_INET6 && Node->ai_addrlen >= sizeof(sockaddr_in6))
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(Node->ai_addr)->sin6_addr, Text,
                sizeof Text);
    else if (Node->ai_family == AF_INET && Node->ai_addrlen >= sizeof(sockaddr_in))
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Node->ai_addr)->sin_addr, Text,
                sizeof Text);
    else
      continue;
    if (std::find(Answer.Addresses.begin(), Answer.Addresses.end(), Text) == Answer.Addresses.end())
      Answer.Addresses.push_back(Text);
  }
  // A success that yields no usable address is reported as NoAddress.
  Answer.Status = Answer.Addresses.empty() ? TLookupStatus::NoAddress : TLookupStatus::Found;
  return Answer;
}

} // namespace

struct THostLookup::TImpl {
  explicit TImpl(TEventQueue& Queue) : FQueue(Queue), FChannel(Queue) {}

  // One look-up handed to the resolver, which calls back exactly once for it (answer, failure,
  // cancellation or the channel's destruction).
  struct TQuery {
    TImpl* Owner;
    std::uint64_t Request;
  };

  static void Callback(void* Arg, int Status, int, ares_addrinfo* Result) {
    // Takes ownership of the query allocated in Start, so it is freed on every path, the early
    // return included.
    std::unique_ptr<TQuery> Query(static_cast<TQuery*>(Arg));
    TLookupAnswer Answer = AnswerFor(Status, Result);
    if (Result)
      ares_freeaddrinfo(Result);
    // Cancelled or destroyed queries report nothing: Cancel has already cleared FDone, and a
    // destroyed owner has no one to tell.
    if (Status == ARES_EDESTRUCTION || Status == ARES_ECANCELLED)
      return;
    Query->Owner->Answered(Query->Request, std::move(Answer));
  }

  // The answer may come from inside ares_getaddrinfo itself; it is always handed over from the
  // queue.
  void Answered(std::uint64_t Request, TLookupAnswer Answer) {
    // An answer for an earlier request number is dropped.
    if (Request != FRequest)
      return;
    std::weak_ptr<char> Alive = FAlive;
    FQueue.Post([this, Alive, Request, Answer = std::move(Answer)]() mutable {
      // Checked again inside the task, because a Cancel, a new Start or destruction may come
      // between posting and running.
      if (Alive.expired() || Request != FRequest)
        return;
      FRequest = 0;
      // Moved out and cleared before the call, so it runs at most once even if Done starts another
      // look-up.
      TResolveDone Done = std::move(FDone);
      FDone = nullptr;
      if (Done)
        Done(std::move(Answer));
    });
  }

  void Post(TLookupAnswer Answer) {
    // Immediate answers also get a request number, so Cancel can withdraw them before the queue
    // runs.
    FRequest = ++FLastRequest;
    Answered(FRequest, std::move(Answer));
  }

  void Cancel() {
    FRequest = 0;
    FDone = nullptr;
    // Pending queries are called back as cancelled and dropped by Callback; Rearm then clears the
    // time-out timer.
    if (FChannel.IsOpen()) {
      ares_cancel(FChannel.Channel());
      FChannel.Rearm();
    }
  }

  TEventQueue& FQueue;
  std::shared_ptr<char> FAlive = std::make_shared<char>();
  std::string FServers;
  unsigned FTimeoutMs = 0;
  unsigned FTries = 0;
  bool FSettingsChanged = true;
  std::uint64_t FRequest = 0;
  std::uint64_t FLastRequest = 0;
  TResolveDone FDone;
  TAresChannel FChannel;
};

THostLookup::THostLookup(TEventQueue& Queue) : FImpl(std::make_unique<TImpl>(Queue)) {}

THostLookup::~THostLookup() {
  // The request and token are cleared before Close, so queries ended by destroying the channel and
  // any answer already posted do nothing.
  FImpl->FRequest = 0;
  FImpl->FAlive.reset();
  FImpl->FChannel.Close();
}

void THostLookup::Start(const std::string& Host, TResolveDone Done) {
  Cancel();
  FImpl->FDone = std::move(Done);
  // A name with a NUL inside would be asked cut short, as another name.
  if (Host.empty() || Host.find('\0') != std::string::npos) {
    FImpl->Post(TLookupAnswer{});
    return;
  }
  // Reopened only when missing or after SetServers or SetTimeout. A failed open is posted as
  // Failed and leaves FSettingsChanged set for the next try.
  if (!FImpl->FChannel.IsOpen() || FImpl->FSettingsChanged) {
    int Status = FImpl->FChannel.Open(FImpl->FServers, FImpl->FTimeoutMs, FImpl->FTries);
    if (Status != ARES_SUCCESS) {
      FImpl->Post(TLookupAnswer{TLookupStatus::Failed, {}, ares_strerror(Status)});
      return;
    }
    FImpl->FSettingsChanged = false;
  }
  FImpl->FRequest = ++FImpl->FLastRequest;
  ares_addrinfo_hints Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(FImpl->FChannel.Channel(), Host.c_str(), nullptr, &Hints, TImpl::Callback,
                   new TImpl::TQuery{FImpl.get(), FImpl->FRequest});
  FImpl->FChannel.Rearm();
}

void THostLookup::Cancel() {
  FImpl->Cancel();
}

void THostLookup::SetServers(const std::string& Servers) {
  FImpl->FServers = Servers;
  FImpl->FSettingsChanged = true;
}

void THostLookup::SetTimeout(unsigned Milliseconds, unsigned Tries) {
  FImpl->FTimeoutMs = Milliseconds;
  FImpl->FTries = Tries;
  FImpl->FSettingsChanged = true;
}

TResolveFunction THostLookup::Resolver() {
  return [](const std::string& Host, TEventQueue& Queue, TResolveDone Done) {
    auto Lookup = std::make_shared<THostLookup>(Queue);
    // The look-up keeps itself alive until it has answered or been cancelled.
    auto Keep = std::make_shared<std::shared_ptr<THostLookup>>(Lookup);
    Lookup->Start(Host, [Keep, Done = std::move(Done)](TLookupAnswer Answer) {
      // Moving the pointer out empties Keep, so a later call of the cancel function finds nothing
      // to cancel.
      auto Self = std::move(*Keep);
      Done(std::move(Answer));
    });
    return TResolveCancel([Keep] {
      // Cancelling after the answer, or a second time, does nothing because Keep is empty by then.
      if (*Keep) {
        (*Keep)->Cancel();
        Keep->reset();
      }
    });
  };
}
