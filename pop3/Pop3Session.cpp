#include "pop3/Pop3Session.h"

#include "mail/StrUtils.h"
#include "mailbox/SaslExchange.h"
#include "net/TcpSocket.h"
#include "platform/AsciiCase.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

using TReplyKind = TSocketConversation::TReplyKind;
using TKind = TSessionFailure::TKind;
using TCommandPtr = TSocketConversation::TCommandPtr;

const std::string KeyPrefix = "UIDL ";

// Largest message number a listing may name: the size table is kept in memory, and the caller
// walks every number up to the count.
constexpr std::int32_t MaxMessageNumber = 10000000;

// Fields split by any run of blanks or tabs.
std::vector<std::string> Words(const std::string& Line) {
  std::vector<std::string> Out;
  std::size_t I = 0;
  while (I < Line.size()) {
    std::size_t Start = Line.find_first_not_of(" \t", I);
    if (Start == std::string::npos)
      break;
    std::size_t End = Line.find_first_of(" \t", Start);
    if (End == std::string::npos)
      End = Line.size();
    Out.push_back(Line.substr(Start, End - Start));
    I = End;
  }
  return Out;
}

std::string FailureReason(TSocketConversation::TFailure Why, const std::string& Name) {
  using F = TSocketConversation::TFailure;
  const bool During = !Name.empty();
  switch (Why) {
  case F::fNone:
    return std::string();
  case F::fAborted:
    return "the session was abandoned";
  case F::fTimeOut:
    return "the server did not answer " + Name + " in time";
  case F::fClosed:
    return During ? "the connection was closed while waiting for the answer to " + Name
                  : "the server closed the connection";
  case F::fTransport:
    return During ? "the connection failed while waiting for the answer to " + Name
                  : "the connection failed";
  case F::fOutOfStep:
    return During ? "the server's answer to " + Name + " did not fit the command"
                  : "the server sent data that no command asked for";
  case F::fTooLong:
    return "the server's answer to " + Name + " was too long";
  }
  return std::string();
}

} // namespace

TPop3Session::TPop3Session(TEventQueue& Queue)
    : FConversation(std::make_unique<TSocketConversation>(Queue, this)) {}

TPop3Session::~TPop3Session() = default;

void TPop3Session::SetAccount(const TMailboxAccount& Account) {
  FAccount = Account;
  FConversation->TimeOut = Account.TimeOutSeconds;
}

void TPop3Session::SetOnProgress(std::function<void(TObject*, int, int)> Handler) {
  FConversation->OnProgress = std::move(Handler);
}

bool TPop3Session::TransportOpen() const {
  return FConversation->ClientSocket->Active();
}

std::int64_t TPop3Session::MessageSize(int Number) const {
  if (Number < 1 || static_cast<std::size_t>(Number) >= FMessageSize.size())
    return 0;
  return FMessageSize[static_cast<std::size_t>(Number)];
}

bool TPop3Session::Alive() const {
  using S = TSocketConversation::TState;
  const S State = FConversation->State();
  return FConnected && (State == S::Idle || State == S::AwaitingReplies);
}

bool TPop3Session::Usable(bool NeedLogin) {
  // A connection that failed between operations (stray bytes, a close) is told now.
  if (FConnected && !Alive())
    return Lost();
  return Alive() && (FLoggedIn || !NeedLogin);
}

void TPop3Session::SetFailure(TKind Kind, const std::string& Reason) {
  FFailure.Kind = Kind;
  FFailure.Reason = Reason;
  FFailure.CommitSent = FCommitSent;
}

void TPop3Session::BeginOperation() {
  if (FFailure.Kind == TKind::Refused)
    FFailure = TSessionFailure();
}

void TPop3Session::Refused(const std::string& Reason) {
  SetFailure(TKind::Refused, Reason);
  FFailure.InFlight.clear();
}

