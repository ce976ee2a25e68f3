#include "pop3/SocketConversation.h"

#include <algorithm>
#include <climits>

namespace {

// A status word counts only whole: "+OK" or "-ERR" alone or followed by a space.
bool HasStatusWord(const std::string& Line, const std::string& Word) {
  return Line.compare(0, Word.size(), Word) == 0 &&
         (Line.size() == Word.size() || Line[Word.size()] == ' ');
}

} // namespace

TSocketConversation::TSocketConversation(TEventQueue& Queue, TObject* Owner)
    : ClientSocket(std::make_unique<TTcpClient>(Queue)), FQueue(Queue), FOwner(Owner),
      FTimer(Queue) {
  ClientSocket->OnRead = [this](TObject*, TTcpSocket*) { SocketRead(); };
  ClientSocket->OnWrite = [this](TObject*, TTcpSocket*) { SocketWrite(); };
  ClientSocket->OnSecured = [this](TObject*, TTcpSocket*) { SocketSecured(); };
  ClientSocket->OnDisconnect = [this](TObject*, TTcpSocket*) { SocketDisconnect(); };
  ClientSocket->Socket()->OnErrorEvent = [this](TTcpSocket*, TSocketErrorKind Kind, int& Code) {
    SocketError(Kind, Code);
  };
  FTimer.SetEnabled(false);
  FTimer.OnTimer = [this](TObject*) { TimerExpired(); };
}

TSocketConversation::~TSocketConversation() {
  // The transport goes first; its handle closes without raising events into this object.
  ClientSocket->OnRead = nullptr;
  ClientSocket->OnWrite = nullptr;
  ClientSocket->OnSecured = nullptr;
  ClientSocket->OnDisconnect = nullptr;
  ClientSocket->Socket()->OnErrorEvent = nullptr;
  ClientSocket.reset();
}

void TSocketConversation::Reset() {
  FTimer.Stop();
  FState = TExchangeState::Idle;
  FFailure = TFailure::fNone;
  FFailedTalk = 0;
  FLastTalk = 0;
  FExpected.clear();
  FCompleted.clear();
  FCompletedBytes = 0;
  FInput.clear();
  FScanFrom = 0;
  FOutput.clear();
  FHaveStatus = false;
  FBuildLines.clear();
  FDone = false;
  FStatusLine.clear();
  FLines.clear();
  FReplyBytes = 0;
}

void TSocketConversation::StartDeadline() {
  FTimer.Stop();
  if (TimeOut <= 0)
    return;
  FTimer.SetInterval(TimeOut > INT_MAX / 1000 ? INT_MAX : static_cast<unsigned>(TimeOut) * 1000u);
  FTimer.Start();
}

void TSocketConversation::Talk(const std::string& Text, TReplyKind Kind, std::uint8_t TalkId) {
  if (FState == TExchangeState::Failed)
    return;
  // Bytes that came while nothing was asked are taken now, before they could pass for the
  // reply to this command.
  if (ClientSocket->Socket()->PendingLength() > 0)
    SocketRead();
  if (FState == TExchangeState::Failed)
    return;
  Arm(Kind, TalkId, false);
  FDone = false;
  FStatusLine.clear();
  FLines.clear();
  FOutput += Text;
  Flush();
}

void TSocketConversation::Send(const std::string& Text, TReplyKind Kind, std::uint8_t TalkId) {
  if (FState == TExchangeState::Failed)
    return;
  if (FExpected.empty() && ClientSocket->Socket()->PendingLength() > 0)
    SocketRead();
  if (FState == TExchangeState::Failed)
    return;
  Arm(Kind, TalkId, true);
  FOutput += Text;
  Flush();
}

void TSocketConversation::Arm(TReplyKind Kind, std::uint8_t TalkId, bool Queued) {
  if (FExpected.empty()) {
    StartDeadline();
    FHaveStatus = false;
    FReplyBytes = 0;
  }
  FExpected.push_back({TalkId, Kind, ExpectedSize, Queued});
  FLastTalk = TalkId;
  ExpectedSize = 0;
  FState = TExchangeState::InFlight;
}

