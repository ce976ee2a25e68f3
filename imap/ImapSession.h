#pragma once

#include "imap/ImapConnection.h"
#include "imap/ImapResponseReader.h"
#include "mailbox/MailboxSession.h"
#include "mailbox/SaslClient.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "platform/Timer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The IMAP client behind the mailbox seam: INBOX of one account over one connection. Every
// message is addressed by its UID; the listing numbers them 1..N in UID order.
//
// Only these commands are ever sent: CAPABILITY, STARTTLS, LOGIN or AUTHENTICATE, SELECT
// INBOX, UID FETCH of RFC822.SIZE and of BODY.PEEK[HEADER] (no body, and nothing marked as
// read), LIST to find the Trash, and at Commit only: UID MOVE, or UID COPY, UID STORE
// +FLAGS.SILENT (\Deleted) and UID EXPUNGE of exactly the marked UIDs; then LOGOUT.
//
// Commit removes the marked messages in one step: UID MOVE to the Trash (the mailbox LIST marks
// \Trash, else the one named "Trash"); without MOVE, UID COPY there, UID STORE \Deleted and,
// with UIDPLUS, UID EXPUNGE of those UIDs (without UIDPLUS they wait, flagged, for the next
// expunge, and CommitNote says so); without a Trash, UID STORE \Deleted and UID EXPUNGE. Commit
// is true only once the server confirmed the removal and LOGOUT.
//
// Anything that does not fit the commands in flight (an unknown tag, an unexpected
// continuation, an EXPUNGE of a number that does not exist, a reply beyond the reader's limits),
// a missed deadline or BYE before LOGOUT kills the connection: nothing more is sent on it.
class TImapSession : public TMailboxSession, public TObject {
public:
  explicit TImapSession(TEventQueue& Queue);
  ~TImapSession() override;
  TImapSession(const TImapSession&) = delete;
  TImapSession& operator=(const TImapSession&) = delete;

  void SetAccount(const TMailboxAccount& Account) override;
  bool Connect() override;
  bool Secured() const override;
  // AUTHENTICATE with the strongest mechanism of the AUTH= capabilities (SCRAM-SHA-256,
  // SCRAM-SHA-1, PLAIN), the initial response on its line under SASL-IR; LOGIN when none fits,
  // never under LOGINDISABLED. A SCRAM server that cannot prove that it knows the password ends
  // the session (Lost) before anything more is sent; NO to either is a refused login.
  bool Login() override;
  bool ReadListing() override;
  int MessageCount() const override;
  std::int64_t MessageSize(int Number) const override;
  // Sends the header fetches ahead, HeaderBatch UIDs to a command and at most HeaderWindow
  // commands in flight; TakeHeader out of this order throws std::logic_error.
  void PlanHeaders(std::vector<int> Numbers) override;
  bool TakeHeader(int Number, std::string& HeaderText) override;
  // "UID <uidvalidity>/<uid>"; false when the server gave no UIDVALIDITY.
  bool MessageKey(int Number, std::string& Key) override;
  int FindByKey(const std::string& Key, int Hint) override;
  void MarkForRemoval(int Number) override;
  std::vector<int> TakeRefusedRemovals() override;
  bool Commit() override;
  int RemovedCount() const override { return FRemovedCount; }
  std::string CommitNote() const override { return FCommitNote; }
  void Abandon() override;
  bool Alive() const override;
  const TSessionFailure& Failure() const override { return FFailure; }

  static constexpr std::size_t HeaderBatch = 250;
  static constexpr std::size_t HeaderWindow = 2;
  // Headers read ahead and not yet taken may hold at most this many bytes together.
  static constexpr std::size_t MaxHeldHeaderBytes = std::size_t(64) << 20;
  // A listing naming more messages than this is not believed.
  static constexpr std::size_t MaxMessages = 10000000;

  // The UID of message Number; 0 outside the listing.
  std::uint32_t MessageUid(int Number) const;

private:
  // The session:
  //   Closed           --Connect: greeting * OK-->         NotAuthenticated
  //   Closed           --Connect: greeting * PREAUTH-->    Authenticated
  //   NotAuthenticated --STARTTLS, handshake-->            NotAuthenticated (secured)
  //   NotAuthenticated --LOGIN/AUTHENTICATE OK-->          Authenticated
  //   Authenticated    --SELECT INBOX OK-->                Selected
  //   any but Dead     --Commit: removal, LOGOUT OK-->     Closed
  //   any              --loss of step, close, deadline, Abandon--> Dead
  //   Dead             --Connect-->                        (as from Closed)
  enum class TState { Closed, NotAuthenticated, Authenticated, Selected, Dead };

  enum class TCommandKind {
    Capability,
    StartTls,
    Login,
    Select,
    ListSizes,
    FetchHeaders,
    List,
    Move,
    Copy,
    Store,
    Expunge,
    Logout
  };

