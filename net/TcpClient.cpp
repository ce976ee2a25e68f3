/*
 * Wraps one TTcpSocket and forwards its event and error hooks to the client's own handlers, with
 * the client as Sender. Active is tracked from the socket's connect and disconnect events, not set
 * by SetActive. Setters for the target and the TLS choice raise while active, but a value equal to
 * the current one is accepted even then; addresses and hosts are compared case-insensitively in
 * ASCII.
 */
#include "net/TcpClient.h"

#include "platform/AsciiCase.h"

TTcpClient::TTcpClient(TEventQueue& Queue) : FSocket(std::make_unique<TTcpSocket>(Queue)) {
  FSocket->OnSocketEvent = [this](TTcpSocket* Socket, TSocketEvent Event) {
    DoEvent(Socket, Event);
  };
  FSocket->OnErrorEvent = [this](TTcpSocket* Socket, TSocketErrorKind Kind, int& Code) {
    DoError(Socket, Kind, Code);
  };
}

// The hooks capture this, and FSocket is a member that is destroyed only after this body runs;
// clearing them stops the socket from calling back into a client that is already gone.
TTcpClient::~TTcpClient() {
  FSocket->OnSocketEvent = nullptr;
  FSocket->OnErrorEvent = nullptr;
}

void TTcpClient::DoEvent(TTcpSocket* Socket, TSocketEvent Event) {
  switch (Event) {
  case seLookup:
    if (OnLookup)
      OnLookup(this, Socket);
    break;
  case seConnecting:
    if (OnConnecting)
      OnConnecting(this, Socket);
    break;
  case seConnect:
    FActive = true;
    if (OnConnect)
      OnConnect(this, Socket);
    break;
  case seDisconnect:
    FActive = false;
    if (OnDisconnect)
      OnDisconnect(this, Socket);
    break;
  case seWrite:
    if (OnWrite)
      OnWrite(this, Socket);
    break;
  case seRead:
    if (OnRead)
      OnRead(this, Socket);
    break;
  case seSecured:
    if (OnSecured)
      OnSecured(this, Socket);
    break;
  }
}

void TTcpClient::DoError(TTcpSocket* Socket, TSocketErrorKind ErrorEvent, int& ErrorCode) {
  if (OnError)
    OnError(this, Socket, ErrorEvent, ErrorCode);
}

void TTcpClient::SetActive(bool Value) {
  if (Value == FActive)
    return;
  if (Value) {
    FSocket->TlsName = FUseTls ? (FHost.empty() ? FAddress : FHost) : std::string();
    FSocket->Open(FHost, FAddress, FPort);
  } else
    FSocket->Close();
}

void TTcpClient::CheckInactive() const {
  if (FActive)
    throw ESocketError("Can't change value while socket is active");
}

void TTcpClient::SetAddress(const std::string& Value) {
  if (SameTextAscii(Value, FAddress))
    return;
  CheckInactive();
  FAddress = Value;
}

void TTcpClient::SetHost(const std::string& Value) {
  if (SameTextAscii(Value, FHost))
    return;
  CheckInactive();
  FHost = Value;
}

void TTcpClient::SetPort(int Value) {
  if (Value == FPort)
    return;
  CheckInactive();
  FPort = Value;
}

void TTcpClient::SetUseTls(bool Value) {
  if (Value == FUseTls)
    return;
  CheckInactive();
  FUseTls = Value;
}

// Uses the same name choice as an implicit TLS connection.
void TTcpClient::StartTls() {
  FSocket->StartTls(FHost.empty() ? FAddress : FHost);
}
