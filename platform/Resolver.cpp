#include "platform/Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

TResolveFunction& CurrentResolver() {
  static TResolveFunction Resolver;
  return Resolver;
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
  const TResolveFunction& Resolver = CurrentResolver();
  if (Resolver)
    return Resolver(Host, Address);
  return SystemResolveIPv4(Host, Address);
}

TResolveFunction SetResolver(TResolveFunction Resolver) {
  TResolveFunction Previous = std::move(CurrentResolver());
  CurrentResolver() = std::move(Resolver);
  return Previous;
}