bool TPop3Session::Lost() {
  if (FFailure.Kind == TKind::None || FFailure.Kind == TKind::Refused) {
    const auto Why = FConversation->Failure();
    const std::string& Name = FConversation->FailedCommand();
    if (Why == TSocketConversation::TFailure::fNone)
      SetFailure(TKind::Lost, "the connection to the server was lost");
    else
      SetFailure(Why == TSocketConversation::TFailure::fAborted ? TKind::Abandoned : TKind::Lost,
                 FailureReason(Why, Name));
    FFailure.InFlight = Name;
  }
  FConversation->Abort();
  ResetState();
  return false;
}

void TPop3Session::CloseAfterFailure(TKind Kind, const std::string& Reason) {
  FConversation->Abort();
  ResetState();
  SetFailure(Kind, Reason);
}

void TPop3Session::ResetState() {
  FConnected = false;
  FLoggedIn = false;
  FPipelining = false;
  FNoUidlCapability = false;
  FMessageCount = -1;
  FMessageSize.clear();
  FInFlight.clear();
  FPlan.clear();
  FAcceptedRemovals = 0;
  FUidList = TUidList::Unknown;
  FUids.clear();
}

TCommandPtr TPop3Session::Issue(const std::string& Text, TReplyKind Kind, const std::string& Name,
                                TPurpose Purpose, int Number) {
  TCommandPtr Command = TSocketConversation::Command(Text, Kind, Name);
  if (Purpose == TPurpose::Top)
    Command->ExpectedSize = static_cast<int>(std::min<std::int64_t>(MessageSize(Number), INT_MAX));
  FInFlight.push_back({Command, Purpose, Number});
  FConversation->Send(Command);
  if (!Pipelining())
    FConversation->Wait(Command);
  return Command;
}

bool TPop3Session::Await(const TCommandPtr& Command) {
  if (!FConversation->Wait(Command))
    return Lost();
  JudgeRemovals();
  return true;
}

TCommandPtr TPop3Session::Exchange(const std::string& Text, TReplyKind Kind,
                                   const std::string& Name) {
  TCommandPtr Command = Issue(Text, Kind, Name, TPurpose::Other, 0);
  if (Await(Command))
    FInFlight.erase(std::find_if(FInFlight.begin(), FInFlight.end(),
                                 [&](const TInFlight& F) { return F.Command == Command; }));
  return Command;
}

// DELE replies are judged as they come, so that they never pile up.
void TPop3Session::JudgeRemovals() {
  using S = TSocketConversation::TCommand::TState;
  for (auto It = FInFlight.begin(); It != FInFlight.end();) {
    if (It->Purpose == TPurpose::Dele && It->Command->State == S::Answered) {
      if (It->Command->Ok)
        ++FAcceptedRemovals;
      else
        FRefusedRemovals.push_back(It->Number);
      It = FInFlight.erase(It);
    } else {
      ++It;
    }
  }
}

