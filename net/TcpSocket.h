#pragma once

#include "net/HostConnector.h"
#include "platform/EventQueue.h"
#include "platform/Exception.h"

#include <functional>
#include <memory>
#include <string>

class TTlsChannel;

// Raised by the client socket transport.
class ESocketError : public Exception {
public:
  using Exception::Exception;
};

// Events passed through the socket object's event hook.
enum TSocketEvent {
  seLookup,
  seConnecting,
  seConnect,
  seDisconnect,
  seWrite,
  seRead,
  // The connection has become secure (TLS); on an implicit TLS connection just before connect.
  seSecured
};

// Error kinds passed to the error hook.
enum TSocketErrorKind { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect };

// One non-blocking client TCP connection, IPv4 or IPv6, driven by the event queue. It reports
// connect, read (again while bytes are pending), write (after the connect and after a send that
// would block), close (peer end of stream, after the reads before it) and errors (a reset
// arrives as a close error; nothing ever raises SIGPIPE).
//
// The host (a name or an address) is reached through THostConnector; a connect that fails ends
// in a connect error, its reason in ConnectFailureText. With TLS (TlsName set before Open, or
// StartTls on an open connection) the same notifications carry the decrypted stream; the
// connect of an implicit TLS connection comes only once the certificate has been verified, and
// nothing is sent before. A failed handshake reports a connect error (10053), keeps its reason
// in TlsFailureText and closes the connection.
//
//   Closed     --Open-->                          Connecting
//   Connecting --connected-->                     Open (connect, write)
//   Connecting --connected, implicit TLS-->       Securing
//   Securing   --certificate verified-->          Open (secured, connect, write)
//   Securing, Open --handshake failed-->          Closed (connect error, disconnect)
//   Connecting --no address connected-->          Failed (connect error)
//   any but Closed --Close-->                     Closed (disconnect)
class TTcpSocket {
public:
  using TEventHook = std::function<void(TTcpSocket* Socket, TSocketEvent Event)>;
  using TErrorHook =
      std::function<void(TTcpSocket* Socket, TSocketErrorKind ErrorEvent, int& ErrorCode)>;

  explicit TTcpSocket(TEventQueue& Queue);
  ~TTcpSocket();
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  // Connects to Host (a name or an address) or, when Host is empty, to Address.
  void Open(const std::string& Host, const std::string& Address, int Port);
  // Ends the connection, or the connect under way, at once (disconnect event first).
  void Close();

  int SendData(const void* Buf, int Count);
  int PendingLength();
  int ReceiveData(void* Buf, int Count);

  // Begins the TLS handshake on the open connection, for the certificate of HostName; the
  // secured event or a connect error follows. Sends and receives wait until it has ended.
  void StartTls(const std::string& HostName);
  bool Secured() const;
  // The socket error code the last host-name look-up failed with (11001 for a name without
  // address, 11002 when no name server answered); 0 when it succeeded or none was needed.
  int LookupError() const { return FConnector.LookupError(); }
  // Why the last handshake failed, naming the host; empty when none failed.
  const std::string& TlsFailureText() const { return FTlsFailureText; }
  // Why the last connect failed, in words a user can act on: the look-up's, the attempts', the
  // handshake's; after a Close during the connect, what was still awaited. Empty once
  // connected.
  std::string ConnectFailureText() const;
  // The address the connection went to, as numeric text.
  const std::string& ConnectedAddress() const { return FConnector.ConnectedAddress(); }

  int Handle() const { return FSocket; }
  bool Connected() const { return FState == TState::Open; }

  // When not empty, Open makes an implicit TLS connection whose certificate must be issued for
  // this name (or address).
  std::string TlsName;
  TEventHook OnSocketEvent;
  TErrorHook OnErrorEvent;

private:
  enum class TState { Closed, Connecting, Securing, Open, Failed };

  void Event(TSocketEvent E);
  // Calls the error hook; raises when it leaves the code set.
  void Error(TSocketErrorKind Kind, int ErrorCode);
  // A send or receive that failed: the error hook may clear the code; the socket closes, and a
  // code left set is raised. Returns -1 when it is not raised.
  int TransferFailed(TSocketErrorKind Kind, int Code);
  void TakeConnection(int Fd);
  void ConnectFailed(int Code);
  void Ready(unsigned Bits);
  void PlainReady(unsigned Bits);
  void UpdateWatch();
  void Discard();
  void BeginTls(const std::string& HostName);
  void ContinueHandshake();
  void TlsFailed();
  void TlsReady(unsigned Bits);
  void TlsDeliver();
  void PostTlsDeliver();
  // Whether the connection seen at Generation is still the current one, in the same state.
  bool Still(unsigned Generation) const { return Generation == FGeneration; }

  TEventQueue& FQueue;
  THostConnector FConnector;
  TState FState = TState::Closed;
  // Counts opens and closes, so that code after an event handler sees whether it ended the
  // connection (or opened another).
  unsigned FGeneration = 0;
  int FSocket = -1;
  TEventQueue::TId FWatch = 0;
  bool FWantWrite = false;

  std::unique_ptr<TTlsChannel> FTls;
  bool FHandshaking = false;
  std::string FTlsFailureText;
  // What was awaited when a Close ended the handshake of an implicit TLS connection.
  std::string FInterruptedText;
  bool FTlsDeliverPosted = false;
  // Expires with the socket, so that work still queued finds it gone.
  std::shared_ptr<char> FAlive = std::make_shared<char>();
};

// The error of a failed socket operation, in the system's words ("Connection refused").
ESocketError SocketApiError(int ErrorCode);
