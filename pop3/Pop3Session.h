#pragma once

#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "pop3/SocketConversation.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMailMessage;

// The POP3 client: one session over one TCP connection. Every operation sends at most one
// command, waits for its reply while the thread keeps processing events, and answers a
// failure with false. Only greeting, USER, PASS, LIST, TOP, UIDL, DELE and QUIT are ever sent:
// no message body is retrieved.
//
// A false result means one of two things. Either the server refused the command on a connection
// that is still in step (InStep() true), or the session is dead: its connection was closed
// because a reply could no longer be trusted to answer the command sent (FailureText() says
// what happened). A dead session never sends QUIT, so nothing marked in it is committed.
class TPop3Session : public TObject {
public:
  explicit TPop3Session(TEventQueue& Queue);
  ~TPop3Session() override;
  TPop3Session(const TPop3Session&) = delete;
  TPop3Session& operator=(const TPop3Session&) = delete;

  // How the connection is secured: not at all, implicit TLS from the first byte, or STLS right
  // after the greeting. With TLS nothing but STLS (and CAPA) is sent unless the server's
  // certificate was verified for Host.
  enum TSecurity { scNone, scImplicitTls, scStartTls };

  std::string UserName, Password, Host;
  int Port = 110;
  TSecurity Security = scNone;
  bool DeleteOnRetrieve = false;
  // Not owned; emptied and given the header lines of every successful RetrieveHeader.
  TMailMessage* MailMessage = nullptr;

  // Longest time one exchange may take, from its command to its reply's end, in seconds; 0
  // waits without limit.
  int TimeOut() const;
  void SetTimeOut(int Seconds);
  void SetOnProgress(std::function<void(TObject* Sender, int Total, int Current)> Handler);

  // False when connected already, the transport is active, Host is empty, the greeting is
  // not "+OK", or the connection could not be secured as Security asks (SecurityFailureText()
  // then says why). ESocketError when the transport fails at once while opening.
  bool Connect();
  // USER, PASS, CAPA, then LIST into MessageCount and MessageSizes; true once USER and PASS
  // were accepted. ListingRead() tells whether the listing came too. A refused CAPA only means
  // that nothing is pipelined.
  bool Login();
  bool RetrieveHeader(int MsgNum, int Lines);
  bool DeleteMessage(int MsgNum);
  // QUIT, once every reply still in flight has been read.
  bool Quit();
  void Abort();

  // Whether commands may be pipelined when the server offers it.
  bool AllowPipelining = true;
  // At most this many TOP commands are in flight at once.
  static constexpr std::size_t PipelineWindow = 512;
  // The server listed PIPELINING in this session's CAPA reply, and AllowPipelining is set.
  bool Pipelining() const { return FPipelining && AllowPipelining; }
  // The message numbers whose headers (TOP n Lines) will be asked for next, in this order.
  // With pipelining their commands go out ahead, while RetrieveHeader takes the replies in
  // turn; without it nothing is sent early. Asking for another header drops the plan.
  void PlanHeaders(std::vector<int> Numbers, int Lines);
  // DELE MsgNum. With pipelining it is sent without waiting for its reply, else it is an
  // exchange like DeleteMessage; either way a refusal is kept for TakeRefusedDeletes.
  void QueueDelete(int MsgNum);
  // The numbers whose queued DELE the server refused, as far as their replies were read.
  std::vector<int> TakeRefusedDeletes();
  // Reads every reply still in flight; false when the session failed meanwhile.
  bool WaitPipeline();
  // The unique id of message MsgNum from one multi-line UIDL per session, asked the first time
  // an id is needed; false when the server has no UIDL or did not list the number.
  bool UniqueId(int MsgNum, std::string& Id);
  // With pipelining, sends that UIDL now, ahead of the commands that follow, so that its
  // listing is there when the first id is wanted; without it, does nothing.
  void PrefetchUniqueIds();

  bool Connected() const { return FConnected; }
  bool LoggedIn() const { return FLoggedIn; }
  // The highest message number listed; -1 while no listing was read in this session.
  int MessageCount() const { return FMessageCount; }
  bool ListingRead() const { return FMessageCount >= 0; }
  // The listed size of message MsgNum; 0 outside the table.
  int MessageSize(int MsgNum) const;

