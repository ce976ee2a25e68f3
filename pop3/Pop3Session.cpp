#include "pop3/Pop3Session.h"

#include "mail/MailMessage.h"
#include "mail/StrUtils.h"
#include "platform/Exception.h"

#include <algorithm>

namespace {

const std::string CRLF = "\r\n";
const std::string EndOfMultiLine = "\r\n.\r\n";

// Largest message number a listing may name: the size table is kept in memory, and the caller
// walks every number up to the count.
constexpr std::int32_t MaxMessageNumber = 10000000;

// Splits at CR LF, a lone CR or a lone LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::size_t Start = 0, I = 0;
  while (I < Text.size()) {
    char Ch = Text[I];
    if (Ch == '\r' || Ch == '\n') {
      Lines.push_back(Text.substr(Start, I - Start));
      if (Ch == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')
        ++I;
      Start = ++I;
    } else {
      ++I;
    }
  }
  if (Start < Text.size())
    Lines.push_back(Text.substr(Start));
  return Lines;
}

// The text before the first space; empty when there is no space.
std::string FirstWord(const std::string& S) {
  std::size_t Space = S.find(' ');
  return Space == std::string::npos ? std::string() : S.substr(0, Space);
}

} // namespace

TPop3Session::TPop3Session(TEventQueue& Queue)
    : FConversation(std::make_unique<TSocketConversation>(Queue, this)) {
  FConversation->OnReplyDone = [this](TObject* Sender, std::uint8_t TalkId, bool& Ok,
                                      const std::string& Reply) {
    ReplyDone(Sender, TalkId, Ok, Reply);
  };
  FConversation->OnReceive = [this](TObject* Sender, std::uint8_t TalkId, bool& Ok,
                                    const std::string& Chunk) {
    Receive(Sender, TalkId, Ok, Chunk);
  };
  FConversation->OnTalkError = [this](TObject* Sender, std::uint8_t TalkId, std::uint8_t Error) {
    TalkError(Sender, TalkId, Error);
  };
  FConversation->OnDisconnected = [this](TObject* Sender) { Disconnected(Sender); };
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

void TPop3Session::ReplyDone(TObject*, std::uint8_t TalkId, bool& Ok, const std::string& Reply) {
  switch (TalkId) {
  case tiGreeting:
  case tiUser:
  case tiPass:
  case tiList:
  case tiTop:
  case tiDele:
  case tiUidl:
  case tiQuit:
    if (Reply.compare(0, 3, "+OK") == 0)
      Ok = true;
    break;
  default:
    break;
  }
}

void TPop3Session::Receive(TObject*, std::uint8_t, bool& Ok, const std::string& Chunk) {
  if (Chunk.starts_with("-ERR") && Chunk.ends_with(CRLF)) {
    Ok = false;
    FConversation->Cancel();
  }
}

void TPop3Session::TalkError(TObject*, std::uint8_t, std::uint8_t) {
  FConversation->Cancel();
}

void TPop3Session::Disconnected(TObject*) {
  FMessageCount = -1;
  FConnected = false;
  FLoggedIn = false;
  FMessageSize.clear();
}

bool TPop3Session::Exchange(const std::string& Text, const std::string& WaitFor,
                            std::uint8_t TalkId) {
  FConversation->Talk(Text, WaitFor, TalkId);
  FConversation->WaitReply();
  return FConversation->Done;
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
  FConversation->ExpectReply(tiGreeting);
  Client.SetActive(true);
  FConversation->WaitReply();
  FConnected = FConversation->Done;
  return FConnected;
}

bool TPop3Session::Login() {
  if (!FConnected || !TransportActive())
    return false;
  if (!Exchange("USER " + UserName + CRLF, CRLF, tiUser))
    return FLoggedIn;
  if (!Exchange("PASS " + Password + CRLF, CRLF, tiPass))
    return FLoggedIn;
  FLoggedIn = true;
  if (!Exchange("LIST" + CRLF, EndOfMultiLine, tiList))
    return FLoggedIn;
  ParseListing(FConversation->Reply);
  return FLoggedIn;
}

void TPop3Session::ParseListing(const std::string& Reply) {
  std::vector<std::string> Lines = SplitLines(Reply);
  if (Lines.size() <= 2) {
    FMessageCount = 0;
    FMessageSize.clear();
    return;
  }
  FMessageCount = StrToIntDef(FirstWord(TrimSpaces(Lines[Lines.size() - 2])), -1);
  if (FMessageCount <= 0)
    return;
  for (std::size_t I = 1; I + 1 < Lines.size(); ++I) {
    const std::string& Line = Lines[I];
    std::string Word = FirstWord(TrimSpaces(Line));
    std::int32_t Number = StrToInt(Word);
    if (Number > MaxMessageNumber)
      throw Exception("'" + Word + "' is not a valid message number");
    FMessageSize.resize(Number >= 0 ? static_cast<std::size_t>(Number) + 1 : 0, 0);
    if (Number > 0) {
      std::size_t Space = Line.find(' ');
      std::size_t From = Space == std::string::npos ? 0 : Space + 1;
      FMessageSize[Number] = StrToIntDef(Line.substr(std::min(From, Line.size()), 99), 0);
    }
  }
  if (!FMessageSize.empty())
    FMessageSize[0] = 0;
}

bool TPop3Session::RetrieveHeader(int MsgNum, int Lines) {
  FHeaderText.clear();
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  FConversation->ExpectedSize = MessageSize(MsgNum);
  if (!Exchange("TOP " + std::to_string(MsgNum) + " " + std::to_string(Lines) + CRLF,
                EndOfMultiLine, tiTop))
    return false;
  std::vector<std::string> ReplyLines = SplitLines(FConversation->Reply);
  std::string Text;
  for (std::size_t I = 1; I + 1 < ReplyLines.size(); ++I) {
    Text += ReplyLines[I];
    Text += CRLF;
  }
  FHeaderText = std::move(Text);
  if (MailMessage != nullptr) {
    MailMessage->Reset();
    MailMessage->SetHeaderText(FHeaderText.substr(0, FHeaderText.find('\0')));
  }
  return true;
}

bool TPop3Session::DeleteMessage(int MsgNum) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  return Exchange("DELE " + std::to_string(MsgNum) + CRLF, CRLF, tiDele);
}

