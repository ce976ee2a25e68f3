#include "pop3/Pop3Session.h"

#include "mail/MailMessage.h"
#include "mail/StrUtils.h"
#include "platform/AsciiCase.h"
#include "platform/Exception.h"

#include <algorithm>
#include <cstdint>

namespace {

using TReplyKind = TSocketConversation::TReplyKind;

const std::string CRLF = "\r\n";

// Largest message number a listing may name: the size table is kept in memory, and the caller
// walks every number up to the count.
constexpr std::int32_t MaxMessageNumber = 10000000;

std::vector<std::string> Words(const std::string& Line) {
  std::vector<std::string> Out;
  std::size_t I = 0;
  while (I < Line.size()) {
    std::size_t End = Line.find(' ', I);
    if (End == std::string::npos)
      End = Line.size();
    if (End > I)
      Out.push_back(Line.substr(I, End - I));
    I = End + 1;
  }
  return Out;
}

} // namespace

TPop3Session::TPop3Session(TEventQueue& Queue)
    : FConversation(std::make_unique<TSocketConversation>(Queue, this)) {
  FConversation->OnDisconnected = [this](TObject*) { Disconnected(); };
}

TPop3Session::~TPop3Session() {
  FConversation->OnDisconnected = nullptr;
  FConversation.reset();
  FMessageSize.clear();
}

int TPop3Session::TimeOut() const {
  return FConversation->TimeOut;
}
void TPop3Session::SetTimeOut(int Seconds) {
  FConversation->TimeOut = Seconds;
}

void TPop3Session::SetOnProgress(std::function<void(TObject*, int, int)> Handler) {
  FConversation->OnProgress = std::move(Handler);
}

int TPop3Session::MessageSize(int MsgNum) const {
  if (MsgNum < 0 || static_cast<std::size_t>(MsgNum) >= FMessageSize.size())
    return 0;
  return FMessageSize[MsgNum];
}

bool TPop3Session::TransportActive() const {
  return FConversation->ClientSocket->Active();
}

bool TPop3Session::InStep() const {
  using F = TSocketConversation::TFailure;
  F Why = FConversation->Failure();
  return Why == F::fNone || Why == F::fAborted;
}

