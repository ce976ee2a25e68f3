/*
 * Runs one IMAP client session over a TImapConnection driven by a TEventQueue. Commands go out
 * tagged A1, A2, … and are kept in FInFlight; each caller then blocks in WaitUntil, which pumps
 * the queue until its tagged answer arrives. Meanwhile DataArrived passes the bytes through
 * TImapResponseReader to Handle, which matches tagged answers, continuation requests and untagged
 * data. The calls go in this order: Connect (greeting, then STARTTLS when asked), Login (SASL or
 * LOGIN), ReadListing (SELECT INBOX and UID sizes), TakeHeader in the order given to PlanHeaders,
 * MarkForRemoval, and Commit, which removes the marked messages and logs out. Any surprise,
 * timeout or loss goes through Die, which keeps the first TSessionFailure and closes the
 * connection; later calls then fail.
 */
#include "imap/ImapSession.h"

#include "mailbox/SaslExchange.h"
#include "platform/AsciiCase.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

// Ends every command line and every later part of a command sent after a continuation request.
const std::string CRLF = "\r\n";

using TKind = TSessionFailure::TKind;

// Capabilities are stored through this, so lookups such as "STARTTLS" or "AUTH=PLAIN" match
// whatever case the server used.
std::string Upper(std::string Text) {
  for (char& C : Text)
    C = AsciiUpper(C);
  return Text;
}

// AppendArgument writes Impossible the same way as Literal. Login refuses a NUL before building
// its command, and Remove refuses any argument that would need a literal.
enum class TArgForm { Atom, Quoted, Literal, Impossible };

// How an astring argument (user, password, mailbox name) can be written: as it is when it is
// an atom, quoted when it holds only 7-bit text, else as a literal; NUL cannot be sent at all.
TArgForm ArgumentForm(const std::string& Text) {
  // An empty string cannot be an atom, so "" falls through to Quoted and is sent as two quote
  // marks.
  bool Atom = !Text.empty();
  for (char C : Text) {
    const unsigned char U = static_cast<unsigned char>(C);
    // A NUL is checked first, so it decides the form even when CR or 8-bit bytes occur earlier in
    // the text.
    if (U == 0)
      return TArgForm::Impossible;
    // A quoted string cannot carry CR, LF or 8-bit bytes, so the first one forces a literal;
    // "Müller" in UTF-8 becomes a literal.
    if (U == '\r' || U == '\n' || U >= 0x80)
      return TArgForm::Literal;
    // Controls, DEL and the listed specials (parentheses, brace, space, percent, asterisk, quote,
    // backslash) rule out an atom but still fit in quotes; "my pass" becomes Quoted.
    if (U < 0x20 || U == 0x7F || std::string_view("(){ %*\"\\").find(C) != std::string_view::npos)
      Atom = false;
  }
  // "alice" comes out as Atom and "a b" as Quoted.
  return Atom ? TArgForm::Atom : TArgForm::Quoted;
}

// Appends Text to the command as an astring; a literal ends the current part, and what follows
// goes out after the server's continuation request.
void AppendArgument(std::vector<std::string>& Parts, const std::string& Text) {
  // Parts is the command split at its literals: Parts[0] goes out with the tag, and Run sends each
  // later part only after a continuation request.
  switch (ArgumentForm(Text)) {
  case TArgForm::Atom:
    Parts.back() += Text;
    break;
  case TArgForm::Quoted:
    // Only the quote mark and the backslash need escaping inside quotes: a"b is written as "a\"b".
    Parts.back() += '"';
    for (char C : Text) {
      if (C == '"' || C == '\\')
        Parts.back() += '\\';
      Parts.back() += C;
    }
    Parts.back() += '"';
    break;
  case TArgForm::Literal:
  case TArgForm::Impossible:
    // The byte count ends the current part, and the text becomes the new last part, so whatever is
    // appended next follows the literal on its line. For LOGIN with user alice and a 6-byte UTF-8
    // password, Parts ends as {"LOGIN alice {6}", password}.
    Parts.back() += "{" + std::to_string(Text.size()) + "}";
    Parts.push_back(Text);
    break;
  }
}

// Sorted UIDs as a set of ranges: 3:5,9,12:13.
std::string UidSet(const std::vector<std::uint32_t>& Uids) {
  // Consecutive UIDs are merged into ranges, so {3,4,5,9,12,13} gives "3:5,9,12:13". The input
  // must be ascending and without duplicates for the ranges to merge, and an empty vector gives an
  // empty string.
  std::string Out;
  std::size_t I = 0;
  while (I < Uids.size()) {
    std::size_t J = I;
    // J extends the run for as long as each next UID is exactly one more than the one before it.
    while (J + 1 < Uids.size() && Uids[J + 1] == Uids[J] + 1)
      ++J;
    if (!Out.empty())
      Out += ',';
    Out += std::to_string(Uids[I]);
    if (J > I)
      Out += ':' + std::to_string(Uids[J]);
    I = J + 1;
  }
  return Out;
}

// The ranges of a UID set such as COPYUID names ("304,319:320"); false when it does not read
// so. Kept as ranges: a set of a few bytes may span billions of UIDs.
bool ParseUidSet(const std::string& Text,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& Out) {
  std::size_t I = 0;
  auto Number = [&](std::uint32_t& N) {
    // At most ten digits are read into 64 bits, so the value cannot overflow before the range
    // check.
    std::uint64_t V = 0;
    const std::size_t Start = I;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9' && I - Start < 10)
      V = V * 10 + static_cast<std::uint64_t>(Text[I++] - '0');
    // A missing number, a zero (UIDs start at 1) or anything above UINT32_MAX is refused;
    // "4294967296" has ten digits and fails here. "*" is not accepted either.
    if (I == Start || V == 0 || V > UINT32_MAX)
      return false;
    N = static_cast<std::uint32_t>(V);
    return true;
  };
  for (;;) {
    std::uint32_t A = 0, B = 0;
    if (!Number(A))
      return false;
    B = A;
    if (I < Text.size() && Text[I] == ':') {
      ++I;
      if (!Number(B))
        return false;
    }
    // A reversed range such as "320:319" is stored as (319, 320), and a single number N as (N, N).
    Out.push_back({std::min(A, B), std::max(A, B)});
    // Only a comma may follow a range, so a trailing comma makes Number fail at the end of the
    // text. Ranges read before a failure stay in Out.
    if (I == Text.size())
      return true;
    if (Text[I++] != ',')
      return false;
  }
}

} // namespace

// The callbacks capture this, which is why the destructor clears them. OnSecured only raises the
// flag that NegotiateStartTls waits on. The timer stays disabled until StartDeadline arms it.
TImapSession::TImapSession(TEventQueue& Queue)
    : FQueue(Queue), FConnection(std::make_unique<TImapConnection>(Queue)), FTimer(Queue) {
  FConnection->OnData = [this](TObject*, const char* Data, std::size_t Count) {
    DataArrived(Data, Count);
  };
  FConnection->OnSecured = [this](TObject*) { FSecuredEvent = true; };
  FConnection->OnLost = [this](TObject*, const std::string& Why) { ConnectionLost(Why); };
  FTimer.SetEnabled(false);
  FTimer.OnTimer = [this](TObject*) { DeadlinePassed(); };
}

