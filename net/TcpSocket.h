#pragma once

#include "platform/EventQueue.h"
#include "platform/Exception.h"

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TLookupSocket;
class TTlsChannel;

// Raised by the client socket transport.
class ESocketError : public Exception {
public:
  using Exception::Exception;
};

enum TSocketMode { smNonBlocking = 0, smBlocking = 1 };

// Events passed through the socket object's event hook.
enum TSocketEvent {
  seLookup = 0,
  seConnecting = 1,
  seConnect = 2,
  seDisconnect = 3,
  seListen = 4,
  seAccept = 5,
  seWrite = 6,
  seRead = 7,
  // The connection has become secure (TLS); on an implicit TLS connection just before connect.
  seSecured = 8
};

// Error kinds passed to the error hook.
enum TSocketErrorKind {
  eeGeneral = 0,
  eeSend = 1,
  eeReceive = 2,
  eeConnect = 3,
  eeDisconnect = 4,
  eeAccept = 5
};

// Readiness notifications of a socket, each delivered with an error code.
enum TAsyncEvent { aeRead, aeWrite, aeAccept, aeConnect, aeClose };

// One non-blocking IPv4 stream socket. Readiness on the event queue becomes (socket, event,
// error code) notifications: connect, read (again while bytes are pending), write (after the
// connect and after a send that would block), close (peer end of stream or reset, after the
// reads before it).
//
// A host name is resolved while the socket is connecting, on the event queue: an unknown host
// ends in a connect notification carrying 11001. With TLS (TlsName set before Open, or
// StartTls on an open connection) the same notifications carry the decrypted stream; the
// connect of an implicit TLS connection comes only once the certificate has been verified, and
// nothing is sent before. A failed handshake reports a connect error (10053), keeps its reason
// in TlsFailureText and closes the connection.
class TTcpSocket {
public:
  using TEventHook = std::function<void(TTcpSocket* Socket, TSocketEvent Event)>;
  using TErrorHook =
      std::function<void(TTcpSocket* Socket, TSocketErrorKind ErrorEvent, int& ErrorCode)>;

  explicit TTcpSocket(TEventQueue& Queue);
  ~TTcpSocket();
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  void Open(const std::string& Host, const std::string& Address, const std::string& Service,
            int Port);
  // Closes the current handle (disconnect event first); any other handle is left alone.
  void Close(int Socket);
  void Close() { Close(FSocket); }

  int SendData(const void* Buf, int Count);
  int PendingLength();
  int ReceiveData(void* Buf, int Count);

  // Begins the TLS handshake on the open connection, for the certificate of HostName; the
  // secured event or a connect error follows. Sends and receives wait until it has ended.
  void StartTls(const std::string& HostName);
  bool Secured() const { return FTlsState == tlsOn; }
  // The Windows Sockets code the last host-name lookup failed with (11001 for an unknown host);
  // 0 when it succeeded or none was needed.
  int LookupError() const { return FLookupError; }
  // Why the last handshake failed, naming the host; empty when none failed.
  const std::string& TlsFailureText() const { return FTlsFailureText; }

  // Handles one notification; one of another handle than the current one is ignored.
  void HandleNotification(int Socket, TAsyncEvent Event, int ErrorCode);

  int Handle() const { return FSocket; }
  bool Connected() const { return FConnected; }

  TSocketMode ClientType = smNonBlocking;
  // When not empty, Open makes an implicit TLS connection whose certificate must be issued for
  // this name.
  std::string TlsName;
  TEventHook OnSocketEvent;
  TErrorHook OnErrorEvent;

private:
  void Event(TSocketEvent E);
  // Calls the error hook; raises "Asynchronous socket error %d" when it leaves the code set.
  void Error(TSocketErrorKind Kind, int& ErrorCode);
  // A send or receive that failed: the error hook may clear the code; the socket closes, and a
  // code left set is raised with the API's name. Returns -1 when it is not raised.
  int TransferFailed(TSocketErrorKind Kind, int Code, const char* Api);
  void Ready(int Fd, unsigned Bits);
  void SetWantWrite(bool Want);
  void Discard();
  // Connects to the resolved address; immediate failures raise when Raise, else they are
  // reported as a connect notification carrying the error.
  void Connect(std::uint32_t Address, bool Raise);
  void Resolved(int Socket, int Error, std::uint32_t Address);
  void StopLookup();
  void ContinueHandshake();
  void TlsFailed();
  void TlsReady(unsigned Bits);
  void TlsReceive();
  void TlsDeliver();
  void PostTlsDeliver();
  void EndTls();

  enum TTlsState { tlsOff, tlsHandshaking, tlsOn };

  TEventQueue& FQueue;
  int FSocket = -1;
  bool FConnected = false;
  bool FWantWrite = false;
  sockaddr_in FAddr{};
  TEventQueue::TId FWatch = 0;
  // Kept because the design locks every socket call; with one thread it is never contended.
  std::recursive_mutex FLock;
  std::uint16_t FPort = 0;

  // The host-name lookup under way while connecting.
  bool FResolving = false;
  int FLookupError = 0;
  std::unique_ptr<TLookupSocket> FLookup;
  std::function<void()> FCancelLookup;

  // TLS: the handshake or the secured stream. FPlainIn holds decrypted bytes not yet received,
  // FPlainOut bytes taken by SendData that the socket has not accepted yet.
  TTlsState FTlsState = tlsOff;
  std::unique_ptr<TTlsChannel> FTls;
  std::string FTlsFailureText;
  std::string FPlainIn, FPlainOut;
  bool FTlsPeerClosed = false;
  int FTlsCloseError = 0;
  bool FTlsReadWantsWrite = false;
  bool FTlsWriteWantsRead = false;
  bool FTlsDeliverPosted = false;
  // Expires with the socket, so that work still queued finds it gone.
  std::shared_ptr<char> FAlive = std::make_shared<char>();
};

// "Windows socket error: %s (%d), on API '%s'"
ESocketError SocketApiError(int ErrorCode, const std::string& Api);
