#include "net/LookupSocket.h"

#include "net/AresChannel.h"
#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

std::string DottedAddress(const in_addr& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &Address, Text, sizeof Text);
  return Text;
}

// The text of a look-up error, with what was being done when it happened.
std::string LookupErrorText(int Code, const std::string& Doing) {
  return "Error " + std::to_string(Code) + " while " + Doing + "\r\n" + WinSockErrorText(Code);
}

} // namespace

struct TLookupSocket::TImpl {
  TImpl(TLookupSocket& Owner, TEventQueue& Queue) : FOwner(Owner), FQueue(Queue), FChannel(Queue) {}
  ~TImpl();

  // One lookup handed to the resolver; the resolver calls back exactly once for it (answer,
  // failure, cancellation or channel destruction).
  struct TQuery {
    TImpl* Owner;
    std::uint64_t Request;
  };

  void DnsLookup(const std::string& HostName);
  void StopDnsLookup();
  void CancelPending();
  int OpenChannel();
  void Answered(std::uint64_t Request, int Status, const hostent* Host);
  void Complete(std::uint64_t Request, std::uint16_t Error, std::vector<std::string> Addresses);
  void CallDone(std::uint16_t Error);
  void ReportError(const std::string& Text);
  void BackgroundError(const std::exception& E);

  static void HostCallback(void* Arg, int Status, int Timeouts, hostent* Host);

  TLookupSocket& FOwner;
  TEventQueue& FQueue;
  // Expires with the component, so that a completion still queued finds it gone.
  std::shared_ptr<char> FAlive = std::make_shared<char>();

  std::string FServers;
  unsigned FTimeoutMs = 0;
  unsigned FTries = 0;
  bool FSettingsChanged = true;
  TAresChannel FChannel;

  // Number of the pending lookup, 0 when none is pending. Every lookup gets a fresh number, so
  // an answer carrying another number belongs to a cancelled lookup and is dropped.
  std::uint64_t FRequest = 0;
  std::uint64_t FLastRequest = 0;
  // The pending lookup's answer is in and waits in the queue: too late to cancel it.
  bool FAnswerQueued = false;
  bool FDestroying = false;

  std::string FDnsResult;
  std::vector<std::string> FDnsResultList;
};

TLookupSocket::TImpl::~TImpl() {
  FDestroying = true;
  FRequest = 0;
  FAlive.reset();
  FChannel.Close();
}

void TLookupSocket::TImpl::DnsLookup(const std::string& HostName) {
  // A name with a NUL inside would be looked up cut short, as another name.
  if (HostName.empty() || HostName.find('\0') != std::string::npos) {
    ReportError("DNS lookup: invalid host name.");
    CallDone(WSAEINVAL);
    return;
  }
  if (FRequest != 0)
    CancelPending();
  FDnsResult.clear();
  FDnsResultList.clear();

  in_addr_t Address = inet_addr(HostName.c_str());
  if (Address != INADDR_NONE) {
    in_addr A{};
    A.s_addr = Address;
    FDnsResult = DottedAddress(A);
    CallDone(0);
    return;
  }

  int Status = OpenChannel();
  if (Status != ARES_SUCCESS) {
    ReportError(HostName + ": can't start DNS lookup, error #" +
                std::to_string(static_cast<std::uint16_t>(WinSockErrorFromAresStatus(Status))));
    return;
  }
  FRequest = ++FLastRequest;
  FAnswerQueued = false;
  ares_gethostbyname(FChannel.Channel(), HostName.c_str(), AF_INET, HostCallback,
                     new TQuery{this, FRequest});
  FChannel.Rearm();
}

void TLookupSocket::TImpl::StopDnsLookup() {
  if (FRequest == 0)
    return;
  // An answer already queued cannot be called back any more: the cancel is refused, and the
  // queued answer is dropped because no lookup is pending when it arrives.
  bool Refused = FAnswerQueued;
  CancelPending();
  if (Refused) {
    ReportError(LookupErrorText(WSAEALREADY, "cancelling the DNS lookup"));
    return;
  }
  if (!FDestroying)
    CallDone(WSAEINTR);
}

void TLookupSocket::TImpl::CancelPending() {
  FRequest = 0;
  FAnswerQueued = false;
  if (FChannel.IsOpen()) {
    // Calls back the cancelled query at once; its number no longer matches, so it is dropped.
    ares_cancel(FChannel.Channel());
    FChannel.Rearm();
  }
}