// The callbacks are cleared before the connection is destroyed, so nothing raised while it closes
// reaches this half-destroyed session.
TImapSession::~TImapSession() {
  FTimer.OnTimer = nullptr;
  FTimer.Stop();
  FConnection->OnData = nullptr;
  FConnection->OnSecured = nullptr;
  FConnection->OnLost = nullptr;
  FConnection.reset();
}

void TImapSession::SetAccount(const TMailboxAccount& Account) {
  FAccount = Account;
}

// Returns every piece of per-connection state to its start, but leaves FState alone (Connect sets
// it next). FPlanId is incremented rather than reset, so a plan id is never reused.
void TImapSession::ResetSession() {
  FTimer.Stop();
  FReader.Reset();
  FFailure = TSessionFailure();
  FGreeted = false;
  FPreauth = false;
  FSecuredEvent = false;
  FHandshaking = false;
  FContinuation = false;
  FAwaitingContinuation = false;
  FContinuationText.clear();
  FLoggingOut = false;
  FInFlight.clear();
  FCapabilities.clear();
  FHaveCapabilities = false;
  FUidValidity = 0;
  FSequence.clear();
  FListed = false;
  FMessages.clear();
  FListingSizes.clear();
  ++FPlanId;
  FPlanUnsent.clear();
  FPlanSent.clear();
  FWanted.clear();
  FHeaders.clear();
  FHeldBytes = 0;
  FMarked.clear();
  FRefusedRemovals.clear();
  FExpungedInCommit.clear();
  FMovedRanges.clear();
  FCommitting = false;
  FRemovedCount = 0;
  FCommitNote.clear();
}

// The session also counts as not alive once the transport is inactive, even before a Die has been
// recorded.
bool TImapSession::Alive() const {
  return FState != TState::Dead && FState != TState::Closed && FConnection->Active();
}

bool TImapSession::Secured() const {
  return FConnection->Secured();
}

// Each call restarts the countdown from zero. A timeout of zero or less means no deadline. Seconds
// are turned into milliseconds, 30 into 30000, and anything above INT_MAX / 1000 seconds is
// clamped to INT_MAX.
void TImapSession::StartDeadline() {
  FTimer.Stop();
  if (FAccount.TimeOutSeconds <= 0)
    return;
  FTimer.SetInterval(FAccount.TimeOutSeconds > INT_MAX / 1000
                         ? INT_MAX
                         : static_cast<unsigned>(FAccount.TimeOutSeconds) * 1000u);
  FTimer.Start();
}

// Names what the session is waiting for, for failure texts and FFailure.InFlight: the oldest
// command still in flight, else the greeting, else the TLS handshake, else nothing.
std::string TImapSession::Awaited() const {
  if (!FInFlight.empty())
    return FInFlight.front()->Name;
  if (!FGreeted)
    return "the greeting";
  if (FHandshaking)
    return "the secure handshake";
  return std::string();
}

std::string TImapSession::Where() const {
  return FAccount.Host + " port " + std::to_string(FAccount.Port);
}

// The first failure wins: once dead, later calls return at once and keep the earliest cause.
// Awaited is read before FInFlight is cleared, so the failure still names the command that was
// pending.
void TImapSession::Die(TKind Kind, const std::string& Reason) {
  if (Dead())
    return;
  FFailure.Kind = Kind;
  FFailure.Reason = Reason;
  FFailure.InFlight = Awaited();
  FState = TState::Dead;
  FTimer.Stop();
  FConnection->Close();
  FInFlight.clear();
  FAwaitingContinuation = false;
}

// With LOGIN pending and an unknown tag A9, the failure reads "the server's answer to LOGIN did
// not fit the command (a reply tagged A9)".
void TImapSession::OutOfStep(const std::string& Detail) {
  const std::string Name = Awaited();
  Die(TKind::Lost, Name.empty() ? "the server sent " + Detail + " that no command asked for"
                                : "the server's answer to " + Name + " did not fit the command (" +
                                      Detail + ")");
}

// A loss before the greeting is NotConnected rather than Lost; Connect may then replace the reason
// with the transport's own text.
void TImapSession::ConnectionLost(const std::string& Why) {
  if (!FGreeted) {
    Die(TKind::NotConnected, "the connection to " + Where() + " " + Why + " before the greeting");
    return;
  }
  const std::string Name = Awaited();
  Die(TKind::Lost, Name.empty()
                       ? "the connection " + Why
                       : "the connection " + Why + " while waiting for the answer to " + Name);
}

void TImapSession::DeadlinePassed() {
  Die(TKind::Lost, "the server did not answer " + Awaited() + " in time");
}

// Handlers run inside PumpEvents, so the condition is checked again after each pump. The call
// blocks in WaitForEvents only when nothing already queued satisfied the condition. It returns
// false only when the session died.
template <class TDone> bool TImapSession::WaitUntil(TDone Done) {
  while (!Dead() && !Done()) {
    FQueue.PumpEvents();
    if (!Dead() && !Done())
      FQueue.WaitForEvents();
  }
  return !Dead();
}

// Tags run A1, A2, … for the lifetime of the object. The deadline starts only when a command joins
// an empty FInFlight; later commands ride on the running timer, and Handle restarts it as each
// answer arrives.
TImapSession::TCommandPtr TImapSession::Send(TCommandKind Kind, const std::string& Text,
                                             const std::string& Name) {
  auto Command = std::make_shared<TCommand>();
  Command->Kind = Kind;
  Command->Tag = std::to_string(++FNextTag);
  Command->Tag.insert(Command->Tag.begin(), 'A');
  Command->Name = Name;
  if (FInFlight.empty())
    StartDeadline();
  FInFlight.push_back(Command);
  FConnection->Send(Command->Tag + " " + Text + CRLF);
  return Command;
}

TImapSession::TCommandPtr TImapSession::Run(TCommandKind Kind,
                                            const std::vector<std::string>& Parts,
                                            const std::string& Name) {
  if (Dead())
    return nullptr;
  // Bytes that came while nothing was asked are judged before they could pass for the answer.
  if (FConnection->HasUnreadBytes())
    FQueue.PumpEvents();
  // Pumping the unread bytes may itself have killed the session.
  if (Dead())
    return nullptr;
  // FAwaitingContinuation tells Handle whether a '+' is expected now. A single-part command
  // expects none, so any continuation is out of step.
  FContinuation = false;
  FAwaitingContinuation = Parts.size() > 1;
  TCommandPtr Command = Send(Kind, Parts[0], Name);
  for (std::size_t I = 1; I < Parts.size(); ++I) {
    // Each later part goes out only after a continuation request. If the server completes the
    // command instead, for example with NO to the literal, the remaining parts are never sent.
    if (!WaitUntil([&] { return FContinuation || Command->Complete; }))
      return nullptr;
    if (Command->Complete)
      break;
    FContinuation = false;
    // After the last part nothing more is expected, so a further '+' puts the session out of step.
    FAwaitingContinuation = I + 1 < Parts.size();
    FConnection->Send(Parts[I] + CRLF);
  }
  FAwaitingContinuation = false;
  if (!WaitUntil([&] { return Command->Complete; }))
    return nullptr;
  return Command;
}