bool TPop3Session::Connect() {
  if (FConnected || TransportOpen())
    return false;
  FFailure = TSessionFailure();
  FCommitSent = false;
  FRemovedCount = 0;
  FRefusedRemovals.clear();
  ResetState();
  if (FAccount.Host.empty()) {
    SetFailure(TKind::NotConnected, "no server was given");
    return false;
  }
  // The host goes as typed: an address connects directly, a name is looked up, and TLS checks
  // the certificate for exactly what was typed.
  TTcpClient& Client = *FConversation->ClientSocket;
  Client.SetHost(FAccount.Host);
  Client.SetAddress("");
  Client.SetPort(FAccount.Port);
  Client.SetUseTls(FAccount.Security == TConnectionSecurity::ImplicitTls);
  TCommandPtr Greeting = TSocketConversation::Command("", TReplyKind::SingleLine, "the greeting");
  FConversation->Send(Greeting);
  try {
    Client.SetActive(true);
  } catch (const std::exception& E) {
    CloseAfterFailure(TKind::NotConnected, E.what());
    return false;
  }
  if (!FConversation->Wait(Greeting)) {
    const std::string Tls = Client.TlsFailureText();
    const int LookupError = Client.LookupError();
    const auto Why = FConversation->Failure();
    // The transport's own account of a connect that failed is in the system's words; a
    // deadline that ran out while connecting is told by the transport too.
    std::string Reason = Client.ConnectFailureText();
    if (Reason.empty())
      Reason = FailureReason(Why, FConversation->FailedCommand());
    const bool NameUnknown = LookupError == WSAHOST_NOT_FOUND || LookupError == WSANO_DATA;
    const bool Abandoned = Why == TSocketConversation::TFailure::fAborted;
    CloseAfterFailure(Abandoned      ? TKind::Abandoned
                      : !Tls.empty() ? TKind::NotSecured
                      : NameUnknown  ? TKind::UnknownHost
                                     : TKind::NotConnected,
                      Tls.empty() ? Reason : Tls);
    FFailure.InFlight = Abandoned ? "the greeting" : "";
    return false;
  }
  if (FConversation->State() != TSocketConversation::TState::Idle) {
    CloseAfterFailure(TKind::NotConnected,
                      FailureReason(FConversation->Failure(), FConversation->FailedCommand()));
    return false;
  }
  if (!Greeting->Ok) {
    CloseAfterFailure(TKind::NotConnected, "the server turned the connection away");
    return false;
  }
  FConnected = true;
  return FAccount.Security != TConnectionSecurity::StartTls || NegotiateStartTls();
}

bool TPop3Session::Secured() const {
  return FConversation->ClientSocket->Secured();
}

// Asks for the capabilities first, so that a server without STLS is told apart from one that
// refuses it; both end the connection before the login.
bool TPop3Session::NegotiateStartTls() {
  const std::string& Host = FAccount.Host;
  auto NotSecured = [this](const std::string& Reason) {
    if (Alive())
      CloseAfterFailure(TKind::NotSecured, Reason);
    else
      FFailure.Kind = TKind::NotSecured;
    return false;
  };
  TCommandPtr Capa = Exchange("CAPA", TReplyKind::MultiLine, "CAPA");
  if (!Alive())
    return NotSecured("");
  if (!Capa->Ok)
    return NotSecured(Host + " does not offer STARTTLS (it lists no capabilities)");
  bool Offered = false;
  for (const std::string& Line : Capa->Lines) {
    std::vector<std::string> W = Words(Line);
    Offered = Offered || (!W.empty() && SameTextAscii(W[0], "STLS"));
  }
  if (!Offered)
    return NotSecured(Host + " does not offer STARTTLS");
  TCommandPtr Stls = Exchange("STLS", TReplyKind::SingleLine, "STLS");
  if (!Alive())
    return NotSecured("");
  if (!Stls->Ok)
    return NotSecured(Host + " refused STARTTLS");
  TCommandPtr Handshake =
      TSocketConversation::Command("", TReplyKind::TlsHandshake, "the secure handshake");
  FConversation->Send(Handshake);
  if (!FConversation->Wait(Handshake) || !Secured()) {
    const std::string Tls = FConversation->ClientSocket->TlsFailureText();
    Lost();
    FFailure.Kind = FFailure.Kind == TKind::Abandoned ? TKind::Abandoned : TKind::NotSecured;
    if (!Tls.empty())
      FFailure.Reason = Tls;
    return false;
  }
  return true;
}

// The capabilities before the sign-in say which SASL mechanisms the server takes; those from
// before STLS were dropped with the plain connection. CAPA is asked again once signed in: what
// a server offers may change with the sign-in.
bool TPop3Session::Login() {
  BeginOperation();
  if (!Usable(false) || FLoggedIn)
    return false;
  TCommandPtr Capa = Exchange("CAPA", TReplyKind::MultiLine, "CAPA");
  if (!Alive())
    return false;
  const TSaslMechanism Mechanism =
      ChooseSaslMechanism(Capa->Ok ? SaslMechanisms(Capa->Lines) : std::vector<std::string>());
  if (Mechanism == TSaslMechanism::None ? !SendUserAndPass() : !Authenticate(Mechanism))
    return false;
  FLoggedIn = true;
  Capa = Exchange("CAPA", TReplyKind::MultiLine, "CAPA");
  if (!Alive())
    return false;
  if (Capa->Ok)
    ParseCapabilities(Capa->Lines);
  return true;
}