std::string TPop3Session::FailureText() const {
  using F = TSocketConversation::TFailure;
  const bool During = FConversation->FailedTalk() != 0;
  const std::string& Name = FExchangeName;
  switch (FConversation->Failure()) {
  case F::fNone:
  case F::fAborted:
    return std::string();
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

void TPop3Session::ResetState() {
  FMessageCount = -1;
  FConnected = false;
  FLoggedIn = false;
  FMessageSize.clear();
  FPipelining = false;
  FNoUidlCapability = false;
  FPending.clear();
  FPlan.clear();
  FRefusedDeletes.clear();
  FUidList = TUidList::Unknown;
  FUids.clear();
}

void TPop3Session::Disconnected() {
  ResetState();
}

bool TPop3Session::Exchange(const std::string& Text, TReplyKind Kind, std::uint8_t TalkId,
                            const std::string& Name) {
  FExchangeName = Name;
  FConversation->Talk(Text, Kind, TalkId);
  FConversation->WaitReply();
  return FConversation->State() == TSocketConversation::TExchangeState::ReplyComplete &&
         FConversation->Done();
}

bool TPop3Session::Connect() {
  if (FConnected || TransportActive() || Host.empty())
    return false;
  TTcpClient& Client = *FConversation->ClientSocket;
  if (IsDottedNumber(Host)) {
    Client.SetHost("");
    Client.SetAddress(Host);
  } else {
    Client.SetHost(Host);
    Client.SetAddress("");
  }
  Client.SetPort(Port);
  Client.SetUseTls(Security == scImplicitTls);
  FSecurityFailure.clear();
  FExchangeName = "the greeting";
  FConversation->ExpectReply(tiGreeting);
  Client.SetActive(true);
  FConversation->WaitReply();
  FConnected = FConversation->State() == TSocketConversation::TExchangeState::ReplyComplete &&
               FConversation->Done();
  if (!FConnected) {
    FSecurityFailure = Client.TlsFailureText();
    return false;
  }
  if (Security == scStartTls && !NegotiateStartTls()) {
    // Closed before anything else was sent: no USER, no PASS.
    FConversation->Abort();
    ResetState();
    return false;
  }
  return FConnected;
}

bool TPop3Session::Secured() const {
  return FConversation->ClientSocket->Secured();
}

// Asks for the capabilities first, so that a server without STLS is told apart from one that
// refuses it; both end the connection before the login.
bool TPop3Session::NegotiateStartTls() {
  const std::string& Name = Host;
  if (!Exchange("CAPA" + CRLF, TReplyKind::MultiLine, tiCapa, "CAPA")) {
    if (InStep())
      FSecurityFailure = Name + " does not offer STARTTLS (it lists no capabilities)";
    return false;
  }
  bool Offered = false;
  for (const std::string& Line : FConversation->Lines()) {
    std::vector<std::string> W = Words(Line);
    if (!W.empty() && SameTextAscii(W[0], "STLS"))
      Offered = true;
  }
  if (!Offered) {
    FSecurityFailure = Name + " does not offer STARTTLS";
    return false;
  }
  if (!Exchange("STLS" + CRLF, TReplyKind::SingleLine, tiStls, "STLS")) {
    if (InStep())
      FSecurityFailure = Name + " refused STARTTLS";
    return false;
  }
  FExchangeName = "the secure handshake";
  FConversation->StartTls(tiTls);
  FConversation->WaitReply();
  if (FConversation->State() != TSocketConversation::TExchangeState::ReplyComplete || !Secured()) {
    FSecurityFailure = FConversation->ClientSocket->TlsFailureText();
    return false;
  }
  return true;
}

bool TPop3Session::Login() {
  if (!FConnected || !TransportActive())
    return false;
  if (!Exchange("USER " + UserName + CRLF, TReplyKind::SingleLine, tiUser, "USER"))
    return FLoggedIn;
  if (!Exchange("PASS " + Password + CRLF, TReplyKind::SingleLine, tiPass, "PASS"))
    return FLoggedIn;
  FLoggedIn = true;
  if (Exchange("CAPA" + CRLF, TReplyKind::MultiLine, tiCapa, "CAPA"))
    ParseCapabilities(FConversation->Lines());
  else if (!InStep())
    return FLoggedIn;
  if (!Exchange("LIST" + CRLF, TReplyKind::MultiLine, tiList, "LIST"))
    return FLoggedIn;
  ParseListing(FConversation->Lines());
  return FLoggedIn;
}

// Each line is "number size", maybe followed by more words. A line that does not read so is
// skipped and changes nothing read before it; the count is the highest number listed.
void TPop3Session::ParseListing(const std::vector<std::string>& Lines) {
  int Count = 0;
  std::vector<int> Sizes(1, 0);
  for (const std::string& Line : Lines) {
    std::vector<std::string> W = Words(Line);
    std::int32_t Number = 0, Size = 0;
    if (W.size() < 2 || !TryStrToInt(W[0], Number) || !TryStrToInt(W[1], Size))
      continue;
    if (Number < 1 || Number > MaxMessageNumber || Size < 0)
      continue;
    if (static_cast<std::size_t>(Number) >= Sizes.size())
      Sizes.resize(static_cast<std::size_t>(Number) + 1, 0);
    Sizes[Number] = Size;
    Count = std::max(Count, static_cast<int>(Number));
  }
  FMessageCount = Count;
  if (Count == 0)
    Sizes.clear();
  FMessageSize = std::move(Sizes);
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

void TPop3Session::TakeHeader(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) {
    Text += Line;
    Text += CRLF;
  }
  FHeaderText = std::move(Text);
  if (MailMessage != nullptr) {
    MailMessage->Reset();
    MailMessage->SetHeaderText(FHeaderText);
  }
}

std::uint64_t TPop3Session::SendPending(const std::string& Command, TReplyKind Kind,
                                        std::uint8_t TalkId, int Number) {
  const std::uint64_t Serial = FNextSerial++;
  FPending.push_back({Serial, TalkId, Number, false, {}});
  FConversation->Send(Command + CRLF, Kind, TalkId);
  return Serial;
}

void TPop3Session::CollectReplies() {
  TSocketConversation::TReply Reply;
  std::size_t Next = 0;
  while (FConversation->TakeReply(Reply)) {
    while (Next < FPending.size() && FPending[Next].Complete)
      ++Next;
    // The conversation completes exactly one reply per command sent, in order.
    if (Next == FPending.size())
      break;
    FPending[Next].Reply = std::move(Reply);
    FPending[Next].Complete = true;
  }
  // DELE replies are judged as they come, so that they never pile up.
  for (auto It = FPending.begin(); It != FPending.end();) {
    if (It->Complete && It->TalkId == tiDele) {
      if (!It->Reply.Ok)
        FRefusedDeletes.push_back(It->Number);
      It = FPending.erase(It);
    } else {
      ++It;
    }
  }
}

bool TPop3Session::WaitPending(std::uint64_t Serial) {
  for (;;) {
    CollectReplies();
    auto It = std::find_if(FPending.begin(), FPending.end(),
                           [&](const TPending& P) { return P.Serial == Serial; });
    // Gone from the queue: a DELE whose reply was read and judged.
    if (It == FPending.end())
      return InStep() && TransportActive();
    if (It->Complete)
      return true;
    // A failure meanwhile is told by the oldest command still waiting for its reply.
    auto Oldest = std::find_if(FPending.begin(), FPending.end(),
                               [](const TPending& P) { return !P.Complete; });
    FExchangeName = Oldest->TalkId == tiTop    ? "TOP " + std::to_string(Oldest->Number)
                    : Oldest->TalkId == tiDele ? "DELE " + std::to_string(Oldest->Number)
                                               : "UIDL";
    if (!FConversation->WaitQueued())
      return false;
  }
}

TPop3Session::TPending TPop3Session::TakePending(std::uint64_t Serial) {
  auto It = std::find_if(FPending.begin(), FPending.end(),
                         [&](const TPending& P) { return P.Serial == Serial; });
  TPending Taken = std::move(*It);
  FPending.erase(It);
  return Taken;
}

void TPop3Session::FillWindow() {
  std::size_t Tops = static_cast<std::size_t>(std::count_if(
      FPending.begin(), FPending.end(), [](const TPending& P) { return P.TalkId == tiTop; }));
  while (!FPlan.empty() && Tops < PipelineWindow && InStep() && TransportActive()) {
    const int Number = FPlan.front();
    FPlan.pop_front();
    SendPending("TOP " + std::to_string(Number) + " " + std::to_string(FPlanLines),
                TReplyKind::MultiLine, tiTop, Number);
    ++Tops;
  }
}

void TPop3Session::PlanHeaders(std::vector<int> Numbers, int Lines) {
  FPlan.clear();
  if (!Pipelining() || !FConnected || !FLoggedIn)
    return;
  FPlan.assign(Numbers.begin(), Numbers.end());
  FPlanLines = Lines;
  FillWindow();
}

bool TPop3Session::RetrieveHeader(int MsgNum, int Lines) {
  FHeaderText.clear();
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  auto FirstTop = [this] {
    return std::find_if(FPending.begin(), FPending.end(),
                        [](const TPending& P) { return P.TalkId == tiTop; });
  };
  if (FirstTop() != FPending.end() || !FPlan.empty()) {
    auto Top = FirstTop();
    if (Top != FPending.end() && Top->Number == MsgNum && Lines == FPlanLines) {
      const std::uint64_t Serial = Top->Serial;
      FExchangeName = "TOP " + std::to_string(MsgNum);
      if (!WaitPending(Serial))
        return false;
      TPending Taken = TakePending(Serial);
      FillWindow();
      if (!Taken.Reply.Ok)
        return false;
      TakeHeader(Taken.Reply.Lines);
      return true;
    }
    // Asked out of the planned order: the plan is dropped, and the TOP replies already on
    // their way are read and set aside, so that none is taken for this message.
    FPlan.clear();
    while ((Top = FirstTop()) != FPending.end()) {
      const std::uint64_t Serial = Top->Serial;
      if (!WaitPending(Serial))
        return false;
      TakePending(Serial);
    }
  }
  FConversation->ExpectedSize = MessageSize(MsgNum);
  if (!Exchange("TOP " + std::to_string(MsgNum) + " " + std::to_string(Lines) + CRLF,
                TReplyKind::MultiLine, tiTop, "TOP " + std::to_string(MsgNum)))
    return false;
  TakeHeader(FConversation->Lines());
  return true;
}

void TPop3Session::QueueDelete(int MsgNum) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return;
  if (!Pipelining()) {
    if (!DeleteMessage(MsgNum) && InStep())
      FRefusedDeletes.push_back(MsgNum);
    return;
  }
  FExchangeName = "DELE " + std::to_string(MsgNum);
  SendPending("DELE " + std::to_string(MsgNum), TReplyKind::SingleLine, tiDele, MsgNum);
}

std::vector<int> TPop3Session::TakeRefusedDeletes() {
  CollectReplies();
  std::vector<int> Refused;
  Refused.swap(FRefusedDeletes);
  return Refused;
}

bool TPop3Session::WaitPipeline() {
  FPlan.clear();
  while (!FPending.empty()) {
    const std::uint64_t Serial = FPending.back().Serial;
    if (!WaitPending(Serial))
      return false;
    CollectReplies();
    // Replies nobody asked for any more are dropped; a UIDL listing among them is asked
    // again should an id be wanted later.
    if (FUidList == TUidList::Requested)
      FUidList = TUidList::Unknown;
    FPending.erase(std::remove_if(FPending.begin(), FPending.end(),
                                  [](const TPending& P) { return P.Complete; }),
                   FPending.end());
  }
  return InStep() && TransportActive();
}

void TPop3Session::PrefetchUniqueIds() {
  if (!Pipelining() || !FConnected || !FLoggedIn || FUidList != TUidList::Unknown ||
      FNoUidlCapability)
    return;
  FUidListSerial = SendPending("UIDL", TReplyKind::MultiLine, tiUidlList, 0);
  FUidList = TUidList::Requested;
}

void TPop3Session::ReadUniqueIds() {
  std::vector<std::string> Lines;
  bool Ok = false;
  if (FUidList == TUidList::Requested || !FPending.empty()) {
    // Behind the commands in flight, so nothing waits for them to drain first.
    FExchangeName = "UIDL";
    const std::uint64_t Serial = FUidList == TUidList::Requested
                                     ? FUidListSerial
                                     : SendPending("UIDL", TReplyKind::MultiLine, tiUidlList, 0);
    FUidList = TUidList::Unknown;
    if (!WaitPending(Serial))
      return;
    TPending Taken = TakePending(Serial);
    Ok = Taken.Reply.Ok;
    Lines = std::move(Taken.Reply.Lines);
  } else {
    Ok = Exchange("UIDL" + CRLF, TReplyKind::MultiLine, tiUidlList, "UIDL");
    if (Ok)
      Lines = FConversation->Lines();
  }
  if (!Ok) {
    // A dead session tells nothing about UIDL; the next session asks again.
    if (InStep())
      FUidList = TUidList::Refused;
    return;
  }
  // Every line must read "number id": anything else is no answer to UIDL, and the replies
  // can no longer be trusted to follow the commands. Numbers beyond the listing are ignored.
  std::vector<std::string> Ids;
  for (const std::string& Line : Lines) {
    std::vector<std::string> W = Words(Line);
    std::int32_t Number = 0;
    if (W.size() < 2 || !TryStrToInt(W[0], Number) || Number < 1 || Number > MaxMessageNumber) {
      FConversation->RejectReply();
      return;
    }
    if (Number > FMessageCount)
      continue;
    if (static_cast<std::size_t>(Number) >= Ids.size())
      Ids.resize(static_cast<std::size_t>(Number) + 1);
    Ids[Number] = W[1];
  }
  FUids = std::move(Ids);
  FUidList = TUidList::Read;
}

bool TPop3Session::UniqueId(int MsgNum, std::string& Id) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  if (FUidList == TUidList::Requested)
    ReadUniqueIds();
  else if (FUidList == TUidList::Unknown && FNoUidlCapability)
    FUidList = TUidList::Refused;
  else if (FUidList == TUidList::Unknown)
    ReadUniqueIds();
  if (FUidList != TUidList::Read || MsgNum < 1 ||
      static_cast<std::size_t>(MsgNum) >= FUids.size() || FUids[MsgNum].empty())
    return false;
  Id = FUids[MsgNum];
  return true;
}

bool TPop3Session::DeleteMessage(int MsgNum) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  return Exchange("DELE " + std::to_string(MsgNum) + CRLF, TReplyKind::SingleLine, tiDele,
                  "DELE " + std::to_string(MsgNum));
}

bool TPop3Session::Quit() {
  if (!FConnected || !TransportActive())
    return false;
  if (!FPending.empty() && !WaitPipeline())
    return false;
  if (!Exchange("QUIT" + CRLF, TReplyKind::SingleLine, tiQuit, "QUIT"))
    return false;
  FConversation->Close();
  ResetState();
  return true;
}

void TPop3Session::Abort() {
  FConversation->Abort();
  ResetState();
}