  // A tagged command from its sending to its tagged reply.
  struct TCommand {
    TCommandKind Kind;
    std::string Tag;
    // How failures name it: "SELECT INBOX", "UID FETCH (headers)"; never a password.
    std::string Name;
    bool Complete = false;
    std::string Status;
    std::string Code;
    std::vector<TImapValue> CodeArgs;
    std::string Text;
    // Header fetches: the plan they belong to and the UIDs they ask for.
    std::uint64_t Plan = 0;
    std::set<std::uint32_t> Uids;
    // LIST: the first selectable mailbox marked \Trash, and one named "Trash".
    std::string TrashBySpecialUse;
    std::string TrashByName;
  };
  using TCommandPtr = std::shared_ptr<TCommand>;

  struct TMessage {
    std::uint32_t Uid;
    std::int64_t Size;
    // Expunged meanwhile (by another client or by this session's removal).
    bool Gone = false;
  };

  // Sends a command and waits for its tagged reply. Parts after the first are sent each after
  // the server's continuation request (literals, the SASL response). False when the session
  // died; a refusal is a complete command whose Status is not OK.
  TCommandPtr Run(TCommandKind Kind, const std::vector<std::string>& Parts,
                  const std::string& Name);
  TCommandPtr Send(TCommandKind Kind, const std::string& Text, const std::string& Name);
  // Processes events until Done() or the session died; false when it died.
  template <class TDone> bool WaitUntil(TDone Done);
  bool Dead() const { return FState == TState::Dead; }

  void DataArrived(const char* Data, std::size_t Count);
  void Handle(const TImapResponse& R);
  void HandleUntagged(const TImapResponse& R);
  void HandleFetch(const TImapResponse& R);
  // For: the command the code answers or comes during; nullptr for none.
  void HandleStatusCode(const std::string& Code, const std::vector<TImapValue>& Args,
                        const TCommand* For);
  void ConnectionLost(const std::string& Why);
  void DeadlinePassed();
  void StartDeadline();
  // Gives the connection up: nothing more is sent, nothing committed.
  void Die(TSessionFailure::TKind Kind, const std::string& Reason);
  void OutOfStep(const std::string& Detail);
  void Refused(const TCommand& Command, const std::string& What);
  // The command whose answer is awaited the longest, as failures name it.
  std::string Awaited() const;
  // "host port N", as the user gave them.
  std::string Where() const;

  bool AskCapabilities();
  TCommandPtr Authenticate(TSaslMechanism Mechanism);
  bool NegotiateStartTls();
  bool FindTrash(std::string& Trash);
  // Runs Kind over the UIDs in sets short enough for a command line; false on a refusal or
  // a death.
  bool RunOverUids(TCommandKind Kind, const std::string& Verb, const std::string& After,
                   const std::vector<std::uint32_t>& Uids);
  bool Remove(const std::vector<std::uint32_t>& Uids);
  // How many of Uids the server had reported removed when the connection was lost.
  int ConfirmedBeforeLoss(const std::vector<std::uint32_t>& Uids) const;
  bool Logout();
  void FillHeaderWindow();
  int NumberOfUid(std::uint32_t Uid) const;
  void ResetSession();

  TEventQueue& FQueue;
  std::unique_ptr<TImapConnection> FConnection;
  TImapResponseReader FReader;
  TTimer FTimer;
  TMailboxAccount FAccount;
  TState FState = TState::Closed;
  TSessionFailure FFailure;
  bool FGreeted = false;
  bool FPreauth = false;
  bool FSecuredEvent = false;
  bool FHandshaking = false;
  bool FContinuation = false;
  bool FAwaitingContinuation = false;
  // The text of the last continuation request: a SASL challenge in base64.
  std::string FContinuationText;
  bool FLoggingOut = false;
  std::uint64_t FNextTag = 0;
  std::deque<TCommandPtr> FInFlight;
  std::set<std::string> FCapabilities;
  bool FHaveCapabilities = false;

  std::uint32_t FUidValidity = 0;
  // The UID of each sequence number as far as known (0: not known), kept through EXISTS and
  // EXPUNGE.
  std::vector<std::uint32_t> FSequence;
  bool FListed = false;
  std::vector<TMessage> FMessages;
  std::map<std::uint32_t, std::int64_t> FListingSizes;

  std::uint64_t FPlanId = 0;
  std::deque<int> FPlanUnsent;
  // Planned numbers whose fetch went out, with the command that asks for them.
  std::deque<std::pair<int, TCommandPtr>> FPlanSent;
  std::set<std::uint32_t> FWanted;
  std::map<std::uint32_t, std::string> FHeaders;
  std::size_t FHeldBytes = 0;

  std::set<int> FMarked;
  std::vector<int> FRefusedRemovals;
  // UIDs the server reported expunged while the removal was under way, and the source ranges
  // that COPYUID named for UID MOVE.
  std::set<std::uint32_t> FExpungedInCommit;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> FMovedRanges;
  bool FCommitting = false;
  int FRemovedCount = 0;
  std::string FCommitNote;
};