// Handle may kill the session in the middle of the loop, so Dead is checked before each response,
// and responses still buffered after a death are dropped. A reader error is reported only after
// the whole responses ahead of it were handled.
void TImapSession::DataArrived(const char* Data, std::size_t Count) {
  if (Dead())
    return;
  FReader.Feed(Data, Count);
  TImapResponse R;
  while (!Dead() && FReader.Take(R))
    Handle(R);
  if (!Dead() && FReader.Error() != TImapResponseReader::TError::None) {
    const std::string Name = Awaited();
    // With nothing pending this reads, for example, "the server sent a literal larger than the
    // reply limit".
    Die(TKind::Lost, (Name.empty() ? "the server sent "
                                   : "the server's answer to " + Name + " was not acceptable: ") +
                         FReader.ErrorText());
  }
}

// Before the greeting, only an untagged OK, PREAUTH or BYE is accepted. The greeting stops the
// timer that Connect started for it.
void TImapSession::Handle(const TImapResponse& R) {
  if (!FGreeted) {
    if (R.Kind != TImapResponse::TKind::Untagged ||
        (R.Status != "OK" && R.Status != "PREAUTH" && R.Status != "BYE")) {
      Die(TKind::NotConnected, Where() + " did not greet as an IMAP server");
      return;
    }
    FGreeted = true;
    FTimer.Stop();
    FPreauth = R.Status == "PREAUTH";
    if (R.Status == "BYE") {
      Die(TKind::NotConnected, "the server refused the connection: " + R.Text);
      return;
    }
    // Codes in the greeting, such as a CAPABILITY list, are taken with no command attached.
    HandleStatusCode(R.Code, R.CodeArgs, nullptr);
    return;
  }
  switch (R.Kind) {
  case TImapResponse::TKind::Continuation:
    // A '+' is accepted only while Run or Authenticate expects one and the previous '+' has been
    // consumed; a second '+' in a row is out of step.
    if (!FAwaitingContinuation || FContinuation) {
      OutOfStep("a continuation request");
      return;
    }
    FContinuation = true;
    FContinuationText = R.Text;
    return;
  case TImapResponse::TKind::Tagged: {
    // The tag is looked up anywhere in FInFlight, not only at the front, because header fetches
    // are pipelined.
    auto It = std::find_if(FInFlight.begin(), FInFlight.end(),
                           [&](const TCommandPtr& C) { return C->Tag == R.Tag; });
    if (It == FInFlight.end()) {
      OutOfStep("a reply tagged " + R.Tag);
      return;
    }
    TCommandPtr Command = *It;
    FInFlight.erase(It);
    Command->Complete = true;
    Command->Status = R.Status;
    Command->Code = R.Code;
    Command->CodeArgs = R.CodeArgs;
    Command->Text = R.Text;
    HandleStatusCode(R.Code, R.CodeArgs, Command.get());
    // When other commands are still pending, the timer is restarted, so each answer gives the rest
    // a full timeout again.
    if (FInFlight.empty())
      FTimer.Stop();
    else
      StartDeadline();
    // Whatever follows the answer to STARTTLS in the clear cannot be trusted to come from the
    // server; it would be taken for the first answer through TLS.
    if (Command->Kind == TCommandKind::StartTls && R.Status == "OK" &&
        (FReader.Buffered() > 0 || FConnection->HasUnreadBytes()))
      OutOfStep("bytes after the answer to STARTTLS");
    return;
  }
  case TImapResponse::TKind::Untagged:
    HandleUntagged(R);
    return;
  }
}

// For is the command being answered (tagged), the oldest pending command (untagged), or null for
// the greeting.
void TImapSession::HandleStatusCode(const std::string& Code, const std::vector<TImapValue>& Args,
                                    const TCommand* For) {
  // A CAPABILITY list replaces the earlier one entirely, and values that are not atoms are
  // skipped.
  if (Code == "CAPABILITY") {
    FCapabilities.clear();
    for (const TImapValue& V : Args)
      if (V.Kind == TImapValue::TKind::Atom)
        FCapabilities.insert(Upper(V.Text));
    FHaveCapabilities = true;
  } else if (Code == "UIDVALIDITY" && Args.size() == 1) {
    std::uint32_t Value = 0;
    // A UIDVALIDITY that is not a number is ignored.
    if (!Args[0].Number(Value))
      return;
    // Another UIDVALIDITY after SELECT would make every UID held here name another message.
    if (For != nullptr && For->Kind == TCommandKind::Select)
      FUidValidity = Value;
    else if (FState == TState::Selected && Value != FUidValidity)
      OutOfStep("UIDVALIDITY changed");
  } else if (Code == "COPYUID" && For != nullptr && For->Kind == TCommandKind::Move &&
             Args.size() == 3 && Args[1].Kind == TImapValue::TKind::Atom) {
    // COPYUID names the source UIDs in its second argument; only for UID MOVE are they kept, so
    // that ConfirmedBeforeLoss can count messages the server reported moved. The parse result is
    // not checked, so ranges read before a bad part stay in FMovedRanges.
    ParseUidSet(Args[1].Text, FMovedRanges);
  }
}

