/*
 * Runs the client socket's state machine. THostConnector resolves and connects, then hands over a
 * connected descriptor that is watched on the event queue. Readiness becomes read, write and close
 * events, either on the plain path or through a TTlsChannel. FGeneration is bumped on each Open
 * and Close, and every step that continues after a user callback compares it with a saved copy, so
 * a handler that closes or reopens the socket stops the rest of that step. Queued work holds a
 * weak reference to FAlive and does nothing once the socket is destroyed.
 */
#include "net/TcpSocket.h"

#include "net/TlsChannel.h"
#include "platform/SocketErrors.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ESocketError SocketApiError(int ErrorCode) {
  return ESocketError(WinSockErrorText(ErrorCode));
}

TTcpSocket::TTcpSocket(TEventQueue& Queue) : FQueue(Queue), FConnector(Queue) {
  FConnector.OnConnecting = [this] { Event(seConnecting); };
  FConnector.OnConnected = [this](int Fd) { TakeConnection(Fd); };
  FConnector.OnFailed = [this](int Code) { ConnectFailed(Code); };
}

TTcpSocket::~TTcpSocket() {
  // Closed without a disconnect event: the owner is going away.
  OnSocketEvent = nullptr;
  Discard();
  // Expires the weak references held by posted tasks, so tasks still in the queue return without
  // touching this object.
  FAlive.reset();
}

void TTcpSocket::Event(TSocketEvent E) {
  if (OnSocketEvent)
    OnSocketEvent(this, E);
}

// The hook gets the code by reference and may set it to 0 to swallow the error. Otherwise the
// error is raised: for a connect failure with a known reason, that reason's text; else the
// system's text for the code.
void TTcpSocket::Error(TSocketErrorKind Kind, int ErrorCode) {
  if (OnErrorEvent)
    OnErrorEvent(this, Kind, ErrorCode);
  if (ErrorCode == 0)
    return;
  if (Kind == eeConnect && !ConnectFailureText().empty())
    throw ESocketError(ConnectFailureText());
  throw SocketApiError(ErrorCode);
}

// Releases everything tied to the current descriptor without raising events or changing FState. A
// pending connect is cancelled, and a session that finished its handshake sends its shutdown
// first. Callers set the state afterwards.
void TTcpSocket::Discard() {
  FConnector.Cancel();
  if (FTls && !FHandshaking)
    FTls->Shutdown();
  FTls.reset();
  FHandshaking = false;
  if (FWatch != 0)
    FQueue.Unwatch(FWatch);
  FWatch = 0;
  if (FSocket >= 0)
    ::close(FSocket);
  FSocket = -1;
  FWantWrite = false;
}

bool TTcpSocket::Secured() const {
  return FTls && !FHandshaking;
}

// The handshake's reason comes first, then a Close during the handshake, then the connector's
// look-up or connect failure. For example, a certificate rejected after a successful connect
// reports the certificate, not the connector's text.
std::string TTcpSocket::ConnectFailureText() const {
  if (FState == TState::Open)
    return std::string();
  if (!FTlsFailureText.empty())
    return FTlsFailureText;
  if (!FInterruptedText.empty())
    return FInterruptedText;
  return FConnector.FailureText();
}

void TTcpSocket::Open(const std::string& Host, const std::string& Address, int Port) {
  if (FState == TState::Open)
    throw ESocketError("Socket already open");
  // What is left of a connect that failed is of no further use.
  Discard();
  FTlsFailureText.clear();
  FInterruptedText.clear();
  FState = TState::Connecting;
  // Handlers of the events raised below may call Close or Open; the saved generation shows whether
  // this open is still current afterwards.
  const unsigned Generation = ++FGeneration;
  try {
    Event(seLookup);
    if (!Still(Generation))
      return;
    const std::string& Target = Host.empty() ? Address : Host;
    if (Target.empty())
      throw ESocketError("No address specified");
    if (!FConnector.Start(Target, static_cast<std::uint16_t>(Port)))
      throw SocketApiError(WSAEADDRNOTAVAIL);
  } catch (...) {
    // The socket is closed (with a disconnect event) only if no handler has already replaced this
    // attempt; the exception always reaches the caller.
    if (Still(Generation))
      Close();
    throw;
  }
}

void TTcpSocket::Close() {
  if (FState == TState::Closed)
    return;
  const unsigned Generation = FGeneration;
  // A disconnect handler may reopen the socket, in which case this close must not discard the new
  // connection.
  Event(seDisconnect);
  if (!Still(Generation))
    return;
  // A Close during an implicit TLS handshake records what was still awaited, so ConnectFailureText
  // can explain the interrupted connect. A handshake failure's own text is kept instead when there
  // is one.
  if (FState == TState::Securing && FTlsFailureText.empty())
    FInterruptedText = TlsName + " did not finish the secure handshake";
  Discard();
  FState = TState::Closed;
  // Bumping the generation after the close invalidates copies saved before it, so code resuming
  // after a handler and posted deliveries both stop.
  ++FGeneration;
}

