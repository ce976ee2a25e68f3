#include "net/TcpSocket.h"

#include "net/LookupSocket.h"
#include "net/TlsChannel.h"
#include "platform/Resolver.h"
#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Decrypted bytes taken from the connection in one go.
constexpr std::size_t TlsReadChunk = 64 * 1024;

} // namespace

ESocketError SocketApiError(int ErrorCode, const std::string& Api) {
  return ESocketError("Windows socket error: " + WinSockErrorText(ErrorCode) + " (" +
                      std::to_string(ErrorCode) + "), on API '" + Api + "'");
}

TTcpSocket::TTcpSocket(TEventQueue& Queue) : FQueue(Queue) {}

TTcpSocket::~TTcpSocket() {
  // Closed without a disconnect event: the owner is going away.
  OnSocketEvent = nullptr;
  Discard();
  FAlive.reset();
}

void TTcpSocket::Event(TSocketEvent E) {
  if (OnSocketEvent)
    OnSocketEvent(this, E);
}

void TTcpSocket::Error(TSocketErrorKind Kind, int& ErrorCode) {
  if (OnErrorEvent)
    OnErrorEvent(this, Kind, ErrorCode);
  if (ErrorCode != 0)
    throw ESocketError("Asynchronous socket error " + std::to_string(ErrorCode));
}

void TTcpSocket::Discard() {
  StopLookup();
  EndTls();
  if (FWatch != 0)
    FQueue.Unwatch(FWatch);
  FWatch = 0;
  if (FSocket >= 0)
    ::close(FSocket);
  FSocket = -1;
  FConnected = false;
  FWantWrite = false;
}

void TTcpSocket::Open(const std::string& Host, const std::string& Address,
                      const std::string& Service, int Port) {
  if (FConnected)
    throw ESocketError("Socket already open");
  // A handle left from a connect that failed is of no further use.
  Discard();
  FTlsFailureText.clear();
  FLookupError = 0;
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    FSocket = -1;
    throw ESocketError("Can't create new socket");
  }
  try {
    Event(seLookup);
    FAddr = sockaddr_in{};
    FAddr.sin_family = AF_INET;
    int PortNumber = Port;
    if (!Service.empty()) {
      servent* S = getservbyname(Service.c_str(), "tcp");
      PortNumber = S != nullptr ? ntohs(static_cast<std::uint16_t>(S->s_port)) : 0;
    }
    FPort = htons(static_cast<std::uint16_t>(PortNumber));
    if (Host.empty()) {
      if (Address.empty())
        throw ESocketError("No address specified");
      Connect(inet_addr(Address.c_str()), true);
      return;
    }
    // The name is looked up on the event queue; the connect follows from its answer, and the
    // thread goes on handling events (the window stays responsive) meanwhile.
    FResolving = true;
    int Socket = FSocket;
    std::weak_ptr<char> Alive = FAlive;
    auto Done = [this, Alive, Socket](int Error, std::uint32_t Resolved) {
      if (!Alive.expired())
        this->Resolved(Socket, Error, Resolved);
    };
    if (TAsyncResolveFunction Substitute = SubstitutedResolver()) {
      FCancelLookup = Substitute(Host, FQueue, Done);
    } else {
      FLookup = std::make_unique<TLookupSocket>(FQueue);
      TLookupSocket* Lookup = FLookup.get();
      FLookup->OnDnsLookupDone = [Lookup, Done](TObject*, std::uint16_t Error) {
        std::uint32_t Resolved = 0;
        if (Error == 0)
          Resolved = inet_addr(Lookup->DnsResult().c_str());
        Done(Error, Resolved);
      };
      try {
        FLookup->DnsLookup(Host);
      } catch (const std::exception&) {
        throw SocketApiError(WSAHOST_NOT_FOUND, "gethostbyname");
      }
    }
    // The blocking mode has no notifications to wait with: it waits here, handling events.
    while (ClientType == smBlocking && FResolving && FSocket == Socket)
      FQueue.WaitForEvents();
  } catch (...) {
    StopLookup();
    Close(FSocket);
    throw;
  }
}