void TImapSession::HandleUntagged(const TImapResponse& R) {
  if (R.Status == "BYE") {
    // During LOGOUT the server's BYE is expected and is not a failure.
    if (FLoggingOut)
      return;
    const std::string Name = Awaited();
    Die(TKind::Lost,
        "the server ended the session" +
            (Name.empty() ? std::string() : " while waiting for the answer to " + Name) +
            (R.Text.empty() ? std::string() : ": " + R.Text));
    return;
  }
  if (R.Status == "PREAUTH") {
    OutOfStep("a second greeting");
    return;
  }
  // Responses that IsStatus accepts count here only for their code, which is credited to the
  // oldest pending command.
  if (R.IsStatus()) {
    HandleStatusCode(R.Code, R.CodeArgs, FInFlight.empty() ? nullptr : FInFlight.front().get());
    return;
  }
  if (R.Name == "CAPABILITY") {
    FCapabilities.clear();
    for (const TImapValue& V : R.Data)
      if (V.Kind == TImapValue::TKind::Atom)
        FCapabilities.insert(Upper(V.Text));
    FHaveCapabilities = true;
  } else if (R.Name == "EXISTS" && R.HasNumber) {
    if (R.Number < FSequence.size()) {
      OutOfStep("EXISTS fewer than before without EXPUNGE");
      return;
    }
    if (R.Number > MaxMessages) {
      OutOfStep("more messages than believable");
      return;
    }
    FSequence.resize(R.Number, 0);
  } else if (R.Name == "EXPUNGE" && R.HasNumber) {
    // EXPUNGE numbers are 1-based and shift every later message down, so erasing the slot keeps
    // FSequence aligned: with UIDs [10, 11, 12], EXPUNGE 2 leaves [10, 12].
    if (R.Number < 1 || R.Number > FSequence.size()) {
      OutOfStep("EXPUNGE of message " + std::to_string(R.Number) + " that does not exist");
      return;
    }
    const std::uint32_t Uid = FSequence[R.Number - 1];
    FSequence.erase(FSequence.begin() + (R.Number - 1));
    // A slot whose UID was never learned has nothing in the listing to mark.
    if (Uid == 0)
      return;
    const int Number = NumberOfUid(Uid);
    if (Number > 0) {
      // The listing entry is kept and only flagged Gone, so the numbers of the other messages stay
      // the same.
      FMessages[static_cast<std::size_t>(Number) - 1].Gone = true;
      // Expunges seen during Remove are what ConfirmedBeforeLoss counts if the connection is lost
      // mid-commit.
      if (FCommitting)
        FExpungedInCommit.insert(Uid);
    }
  } else if (R.Name == "FETCH" && R.HasNumber) {
    HandleFetch(R);
  }
  // Everything else (RECENT, FLAGS, LIST, SEARCH, STATUS, ...) changes nothing the session
  // keeps; LIST is read by the command that asked for it.
  if (R.Name == "LIST" && !FInFlight.empty() && FInFlight.front()->Kind == TCommandKind::List &&
      R.Data.size() == 3 && R.Data[0].Kind == TImapValue::TKind::List && R.Data[2].IsText()) {
    // Only the running LIST command collects names. Data[0] holds the attributes and Data[2] the
    // mailbox name. The first selectable \Trash wins, and the name match is exactly "Trash",
    // case-sensitive.
    bool Trash = false, Selectable = true;
    for (const TImapValue& A : R.Data[0].Items) {
      Trash = Trash || A.IsAtom("\\Trash");
      Selectable = Selectable && !A.IsAtom("\\Noselect") && !A.IsAtom("\\NonExistent");
    }
    TCommand& List = *FInFlight.front();
    if (Selectable && Trash && List.TrashBySpecialUse.empty())
      List.TrashBySpecialUse = R.Data[2].Text;
    if (Selectable && R.Data[2].Text == "Trash")
      List.TrashByName = R.Data[2].Text;
  }
}

// FETCH data must be one list of name/value pairs, so an odd item count is malformed. Messages
// outside FSequence are out of step. A FETCH without a UID, such as a flag change from another
// client, is ignored. Sizes are kept only while a ListSizes command is in flight, and headers only
// for UIDs still in FWanted; replies to a plan that was dropped fall away.
void TImapSession::HandleFetch(const TImapResponse& R) {
  if (R.Data.size() != 1 || R.Data[0].Kind != TImapValue::TKind::List ||
      R.Data[0].Items.size() % 2 != 0) {
    OutOfStep("a FETCH that does not read as one");
    return;
  }
  if (R.Number < 1 || R.Number > FSequence.size()) {
    OutOfStep("FETCH of message " + std::to_string(R.Number) + " that does not exist");
    return;
  }
  const auto& Items = R.Data[0].Items;
  std::uint32_t Uid = 0;
  const TImapValue* Size = nullptr;
  const TImapValue* Header = nullptr;
  // The even item count checked above makes Items[I + 1] valid for every name.
  for (std::size_t I = 0; I < Items.size(); I += 2) {
    const TImapValue& Name = Items[I];
    if (Name.IsAtom("UID")) {
      if (!Items[I + 1].Number(Uid) || Uid == 0) {
        OutOfStep("a FETCH with a UID that is none");
        return;
      }
    } else if (Name.IsAtom("RFC822.SIZE")) {
      Size = &Items[I + 1];
    } else if (Name.IsAtom("BODY[HEADER]")) {
      Header = &Items[I + 1];
    }
  }
  // Flags changed by another client, and the like: nothing this session asked for.
  if (Uid == 0)
    return;
  std::uint32_t& Known = FSequence[R.Number - 1];
  // A slot may learn its UID once; a different UID later would make the UID map meaningless.
  if (Known != 0 && Known != Uid) {
    OutOfStep("message " + std::to_string(R.Number) + " with another UID than before");
    return;
  }
  Known = Uid;
  if (Size != nullptr && !FInFlight.empty() &&
      std::any_of(FInFlight.begin(), FInFlight.end(),
                  [](const TCommandPtr& C) { return C->Kind == TCommandKind::ListSizes; })) {
    std::uint32_t Value = 0;
    if (!Size->Number(Value)) {
      OutOfStep("a size that is no number");
      return;
    }
    // This caps the number of distinct UIDs; a repeated UID only overwrites its size.
    if (FListingSizes.size() >= MaxMessages && FListingSizes.count(Uid) == 0) {
      OutOfStep("more messages than believable");
      return;
    }
    FListingSizes[Uid] = Value;
  }
  if (Header != nullptr && FWanted.count(Uid) != 0) {
    if (Header->Kind != TImapValue::TKind::String && Header->Kind != TImapValue::TKind::Nil) {
      OutOfStep("a header that is no string");
      return;
    }
    // FHeldBytes counts headers that were fetched ahead but not yet taken, so MaxHeldHeaderBytes
    // bounds the memory the pipeline can hold. TakeHeader subtracts each header it hands out.
    if (FHeldBytes + Header->Text.size() > MaxHeldHeaderBytes) {
      Die(TKind::Lost, "the server's answer to " + Awaited() + " was too long");
      return;
    }
    // Erasing from FWanted means a second FETCH of the same header is not stored again.
    FWanted.erase(Uid);
    FHeldBytes += Header->Text.size();
    FHeaders[Uid] = Header->Text;
  }
}

// Works only from Closed or Dead, and starts each connection from a reset session. It waits for
// the greeting under the account's timeout. On failure it rewrites the reason in the transport's
// terms. A PREAUTH greeting skips to Authenticated, and STARTTLS follows when the account asks for
// it.
bool TImapSession::Connect() {
  if (FState != TState::Closed && FState != TState::Dead)
    return false;
  if (FConnection->Active())
    FConnection->Close();
  ResetSession();
  FState = TState::NotAuthenticated;
  if (FAccount.Host.empty()) {
    Die(TKind::NotConnected, "no server name");
    return false;
  }
  const bool Implicit = FAccount.Security == TConnectionSecurity::ImplicitTls;
  StartDeadline();
  FConnection->Open(FAccount.Host, FAccount.Port, Implicit);
  WaitUntil([&] { return FGreeted; });
  if (Dead()) {
    const std::string Tls = FConnection->TlsFailureText();
    const std::string Connect = FConnection->ConnectFailureText();
    // A connect that failed is told in the transport's words, as the POP3 session tells it,
    // whether it ended before the greeting or ran out of time.
    if (Implicit && !Tls.empty()) {
      // Under implicit TLS, a handshake failure text takes precedence over any other cause.
      FFailure.Kind = TKind::NotSecured;
      FFailure.Reason = Tls;
    } else if (FFailure.Kind == TKind::Lost || FFailure.Kind == TKind::NotConnected) {
      // Only the kinds a failed connect produces are rewritten; a refusal BYE arrives as
      // NotConnected too and is reclassified here as well.
      FFailure.Kind = FConnection->NameNotFound() ? TKind::UnknownHost : TKind::NotConnected;
      if (!Connect.empty())
        FFailure.Reason = Connect;
    }
    return false;
  }
  if (FPreauth)
    FState = TState::Authenticated;
  // A false result from NegotiateStartTls without a death (refused or not offered) kills the
  // session with its reason. A death reported as Lost is recast as NotSecured, and other kinds are
  // kept.
  if (FAccount.Security == TConnectionSecurity::StartTls && !NegotiateStartTls()) {
    if (!Dead())
      Die(TKind::NotSecured, FFailure.Reason);
    else if (FFailure.Kind == TKind::Lost)
      FFailure.Kind = TKind::NotSecured;
    return false;
  }
  return true;
}

