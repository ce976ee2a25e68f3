/*
 * Connects to a host by parsing it as a numeric address or else asking a resolver, then racing
 * non-blocking connects. StartNext opens one socket per address in interleaved order, and a
 * spacing timer starts the next after AttemptSpacingMs. AttemptReady reads SO_ERROR once a socket
 * turns ready. The first success closes every other attempt and hands its descriptor to
 * OnConnected. A failure records its text and code and moves on; when nothing is left running,
 * Fail posts OnFailed through the queue. Cancel replaces FAlive, so resolver answers and posted
 * reports from an earlier run find their weak token expired.
 */
#include "net/HostConnector.h"

#include "net/HostLookup.h"
#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Gives the numeric address alone, without port, in a buffer sized for the longer IPv6 form.
std::string AddressText(const sockaddr_storage& Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, Text,
              sizeof Text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Text, sizeof Text);
  return Text;
}

// RFC 8305's order: the families take turns, IPv6 first, each keeping the resolver's order.
std::vector<sockaddr_storage> Interleaved(const std::vector<sockaddr_storage>& Addresses) {
  // Example: resolver order 4a, 6a, 6b, 4b gives 6a, 4a, 6b, 4b. Once one family runs out, the
  // other's remainder follows in order.
  std::vector<sockaddr_storage> Six, Four, Result;
  for (const auto& A : Addresses)
    (A.ss_family == AF_INET6 ? Six : Four).push_back(A);
  for (std::size_t I = 0; I < Six.size() || I < Four.size(); ++I) {
    if (I < Six.size())
      Result.push_back(Six[I]);
    if (I < Four.size())
      Result.push_back(Four[I]);
  }
  return Result;
}

} // namespace

THostConnector::THostConnector(TEventQueue& Queue) : FQueue(Queue) {}

THostConnector::~THostConnector() {
  Cancel();
}

bool THostConnector::ParseAddress(const std::string& Text, sockaddr_storage* Address) {
  sockaddr_storage Parsed{};
  std::string Inner = Text;
  // Brackets are stripped only when both are present around something. A bracketed IPv4 text is
  // then refused, because Inner differs from Text.
  if (Inner.size() > 2 && Inner.front() == '[' && Inner.back() == ']')
    Inner = Inner.substr(1, Inner.size() - 2);
  auto& Six = reinterpret_cast<sockaddr_in6&>(Parsed);
  auto& Four = reinterpret_cast<sockaddr_in&>(Parsed);
  // IPv6 is tried first; dotted IPv4 text fails this parse and falls through to inet_aton.
  if (inet_pton(AF_INET6, Inner.c_str(), &Six.sin6_addr) == 1) {
    Six.sin6_family = AF_INET6;
  } else if (Inner == Text &&
             Text.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
             inet_aton(Text.c_str(), &Four.sin_addr) != 0) {
    // The classic forms too ("127.1", "2130706433"); inet_aton would also take an address
    // followed by blanks and anything at all, which the character check keeps out.
    Four.sin_family = AF_INET;
  } else {
    return false;
  }
  // Address may be null when only the yes-or-no answer is wanted.
  if (Address)
    *Address = Parsed;
  return true;
}

bool THostConnector::IsUnspecified(const sockaddr_storage& Address) {
  if (Address.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr);
  // INADDR_ANY is converted to network order to match s_addr.
  return reinterpret_cast<const sockaddr_in&>(Address).sin_addr.s_addr == htonl(INADDR_ANY);
}

bool THostConnector::Start(const std::string& Host, std::uint16_t Port) {
  Cancel();
  sockaddr_storage Literal{};
  bool IsLiteral = ParseAddress(Host, &Literal);
  // The unspecified address would reach this machine itself on Linux.
  if (IsLiteral && IsUnspecified(Literal))
    return false;
  // A fresh token for this run; the Cancel above already expired the previous one.
  FAlive = std::make_shared<char>();
  FHost = Host;
  FPort = Port;
  // Clears what the previous run left, including the text Cancel just wrote.
  FFailureText.clear();
  FFailureCode = 0;
  FLookupError = 0;
  FConnectedAddress.clear();
  if (IsLiteral) {
    BeginAttempts({Literal});
    return true;
  }
  FState = TState::LookingUp;
  // A resolver returned by SubstitutedResolver replaces the c-ares one.
  TResolveFunction Resolve = SubstitutedResolver();
  if (!Resolve)
    Resolve = THostLookup::Resolver();
  std::weak_ptr<char> Alive = FAlive;
  // The answer may arrive after Cancel or destruction, so the weak token is checked before this is
  // touched. FCancelLookup keeps the cancel function so StopLookup can end the look-up.
  FCancelLookup = Resolve(Host, FQueue, [this, Alive](TLookupAnswer Answer) {
    if (!Alive.expired())
      Resolved(std::move(Answer));
  });
  return true;
}