bool TSocketConversation::WaitQueued() {
  while (FCompleted.empty() && FState == TExchangeState::InFlight) {
    FQueue.PumpEvents();
    if (FCompleted.empty() && FState == TExchangeState::InFlight)
      FQueue.WaitForEvents();
  }
  return !FCompleted.empty();
}

bool TSocketConversation::TakeReply(TReply& Reply) {
  if (FCompleted.empty())
    return false;
  FCompletedBytes -= std::min(FCompletedBytes, FCompleted.front().Bytes);
  Reply = std::move(FCompleted.front());
  FCompleted.pop_front();
  return true;
}

void TSocketConversation::ExpectReply(std::uint8_t TalkId) {
  Reset();
  FExpected.push_back({TalkId, TReplyKind::SingleLine, 0, false});
  FLastTalk = TalkId;
  ExpectedSize = 0;
  FState = TExchangeState::InFlight;
  StartDeadline();
}

void TSocketConversation::StartTls(std::uint8_t TalkId) {
  if (FState == TExchangeState::Failed)
    return;
  // Plain bytes after the reply that allowed TLS would be taken as coming through it.
  if (ClientSocket->Socket()->PendingLength() > 0)
    SocketRead();
  if (FState == TExchangeState::Failed)
    return;
  if (!FInput.empty() || !FExpected.empty()) {
    Fail(TFailure::fOutOfStep);
    return;
  }
  FLastTalk = TalkId;
  FState = TExchangeState::InFlight;
  FHaveStatus = false;
  FDone = false;
  FStatusLine.clear();
  FLines.clear();
  FReplyBytes = 0;
  StartDeadline();
  try {
    ClientSocket->StartTls();
  } catch (...) {
    Fail(TFailure::fTransport);
  }
}

void TSocketConversation::SocketSecured() {
  if (FState != TExchangeState::InFlight || !FExpected.empty())
    return;
  FTimer.Stop();
  FDone = true;
  FState = TExchangeState::ReplyComplete;
}

void TSocketConversation::WaitReply() {
  while (FState == TExchangeState::InFlight) {
    FQueue.PumpEvents();
    if (FState == TExchangeState::InFlight)
      FQueue.WaitForEvents();
  }
}

void TSocketConversation::Close() {
  FTimer.Stop();
  FExpected.clear();
  FOutput.clear();
  if (!FInDisconnect) {
    FClosing = true;
    try {
      ClientSocket->Socket()->Close();
    } catch (...) {
      // The handle is gone either way; a failing close changes nothing for the owner.
    }
    FClosing = false;
  }
  if (FState != TExchangeState::Failed)
    FState = TExchangeState::Idle;
}

void TSocketConversation::Abort() {
  if (FState == TExchangeState::Failed)
    Close();
  else
    Fail(TFailure::fAborted);
}

void TSocketConversation::RejectReply() {
  if (FState == TExchangeState::Failed)
    return;
  Fail(TFailure::fOutOfStep);
  FFailedTalk = FLastTalk;
}

void TSocketConversation::Fail(TFailure Why) {
  if (FState == TExchangeState::Failed)
    return;
  FFailure = Why;
  FFailedTalk = FExpected.empty() ? 0 : FExpected.front().TalkId;
  FState = TExchangeState::Failed;
  FDone = false;
  // Replies read ahead belong to a connection that can no longer be trusted.
  FCompleted.clear();
  FCompletedBytes = 0;
  Close();
}

void TSocketConversation::Flush() {
  TTcpSocket& Socket = *ClientSocket->Socket();
  while (!FOutput.empty() && FState != TExchangeState::Failed) {
    int Count = static_cast<int>(std::min<std::size_t>(FOutput.size(), INT_MAX));
    int Sent = Socket.SendData(FOutput.data(), Count);
    if (Sent > 0) {
      FOutput.erase(0, static_cast<std::size_t>(Sent));
      continue;
    }
    // Would block: the rest goes out from the socket's next write event.
    if (Sent < 0 && Socket.Connected())
      return;
    Fail(TFailure::fTransport);
  }
}

void TSocketConversation::SocketWrite() {
  Flush();
}