void TTcpSocket::TakeConnection(int Fd) {
  FSocket = Fd;
  // Only reads are watched at first; UpdateWatch adds writability when a send would block or the
  // TLS channel needs it.
  FWatch = FQueue.WatchFd(Fd, TEventQueue::evRead, [this](int, unsigned Bits) { Ready(Bits); });
  if (!TlsName.empty()) {
    // Connected, but not yet secure: the connect event waits for the handshake.
    FState = TState::Securing;
    BeginTls(TlsName);
    return;
  }
  const unsigned Generation = FGeneration;
  FState = TState::Open;
  Event(seConnect);
  // The write event follows the connect so the owner can start sending; it is skipped if the
  // connect handler closed or reopened the socket.
  if (Still(Generation))
    Event(seWrite);
}

void TTcpSocket::ConnectFailed(int Code) {
  FState = TState::Failed;
  Error(eeConnect, Code);
}

void TTcpSocket::UpdateWatch() {
  if (FWatch == 0)
    return;
  // With TLS, the channel decides whether writability is needed (buffered output, or a read
  // waiting to write). On a plain socket it is needed only after a blocked send.
  bool Writable = FTls ? FTls->WantsWritable() : FWantWrite;
  FQueue.SetWatchEvents(FWatch, TEventQueue::evRead | (Writable ? TEventQueue::evWrite : 0u));
}

// Returns the number of bytes taken; 0 when not connected; -1 when the send would block or a
// handshake is under way. With TLS, output the socket refuses is buffered in the channel and
// counted as taken, and the write event follows once that buffer drains. The channel's -2 means
// the session is broken.
int TTcpSocket::SendData(const void* Buf, int Count) {
  if (!Connected())
    return 0;
  if (FHandshaking)
    return -1;
  if (FTls) {
    int Taken = FTls->Send(static_cast<const char*>(Buf), Count > 0 ? std::size_t(Count) : 0);
    if (Taken == -2)
      return TransferFailed(eeSend, WSAECONNABORTED);
    UpdateWatch();
    return Taken;
  }
  ssize_t Sent = ::send(FSocket, Buf, Count > 0 ? std::size_t(Count) : 0, MSG_NOSIGNAL);
  if (Sent >= 0)
    return static_cast<int>(Sent);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK) {
    FWantWrite = true;
    UpdateWatch();
    return -1;
  }
  return TransferFailed(eeSend, Code);
}

int TTcpSocket::PendingLength() {
  if (!Connected())
    return 0;
  if (FTls)
    return static_cast<int>(FTls->PendingLength());
  int Pending = 0;
  // A failing FIONREAD is read as nothing pending.
  if (ioctl(FSocket, FIONREAD, &Pending) != 0)
    return 0;
  return Pending;
}

int TTcpSocket::ReceiveData(void* Buf, int Count) {
  if (!Connected())
    return 0;
  // With TLS, only decrypted bytes already buffered are returned: -1 means none yet, 0 means the
  // end of the stream.
  if (FTls)
    return FHandshaking
               ? -1
               : FTls->Receive(static_cast<char*>(Buf), Count > 0 ? std::size_t(Count) : 0);
  ssize_t Got = ::recv(FSocket, Buf, Count > 0 ? std::size_t(Count) : 0, 0);
  if (Got >= 0)
    return static_cast<int>(Got);
  int Code = WinSockErrorFromErrno(errno);
  if (Code == WSAEWOULDBLOCK)
    return -1;
  return TransferFailed(eeReceive, Code);
}

int TTcpSocket::TransferFailed(TSocketErrorKind Kind, int Code) {
  if (OnErrorEvent)
    OnErrorEvent(this, Kind, Code);
  // The disconnect event is raised before any exception leaves this call.
  Close();
  if (Code != 0)
    throw SocketApiError(Code);
  return -1;
}

void TTcpSocket::Ready(unsigned Bits) {
  if (FHandshaking)
    ContinueHandshake();
  else if (FTls)
    TlsReady(Bits);
  else
    PlainReady(Bits);
}