bool TPop3Session::SendUserAndPass() {
  TCommandPtr User = Exchange("USER " + FAccount.User, TReplyKind::SingleLine, "USER");
  if (!Alive())
    return false;
  if (!User->Ok) {
    Refused("the server refused the user name");
    return false;
  }
  TCommandPtr Pass = Exchange("PASS " + FAccount.Password, TReplyKind::SingleLine, "PASS");
  if (!Alive())
    return false;
  if (!Pass->Ok) {
    Refused("the server refused the password");
    return false;
  }
  return true;
}

// AUTH with the initial response on its line (or, where that line would be too long, in
// answer to the server's first, empty challenge), then one response to each challenge:
//   AUTH sent      --challenge, Step gives a response-->        response sent (again)
//   AUTH sent      --challenge the exchange cannot take-->      "*" sent: cancelled
//   AUTH sent      --"+OK", AcceptsServerSuccess-->             signed in
//   AUTH sent      --"+OK" before the server proved itself-->   closed (Lost)
//   AUTH sent      --server signature wrong-->                  closed (Lost), nothing sent
//   AUTH sent      --"-ERR"-->                                  refused
//   cancelled      --"-ERR"-->                                  refused
//   cancelled      --"+OK"-->                                   closed (Lost)
// Nothing more goes out on a connection whose server could not prove that it knows the
// password: it may be someone else's.
bool TPop3Session::Authenticate(TSaslMechanism Mechanism) {
  const std::string Name = "AUTH " + SaslMechanismName(Mechanism);
  TSaslExchange Sasl;
  if (!Sasl.Start(Mechanism, FAccount.User, FAccount.Password)) {
    Refused(Sasl.FailureText());
    return false;
  }
  const std::string Unproven = "the server could not prove that it knows the password";
  const std::string Line = Name + " " + Sasl.InitialResponseArgument();
  const bool InitialSent = Line.size() + 2 <= MaxAuthLine;
  Sasl.SetInitialResponseSent(InitialSent);
  TCommandPtr Reply = Exchange(InitialSent ? Line : Name, TReplyKind::SaslStep, Name);
  while (Alive() && Reply->Challenge) {
    std::string_view Text(Reply->StatusLine);
    Text.remove_prefix(Text.size() > 1 && Text[1] == ' ' ? 2 : 1);
    switch (Sasl.Answer(Text)) {
    case TSaslExchange::TAnswer::NotBase64:
      FConversation->RejectReply(Name);
      return Lost();
    case TSaslExchange::TAnswer::NotVerified:
      CloseAfterFailure(TKind::Lost, Unproven);
      FFailure.InFlight = Name;
      return false;
    case TSaslExchange::TAnswer::Cancel:
      Reply = Exchange("*", TReplyKind::SingleLine, Name);
      if (!Alive())
        return false;
      if (Reply->Ok) {
        CloseAfterFailure(TKind::Lost, Unproven);
        FFailure.InFlight = Name;
        return false;
      }
      Refused(Sasl.CancelReason());
      return false;
    case TSaslExchange::TAnswer::Respond:
      break;
    }
    Reply = Exchange(Sasl.EncodedResponse(), TReplyKind::SaslStep, Name);
  }
  if (!Alive())
    return false;
  if (!Reply->Ok) {
    Refused("the server refused the sign-in (" + Name + ")");
    return false;
  }
  if (!Sasl.AcceptsServerSuccess()) {
    CloseAfterFailure(TKind::Lost, Unproven);
    FFailure.InFlight = Name;
    return false;
  }
  return true;
}

