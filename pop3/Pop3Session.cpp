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

bool TPop3Session::RetrieveHeader(int MsgNum, int Lines) {
  FHeaderText.clear();
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  FConversation->ExpectedSize = MessageSize(MsgNum);
  if (!Exchange("TOP " + std::to_string(MsgNum) + " " + std::to_string(Lines) + CRLF,
                TReplyKind::MultiLine, tiTop, "TOP " + std::to_string(MsgNum)))
    return false;
  std::string Text;
  for (const std::string& Line : FConversation->Lines()) {
    Text += Line;
    Text += CRLF;
  }
  FHeaderText = std::move(Text);
  if (MailMessage != nullptr) {
    MailMessage->Reset();
    MailMessage->SetHeaderText(FHeaderText);
  }
  return true;
}

bool TPop3Session::DeleteMessage(int MsgNum) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  return Exchange("DELE " + std::to_string(MsgNum) + CRLF, TReplyKind::SingleLine, tiDele,
                  "DELE " + std::to_string(MsgNum));
}

bool TPop3Session::RetrieveUniqueId(int MsgNum, std::string& Id) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  if (!Exchange("UIDL " + std::to_string(MsgNum) + CRLF, TReplyKind::SingleLine, tiUidl,
                "UIDL " + std::to_string(MsgNum)))
    return false;
  std::vector<std::string> W = Words(FConversation->StatusLine());
  // An accepted answer for another message, or without an id, cannot be the answer to this
  // command: the replies are out of step.
  if (W.size() < 3 || W[1] != std::to_string(MsgNum)) {
    FConversation->RejectReply();
    return false;
  }
  Id = W[2];
  return true;
}

bool TPop3Session::Quit() {
  if (!FConnected || !TransportActive())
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
