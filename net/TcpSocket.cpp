#include "net/TcpSocket.h"

#include "platform/Resolver.h"
#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ESocketError SocketApiError(int ErrorCode, const std::string& Api) {
  return ESocketError("Windows socket error: " + WinSockErrorText(ErrorCode) + " (" +
                      std::to_string(ErrorCode) + "), on API '" + Api + "'");
}

TTcpSocket::TTcpSocket(TEventQueue& Queue) : FQueue(Queue) {}

TTcpSocket::~TTcpSocket() {
  // Closed without a disconnect event: the owner is going away.
  OnSocketEvent = nullptr;
  Discard();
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
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    FSocket = -1;
    throw ESocketError("Can't create new socket");
  }
  try {
    Event(seLookup);
    FAddr = sockaddr_in{};
    FAddr.sin_family = AF_INET;
    if (!Host.empty()) {
      std::uint32_t Resolved = 0;
      if (ResolveHostIPv4(Host, Resolved))
        FAddr.sin_addr.s_addr = Resolved;
    } else if (!Address.empty()) {
      FAddr.sin_addr.s_addr = inet_addr(Address.c_str());
    } else {
      throw ESocketError("No address specified");
    }
    int PortNumber = Port;
    if (!Service.empty()) {
      servent* S = getservbyname(Service.c_str(), "tcp");
      PortNumber = S != nullptr ? ntohs(static_cast<std::uint16_t>(S->s_port)) : 0;
    }
    FAddr.sin_port = htons(static_cast<std::uint16_t>(PortNumber));

    if (ClientType == smNonBlocking) {
      int Flags = fcntl(FSocket, F_GETFL, 0);
      fcntl(FSocket, F_SETFL, Flags | O_NONBLOCK);
      int Fd = FSocket;
      FWatch = FQueue.WatchFd(Fd, TEventQueue::evWrite,
                              [this](int ReadyFd, unsigned Bits) { Ready(ReadyFd, Bits); });
    }
    Event(seConnecting);
    // The unspecified address would reach this machine itself on Linux; an unresolved name
    // must fail instead.
    int Result = -1;
    int Err = EADDRNOTAVAIL;
    if (FAddr.sin_addr.s_addr != INADDR_ANY) {
      Result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&FAddr), sizeof FAddr);
      Err = errno;
    }
    if (Result != 0 && WinSockErrorFromErrno(Err) != WSAEWOULDBLOCK)
      throw SocketApiError(WinSockErrorFromErrno(Err), "connect");
    if (ClientType == smBlocking) {
      FConnected = true;
      Event(seConnect);
    }
  } catch (...) {
    Close(FSocket);
    throw;
  }
}

void TTcpSocket::Close(int Socket) {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (Socket < 0 || Socket != FSocket)
    return;
  Event(seDisconnect);
  if (FSocket != Socket)
    return;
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
  ssize_t Sent = ::send(FSocket, Buf, Count > 0 ? Count : 0, MSG_NOSIGNAL);
  if (Sent >= 0)
    return static_cast<int>(Sent);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK) {
    if (ClientType == smNonBlocking)
      SetWantWrite(true);
    return -1;
  }
  if (OnErrorEvent)
    OnErrorEvent(this, eeSend, Code);
  Close(FSocket);
  if (Code != 0)
    throw SocketApiError(Code, "send");
  return -1;
}

int TTcpSocket::PendingLength() {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (!FConnected)
    return 0;
  int Pending = 0;
  if (ioctl(FSocket, FIONREAD, &Pending) != 0)
    return 0;
  return Pending;
}

int TTcpSocket::ReceiveData(void* Buf, int Count) {
  std::lock_guard<std::recursive_mutex> Lock(FLock);
  if (!FConnected)
    return 0;
  ssize_t Got = ::recv(FSocket, Buf, Count > 0 ? Count : 0, 0);
  if (Got >= 0)
    return static_cast<int>(Got);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK)
    return -1;
  if (OnErrorEvent)
    OnErrorEvent(this, eeReceive, Code);
  Close(FSocket);
  if (Code != 0)
    throw SocketApiError(Code, "recv");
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