std::vector<std::string> TPop3Session::SaslMechanisms(const std::vector<std::string>& Lines) {
  std::vector<std::string> Mechanisms;
  for (const std::string& Line : Lines) {
    std::vector<std::string> W = Words(Line);
    if (!W.empty() && SameTextAscii(W[0], "SASL"))
      Mechanisms.insert(Mechanisms.end(), W.begin() + 1, W.end());
  }
  return Mechanisms;
}

bool TPop3Session::ReadListing() {
  BeginOperation();
  if (!Usable(true))
    return false;
  TCommandPtr List = Exchange("LIST", TReplyKind::MultiLine, "LIST");
  if (!Alive())
    return false;
  if (!List->Ok) {
    Refused("the server refused to list the messages");
    return false;
  }
  if (!ParseListing(List->Lines)) {
    FConversation->RejectReply("LIST");
    Lost();
    FFailure.Reason = "the server's message list could not be read";
    return false;
  }
  return true;
}

// Each line is "number size", maybe followed by more words; the count is the highest number
// listed. A line that does not read so fails the whole listing: skipping it could hide a
// message.
bool TPop3Session::ParseListing(const std::vector<std::string>& Lines) {
  int Count = 0;
  std::vector<std::int64_t> Sizes(1, 0);
  for (const std::string& Line : Lines) {
    std::vector<std::string> W = Words(Line);
    std::int32_t Number = 0, Size = 0;
    if (W.size() < 2 || !TryStrToInt(W[0], Number) || !TryStrToInt(W[1], Size) || Number < 1 ||
        Number > MaxMessageNumber || Size < 0)
      return false;
    if (static_cast<std::size_t>(Number) >= Sizes.size())
      Sizes.resize(static_cast<std::size_t>(Number) + 1, 0);
    Sizes[static_cast<std::size_t>(Number)] = Size;
    Count = std::max(Count, static_cast<int>(Number));
  }
  FMessageCount = Count;
  if (Count == 0)
    Sizes.clear();
  FMessageSize = std::move(Sizes);
  return true;
}

void TPop3Session::ParseCapabilities(const std::vector<std::string>& Lines) {
  bool Uidl = false;
  for (const std::string& Line : Lines) {
    std::vector<std::string> W = Words(Line);
    if (W.empty())
      continue;
    FPipelining = FPipelining || SameTextAscii(W[0], "PIPELINING");
    Uidl = Uidl || SameTextAscii(W[0], "UIDL");
  }
  FNoUidlCapability = !Uidl;
}

void TPop3Session::FillWindow() {
  const std::size_t Window = Pipelining() ? PipelineWindow : 1;
  std::size_t Tops = static_cast<std::size_t>(
      std::count_if(FInFlight.begin(), FInFlight.end(),
                    [](const TInFlight& F) { return F.Purpose == TPurpose::Top; }));
  while (!FPlan.empty() && Tops < Window && Alive()) {
    const int Number = FPlan.front();
    FPlan.pop_front();
    Issue("TOP " + std::to_string(Number) + " 0", TReplyKind::MultiLine,
          "TOP " + std::to_string(Number), TPurpose::Top, Number);
    ++Tops;
  }
}

void TPop3Session::PlanHeaders(std::vector<int> Numbers) {
  const bool TopsInFlight = std::any_of(FInFlight.begin(), FInFlight.end(), [](const TInFlight& F) {
    return F.Purpose == TPurpose::Top;
  });
  if (!FPlan.empty() || TopsInFlight)
    throw std::logic_error("a new header plan while the last one still has headers to take");
  if (!Usable(true))
    return;
  FPlan.assign(Numbers.begin(), Numbers.end());
  if (!Pipelining())
    return;
  // The listing of ids goes ahead of the headers, so that it is there when a key is wanted.
  if (FUidList == TUidList::Unknown && !FNoUidlCapability && !FPlan.empty()) {
    Issue("UIDL", TReplyKind::MultiLine, "UIDL", TPurpose::Uidl, 0);
    FUidList = TUidList::Requested;
  }
  FillWindow();
}

