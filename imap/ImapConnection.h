#pragma once

#include "platform/EventQueue.h"
#include "platform/Object.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class TTcpClient;

// The IMAP session's only contact with the transport: opens the connection (implicit TLS when
// asked), begins TLS on it, sends bytes as the socket accepts them, hands over what arrives and
// reports the end of the connection once, with a reason. Everything is driven by the event
// queue; nothing here waits.
class TImapConnection : public TObject {
public:
  explicit TImapConnection(TEventQueue& Queue);
  ~TImapConnection() override;
  TImapConnection(const TImapConnection&) = delete;
  TImapConnection& operator=(const TImapConnection&) = delete;

  // Host is a name or an address as the user typed it; with ImplicitTls the server's
  // certificate must be issued for it. A failure to open is reported through OnLost.
  void Open(const std::string& Host, int Port, bool ImplicitTls);
  // Begins TLS on the open connection: OnSecured follows, or OnLost.
  void StartTls();
  void Send(const std::string& Bytes);
  // Closes at once; OnLost is not raised for a close from here.
  void Close();

  bool Active() const;
  bool Secured() const;
  // Bytes that arrived and were not handed over yet.
  bool HasUnreadBytes() const;
  // Why the last TLS handshake failed, naming the host; empty when none failed.
  std::string TlsFailureText() const;
  // Why the last connect failed, in the system's words ("connection refused by ..."); empty
  // when it did not fail.
  std::string ConnectFailureText() const;
  // The last connect failed because the name has no address.
  bool NameNotFound() const;

  std::function<void(TObject* Sender, const char* Data, std::size_t Count)> OnData;
  std::function<void(TObject* Sender)> OnSecured;
  // The connection ended without Close: "closed", "failed: <system text>".
  std::function<void(TObject* Sender, const std::string& Why)> OnLost;

private:
  void Read();
  void Flush();
  // CloseHandle is false while the transport reports its own close.
  void Lost(const std::string& Why, bool CloseHandle);

  std::unique_ptr<TTcpClient> FClient;
  std::string FOutput;
  bool FClosing = false;
  bool FLost = false;
};