int TLookupSocket::TImpl::OpenChannel() {
  if (FChannel.IsOpen() && !FSettingsChanged)
    return ARES_SUCCESS;
  int Status = FChannel.Open(FServers, FTimeoutMs, FTries);
  if (Status == ARES_SUCCESS)
    FSettingsChanged = false;
  return Status;
}

void TLookupSocket::TImpl::HostCallback(void* Arg, int Status, int, hostent* Host) {
  std::unique_ptr<TQuery> Query(static_cast<TQuery*>(Arg));
  if (Status == ARES_EDESTRUCTION)
    return;
  Query->Owner->Answered(Query->Request, Status, Host);
}

void TLookupSocket::TImpl::Answered(std::uint64_t Request, int Status, const hostent* Host) {
  if (Request != FRequest)
    return;
  std::vector<std::string> Addresses;
  std::uint16_t Error = static_cast<std::uint16_t>(WinSockErrorFromAresStatus(Status));
  if (Error == 0) {
    if (Host && Host->h_addrtype == AF_INET && Host->h_length == sizeof(in_addr) &&
        Host->h_addr_list) {
      for (char** Entry = Host->h_addr_list; *Entry; ++Entry) {
        in_addr A{};
        std::memcpy(&A, *Entry, sizeof A);
        Addresses.push_back(DottedAddress(A));
      }
    }
    if (Addresses.empty())
      Error = WSANO_DATA;
  }
  // The answer may come from inside ares_gethostbyname itself; it is always handed over from
  // the queue, never from inside DnsLookup.
  FAnswerQueued = true;
  std::weak_ptr<char> Alive = FAlive;
  FQueue.Post([this, Alive, Request, Error, Addresses = std::move(Addresses)]() mutable {
    if (Alive.expired())
      return;
    Complete(Request, Error, std::move(Addresses));
  });
}

void TLookupSocket::TImpl::Complete(std::uint64_t Request, std::uint16_t Error,
                                    std::vector<std::string> Addresses) {
  if (FRequest == 0 || Request != FRequest)
    return;
  FRequest = 0;
  FAnswerQueued = false;
  if (Error == 0) {
    FDnsResultList = std::move(Addresses);
    FDnsResult = FDnsResultList.front();
  }
  std::weak_ptr<char> Alive = FAlive;
  try {
    CallDone(Error);
  } catch (const std::exception& E) {
    if (!Alive.expired())
      BackgroundError(E);
  } catch (...) {
    if (!Alive.expired())
      BackgroundError(Exception("Unknown error in a DNS lookup handler"));
  }
}

void TLookupSocket::TImpl::CallDone(std::uint16_t Error) {
  // A copy, so that a handler may reassign the event or destroy the component.
  auto Handler = FOwner.OnDnsLookupDone;
  if (Handler)
    Handler(&FOwner, Error);
}

void TLookupSocket::TImpl::ReportError(const std::string& Text) {
  auto Handler = FOwner.OnError;
  if (!Handler)
    throw ELookupError(Text);
  Handler(&FOwner);
}

void TLookupSocket::TImpl::BackgroundError(const std::exception& E) {
  std::weak_ptr<char> Alive = FAlive;
  bool CanClose = true;
  auto Handler = FOwner.OnBackgroundError;
  if (Handler) {
    try {
      Handler(&FOwner, E, CanClose);
    } catch (...) {
    }
  }
  if (Alive.expired() || !CanClose)
    return;
  try {
    StopDnsLookup();
  } catch (...) {
  }
}

TLookupSocket::TLookupSocket(TEventQueue& Queue) : FImpl(std::make_unique<TImpl>(*this, Queue)) {}

TLookupSocket::~TLookupSocket() = default;

void TLookupSocket::DnsLookup(const std::string& HostName) {
  FImpl->DnsLookup(HostName);
}

void TLookupSocket::StopDnsLookup() {
  FImpl->StopDnsLookup();
}

const std::string& TLookupSocket::DnsResult() const {
  return FImpl->FDnsResult;
}

const std::vector<std::string>& TLookupSocket::DnsResultList() const {
  return FImpl->FDnsResultList;
}

void TLookupSocket::SetServers(const std::string& Servers) {
  FImpl->FServers = Servers;
  FImpl->FSettingsChanged = true;
}

void TLookupSocket::SetTimeout(unsigned Milliseconds, unsigned Tries) {
  FImpl->FTimeoutMs = Milliseconds;
  FImpl->FTries = Tries;
  FImpl->FSettingsChanged = true;
}