void THostConnector::Resolved(TLookupAnswer Answer) {
  // An answer arriving after the look-up stage has ended is ignored.
  if (FState != TState::LookingUp)
    return;
  FCancelLookup = nullptr;
  std::vector<sockaddr_storage> Addresses;
  // Texts that do not parse as addresses are skipped.
  if (Answer.Status == TLookupStatus::Found)
    for (const std::string& Text : Answer.Addresses) {
      sockaddr_storage A{};
      if (ParseAddress(Text, &A))
        Addresses.push_back(A);
    }
  if (Addresses.empty()) {
    // Example: a Found answer whose texts all fail to parse ends here as WSAHOST_NOT_FOUND, like
    // NoAddress.
    switch (Answer.Status) {
    case TLookupStatus::Found:
    case TLookupStatus::NoAddress:
      FLookupError = WSAHOST_NOT_FOUND;
      FFailureText = "no address found for " + FHost;
      break;
    case TLookupStatus::NoAnswer:
      FLookupError = WSATRY_AGAIN;
      FFailureText = "the name server did not answer for " + FHost;
      break;
    case TLookupStatus::Failed:
      FLookupError = WSANO_RECOVERY;
      FFailureText = "looking up " + FHost + " failed: " + Answer.Detail;
      break;
    }
    Fail(FLookupError);
    return;
  }
  BeginAttempts(std::move(Addresses));
}

void THostConnector::BeginAttempts(std::vector<sockaddr_storage> Addresses) {
  FState = TState::Connecting;
  // Capped after interleaving, so both families share the first MaxAddressesTried. For example, 20
  // of each family leaves 8 of each.
  FAddresses = Interleaved(Addresses);
  if (FAddresses.size() > MaxAddressesTried)
    FAddresses.resize(MaxAddressesTried);
  FNext = 0;
  std::weak_ptr<char> Alive = FAlive;
  // OnConnecting may cancel, restart or destroy the connector, so the token and state are checked
  // before any attempt starts.
  if (OnConnecting)
    OnConnecting();
  if (Alive.expired() || FState != TState::Connecting)
    return;
  StartNext();
}

void THostConnector::StartNext() {
  // Clears a pending spacing timer when a failed attempt hands on early, so that at most one timer
  // runs.
  if (FSpacingTimer != 0) {
    FQueue.CancelTimer(FSpacingTimer);
    FSpacingTimer = 0;
  }
  while (FNext < FAddresses.size()) {
    // FNext advances before the attempt, so no address is tried twice.
    sockaddr_storage Address = FAddresses[FNext++];
    std::string Text = AddressText(Address);
    // The port goes into the local copy; Length follows the family.
    socklen_t Length = sizeof(sockaddr_in);
    if (Address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(Address).sin6_port = htons(FPort);
      Length = sizeof(sockaddr_in6);
    } else {
      reinterpret_cast<sockaddr_in&>(Address).sin_port = htons(FPort);
    }
    // An unspecified address from the resolver is recorded as EADDRNOTAVAIL instead of being
    // connected to.
    if (IsUnspecified(Address)) {
      AttemptFailed(Text, EADDRNOTAVAIL);
      continue;
    }
    int Fd = ::socket(Address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
      AttemptFailed(Text, errno);
      continue;
    }
    // EINPROGRESS is the normal non-blocking outcome; completion shows up as writability on the
    // watch.
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), Length) != 0 &&
        errno != EINPROGRESS) {
      int Error = errno;
      ::close(Fd);
      AttemptFailed(Text, Error);
      continue;
    }
    TEventQueue::TId Watch =
        FQueue.WatchFd(Fd, TEventQueue::evWrite,
                       [this](int ReadyFd, unsigned Bits) { AttemptReady(ReadyFd, Bits); });
    FAttempts.push_back({Fd, Watch, Text});
    // The spacing timer is armed only while addresses remain. The loop returns once one attempt is
    // under way.
    if (FNext < FAddresses.size())
      FSpacingTimer = FQueue.StartTimer(AttemptSpacingMs, [this] {
        FSpacingTimer = 0;
        StartNext();
      });
    return;
  }
  // Reached when every remaining address failed at once. If earlier attempts still run, their
  // outcome decides. Otherwise FFailureCode holds the last failure's code.
  if (FAttempts.empty())
    Fail(FFailureCode);
}