  // False once the connection was given up (time-out, close, transport error, a reply out of
  // step); true again from the next Connect.
  bool InStep() const;
  // What ended the connection, for the user: "the connection was closed during TOP 2" etc.;
  // empty while in step or after Abort.
  std::string FailureText() const;

  // Whether the current connection is secured by TLS.
  bool Secured() const;
  // Why the last Connect could not secure the connection, naming the host (an untrusted or
  // expired certificate, one for another name, no STLS offered); empty otherwise.
  const std::string& SecurityFailureText() const { return FSecurityFailure; }

  // Diagnostics only; tests and benchmarks read them, the commands never do: the whole size
  // table, the text of the header fetched last, and the conversation beneath.
  const std::vector<int>& MessageSizes() const { return FMessageSize; }
  const std::string& HeaderText() const { return FHeaderText; }
  TSocketConversation& Conversation() { return *FConversation; }

  // Exchange ids passed through the conversation.
  static constexpr std::uint8_t tiGreeting = 1;
  static constexpr std::uint8_t tiUser = 2;
  static constexpr std::uint8_t tiPass = 3;
  static constexpr std::uint8_t tiList = 5;
  static constexpr std::uint8_t tiTop = 6;
  static constexpr std::uint8_t tiDele = 7;
  static constexpr std::uint8_t tiUidl = 8;
  static constexpr std::uint8_t tiUidlList = 10;
  static constexpr std::uint8_t tiQuit = 14;
  static constexpr std::uint8_t tiCapa = 15;
  static constexpr std::uint8_t tiStls = 16;
  static constexpr std::uint8_t tiTls = 17;

private:
  void Disconnected();
  // Forgets the session's state: after QUIT, Abort or a close.
  void ResetState();
  bool Exchange(const std::string& Text, TSocketConversation::TReplyKind Kind, std::uint8_t TalkId,
                const std::string& Name);
  void ParseListing(const std::vector<std::string>& Lines);
  void ParseCapabilities(const std::vector<std::string>& Lines);
  void ReadUniqueIds();
  // Gives the header lines of a TOP reply to HeaderText and the model.
  void TakeHeader(const std::vector<std::string>& Lines);

  // A pipelined command whose reply has not been taken yet, in command order.
  struct TPending {
    std::uint64_t Serial;
    std::uint8_t TalkId;
    int Number;
    bool Complete;
    TSocketConversation::TReply Reply;
  };
  // Sends a command without waiting and records it as pending; returns its serial.
  std::uint64_t SendPending(const std::string& Command, TSocketConversation::TReplyKind Kind,
                            std::uint8_t TalkId, int Number);
  // Hands the conversation's completed replies to their pending commands; judges DELEs.
  void CollectReplies();
  // Waits until the pending command Serial has its reply; false when the session failed.
  bool WaitPending(std::uint64_t Serial);
  // Takes the pending command Serial out of the queue, with its reply.
  TPending TakePending(std::uint64_t Serial);
  // Sends planned TOPs until the window is full.
  void FillWindow();
  // CAPA, STLS and the handshake; false (connection closed) when any of them fails.
  bool NegotiateStartTls();
  bool TransportActive() const;

  std::unique_ptr<TSocketConversation> FConversation;
  bool FConnected = false;
  bool FLoggedIn = false;
  int FMessageCount = -1;
  std::vector<int> FMessageSize;
  std::string FHeaderText;
  // The command of the exchange last armed, as FailureText names it (never the password).
  std::string FExchangeName;
  bool FPipelining = false;
  // CAPA was answered and did not list UIDL.
  bool FNoUidlCapability = false;
  std::deque<TPending> FPending;
  std::uint64_t FNextSerial = 1;
  std::deque<int> FPlan;
  int FPlanLines = 0;
  std::vector<int> FRefusedDeletes;
  enum class TUidList { Unknown, Requested, Read, Refused } FUidList = TUidList::Unknown;
  std::uint64_t FUidListSerial = 0;
  // Unique ids by message number; empty for numbers the server did not list.
  std::vector<std::string> FUids;
  std::string FSecurityFailure;
};