void TSocketConversation::SocketRead() {
  TTcpSocket& Socket = *ClientSocket->Socket();
  int Pending = Socket.PendingLength();
  if (Pending <= 0)
    return;
  std::size_t Old = FInput.size();
  FInput.resize(Old + static_cast<std::size_t>(Pending));
  int Got = Socket.ReceiveData(FInput.data() + Old, Pending);
  FInput.resize(Old + (Got > 0 ? static_cast<std::size_t>(Got) : 0u));
  if (Got <= 0)
    return;
  const int Total = FExpected.empty() ? 0 : FExpected.front().ExpectedSize;
  ProcessInput();
  if (Total > 0 && OnProgress && FState != TExchangeState::Failed)
    OnProgress(FOwner, Total, static_cast<int>(std::min<std::size_t>(FReplyBytes, INT_MAX)));
}

void TSocketConversation::ProcessInput() {
  std::size_t Used = 0;
  while (FState != TExchangeState::Failed) {
    std::size_t End = FInput.find("\r\n", std::max(Used, FScanFrom));
    if (End == std::string::npos) {
      // A CR at the very end may still be followed by its LF.
      FScanFrom = FInput.size() > Used ? FInput.size() - 1 : Used;
      if (FExpected.empty() && FInput.size() > Used)
        Fail(TFailure::fOutOfStep);
      else if (FCompletedBytes + FReplyBytes + (FInput.size() - Used) > MaxReplySize)
        Fail(TFailure::fTooLong);
      break;
    }
    if (FExpected.empty()) {
      Fail(TFailure::fOutOfStep);
      break;
    }
    std::string Line = FInput.substr(Used, End - Used);
    Used = End + 2;
    FScanFrom = Used;
    TakeLine(std::move(Line));
  }
  if (FState == TExchangeState::Failed) {
    FInput.clear();
    FScanFrom = 0;
    return;
  }
  FInput.erase(0, Used);
  FScanFrom -= std::min(FScanFrom, Used);
}

void TSocketConversation::TakeLine(std::string Line) {
  // Each reply counts its own bytes, also when several follow one another in one read.
  if (!FHaveStatus)
    FReplyBytes = 0;
  FReplyBytes += Line.size() + 2;
  // Replies read ahead but not yet taken count too: a server answering a full pipeline window
  // with huge headers must not make the client hold them all.
  if (FCompletedBytes + FReplyBytes > MaxReplySize) {
    Fail(TFailure::fTooLong);
    return;
  }
  if (!FHaveStatus) {
    if (HasStatusWord(Line, "+OK"))
      FBuildOk = true;
    else if (HasStatusWord(Line, "-ERR"))
      FBuildOk = false;
    else {
      Fail(TFailure::fOutOfStep);
      return;
    }
    FHaveStatus = true;
    FBuildStatus = std::move(Line);
    FBuildLines.clear();
    if (!FBuildOk || FExpected.front().Kind == TReplyKind::SingleLine)
      CompleteReply();
    return;
  }
  if (Line == ".") {
    CompleteReply();
    return;
  }
  if (!Line.empty() && Line[0] == '.')
    Line.erase(0, 1);
  FBuildLines.push_back(std::move(Line));
}

void TSocketConversation::CompleteReply() {
  const TExpected Head = FExpected.front();
  if (Head.Queued) {
    FCompleted.push_back(
        {Head.TalkId, FBuildOk, std::move(FBuildStatus), std::move(FBuildLines), FReplyBytes});
    FCompletedBytes += FReplyBytes;
  } else {
    FDone = FBuildOk;
    FStatusLine = std::move(FBuildStatus);
    FLines = std::move(FBuildLines);
  }
  FBuildStatus.clear();
  FBuildLines.clear();
  FExpected.pop_front();
  FHaveStatus = false;
  if (FExpected.empty()) {
    FTimer.Stop();
    FState = TExchangeState::ReplyComplete;
  } else {
    StartDeadline();
  }
}

void TSocketConversation::SocketDisconnect() {
  if (!FClosing) {
    FInDisconnect = true;
    Fail(TFailure::fClosed);
    FInDisconnect = false;
  }
  if (OnDisconnected)
    OnDisconnected(this);
}

void TSocketConversation::SocketError(TSocketErrorKind, int& ErrorCode) {
  // Reported here instead of raised by the transport.
  ErrorCode = 0;
  Fail(TFailure::fTransport);
}

void TSocketConversation::TimerExpired() {
  Fail(TFailure::fTimeOut);
}