bool TImapSession::AskCapabilities() {
  // The list itself arrives as untagged CAPABILITY data handled in HandleUntagged; this only
  // reports whether the command ended OK.
  TCommandPtr C = Run(TCommandKind::Capability, {"CAPABILITY"}, "CAPABILITY");
  return C != nullptr && C->Status == "OK";
}

// Nothing of the account is sent unless the connection was secured.
bool TImapSession::NegotiateStartTls() {
  const std::string& Host = FAccount.Host;
  // STARTTLS is valid only in the not-authenticated state, so a PREAUTH session cannot be secured
  // in-band.
  if (FPreauth) {
    FFailure.Reason = Host + " signed the session in before STARTTLS could be sent";
    return false;
  }
  if (!FHaveCapabilities && !AskCapabilities()) {
    if (!Dead())
      FFailure.Reason = Host + " does not offer STARTTLS (it lists no capabilities)";
    return false;
  }
  if (FCapabilities.count("STARTTLS") == 0) {
    FFailure.Reason = Host + " does not offer STARTTLS";
    return false;
  }
  TCommandPtr C = Run(TCommandKind::StartTls, {"STARTTLS"}, "STARTTLS");
  if (C == nullptr)
    return false;
  if (C->Status != "OK") {
    FFailure.Reason = Host + " refused STARTTLS";
    return false;
  }
  // The flag is cleared before the handshake starts, so an earlier event cannot pass for this one.
  // FHandshaking makes Awaited name the handshake if the timer fires.
  FSecuredEvent = false;
  FHandshaking = true;
  StartDeadline();
  FConnection->StartTls();
  const bool Done = WaitUntil([&] { return FSecuredEvent; });
  FHandshaking = false;
  FTimer.Stop();
  // Done is false only on a death; even after the event, the transport may report that it is not
  // secured.
  if (!Done || !FConnection->Secured()) {
    const std::string Tls = FConnection->TlsFailureText();
    if (!Tls.empty()) {
      FFailure.Reason = Tls;
    } else if (!Dead()) {
      FFailure.Reason = "the connection to " + Host + " could not be secured";
    }
    return false;
  }
  // What the server said before TLS may have been forged on the way.
  FCapabilities.clear();
  FHaveCapabilities = false;
  return true;
}

bool TImapSession::Login() {
  if (Dead() || FState == TState::Closed)
    return false;
  if (FState != TState::NotAuthenticated)
    return true;
  if (!FHaveCapabilities && !AskCapabilities())
    return false;
  TCommandPtr C;
  const std::string& User = FAccount.User;
  const std::string& Password = FAccount.Password;
  const bool NoNul =
      User.find('\0') == std::string::npos && Password.find('\0') == std::string::npos;
  // The failure is set without Die, so the connection stays open and Alive stays true.
  if (!NoNul) {
    FFailure = TSessionFailure{TKind::Refused,
                               "the user name or password holds a NUL byte, which "
                               "cannot be sent",
                               "", false, false};
    return false;
  }
  std::vector<std::string> Offered;
  for (const std::string& Name : FCapabilities)
    if (Name.compare(0, 5, "AUTH=") == 0)
      Offered.push_back(Name.substr(5));
  const TSaslMechanism Mechanism = ChooseSaslMechanism(Offered);
  // When ChooseSaslMechanism gives None, LOGIN is used unless the server announced LOGINDISABLED.
  if (Mechanism != TSaslMechanism::None) {
    C = Authenticate(Mechanism);
    if (C == nullptr)
      return false;
  } else if (FCapabilities.count("LOGINDISABLED") != 0) {
    FFailure = TSessionFailure{TKind::Refused,
                               FAccount.Host + " accepts no sign-in over this connection that "
                                               "this program offers (LOGINDISABLED)",
                               "", false, false};
    return false;
  } else {
    // With user alice and password "p w", this builds the single part LOGIN alice "p w"; a
    // password that needs a literal splits the command in two.
    std::vector<std::string> Parts{"LOGIN "};
    AppendArgument(Parts, User);
    Parts.back() += ' ';
    AppendArgument(Parts, Password);
    C = Run(TCommandKind::Login, Parts, "LOGIN");
    if (C == nullptr)
      return false;
    if (C->Status != "OK") {
      Refused(*C, "the sign-in");
      return false;
    }
  }
  FState = TState::Authenticated;
  // Capabilities change with the sign-in; the answer usually lists the new ones.
  if (C->Code != "CAPABILITY") {
    FCapabilities.clear();
    FHaveCapabilities = false;
    if (!AskCapabilities() && Dead())
      return false;
  }
  return true;
}

