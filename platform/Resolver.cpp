#include "platform/Resolver.h"

#include "platform/SocketErrors.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace {

struct TSubstitute {
  TResolveFunction Sync;
  TAsyncResolveFunction Async;
};

TSubstitute& Current() {
  static TSubstitute Substitute;
  return Substitute;
}

// A synchronous function answers at once, handed over through the queue like a real answer.
TAsyncResolveFunction Deferred(TResolveFunction Sync) {
  return [Sync](const std::string& Host, TEventQueue& Queue, TResolveDone Done) {
    std::uint32_t Address = 0;
    bool Found = Sync(Host, Address);
    auto Live = std::make_shared<bool>(true);
    Queue.Post([Live, Found, Address, Done = std::move(Done)] {
      if (*Live)
        Done(Found ? 0 : WSAHOST_NOT_FOUND, Found ? Address : 0);
    });
    return TResolveCancel([Live] { *Live = false; });
  };
}

} // namespace

bool SystemResolveIPv4(const std::string& Host, std::uint32_t& Address) {
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Result = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Result) != 0 || Result == nullptr)
    return false;
  bool Found = false;
  for (addrinfo* A = Result; A != nullptr; A = A->ai_next)
    if (A->ai_family == AF_INET && A->ai_addr != nullptr) {
      Address = reinterpret_cast<sockaddr_in*>(A->ai_addr)->sin_addr.s_addr;
      Found = true;
      break;
    }
  freeaddrinfo(Result);
  return Found;
}

bool ResolveHostIPv4(const std::string& Host, std::uint32_t& Address) {
  const TResolveFunction& Resolver = Current().Sync;
  if (Resolver)
    return Resolver(Host, Address);
  return SystemResolveIPv4(Host, Address);
}

TResolveFunction SetResolver(TResolveFunction Resolver) {
  TSubstitute& S = Current();
  TResolveFunction Previous = std::move(S.Sync);
  S.Sync = std::move(Resolver);
  S.Async = S.Sync ? Deferred(S.Sync) : TAsyncResolveFunction();
  return Previous;
}

TAsyncResolveFunction SetResolver(TAsyncResolveFunction Resolver) {
  TSubstitute& S = Current();
  TAsyncResolveFunction Previous = S.Sync ? TAsyncResolveFunction() : std::move(S.Async);
  S.Sync = nullptr;
  S.Async = std::move(Resolver);
  return Previous;
}

TAsyncResolveFunction SubstitutedResolver() {
  return Current().Async;
}