void THostConnector::AttemptReady(int Fd, unsigned Bits) {
  auto It = FAttempts.begin();
  while (It != FAttempts.end() && It->Fd != Fd)
    ++It;
  if (It == FAttempts.end())
    return;
  int Error = 0;
  socklen_t Length = sizeof Error;
  // SO_ERROR holds the outcome of the non-blocking connect. If getsockopt itself fails, its errno
  // is used.
  if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
    Error = errno;
  // Readiness without the write bit, such as a hang-up alone, counts as refused.
  if (Error == 0 && !(Bits & TEventQueue::evWrite))
    Error = ECONNREFUSED;
  // Copied before erase so the descriptor and address text stay usable.
  TAttempt Attempt = *It;
  FAttempts.erase(It);
  FQueue.Unwatch(Attempt.Watch);
  if (Error != 0) {
    ::close(Attempt.Fd);
    AttemptFailed(Attempt.Address, Error);
    // A failed attempt hands on at once; the last one to fail ends the connect.
    StartNext();
    return;
  }
  // The winner was already erased, so StopAttempts closes only the others and its descriptor
  // survives.
  StopAttempts();
  FState = TState::Idle;
  FConnectedAddress = Attempt.Address;
  FFailureText.clear();
  FFailureCode = 0;
  // Without a receiver nothing owns the connected descriptor, so it is closed.
  if (OnConnected)
    OnConnected(Attempt.Fd);
  else
    ::close(Attempt.Fd);
}

std::string THostConnector::AttemptFailureText(int Error, const std::string& Address,
                                               std::uint16_t Port) {
  const std::string Where = Address + " port " + std::to_string(Port);
  switch (Error) {
  case ECONNREFUSED:
    return "connection refused by " + Where;
  case EHOSTUNREACH:
  case ENETUNREACH:
    return "no route to " + Where;
  default:
    return "cannot connect to " + Where + ": " + std::strerror(Error);
  }
}

void THostConnector::AttemptFailed(const std::string& Address, int Error) {
  // Each failure overwrites the previous one, so the text and code describe the last attempt to
  // fail.
  FFailureCode = WinSockErrorFromErrno(Error);
  FFailureText = AttemptFailureText(Error, Address, FPort);
}

void THostConnector::Fail(int Code) {
  StopAttempts();
  StopLookup();
  FState = TState::Idle;
  // Posted, never called directly, so OnFailed never runs inside Start or a resolver callback. A
  // Cancel before the queue runs drops it by expiring FAlive.
  ReportLater([this, Code] {
    if (OnFailed)
      OnFailed(Code);
  });
}

void THostConnector::ReportLater(std::function<void()> Report) {
  std::weak_ptr<char> Alive = FAlive;
  FQueue.Post([Alive, Report = std::move(Report)] {
    if (!Alive.expired())
      Report();
  });
}

void THostConnector::Cancel() {
  // Records what was still awaited before the state returns to Idle. From Idle, the last text is
  // kept.
  if (FState == TState::LookingUp)
    FFailureText = "the name server did not answer for " + FHost;
  else if (FState == TState::Connecting)
    FFailureText = FHost + " port " + std::to_string(FPort) + " did not answer";
  StopAttempts();
  StopLookup();
  FState = TState::Idle;
  // Drops every report still queued.
  FAlive = std::make_shared<char>();
}

void THostConnector::StopAttempts() {
  if (FSpacingTimer != 0) {
    FQueue.CancelTimer(FSpacingTimer);
    FSpacingTimer = 0;
  }
  for (const TAttempt& A : FAttempts) {
    FQueue.Unwatch(A.Watch);
    ::close(A.Fd);
  }
  FAttempts.clear();
  FAddresses.clear();
  FNext = 0;
}

void THostConnector::StopLookup() {
  if (FCancelLookup) {
    // Moved out and cleared before the call, so a call that re-enters StopLookup finds nothing
    // left to cancel.
    TResolveCancel CancelLookup = std::move(FCancelLookup);
    FCancelLookup = nullptr;
    CancelLookup();
  }
}
