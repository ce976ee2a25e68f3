#pragma once

#include "mailbox/MailboxSession.h"
#include "mailbox/SaslClient.h"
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

// The mailbox over POP3: one session over one TCP connection. Only the greeting, CAPA, STLS,
// AUTH and its responses, USER, PASS, LIST, TOP n 0, UIDL, DELE and QUIT are ever sent: no
// message body is retrieved.
//
// Every operation goes one way whatever the server allows: its commands join the
// conversation's queue and their replies are taken in command order. When the server lists
// PIPELINING (CAPA, asked once after the login) and AllowPipelining is set, the planned TOPs go
// out ahead in a bounded window, a wanted UIDL listing goes ahead of them and DELEs go out
// without waiting; otherwise each command waits for the reply of the one before.
//
// Anything that puts the replies in doubt closes the connection at once (Lost): nothing more is
// sent, QUIT least of all, so nothing marked is committed.
class TPop3Session : public TObject, public TMailboxSession {
public:
  explicit TPop3Session(TEventQueue& Queue);
  ~TPop3Session() override;
  TPop3Session(const TPop3Session&) = delete;
  TPop3Session& operator=(const TPop3Session&) = delete;

  void SetAccount(const TMailboxAccount& Account) override;
  // Greeting; with StartTls, CAPA (it must list STLS), STLS and the handshake. With TLS nothing
  // of the account goes out unless the server's certificate was verified for the host.
  bool Connect() override;
  bool Secured() const override;
  // CAPA; AUTH with the strongest SASL mechanism it lists (SCRAM-SHA-256, SCRAM-SHA-1, PLAIN),
  // else USER and PASS; then CAPA again for PIPELINING and UIDL (a refused CAPA only means
  // neither is known). A SCRAM server that cannot prove that it knows the password ends the
  // session (Lost) before anything more is sent; a refused AUTH is a refused login.
  bool Login() override;
  // LIST. A listing line that cannot be read fails the session: it would hide a message.
  bool ReadListing() override;
  int MessageCount() const override { return FMessageCount; }
  std::int64_t MessageSize(int Number) const override;
  // Throws std::logic_error while an earlier plan still has headers to take.
  void PlanHeaders(std::vector<int> Numbers) override;
  // TOP Number 0. Throws std::logic_error when Number is not the next planned one while a plan
  // is left.
  bool TakeHeader(int Number, std::string& HeaderText) override;
  // "UIDL <id>" from one UIDL listing per session, asked when a key is first wanted.
  bool MessageKey(int Number, std::string& Key) override;
  // Hint when message Hint still has the id of a "UIDL <id>" key; -1 otherwise.
  int FindByKey(const std::string& Key, int Hint) override;
  // DELE Number; with pipelining its reply is read later.
  void MarkForRemoval(int Number) override;
  std::vector<int> TakeRefusedRemovals() override;
  // Reads every reply still due, sends QUIT, and after its "+OK" waits up to CloseWaitMs for
  // the server's close: a byte instead puts the confirmation in doubt (Lost, CommitSent).
  bool Commit() override;
  int RemovedCount() const override { return FRemovedCount; }
  std::string CommitNote() const override { return std::string(); }
  void Abandon() override;
  bool Alive() const override;
  const TSessionFailure& Failure() const override { return FFailure; }

  // Whether commands may be pipelined when the server offers it.
  bool AllowPipelining = true;
  // At most this many TOP commands are in flight at once.
  static constexpr std::size_t PipelineWindow = 512;
  // The server listed PIPELINING in this session's CAPA reply, and AllowPipelining is set.
  bool Pipelining() const { return FPipelining && AllowPipelining; }
  // Longest AUTH line with its initial response, CR LF included, that a server must take.
  static constexpr std::size_t MaxAuthLine = 255;
  // Longest wait for the server's close after its "+OK" to QUIT.
  int CloseWaitMs = 1000;

  void SetOnProgress(std::function<void(TObject* Sender, int Total, int Current)> Handler);
  // Whether a transport is open, for tests that check that a failure closed it.
  bool TransportOpen() const;

private:
  enum class TPurpose { Other, Top, Dele, Uidl };
  // A command whose reply has not been taken yet, in command order.
  struct TInFlight {
    TSocketConversation::TCommandPtr Command;
    TPurpose Purpose;
    int Number;
  };

  // Puts a command in the queue; without pipelining its reply is read before this returns, so
  // at most one is ever in flight.
  TSocketConversation::TCommandPtr Issue(const std::string& Text,
                                         TSocketConversation::TReplyKind Kind,
                                         const std::string& Name, TPurpose Purpose, int Number);
  // Waits for Command's reply, then judges every DELE answered meanwhile; false when the
  // session failed (Failure() then says why).
  bool Await(const TSocketConversation::TCommandPtr& Command);
  // Issue and Await in one, for commands that are always waited for at once.
  TSocketConversation::TCommandPtr
  Exchange(const std::string& Text, TSocketConversation::TReplyKind Kind, const std::string& Name);
  void JudgeRemovals();
  // Sends planned TOPs while the window has room.
  void FillWindow();
  bool ReadUniqueIds();
  bool SendUserAndPass();
  bool Authenticate(TSaslMechanism Mechanism);
  // The mechanisms a CAPA reply's SASL line names.
  static std::vector<std::string> SaslMechanisms(const std::vector<std::string>& Lines);
  bool NegotiateStartTls();
  bool ParseListing(const std::vector<std::string>& Lines);
  void ParseCapabilities(const std::vector<std::string>& Lines);
  // Records the conversation's loss (or an abandon) as the session's failure; false always.
  bool Lost();
  void Refused(const std::string& Reason);
  void SetFailure(TSessionFailure::TKind Kind, const std::string& Reason);
  // Clears a refusal left from the last operation; a loss stays.
  void BeginOperation();
  // Usable for commands: connected, logged in where asked, and in step.
  bool Usable(bool NeedLogin);
  // Forgets the session's state: after QUIT, Abandon or a new Connect. The refused removals
  // stay until taken or the next Connect: their replies may have been read only by Commit.
  void ResetState();
  void CloseAfterFailure(TSessionFailure::TKind Kind, const std::string& Reason);

  TMailboxAccount FAccount;
  std::unique_ptr<TSocketConversation> FConversation;
  TSessionFailure FFailure;
  bool FConnected = false;
  bool FLoggedIn = false;
  bool FPipelining = false;
  // CAPA was answered and did not list UIDL.
  bool FNoUidlCapability = false;
  bool FCommitSent = false;
  int FMessageCount = -1;
  std::vector<std::int64_t> FMessageSize;
  std::deque<TInFlight> FInFlight;
  std::deque<int> FPlan;
  std::vector<int> FRefusedRemovals;
  int FAcceptedRemovals = 0;
  int FRemovedCount = 0;
  enum class TUidList { Unknown, Requested, Read, Refused } FUidList = TUidList::Unknown;
  // Unique ids by message number; empty for numbers the server did not list.
  std::vector<std::string> FUids;
};