bool TPop3Session::TakeHeader(int Number, std::string& HeaderText) {
  HeaderText.clear();
  auto FirstTop = [this] {
    return std::find_if(FInFlight.begin(), FInFlight.end(),
                        [](const TInFlight& F) { return F.Purpose == TPurpose::Top; });
  };
  auto Top = FirstTop();
  const bool PlanLeft = Top != FInFlight.end() || !FPlan.empty();
  const int Next = Top != FInFlight.end() ? Top->Number : PlanLeft ? FPlan.front() : Number;
  if (Next != Number)
    throw std::logic_error("header of message " + std::to_string(Number) + " taken while message " +
                           std::to_string(Next) + " is planned next");
  BeginOperation();
  if (!Usable(true))
    return false;
  if (!PlanLeft)
    FPlan.push_back(Number);
  FillWindow();
  Top = FirstTop();
  if (Top == FInFlight.end())
    return Lost();
  TCommandPtr Command = Top->Command;
  if (!Await(Command))
    return false;
  FInFlight.erase(std::find_if(FInFlight.begin(), FInFlight.end(),
                               [&](const TInFlight& F) { return F.Command == Command; }));
  if (!Command->Ok) {
    Refused("the server refused TOP " + std::to_string(Number));
    return false;
  }
  for (const std::string& Line : Command->Lines) {
    HeaderText += Line;
    HeaderText += "\r\n";
  }
  return true;
}

bool TPop3Session::ReadUniqueIds() {
  auto Listing = std::find_if(FInFlight.begin(), FInFlight.end(),
                              [](const TInFlight& F) { return F.Purpose == TPurpose::Uidl; });
  TCommandPtr Command = Listing != FInFlight.end()
                            ? Listing->Command
                            : Issue("UIDL", TReplyKind::MultiLine, "UIDL", TPurpose::Uidl, 0);
  FUidList = TUidList::Requested;
  if (!Await(Command))
    return false;
  FInFlight.erase(std::find_if(FInFlight.begin(), FInFlight.end(),
                               [&](const TInFlight& F) { return F.Command == Command; }));
  if (!Command->Ok) {
    FUidList = TUidList::Refused;
    return true;
  }
  // Every line must read "number id": anything else is no answer to UIDL, and the replies can
  // no longer be trusted to follow the commands. Numbers beyond the listing are ignored.
  std::vector<std::string> Ids;
  for (const std::string& Line : Command->Lines) {
    std::vector<std::string> W = Words(Line);
    std::int32_t Number = 0;
    if (W.size() < 2 || !TryStrToInt(W[0], Number) || Number < 1 || Number > MaxMessageNumber) {
      FConversation->RejectReply("UIDL");
      return Lost();
    }
    if (Number > FMessageCount)
      continue;
    if (static_cast<std::size_t>(Number) >= Ids.size())
      Ids.resize(static_cast<std::size_t>(Number) + 1);
    Ids[static_cast<std::size_t>(Number)] = W[1];
  }
  FUids = std::move(Ids);
  FUidList = TUidList::Read;
  return true;
}

bool TPop3Session::MessageKey(int Number, std::string& Key) {
  BeginOperation();
  if (!Usable(true))
    return false;
  if (FUidList == TUidList::Unknown && FNoUidlCapability)
    FUidList = TUidList::Refused;
  if ((FUidList == TUidList::Unknown || FUidList == TUidList::Requested) && !ReadUniqueIds())
    return false;
  if (FUidList != TUidList::Read || Number < 1 ||
      static_cast<std::size_t>(Number) >= FUids.size() ||
      FUids[static_cast<std::size_t>(Number)].empty())
    return false;
  Key = KeyPrefix + FUids[static_cast<std::size_t>(Number)];
  return true;
}