void TTcpSocket::StopLookup() {
  FResolving = false;
  if (FCancelLookup) {
    auto Cancel = std::move(FCancelLookup);
    FCancelLookup = nullptr;
    Cancel();
  }
  // The lookup component may be destroyed even from inside its own answer's handler.
  FLookup.reset();
}

void TTcpSocket::Resolved(int Socket, int Error, std::uint32_t Address) {
  if (Socket != FSocket || !FResolving)
    return;
  FResolving = false;
  FCancelLookup = nullptr;
  if (Error != 0) {
    FLookupError = Error;
    // A name that does not resolve ends the connect, as a refused connection would.
    HandleNotification(Socket, aeConnect, Error);
    return;
  }
  Connect(Address, ClientType == smBlocking);
}

void TTcpSocket::Connect(std::uint32_t Address, bool Raise) {
  FAddr.sin_addr.s_addr = Address;
  FAddr.sin_port = FPort;
  const int Fd = FSocket;
  if (ClientType == smNonBlocking) {
    int Flags = fcntl(Fd, F_GETFL, 0);
    fcntl(Fd, F_SETFL, Flags | O_NONBLOCK);
    FWatch = FQueue.WatchFd(Fd, TEventQueue::evWrite,
                            [this](int ReadyFd, unsigned Bits) { Ready(ReadyFd, Bits); });
  }
  Event(seConnecting);
  // A handler closed the socket: nothing is left to connect.
  if (FSocket != Fd)
    return;
  // The unspecified address would reach this machine itself on Linux; an unresolved name
  // must fail instead.
  int Result = -1;
  int Err = EADDRNOTAVAIL;
  if (FAddr.sin_addr.s_addr != INADDR_ANY) {
    Result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&FAddr), sizeof FAddr);
    Err = errno;
  }
  if (Result != 0 && WinSockErrorFromErrno(Err) != WSAEWOULDBLOCK) {
    if (Raise)
      throw SocketApiError(WinSockErrorFromErrno(Err), "connect");
    if (FWatch != 0)
      FQueue.SetWatchEvents(FWatch, 0);
    HandleNotification(FSocket, aeConnect, WinSockErrorFromErrno(Err));
    return;
  }
  if (ClientType == smBlocking) {
    if (!TlsName.empty())
      throw ESocketError("TLS needs the non-blocking mode");
    FConnected = true;
    Event(seConnect);
  }
}

void TTcpSocket::Close(int Socket) {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (Socket < 0 || Socket != FSocket)
    return;
  Event(seDisconnect);
  if (FSocket != Socket)
    return;
  StopLookup();
  EndTls();
  if (FWatch != 0)
    FQueue.Unwatch(FWatch);
  FWatch = 0;
  int Result = ::close(FSocket);
  int Err = errno;
  FSocket = -1;
  FConnected = false;
  FWantWrite = false;
  if (Result != 0 && Err != EINTR)
    throw SocketApiError(WinSockErrorFromErrno(Err), "closesocket");
}

void TTcpSocket::SetWantWrite(bool Want) {
  FWantWrite = Want;
  if (FWatch != 0)
    FQueue.SetWatchEvents(FWatch, TEventQueue::evRead | (Want ? TEventQueue::evWrite : 0u));
}

int TTcpSocket::SendData(const void* Buf, int Count) {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (!FConnected)
    return 0;
  if (FTlsState == tlsHandshaking)
    return -1;
  if (FTlsState == tlsOn) {
    if (!FPlainOut.empty() || Count <= 0)
      return FPlainOut.empty() ? 0 : -1;
    std::size_t Written = 0;
    TTlsChannel::TStep Step =
        FTls->Write(static_cast<const char*>(Buf), static_cast<std::size_t>(Count), Written);
    if (Step == TTlsChannel::tsDone)
      return static_cast<int>(Written);
    if (Step == TTlsChannel::tsWantRead || Step == TTlsChannel::tsWantWrite) {
      // Taken as sent: the channel must be given the same bytes again, so they are kept here
      // and finished when the socket is ready for what the channel waits for; the write event
      // follows then.
      FPlainOut.assign(static_cast<const char*>(Buf), static_cast<std::size_t>(Count));
      FTlsWriteWantsRead = Step == TTlsChannel::tsWantRead;
      SetWantWrite(!FTlsWriteWantsRead);
      return Count;
    }
    return TransferFailed(eeSend, WSAECONNABORTED, "send");
  }
  ssize_t Sent = ::send(FSocket, Buf, Count > 0 ? Count : 0, MSG_NOSIGNAL);
  if (Sent >= 0)
    return static_cast<int>(Sent);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK) {
    if (ClientType == smNonBlocking)
      SetWantWrite(true);
    return -1;
  }
  return TransferFailed(eeSend, Code, "send");
}

