#pragma once

#include "pop3/SocketConversation.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMailMessage;

// The POP3 client: one session over one TCP connection. Every operation sends at most one
// command, waits for its reply while the thread keeps processing events, and answers a
// failure with false. Only greeting, USER, PASS, LIST, TOP, UIDL, DELE and QUIT are ever sent:
// no message body is retrieved.
class TPop3Session : public TObject {
public:
  explicit TPop3Session(TEventQueue& Queue);
  ~TPop3Session() override;
  TPop3Session(const TPop3Session&) = delete;
  TPop3Session& operator=(const TPop3Session&) = delete;

  std::string UserName, Password, Host;
  int Port = 110;
  bool DeleteOnRetrieve = false;
  // Not owned; emptied and given the header lines of every successful RetrieveHeader.
  TMailMessage* MailMessage = nullptr;

  // Longest silence allowed while waiting for a reply, in seconds; 0 waits without limit.
  int TimeOut() const;
  void SetTimeOut(int Seconds);
  void SetOnProgress(std::function<void(TObject* Sender, int Total, int Current)> Handler);

  // False when connected already, the transport is active, Host is empty, or the greeting does
  // not begin with "+OK". ESocketError when the transport fails at once while opening.
  bool Connect();
  // USER, PASS, then LIST into MessageCount and MessageSizes; true once USER and PASS were
  // accepted. A listing line whose number does not convert raises "'%s' is not a valid integer
  // value"; one above 10,000,000 raises "'%s' is not a valid message number".
  bool Login();
  bool RetrieveHeader(int MsgNum, int Lines);
  bool DeleteMessage(int MsgNum);
  bool Quit();
  void Abort();
  // "UIDL n": true with Id set when the server accepted it and answered for message n.
  bool RetrieveUniqueId(int MsgNum, std::string& Id);

  bool Connected() const { return FConnected; }
  bool LoggedIn() const { return FLoggedIn; }
  int MessageCount() const { return FMessageCount; }
  // The listed size of message MsgNum; 0 outside the table.
  int MessageSize(int MsgNum) const;
  const std::vector<int>& MessageSizes() const { return FMessageSize; }
  const std::string& HeaderText() const { return FHeaderText; }

  // The conversation beneath, for tests and diagnostics.
  TSocketConversation& Conversation() { return *FConversation; }

  // Exchange ids passed through the conversation.
  static constexpr std::uint8_t tiGreeting = 1;
  static constexpr std::uint8_t tiUser = 2;
  static constexpr std::uint8_t tiPass = 3;
  static constexpr std::uint8_t tiList = 5;
  static constexpr std::uint8_t tiTop = 6;
  static constexpr std::uint8_t tiDele = 7;
  static constexpr std::uint8_t tiUidl = 8;
  static constexpr std::uint8_t tiQuit = 14;

private:
  void ReplyDone(TObject* Sender, std::uint8_t TalkId, bool& Ok, const std::string& Reply);
  void Receive(TObject* Sender, std::uint8_t TalkId, bool& Ok, const std::string& Chunk);
  void TalkError(TObject* Sender, std::uint8_t TalkId, std::uint8_t Error);
  void Disconnected(TObject* Sender);
  bool Exchange(const std::string& Text, const std::string& WaitFor, std::uint8_t TalkId);
  void ParseListing(const std::string& Reply);
  bool TransportActive() const;

  std::unique_ptr<TSocketConversation> FConversation;
  bool FConnected = false;
  bool FLoggedIn = false;
  int FMessageCount = -1;
  std::vector<int> FMessageSize;
  std::string FHeaderText;
};
