#pragma once

#include "net/TcpSocket.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"

#include <functional>
#include <memory>
#include <string>

// The TCP client component: one connection to Host (a name, resolved at open, or an IPv4 or
// IPv6 address) or Address, and Port. Active becomes true when the connection is made, not when it
// is started. With UseTls the connection is implicit TLS: it becomes active only once the server's
// certificate has been verified for the name typed (Host, else Address). StartTls secures an
// open connection in the same way (OnSecured, or OnError with the reason in TlsFailureText).
class TTcpClient : public TObject {
public:
  using TSocketNotifyEvent = std::function<void(TObject* Sender, TTcpSocket* Socket)>;
  using TSocketErrorEvent = std::function<void(TObject* Sender, TTcpSocket* Socket,
                                               TSocketErrorKind ErrorEvent, int& ErrorCode)>;

  explicit TTcpClient(TEventQueue& Queue);
  ~TTcpClient() override;
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  bool Active() const { return FActive; }
  void SetActive(bool Value);
  const std::string& Address() const { return FAddress; }
  void SetAddress(const std::string& Value);
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value);
  int Port() const { return FPort; }
  void SetPort(int Value);

  bool UseTls() const { return FUseTls; }
  void SetUseTls(bool Value);
  void StartTls();
  bool Secured() const { return FSocket->Secured(); }
  const std::string& TlsFailureText() const { return FSocket->TlsFailureText(); }
  int LookupError() const { return FSocket->LookupError(); }
  // Why the last connect failed ("no address found for mail.example", "connection refused by
  // 192.0.2.7 port 995", a certificate's failure, ...); empty once connected.
  std::string ConnectFailureText() const { return FSocket->ConnectFailureText(); }

  TTcpSocket* Socket() const { return FSocket.get(); }

  TSocketNotifyEvent OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite, OnSecured;
  TSocketErrorEvent OnError;

private:
  void DoEvent(TTcpSocket* Socket, TSocketEvent Event);
  void DoError(TTcpSocket* Socket, TSocketErrorKind ErrorEvent, int& ErrorCode);
  void CheckInactive() const;

  std::unique_ptr<TTcpSocket> FSocket;
  bool FActive = false;
  bool FUseTls = false;
  std::string FAddress, FHost;
  int FPort = 0;
};