// AUTHENTICATE, with the initial response on its line under SASL-IR, else in answer to the
// server's first, empty continuation; then one response to each challenge:
//   sent      --challenge, Step gives a response-->            response sent (again)
//   sent      --challenge the exchange cannot take-->          "*" sent: cancelled
//   sent      --server signature wrong-->                      dead (Lost), nothing more sent
//   sent      --OK, AcceptsServerSuccess-->                    signed in
//   sent      --OK before the server proved itself-->          dead (Lost)
//   sent      --NO or BAD-->                                   refused
//   cancelled --NO or BAD-->                                   refused
//   cancelled --OK-->                                          dead (Lost)
// A challenge that is not base64 puts the connection out of step. The completed command once
// signed in; null otherwise, with the failure set.
TImapSession::TCommandPtr TImapSession::Authenticate(TSaslMechanism Mechanism) {
  // The command name doubles as the failure text and the Awaited label, such as "AUTHENTICATE
  // PLAIN".
  const std::string Name = "AUTHENTICATE " + SaslMechanismName(Mechanism);
  const std::string Unproven = "the server could not prove that it knows the password";
  TSaslExchange Sasl;
  if (!Sasl.Start(Mechanism, FAccount.User, FAccount.Password)) {
    FFailure = TSessionFailure{TKind::Refused, Sasl.FailureText(), "", false, false};
    return nullptr;
  }
  // Bytes that came while nothing was asked are judged before they could pass for the answer.
  if (FConnection->HasUnreadBytes())
    FQueue.PumpEvents();
  if (Dead())
    return nullptr;
  // With SASL-IR, the initial response goes on the command line; the exchange is told which way
  // was chosen before any continuation is answered.
  const bool InitialSent = FCapabilities.count("SASL-IR") != 0;
  Sasl.SetInitialResponseSent(InitialSent);
  FContinuation = false;
  // Any continuation is accepted from the start, since the server may answer the command with one.
  FAwaitingContinuation = true;
  TCommandPtr Command = Send(
      TCommandKind::Login, InitialSent ? Name + " " + Sasl.InitialResponseArgument() : Name, Name);
  std::string CancelReason;
  while (CancelReason.empty()) {
    // Each round ends when the server either asks again with '+' or completes the command.
    if (!WaitUntil([&] { return FContinuation || Command->Complete; }))
      return nullptr;
    if (Command->Complete)
      break;
    FContinuation = false;
    switch (Sasl.Answer(FContinuationText)) {
    case TSaslExchange::TAnswer::NotBase64:
      OutOfStep("a challenge that is not base64");
      return nullptr;
    case TSaslExchange::TAnswer::NotVerified:
      Die(TKind::Lost, Unproven);
      return nullptr;
    case TSaslExchange::TAnswer::Cancel:
      CancelReason = Sasl.CancelReason();
      break;
    case TSaslExchange::TAnswer::Respond:
      break;
    }
    // After "*" no further '+' is expected. The deadline restarts because a response was just sent
    // while the command is still pending.
    FAwaitingContinuation = CancelReason.empty();
    StartDeadline();
    FConnection->Send((CancelReason.empty() ? Sasl.EncodedResponse() : "*") + CRLF);
  }
  FAwaitingContinuation = false;
  if (!WaitUntil([&] { return Command->Complete; }))
    return nullptr;
  if (Command->Status != "OK") {
    if (CancelReason.empty())
      Refused(*Command, "the sign-in");
    else
      FFailure = TSessionFailure{TKind::Refused, CancelReason, Name, false, false};
    return nullptr;
  }
  // Even an OK counts as a failure after a cancel, or when the exchange does not accept the
  // server's success, because the server never proved it knows the password.
  if (!CancelReason.empty() || !Sasl.AcceptsServerSuccess()) {
    Die(TKind::Lost, Unproven);
    return nullptr;
  }
  return Command;
}

// Sets the failure without killing the session, for example "the server refused the sign-in
// (LOGIN): invalid credentials".
void TImapSession::Refused(const TCommand& Command, const std::string& What) {
  FFailure = TSessionFailure{TKind::Refused,
                             "the server refused " + What + " (" + Command.Name + ")" +
                                 (Command.Text.empty() ? std::string() : ": " + Command.Text),
                             Command.Name, false, false};
}

bool TImapSession::ReadListing() {
  if (Dead() || (FState != TState::Authenticated && FState != TState::Selected))
    return false;
  // These are cleared before SELECT so that its EXISTS and UIDVALIDITY rebuild them. FUidValidity
  // is taken from the code whose command is the SELECT.
  FSequence.clear();
  FUidValidity = 0;
  TCommandPtr C = Run(TCommandKind::Select, {"SELECT INBOX"}, "SELECT INBOX");
  if (C == nullptr)
    return false;
  if (C->Status != "OK") {
    Refused(*C, "to open INBOX");
    return false;
  }
  FState = TState::Selected;
  // Numbers of an earlier listing mean nothing in this one.
  FListed = false;
  FMessages.clear();
  FMarked.clear();
  // An empty plan drops the headers held from the earlier listing and bumps FPlanId, so header
  // answers still on their way are ignored.
  PlanHeaders({});
  FListingSizes.clear();
  if (!FSequence.empty()) {
    // The sizes arrive as untagged FETCH data, which also fills FSequence with each slot's UID.
    C = Run(TCommandKind::ListSizes, {"UID FETCH 1:* (RFC822.SIZE)"}, "UID FETCH (sizes)");
    if (C == nullptr)
      return false;
    if (C->Status != "OK") {
      Refused(*C, "the listing of message sizes");
      return false;
    }
  }
  FMessages.clear();
  // FMessages takes the iteration order of FListingSizes. NumberOfUid's binary search needs
  // ascending UIDs, and a message's number is its 1-based position here, not its IMAP sequence
  // number.
  FMessages.reserve(FListingSizes.size());
  for (const auto& [Uid, Size] : FListingSizes)
    FMessages.push_back({Uid, Size, false});
  // A message expunged while the listing was read stays gone.
  std::vector<std::uint32_t> Present(FSequence);
  // A sorted copy allows binary_search; a listed UID that is no longer in FSequence was expunged
  // during the listing.
  std::sort(Present.begin(), Present.end());
  for (TMessage& M : FMessages)
    M.Gone = !std::binary_search(Present.begin(), Present.end(), M.Uid);
  FListingSizes.clear();
  FListed = true;
  return true;
}

int TImapSession::MessageCount() const {
  // Returns -1 until ReadListing has completed, and 0 for an empty INBOX after it.
  return FListed ? static_cast<int>(FMessages.size()) : -1;
}

std::int64_t TImapSession::MessageSize(int Number) const {
  // An out-of-range number gives 0; MessageUid does the same, and since 0 is never a UID, callers
  // treat it as "no such message".
  if (Number < 1 || static_cast<std::size_t>(Number) > FMessages.size())
    return 0;
  return FMessages[static_cast<std::size_t>(Number) - 1].Size;
}

std::uint32_t TImapSession::MessageUid(int Number) const {
  if (Number < 1 || static_cast<std::size_t>(Number) > FMessages.size())
    return 0;
  return FMessages[static_cast<std::size_t>(Number) - 1].Uid;
}

// Binary search over FMessages by UID; returns the 1-based number, or -1 when the UID is absent.
int TImapSession::NumberOfUid(std::uint32_t Uid) const {
  auto It = std::lower_bound(FMessages.begin(), FMessages.end(), Uid,
                             [](const TMessage& M, std::uint32_t U) { return M.Uid < U; });
  if (It == FMessages.end() || It->Uid != Uid)
    return -1;
  return static_cast<int>(It - FMessages.begin()) + 1;
}

// The order of Numbers is the order in which TakeHeader must then be called.
void TImapSession::PlanHeaders(std::vector<int> Numbers) {
  // Replies to an earlier plan still on their way are read and dropped.
  ++FPlanId;
  FPlanUnsent.assign(Numbers.begin(), Numbers.end());
  FPlanSent.clear();
  FWanted.clear();
  FHeaders.clear();
  FHeldBytes = 0;
  FillHeaderWindow();
}