int TTcpSocket::PendingLength() {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (!FConnected)
    return 0;
  if (FTlsState != tlsOff)
    return static_cast<int>(FPlainIn.size());
  int Pending = 0;
  if (ioctl(FSocket, FIONREAD, &Pending) != 0)
    return 0;
  return Pending;
}

int TTcpSocket::ReceiveData(void* Buf, int Count) {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (!FConnected)
    return 0;
  if (FTlsState != tlsOff) {
    if (FPlainIn.empty())
      return FTlsPeerClosed ? 0 : -1;
    std::size_t N = std::min(FPlainIn.size(), static_cast<std::size_t>(Count > 0 ? Count : 0));
    FPlainIn.copy(static_cast<char*>(Buf), N);
    FPlainIn.erase(0, N);
    return static_cast<int>(N);
  }
  ssize_t Got = ::recv(FSocket, Buf, Count > 0 ? Count : 0, 0);
  if (Got >= 0)
    return static_cast<int>(Got);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK)
    return -1;
  return TransferFailed(eeReceive, Code, "recv");
}

int TTcpSocket::TransferFailed(TSocketErrorKind Kind, int Code, const char* Api) {
  if (OnErrorEvent)
    OnErrorEvent(this, Kind, Code);
  Close(FSocket);
  if (Code != 0)
    throw SocketApiError(Code, Api);
  return -1;
}

void TTcpSocket::HandleNotification(int Socket, TAsyncEvent Event, int ErrorCode) {
  if (Socket < 0 || Socket != FSocket)
    return;
  if (ErrorCode != 0) {
    TSocketErrorKind Kind = eeGeneral;
    switch (Event) {
    case aeRead:
      Kind = eeReceive;
      break;
    case aeWrite:
      Kind = eeSend;
      break;
    case aeAccept:
      Kind = eeAccept;
      break;
    case aeConnect:
      Kind = eeConnect;
      break;
    case aeClose:
      Kind = eeDisconnect;
      break;
    }
    Error(Kind, ErrorCode);
    return;
  }
  switch (Event) {
  case aeConnect:
    FConnected = true;
    this->Event(seConnect);
    break;
  case aeRead:
    this->Event(seRead);
    break;
  case aeWrite:
    this->Event(seWrite);
    break;
  case aeClose:
    Close(Socket);
    break;
  case aeAccept:
    break;
  }
}