bool TPop3Session::RetrieveUniqueId(int MsgNum, std::string& Id) {
  if (!FConnected || !FLoggedIn || !TransportActive())
    return false;
  if (!Exchange("UIDL " + std::to_string(MsgNum) + CRLF, CRLF, tiUidl))
    return false;
  const std::string& Reply = FConversation->Reply;
  std::string Line = Reply.substr(0, Reply.find_first_of("\r\n"));
  std::vector<std::string> Words;
  std::size_t I = 0;
  while (I < Line.size()) {
    std::size_t End = Line.find(' ', I);
    if (End == std::string::npos)
      End = Line.size();
    if (End > I)
      Words.push_back(Line.substr(I, End - I));
    I = End + 1;
  }
  // An answer for another message, or one without an id, cannot identify this message.
  if (Words.size() < 3 || Words[1] != std::to_string(MsgNum))
    return false;
  Id = TrimSpaces(Words[2]);
  return true;
}

bool TPop3Session::Quit() {
  if (!FConnected || !TransportActive())
    return false;
  if (!Exchange("QUIT" + CRLF, CRLF, tiQuit))
    return false;
  FConversation->ClientSocket->SetActive(false);
  FConnected = false;
  FLoggedIn = false;
  FMessageCount = -1;
  return true;
}

void TPop3Session::Abort() {
  FConversation->ClientSocket->SetActive(false);
  FConnected = false;
  FLoggedIn = false;
  FMessageCount = -1;
}