// Keeps at most HeaderWindow header fetches of the current plan in flight, each covering up to
// HeaderBatch messages. A batch whose numbers all lack a UID sends nothing and is paired with a
// null command, so TakeHeader treats those numbers as nonexistent.
void TImapSession::FillHeaderWindow() {
  if (Dead() || FState != TState::Selected)
    return;
  auto InFlight = [&] {
    return static_cast<std::size_t>(
        std::count_if(FInFlight.begin(), FInFlight.end(), [&](const TCommandPtr& C) {
          return C->Kind == TCommandKind::FetchHeaders && C->Plan == FPlanId;
        }));
  };
  while (!FPlanUnsent.empty() && InFlight() < HeaderWindow && !Dead()) {
    std::vector<std::pair<int, std::uint32_t>> Batch;
    while (!FPlanUnsent.empty() && Batch.size() < HeaderBatch) {
      const int Number = FPlanUnsent.front();
      FPlanUnsent.pop_front();
      Batch.push_back({Number, MessageUid(Number)});
    }
    std::vector<std::uint32_t> Uids;
    for (const auto& [Number, Uid] : Batch)
      if (Uid != 0)
        Uids.push_back(Uid);
    std::sort(Uids.begin(), Uids.end());
    // A number repeated in a batch adds its UID only once to the set, but each occurrence still
    // gets its own FPlanSent entry.
    Uids.erase(std::unique(Uids.begin(), Uids.end()), Uids.end());
    TCommandPtr C;
    if (!Uids.empty()) {
      // Send rather than Run: the fetches are pipelined without waiting, and HandleFetch stores
      // their headers as they arrive.
      C = Send(TCommandKind::FetchHeaders, "UID FETCH " + UidSet(Uids) + " (BODY.PEEK[HEADER])",
               "UID FETCH (headers)");
      C->Plan = FPlanId;
      C->Uids.insert(Uids.begin(), Uids.end());
      FWanted.insert(Uids.begin(), Uids.end());
    }
    for (const auto& [Number, Uid] : Batch)
      FPlanSent.push_back({Number, C});
  }
}

// Calls must follow the planned order or a logic_error is thrown, even on a dead session, since
// the order check comes first. Without a plan entry, the one header is fetched synchronously
// through Run. With one, the window is refilled before waiting, so the next batch is requested
// while this header is read.
bool TImapSession::TakeHeader(int Number, std::string& HeaderText) {
  HeaderText.clear();
  if (!FPlanSent.empty() || !FPlanUnsent.empty()) {
    const int Next = !FPlanSent.empty() ? FPlanSent.front().first : FPlanUnsent.front();
    if (Next != Number)
      throw std::logic_error("TakeHeader(" + std::to_string(Number) +
                             ") out of the planned order: message " + std::to_string(Next) +
                             " is next");
  }
  if (Dead() || FState != TState::Selected)
    return false;
  if (FPlanSent.empty() && !FPlanUnsent.empty())
    FillHeaderWindow();
  TCommandPtr Command;
  if (!FPlanSent.empty()) {
    Command = FPlanSent.front().second;
    FPlanSent.pop_front();
    FillHeaderWindow();
  }
  const std::uint32_t Uid = MessageUid(Number);
  if (Uid == 0) {
    FFailure = TSessionFailure{TKind::Refused, "there is no message " + std::to_string(Number), "",
                               false, false};
    return false;
  }
  if (Command == nullptr) {
    FWanted.insert(Uid);
    Command =
        Run(TCommandKind::FetchHeaders,
            {"UID FETCH " + std::to_string(Uid) + " (BODY.PEEK[HEADER])"}, "UID FETCH (headers)");
    if (Command == nullptr)
      return false;
  } else if (!WaitUntil([&] { return FHeaders.count(Uid) != 0 || Command->Complete; })) {
    return false;
  }
  auto It = FHeaders.find(Uid);
  if (It == FHeaders.end()) {
    FWanted.erase(Uid);
    // A completed OK fetch without the header means the server returned nothing for that UID,
    // which is reported as gone.
    if (Command->Status != "OK")
      Refused(*Command, "the header of message " + std::to_string(Number));
    else
      FFailure = TSessionFailure{TKind::Refused,
                                 "message " + std::to_string(Number) + " is gone from INBOX",
                                 Command->Name, false, false};
    return false;
  }
  HeaderText = std::move(It->second);
  // The min keeps the count from dropping below zero.
  FHeldBytes -= std::min(FHeldBytes, HeaderText.size());
  FHeaders.erase(It);
  return true;
}

bool TImapSession::MessageKey(int Number, std::string& Key) {
  const std::uint32_t Uid = MessageUid(Number);
  // FUidValidity 0 means SELECT gave no UIDVALIDITY, and then no key is stable. UIDVALIDITY 1700
  // with UID 42 gives "UID 1700/42".
  if (Uid == 0 || FUidValidity == 0)
    return false;
  Key = "UID " + std::to_string(FUidValidity) + "/" + std::to_string(Uid);
  return true;
}

// Reverses MessageKey. A key from another UIDVALIDITY, a UID not in the listing, or a message
// marked Gone gives -1.
int TImapSession::FindByKey(const std::string& Key, int) {
  if (Key.compare(0, 4, "UID ") != 0 || FUidValidity == 0)
    return -1;
  const std::size_t Slash = Key.find('/', 4);
  if (Slash == std::string::npos)
    return -1;
  TImapValue Validity, Uid;
  Validity.Text = Key.substr(4, Slash - 4);
  Uid.Text = Key.substr(Slash + 1);
  std::uint32_t V = 0, U = 0;
  if (!Validity.Number(V) || !Uid.Number(U) || V != FUidValidity)
    return -1;
  const int Number = NumberOfUid(U);
  if (Number < 1 || FMessages[static_cast<std::size_t>(Number) - 1].Gone)
    return -1;
  return Number;
}

void TImapSession::MarkForRemoval(int Number) {
  // Marks are listing numbers; a number with no message is ignored.
  if (MessageUid(Number) != 0)
    FMarked.insert(Number);
}

std::vector<int> TImapSession::TakeRefusedRemovals() {
  std::vector<int> Refused;
  // The swap empties FRefusedRemovals, so each refusal is handed out once.
  Refused.swap(FRefusedRemovals);
  return Refused;
}

// With SPECIAL-USE, the server is asked first for special-use mailboxes only. Without a \Trash
// there, the full LIST is read, where a \Trash attribute beats a mailbox named exactly "Trash".
// True with an empty name means no Trash was found.
bool TImapSession::FindTrash(std::string& Trash) {
  Trash.clear();
  const bool SpecialUse = FCapabilities.count("SPECIAL-USE") != 0;
  if (SpecialUse) {
    TCommandPtr C = Run(TCommandKind::List, {"LIST (SPECIAL-USE) \"\" \"*\""}, "LIST");
    if (C == nullptr)
      return false;
    if (C->Status != "OK") {
      Refused(*C, "the list of mailboxes");
      return false;
    }
    Trash = C->TrashBySpecialUse;
    if (!Trash.empty())
      return true;
  }
  TCommandPtr C = Run(TCommandKind::List, {"LIST \"\" \"*\""}, "LIST");
  if (C == nullptr)
    return false;
  if (C->Status != "OK") {
    Refused(*C, "the list of mailboxes");
    return false;
  }
  Trash = !C->TrashBySpecialUse.empty() ? C->TrashBySpecialUse : C->TrashByName;
  return true;
}