// Turns the readiness of the handle into notifications, the way the platform would queue them.
void TTcpSocket::Ready(int Fd, unsigned Bits) {
  if (Fd != FSocket)
    return;
  if (FTlsState == tlsHandshaking) {
    ContinueHandshake();
    return;
  }
  if (FTlsState == tlsOn) {
    TlsReady(Bits);
    return;
  }
  if (!FConnected) {
    int Err = 0;
    socklen_t Len = sizeof Err;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0)
      Err = errno;
    if (Err == 0 && !(Bits & TEventQueue::evWrite))
      Err = ECONNREFUSED;
    if (Err != 0) {
      // The handle stays until the next open; watching it further would only repeat the error.
      FQueue.SetWatchEvents(FWatch, 0);
      HandleNotification(Fd, aeConnect, WinSockErrorFromErrno(Err));
      return;
    }
    if (!TlsName.empty()) {
      // Connected, but not yet secure: the connect notification waits for the handshake.
      StartTls(TlsName);
      return;
    }
    FQueue.SetWatchEvents(FWatch, TEventQueue::evRead);
    HandleNotification(Fd, aeConnect, 0);
    HandleNotification(Fd, aeWrite, 0);
    return;
  }
  if ((Bits & TEventQueue::evWrite) && FWantWrite) {
    SetWantWrite(false);
    HandleNotification(Fd, aeWrite, 0);
    if (Fd != FSocket)
      return;
  }
  if (!(Bits & (TEventQueue::evRead | TEventQueue::evHangup | TEventQueue::evError)))
    return;
  int Pending = 0;
  if (ioctl(Fd, FIONREAD, &Pending) == 0 && Pending > 0) {
    HandleNotification(Fd, aeRead, 0);
    return;
  }
  char Byte;
  ssize_t Peeked = ::recv(Fd, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (Peeked > 0) {
    HandleNotification(Fd, aeRead, 0);
  } else if (Peeked == 0) {
    HandleNotification(Fd, aeClose, 0);
  } else if (WinSockErrorFromErrno(errno) != WSAEWOULDBLOCK) {
    int Code = WinSockErrorFromErrno(errno);
    // A connection reset is reported once, like a close carrying its error.
    FQueue.SetWatchEvents(FWatch, 0);
    HandleNotification(Fd, aeClose, Code);
  }
}

void TTcpSocket::StartTls(const std::string& HostName) {
  if (FSocket < 0 || FTlsState != tlsOff || FResolving)
    throw ESocketError("TLS cannot start on this connection");
  FTlsFailureText.clear();
  FPlainIn.clear();
  FPlainOut.clear();
  FTlsPeerClosed = false;
  FTlsCloseError = 0;
  FTlsReadWantsWrite = false;
  FTlsWriteWantsRead = false;
  FTls = std::make_unique<TTlsChannel>(FSocket, HostName);
  FTlsState = tlsHandshaking;
  ContinueHandshake();
}

void TTcpSocket::EndTls() {
  if (FTls && FTlsState == tlsOn)
    FTls->Shutdown();
  FTls.reset();
  FTlsState = tlsOff;
  FPlainIn.clear();
  FPlainOut.clear();
  FTlsPeerClosed = false;
  FTlsCloseError = 0;
  FTlsReadWantsWrite = false;
  FTlsWriteWantsRead = false;
}

// WANT_READ waits for readability, WANT_WRITE for writability as well: the queue watches
// exactly what the handshake needs, so a stalled peer costs nothing until it moves.
void TTcpSocket::ContinueHandshake() {
  switch (FTls->Handshake()) {
  case TTlsChannel::tsWantRead:
    FQueue.SetWatchEvents(FWatch, TEventQueue::evRead);
    return;
  case TTlsChannel::tsWantWrite:
    FQueue.SetWatchEvents(FWatch, TEventQueue::evRead | TEventQueue::evWrite);
    return;
  case TTlsChannel::tsDone:
    break;
  default:
    TlsFailed();
    return;
  }
  FTlsState = tlsOn;
  FWantWrite = false;
  FQueue.SetWatchEvents(FWatch, TEventQueue::evRead);
  int Fd = FSocket;
  bool Implicit = !FConnected;
  Event(seSecured);
  if (Fd != FSocket)
    return;
  if (Implicit) {
    HandleNotification(Fd, aeConnect, 0);
    if (Fd != FSocket)
      return;
    HandleNotification(Fd, aeWrite, 0);
  }
  // Records that came with the handshake's last flight are read without new readiness.
  PostTlsDeliver();
}

void TTcpSocket::TlsFailed() {
  FTlsFailureText = FTls->FailureText();
  int Fd = FSocket;
  FQueue.SetWatchEvents(FWatch, 0);
  int Code = WSAECONNABORTED;
  if (OnErrorEvent)
    OnErrorEvent(this, eeConnect, Code);
  // Nothing more goes over a connection that could not be secured.
  if (Fd == FSocket)
    Close(Fd);
  if (Code != 0)
    throw ESocketError("Asynchronous socket error " + std::to_string(Code));
}

