#pragma once

#include "platform/EventQueue.h"
#include "platform/Exception.h"

#include <netinet/in.h>

#include <functional>
#include <mutex>
#include <string>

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
  seRead = 7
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

  // Handles one notification; one of another handle than the current one is ignored.
  void HandleNotification(int Socket, TAsyncEvent Event, int ErrorCode);

  int Handle() const { return FSocket; }
  bool Connected() const { return FConnected; }

  TSocketMode ClientType = smNonBlocking;
  TEventHook OnSocketEvent;
  TErrorHook OnErrorEvent;

private:
  void Event(TSocketEvent E);
  // Calls the error hook; raises "Asynchronous socket error %d" when it leaves the code set.
  void Error(TSocketErrorKind Kind, int& ErrorCode);
  void Ready(int Fd, unsigned Bits);
  void SetWantWrite(bool Want);
  void Discard();

  TEventQueue& FQueue;
  int FSocket = -1;
  bool FConnected = false;
  bool FWantWrite = false;
  sockaddr_in FAddr{};
  TEventQueue::TId FWatch = 0;
  // Kept because the design locks every socket call; with one thread it is never contended.
  std::recursive_mutex FLock;
};

// "Windows socket error: %s (%d), on API '%s'"
ESocketError SocketApiError(int ErrorCode, const std::string& Api);
