/*
 * Connects the IMAP session to a TCP client. The constructor routes the client's read, write,
 * secured, disconnect and error events to Read, Flush, OnSecured and Lost. Send queues bytes in
 * FOutput, and Flush pushes them until the socket stops taking them; the next write event resumes.
 * Lost reports the end at most once per Open, because FLost is cleared only there. Close sets
 * FClosing so that the disconnect it causes is not reported as a loss.
 */
#include "imap/ImapConnection.h"

#include "net/TcpClient.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <climits>

TImapConnection::TImapConnection(TEventQueue& Queue)
    : FClient(std::make_unique<TTcpClient>(Queue)) {
  FClient->OnRead = [this](TObject*, TTcpSocket*) { Read(); };
  FClient->OnWrite = [this](TObject*, TTcpSocket*) { Flush(); };
  FClient->OnSecured = [this](TObject*, TTcpSocket*) {
    if (OnSecured)
      OnSecured(this);
  };
  FClient->OnDisconnect = [this](TObject*, TTcpSocket*) {
    // FClosing is true only while Close runs, so this skips the disconnect that Close itself
    // raised.
    if (!FClosing)
      Lost("closed", false);
  };
  FClient->Socket()->OnErrorEvent = [this](TTcpSocket*, TSocketErrorKind, int& Code) {
    // Reported here instead of raised by the transport.
    const int Error = Code;
    Code = 0;
    Lost("failed: " + WinSockErrorText(Error), true);
  };
}

// The handlers are cleared before the client is destroyed, so no event raised during its teardown
// reaches this object.
TImapConnection::~TImapConnection() {
  FClient->OnRead = nullptr;
  FClient->OnWrite = nullptr;
  FClient->OnSecured = nullptr;
  FClient->OnDisconnect = nullptr;
  FClient->Socket()->OnErrorEvent = nullptr;
  FClient.reset();
}

void TImapConnection::Open(const std::string& Host, int Port, bool ImplicitTls) {
  // Clearing FLost allows one OnLost for the new connection, and output left from an earlier
  // connection is dropped.
  FOutput.clear();
  FLost = false;
  try {
    // As typed: an address connects directly, a name is looked up, and TLS checks the
    // certificate for exactly what was typed.
    FClient->SetHost(Host);
    FClient->SetAddress("");
    FClient->SetPort(Port);
    FClient->SetUseTls(ImplicitTls);
    FClient->SetActive(true);
  } catch (const std::exception& E) {
    // Passing true closes the handle, so a half-opened connection does not stay open.
    Lost(std::string("failed: ") + E.what(), true);
  }
}

void TImapConnection::StartTls() {
  try {
    FClient->StartTls();
  } catch (const std::exception& E) {
    Lost(std::string("failed: ") + E.what(), true);
  }
}

void TImapConnection::Send(const std::string& Bytes) {
  FOutput += Bytes;
  Flush();
}

void TImapConnection::Flush() {
  TTcpSocket& Socket = *FClient->Socket();
  while (!FOutput.empty() && !FLost) {
    // SendData takes an int, so output above INT_MAX goes out in slices of at most INT_MAX bytes,
    // and the loop sends the rest.
    const int Count = static_cast<int>(std::min<std::size_t>(FOutput.size(), INT_MAX));
    const int Sent = Socket.SendData(FOutput.data(), Count);
    if (Sent > 0) {
      FOutput.erase(0, static_cast<std::size_t>(Sent));
      continue;
    }
    // Would block: the rest goes out from the socket's next write event.
    if (Sent < 0 && Socket.Connected())
      return;
    // A zero return, or a negative one on a socket that is no longer connected, ends the
    // connection; FLost then stops the loop.
    Lost("failed while sending", true);
  }
}

void TImapConnection::Read() {
  TTcpSocket& Socket = *FClient->Socket();
  // Exactly the pending byte count is read; zero or a negative count reads nothing.
  const int Pending = Socket.PendingLength();
  if (Pending <= 0)
    return;
  std::string Chunk(static_cast<std::size_t>(Pending), '\0');
  const int Got = Socket.ReceiveData(Chunk.data(), Pending);
  if (Got > 0 && OnData)
    OnData(this, Chunk.data(), static_cast<std::size_t>(Got));
}

void TImapConnection::Close() {
  FOutput.clear();
  FClosing = true;
  try {
    FClient->Socket()->Close();
  } catch (...) {
    // The handle is gone either way.
  }
  FClosing = false;
}

void TImapConnection::Lost(const std::string& Why, bool CloseHandle) {
  // Later causes are ignored, so only the first reason reaches OnLost.
  if (FLost)
    return;
  FLost = true;
  if (CloseHandle)
    Close();
  else
    FOutput.clear();
  if (OnLost)
    OnLost(this, Why);
}

bool TImapConnection::Active() const {
  return FClient->Active();
}

bool TImapConnection::Secured() const {
  return FClient->Secured();
}

bool TImapConnection::HasUnreadBytes() const {
  return FClient->Socket()->PendingLength() > 0;
}

std::string TImapConnection::ConnectFailureText() const {
  return FClient->ConnectFailureText();
}

bool TImapConnection::NameNotFound() const {
  const int Error = FClient->LookupError();
  // These are the two lookup errors meaning the name resolved to no address.
  return Error == WSAHOST_NOT_FOUND || Error == WSANO_DATA;
}

std::string TImapConnection::TlsFailureText() const {
  return FClient->TlsFailureText();
}