void TTcpSocket::TlsReady(unsigned Bits) {
  int Fd = FSocket;
  const unsigned WriteReady =
      FTlsWriteWantsRead ? TEventQueue::evRead | TEventQueue::evHangup : TEventQueue::evWrite;
  if ((Bits & WriteReady) && !FPlainOut.empty()) {
    std::size_t Written = 0;
    TTlsChannel::TStep Step = FTls->Write(FPlainOut.data(), FPlainOut.size(), Written);
    FTlsWriteWantsRead = Step == TTlsChannel::tsWantRead;
    if (Step == TTlsChannel::tsDone) {
      FPlainOut.erase(0, Written);
      if (FPlainOut.empty()) {
        SetWantWrite(FTlsReadWantsWrite);
        HandleNotification(Fd, aeWrite, 0);
        if (Fd != FSocket)
          return;
      }
    } else if (Step == TTlsChannel::tsWantRead) {
      // Writability would only wake the loop again and again until the peer speaks.
      SetWantWrite(FTlsReadWantsWrite);
    } else if (Step != TTlsChannel::tsWantWrite) {
      FPlainOut.clear();
      FTlsPeerClosed = true;
      FTlsCloseError = WSAECONNABORTED;
    }
  }
  if ((Bits & (TEventQueue::evRead | TEventQueue::evHangup | TEventQueue::evError)) ||
      (FTlsReadWantsWrite && (Bits & TEventQueue::evWrite)))
    TlsReceive();
  TlsDeliver();
}

void TTcpSocket::TlsReceive() {
  if (FTlsPeerClosed)
    return;
  FTlsReadWantsWrite = false;
  for (;;) {
    switch (FTls->Read(FPlainIn, TlsReadChunk)) {
    case TTlsChannel::tsDone:
      continue;
    case TTlsChannel::tsWantRead:
      SetWantWrite(!FPlainOut.empty() && !FTlsWriteWantsRead);
      return;
    case TTlsChannel::tsWantWrite:
      FTlsReadWantsWrite = true;
      SetWantWrite(true);
      return;
    case TTlsChannel::tsClosed:
      FTlsPeerClosed = true;
      return;
    case TTlsChannel::tsFailed:
      FTlsPeerClosed = true;
      FTlsCloseError = WSAECONNABORTED;
      return;
    }
  }
}

// Bytes decrypted and not yet received raise read notifications until they are taken, then
// the end of the stream raises the close; the socket itself may have nothing left to report.
void TTcpSocket::TlsDeliver() {
  int Fd = FSocket;
  if (Fd < 0 || FTlsState != tlsOn)
    return;
  if (!FPlainIn.empty()) {
    HandleNotification(Fd, aeRead, 0);
    if (Fd != FSocket || FTlsState != tlsOn)
      return;
    if (!FPlainIn.empty()) {
      PostTlsDeliver();
    } else if (FTlsPeerClosed) {
      // The end comes from a later pump, as a plain socket's would: the reader may finish with
      // the connection (close it after QUIT) before it hears of the peer's close.
      std::weak_ptr<char> Alive = FAlive;
      FQueue.Post([this, Alive] {
        if (!Alive.expired())
          PostTlsDeliver();
      });
    }
    return;
  }
  if (!FTlsPeerClosed)
    return;
  int Code = FTlsCloseError;
  if (Code != 0) {
    // Reported once, like a reset.
    FTlsCloseError = 0;
    FQueue.SetWatchEvents(FWatch, 0);
  }
  HandleNotification(Fd, aeClose, Code);
}

void TTcpSocket::PostTlsDeliver() {
  if (FTlsDeliverPosted)
    return;
  FTlsDeliverPosted = true;
  std::weak_ptr<char> Alive = FAlive;
  int Fd = FSocket;
  FQueue.Post([this, Alive, Fd] {
    if (Alive.expired())
      return;
    FTlsDeliverPosted = false;
    if (Fd != FSocket || FTlsState != tlsOn)
      return;
    TlsReceive();
    TlsDeliver();
  });
}