int TPop3Session::FindByKey(const std::string& Key, int Hint) {
  if (Key.compare(0, KeyPrefix.size(), KeyPrefix) != 0 || Key.size() == KeyPrefix.size())
    return -1;
  std::string Current;
  if (!MessageKey(Hint, Current) || Current != Key)
    return -1;
  return Hint;
}

void TPop3Session::MarkForRemoval(int Number) {
  BeginOperation();
  if (!Usable(true))
    return;
  Issue("DELE " + std::to_string(Number), TReplyKind::SingleLine, "DELE " + std::to_string(Number),
        TPurpose::Dele, Number);
  if (Alive())
    JudgeRemovals();
  else
    Lost();
}

std::vector<int> TPop3Session::TakeRefusedRemovals() {
  JudgeRemovals();
  std::vector<int> Refused;
  Refused.swap(FRefusedRemovals);
  return Refused;
}

bool TPop3Session::Commit() {
  BeginOperation();
  FRemovedCount = 0;
  if (!Usable(false))
    return false;
  FPlan.clear();
  // Every reply still due is read first: a DELE refused in flight must be known, and QUIT must
  // not go out on a connection whose replies are in doubt.
  while (!FInFlight.empty()) {
    TCommandPtr Last = FInFlight.back().Command;
    if (!Await(Last))
      return false;
    FInFlight.erase(std::remove_if(FInFlight.begin(), FInFlight.end(),
                                   [](const TInFlight& F) {
                                     return F.Command->State ==
                                            TSocketConversation::TCommand::TState::Answered;
                                   }),
                    FInFlight.end());
  }
  const int Accepted = FAcceptedRemovals;
  // Set before the command goes out: without pipelining Issue already waits for the answer,
  // and whatever ends that wait (a cancel above all) must know that QUIT was sent.
  FCommitSent = true;
  TCommandPtr Quit = Issue("QUIT", TReplyKind::SingleLine, "QUIT", TPurpose::Other, 0);
  const std::string InDoubt =
      "the server's confirmation of QUIT is in doubt: more data followed its answer";
  using F = TSocketConversation::TFailure;
  if (!Await(Quit)) {
    // A stray line that came just as QUIT went out may have been taken for its answer.
    if (FFailure.Kind == TKind::Lost && FConversation->Failure() == F::fOutOfStep)
      FFailure.Reason = InDoubt;
    FFailure.InFlight = "QUIT";
    return false;
  }
  FInFlight.clear();
  if (!Quit->Ok) {
    Refused("the server refused QUIT");
    FFailure.CommitSent = true;
    FFailure.InFlight = "QUIT";
    return false;
  }
  // A server that closes right after its answer has confirmed it; a stray line before QUIT's
  // real answer would show as bytes after this one.
  if (FConversation->State() == TSocketConversation::TState::Idle) {
    TCommandPtr CloseWait =
        TSocketConversation::Command("", TReplyKind::ServerClose, "the close after QUIT");
    CloseWait->CloseWaitMs = CloseWaitMs;
    FConversation->Send(CloseWait);
    FConversation->Wait(CloseWait);
  }
  // A byte that came just as the wait ran out is as much in doubt as one that came before.
  if (FConversation->State() == TSocketConversation::TState::Idle &&
      FConversation->ClientSocket->Socket()->PendingLength() > 0)
    FConversation->RejectReply("the close after QUIT");
  const F Why = FConversation->Failure();
  if (Why != F::fNone && Why != F::fClosed) {
    const bool Abandoned = Why == F::fAborted;
    Lost();
    if (!Abandoned)
      SetFailure(TKind::Lost, InDoubt);
    FFailure.InFlight = "QUIT";
    return false;
  }
  FConversation->Close();
  ResetState();
  FRemovedCount = Accepted;
  return true;
}

void TPop3Session::Abandon() {
  FConversation->Abort();
  if (FFailure.Kind == TKind::None || FFailure.Kind == TKind::Refused) {
    SetFailure(TKind::Abandoned, "the session was abandoned");
    FFailure.InFlight = FConversation->FailedCommand();
  }
  ResetState();
}