void TTcpSocket::PlainReady(unsigned Bits) {
  const unsigned Generation = FGeneration;
  // Write readiness matters only after a blocked send. The wish is cleared before the event so the
  // watch stops waking for writability.
  if ((Bits & TEventQueue::evWrite) && FWantWrite) {
    FWantWrite = false;
    UpdateWatch();
    Event(seWrite);
    if (!Still(Generation))
      return;
  }
  if (!(Bits & (TEventQueue::evRead | TEventQueue::evHangup | TEventQueue::evError)))
    return;
  int Pending = 0;
  // With no bytes counted, a one-byte peek tells apart data that has just arrived, the peer's end
  // of stream (0, which closes), and a real error.
  if (ioctl(FSocket, FIONREAD, &Pending) == 0 && Pending > 0) {
    Event(seRead);
    return;
  }
  char Byte;
  ssize_t Peeked = ::recv(FSocket, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (Peeked > 0) {
    Event(seRead);
  } else if (Peeked == 0) {
    Close();
  } else if (WinSockErrorFromErrno(errno) != WSAEWOULDBLOCK) {
    int Code = WinSockErrorFromErrno(errno);
    // A connection reset is reported once, like a close carrying its error.
    FQueue.SetWatchEvents(FWatch, 0);
    Error(eeDisconnect, Code);
  }
}

void TTcpSocket::StartTls(const std::string& HostName) {
  if (!Connected() || FTls)
    throw ESocketError("TLS cannot start on this connection");
  BeginTls(HostName);
}

// From here the channel decides writability, so the plain send's wish is dropped. The first
// handshake step runs at once and may finish and raise events in this call.
void TTcpSocket::BeginTls(const std::string& HostName) {
  FTlsFailureText.clear();
  FWantWrite = false;
  FTls = std::make_unique<TTlsChannel>(FSocket, HostName);
  FHandshaking = true;
  ContinueHandshake();
}

// WANT_READ waits for readability, WANT_WRITE for writability as well: the queue watches
// exactly what the handshake needs, so a stalled peer costs nothing until it moves.
void TTcpSocket::ContinueHandshake() {
  // A handshake step that wants to write adds writability to the watch.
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
  FHandshaking = false;
  UpdateWatch();
  const unsigned Generation = FGeneration;
  // Securing marks an implicit TLS connection, whose connect and first write events were held back
  // for the handshake. After StartTls the state is already Open, and only the secured event is
  // raised.
  const bool Implicit = FState == TState::Securing;
  FState = TState::Open;
  Event(seSecured);
  if (!Still(Generation))
    return;
  if (Implicit) {
    Event(seConnect);
    if (!Still(Generation))
      return;
    Event(seWrite);
    if (!Still(Generation))
      return;
  }
  // Records that came with the handshake's last flight are read without new readiness.
  PostTlsDeliver();
}

void TTcpSocket::TlsFailed() {
  // The text is copied before Close, which destroys the channel through Discard. The watch is
  // cleared so the same readiness does not run the failed handshake again.
  FTlsFailureText = FTls->FailureText();
  const unsigned Generation = FGeneration;
  FQueue.SetWatchEvents(FWatch, 0);
  int Code = WSAECONNABORTED;
  // The hook may clear Code so that the failure is only reported, not raised.
  if (OnErrorEvent)
    OnErrorEvent(this, eeConnect, Code);
  // Nothing more goes over a connection that could not be secured.
  if (Still(Generation))
    Close();
  if (Code != 0)
    throw ESocketError(FTlsFailureText);
}

// Buffered encrypted output is retried first, and the write event comes only once that buffer has
// fully drained. Then decrypted input is pulled (also when a read waits for writability), and
// delivery follows.
void TTcpSocket::TlsReady(unsigned Bits) {
  const unsigned Generation = FGeneration;
  const bool Readable = Bits & (TEventQueue::evRead | TEventQueue::evHangup | TEventQueue::evError);
  const bool Writable = Bits & TEventQueue::evWrite;
  if (FTls->ContinueSend(Readable, Writable)) {
    UpdateWatch();
    Event(seWrite);
    if (!Still(Generation))
      return;
  }
  if (FTls->ShouldReceive(Readable, Writable))
    FTls->ReceiveAvailable();
  UpdateWatch();
  TlsDeliver();
}

// Bytes decrypted and not yet received raise read events until they are taken, then the end
// of the stream raises the close; the socket itself may have nothing left to report.
void TTcpSocket::TlsDeliver() {
  // Nothing is delivered after a close or during a handshake.
  if (!Connected() || !Secured())
    return;
  const unsigned Generation = FGeneration;
  if (FTls->PendingLength() > 0) {
    Event(seRead);
    if (!Still(Generation))
      return;
    // When the handler left bytes unread, another delivery is posted rather than looping here, so
    // other queue work runs between read events.
    if (FTls->PendingLength() > 0) {
      PostTlsDeliver();
    } else if (FTls->PeerClosed()) {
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
  if (!FTls->PeerClosed())
    return;
  // A session that ended by a failed read or send reports an error instead of a plain close.
  if (FTls->TakeBrokenEnd()) {
    // Reported once, like a reset.
    FQueue.SetWatchEvents(FWatch, 0);
    Error(eeDisconnect, WSAECONNABORTED);
    return;
  }
  Close();
}

// At most one delivery task is queued at a time. The task stops if the socket has been destroyed,
// closed or reopened since, or is no longer secured. Otherwise it first pulls any records the
// channel can decrypt, then delivers.
void TTcpSocket::PostTlsDeliver() {
  if (FTlsDeliverPosted)
    return;
  FTlsDeliverPosted = true;
  std::weak_ptr<char> Alive = FAlive;
  const unsigned Generation = FGeneration;
  FQueue.Post([this, Alive, Generation] {
    if (Alive.expired())
      return;
    FTlsDeliverPosted = false;
    if (!Still(Generation) || !Secured())
      return;
    FTls->ReceiveAvailable();
    UpdateWatch();
    TlsDeliver();
  });
}