bool TImapSession::RunOverUids(TCommandKind Kind, const std::string& Verb, const std::string& After,
                               const std::vector<std::uint32_t>& Uids) {
  // Sets of at most this many UIDs keep each command line well below what servers accept.
  constexpr std::size_t PerCommand = 500;
  // Each slice becomes one command: 1200 UIDs give three commands of 500, 500 and 200. The loop
  // stops at the first refusal, after the earlier slices already ran.
  for (std::size_t I = 0; I < Uids.size(); I += PerCommand) {
    std::vector<std::uint32_t> Part(
        Uids.begin() + static_cast<std::ptrdiff_t>(I),
        Uids.begin() + static_cast<std::ptrdiff_t>(std::min(Uids.size(), I + PerCommand)));
    TCommandPtr C = Run(Kind, {Verb + " " + UidSet(Part) + After}, Verb);
    if (C == nullptr)
      return false;
    if (C->Status != "OK") {
      Refused(*C, "the removal");
      return false;
    }
  }
  return true;
}

// Moves the UIDs to the Trash, or flags and expunges them, as the server allows; false on a
// refusal or a death. Nothing is sent once a step was refused.
bool TImapSession::Remove(const std::vector<std::uint32_t>& Uids) {
  std::string Trash;
  if (!FindTrash(Trash))
    return false;
  std::string TrashArgument;
  if (!Trash.empty()) {
    // Starting from one empty part leaves just the written argument; a second part would mean a
    // literal.
    std::vector<std::string> Parts{""};
    AppendArgument(Parts, Trash);
    // A name that needs a literal is not used: no server names its Trash so.
    if (Parts.size() != 1) {
      FFailure =
          TSessionFailure{TKind::Refused, "the Trash mailbox has a name this program cannot send",
                          "", false, false};
      return false;
    }
    TrashArgument = " " + Parts[0];
  }
  const bool Move = FCapabilities.count("MOVE") != 0;
  const bool UidPlus = FCapabilities.count("UIDPLUS") != 0;
  // While FCommitting is set, HandleUntagged records expunged UIDs and COPYUID ranges are
  // collected, so a loss midway can still count what the server confirmed.
  FCommitting = true;
  FExpungedInCommit.clear();
  FMovedRanges.clear();
  bool Ok = true;
  // With both a Trash and MOVE, a single UID MOVE removes the messages. Otherwise they are copied
  // to the Trash when there is one, flagged \Deleted, and removed by UID EXPUNGE only under
  // UIDPLUS; without UIDPLUS they stay flagged and FCommitNote tells the user so.
  if (!Trash.empty() && Move) {
    Ok = RunOverUids(TCommandKind::Move, "UID MOVE", TrashArgument, Uids);
  } else {
    if (!Trash.empty())
      Ok = RunOverUids(TCommandKind::Copy, "UID COPY", TrashArgument, Uids);
    Ok = Ok && RunOverUids(TCommandKind::Store, "UID STORE", " +FLAGS.SILENT (\\Deleted)", Uids);
    if (Ok && UidPlus)
      Ok = RunOverUids(TCommandKind::Expunge, "UID EXPUNGE", "", Uids);
    else if (Ok)
      FCommitNote = Trash.empty()
                        ? "The server keeps the messages, marked as deleted, in INBOX until "
                          "the mailbox is next expunged."
                        : "The messages were copied to " + Trash +
                              "; the server keeps them, marked as deleted, in INBOX until the "
                              "mailbox is next expunged.";
  }
  FCommitting = false;
  // A death during removal means some commands may already have taken effect on the server.
  if (Dead())
    FFailure.CommitSent = true;
  return Ok;
}

// Counts the UIDs the server reported expunged or moved before the loss. For UIDs {5, 6, 7} and
// FMovedRanges {(5, 6)}, the count is 2.
int TImapSession::ConfirmedBeforeLoss(const std::vector<std::uint32_t>& Uids) const {
  int Confirmed = 0;
  for (std::uint32_t Uid : Uids)
    if (FExpungedInCommit.count(Uid) != 0 ||
        std::any_of(FMovedRanges.begin(), FMovedRanges.end(),
                    [Uid](const auto& R) { return R.first <= Uid && Uid <= R.second; }))
      ++Confirmed;
  return Confirmed;
}

// Messages marked Gone are skipped, and the marks are cleared whatever happens. A death during
// removal counts only the confirmed removals. A refusal leaves the numbers in FRefusedRemovals.
// LOGOUT follows in every case; a successful LOGOUT clears FFailure, so the refusal is saved first
// and restored afterwards.
bool TImapSession::Commit() {
  if (Dead() || FState == TState::Closed)
    return false;
  FRemovedCount = 0;
  FCommitNote.clear();
  // Messages another client expunged meanwhile are not asked for again.
  std::vector<std::uint32_t> Uids;
  std::vector<int> Numbers;
  // Marks are used only while INBOX is selected; otherwise they are dropped.
  if (FState == TState::Selected)
    for (int Number : FMarked) {
      // MarkForRemoval admits only numbers within FMessages, and ReadListing clears the marks with
      // the listing, so Number - 1 is a valid index.
      const TMessage& M = FMessages[static_cast<std::size_t>(Number) - 1];
      if (!M.Gone) {
        Uids.push_back(M.Uid);
        Numbers.push_back(Number);
      }
    }
  FMarked.clear();
  bool Removed = true;
  if (!Uids.empty()) {
    Removed = Remove(Uids);
    if (Dead()) {
      if (FFailure.CommitSent)
        FRemovedCount = ConfirmedBeforeLoss(Uids);
      return false;
    }
    if (Removed) {
      FRemovedCount = static_cast<int>(Uids.size());
    } else {
      FRefusedRemovals = Numbers;
      FCommitNote.clear();
    }
  }
  const TSessionFailure Refusal = FFailure;
  if (!Logout()) {
    // Removal was confirmed before the logout failed, and these flags let the caller tell that
    // apart from a lost commit.
    if (!Uids.empty() && Removed) {
      FFailure.CommitSent = true;
      FFailure.RemovalConfirmed = true;
    }
    return false;
  }
  if (!Removed)
    FFailure = Refusal;
  return Removed;
}

bool TImapSession::Logout() {
  // FLoggingOut makes the server's BYE expected rather than fatal while LOGOUT runs.
  FLoggingOut = true;
  TCommandPtr C = Run(TCommandKind::Logout, {"LOGOUT"}, "LOGOUT");
  FLoggingOut = false;
  if (C == nullptr)
    return false;
  if (C->Status != "OK") {
    Refused(*C, "LOGOUT");
    // A LOGOUT that is not OK ends the session as Lost, with the refusal text as the reason.
    Die(TKind::Lost, FFailure.Reason);
    return false;
  }
  FTimer.Stop();
  FConnection->Close();
  FState = TState::Closed;
  FFailure = TSessionFailure();
  return true;
}

void TImapSession::Abandon() {
  // A session already dead or closed only has its connection closed again; otherwise it dies with
  // the Abandoned kind.
  if (Dead() || FState == TState::Closed) {
    FConnection->Close();
    return;
  }
  Die(TKind::Abandoned, "the session was abandoned");
}
