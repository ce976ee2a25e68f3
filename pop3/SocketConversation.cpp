/*
 * Pairs POP3 replies with the commands queued for them over an event-driven socket. Send appends a
 * command to FQueued and its text to FOutput, which Flush hands to the socket as it accepts bytes.
 * Read events append to FInput; ProcessInput cuts whole CR LF lines and TakeLine builds the reply
 * of the command at the head of the queue until CompleteHead pops it and starts the next head's
 * deadline. Every loss of step, close, timeout or transport error goes through Fail, which keeps
 * the first reason and closes. Wait pumps the event queue until its command leaves Waiting.
 */
#include "pop3/SocketConversation.h"

#include <algorithm>
#include <climits>

namespace {

// A status word counts only whole: "+OK" or "-ERR" alone or followed by a space.
bool HasStatusWord(const std::string& Line, const std::string& Word) {
  // The whole-word test keeps "+OKAY" from counting as "+OK" and, with Word "+", keeps "+OK" from
  // counting as a SASL challenge, since its second byte is not a space.
  return Line.compare(0, Word.size(), Word) == 0 &&
         (Line.size() == Word.size() || Line[Word.size()] == ' ');
}

// Handshake and ServerClose heads expect no bytes, so any line arriving while one of them is at
// the head puts the connection out of step.
bool HasReply(TSocketConversation::TReplyKind Kind) {
  return Kind == TSocketConversation::TReplyKind::SingleLine ||
         Kind == TSocketConversation::TReplyKind::MultiLine ||
         Kind == TSocketConversation::TReplyKind::SaslStep;
}

// Clearing Ok and the reply means a dropped command never looks answered, even one that was
// answered and read ahead before being dropped.
void Drop(TSocketConversation::TCommand& Command) {
  Command.State = TSocketConversation::TCommand::TState::Dropped;
  Command.Ok = false;
  Command.Challenge = false;
  Command.Lines.clear();
}

} // namespace

TSocketConversation::TCommandPtr TSocketConversation::Command(std::string Text, TReplyKind Kind,
                                                              std::string Name) {
  auto C = std::make_shared<TCommand>();
  C->Text = std::move(Text);
  C->Kind = Kind;
  C->Name = std::move(Name);
  return C;
}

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
  FState = TState::Closed;
  FFailure = TFailure::fNone;
  FFailedCommand.clear();
  FTransportError = 0;
  for (auto& C : FQueued)
    Drop(*C);
  FQueued.clear();
  FReadAhead.clear();
  FReadAheadBytes = 0;
  FHaveStatus = false;
  FBuildStatus.clear();
  FBuildLines.clear();
  FBuildBytes = 0;
  FInput.clear();
  FScanFrom = 0;
  FOutput.clear();
}

void TSocketConversation::Send(const TCommandPtr& Command) {
  Command->State = TCommand::TState::Waiting;
  // Only an empty SingleLine or MultiLine is a greeting; an empty SaslStep is the empty SASL
  // response, and the handshake and the close need an open connection.
  const bool Greeting = Command->Text.empty() && (Command->Kind == TReplyKind::SingleLine ||
                                                  Command->Kind == TReplyKind::MultiLine);
  if (FState == TState::Closed || FState == TState::Failed) {
    if (!Greeting) {
      Drop(*Command);
      return;
    }
    // Drops anything still queued from the old connection and clears its buffers and failure, so
    // the new greeting is the first reply expected.
    Reset();
    FQueued.push_back(Command);
    FState = TState::AwaitingReplies;
    StartHead();
    return;
  }
  // Bytes already waiting at the socket are read now, while they can still be matched against the
  // commands queued before this one; with none queued they put the connection out of step instead
  // of being taken as this command's reply.
  if (!TakeStrayBytes()) {
    Drop(*Command);
    return;
  }
  // Replies the owner has released stop counting toward MaxReplySize.
  ForgetReleasedReplies();
  FQueued.push_back(Command);
  FState = TState::AwaitingReplies;
  if (Command->Kind == TReplyKind::TlsHandshake && (FQueued.size() > 1 || !FInput.empty())) {
    // Plain bytes before the handshake would be taken as coming through it.
    Fail(TFailure::fOutOfStep);
    return;
  }
  // A SaslStep sends CR LF even for empty text, which is how an empty SASL response goes out.
  if (!Command->Text.empty() || Command->Kind == TReplyKind::SaslStep) {
    FOutput += Command->Text;
    FOutput += "\r\n";
  }
  // Only a command that lands at the head starts its deadline now; a pipelined one starts it when
  // the reply before it completes, so TimeOut runs per reply.
  if (FQueued.size() == 1)
    StartHead();
  Flush();
}

bool TSocketConversation::Wait(const TCommandPtr& Command) {
  ForgetReleasedReplies();
  // PumpEvents runs what is already pending; the thread blocks in WaitForEvents only when that did
  // not settle the command, which may end Answered or Dropped.
  while (Command->State == TCommand::TState::Waiting) {
    FQueue.PumpEvents();
    if (Command->State == TCommand::TState::Waiting)
      FQueue.WaitForEvents();
  }
  return Command->State == TCommand::TState::Answered;
}

bool TSocketConversation::TakeStrayBytes() {
  if (FState != TState::Failed && ClientSocket->Socket()->PendingLength() > 0)
    SocketRead();
  return FState != TState::Failed;
}

void TSocketConversation::StartHead() {
  const TCommand& Head = *FQueued.front();
  FHaveStatus = false;
  FBuildBytes = 0;
  FTimer.Stop();
  unsigned Ms = 0;
  // Example: TimeOut 60 gives 60000 ms; above INT_MAX / 1000 seconds the product would overflow,
  // so INT_MAX is used; TimeOut 0 starts no timer. A ServerClose waits at least 1 ms, so its timer
  // always starts.
  if (Head.Kind == TReplyKind::ServerClose)
    Ms = static_cast<unsigned>(std::max(Head.CloseWaitMs, 1));
  else if (TimeOut > 0)
    Ms = TimeOut > INT_MAX / 1000 ? INT_MAX : static_cast<unsigned>(TimeOut) * 1000u;
  if (Ms > 0) {
    FTimer.SetInterval(Ms);
    FTimer.Start();
  }
  if (Head.Kind == TReplyKind::TlsHandshake) {
    // A handshake that cannot even start is a transport failure, not an exception for the owner.
    try {
      ClientSocket->StartTls();
    } catch (...) {
      Fail(TFailure::fTransport);
    }
  }
}

void TSocketConversation::CompleteHead(bool Ok, bool Challenge) {
  TCommandPtr Head = FQueued.front();
  FQueued.pop_front();
  Head->Ok = Ok;
  Head->Challenge = Challenge;
  Head->StatusLine = std::move(FBuildStatus);
  Head->Lines = std::move(FBuildLines);
  Head->Bytes = FBuildBytes;
  Head->State = TCommand::TState::Answered;
  // The moved-from buffers are cleared so the next reply starts empty.
  FBuildStatus.clear();
  FBuildLines.clear();
  FHaveStatus = false;
  // Only replies count as read ahead: their sizes are held against MaxReplySize until the owner
  // releases the command.
  if (HasReply(Head->Kind)) {
    FReadAhead.emplace_back(Head, FBuildBytes);
    FReadAheadBytes += FBuildBytes;
  }
  FBuildBytes = 0;
  // Each next head gets a fresh deadline from StartHead; an empty queue stops the timer so an idle
  // connection never times out.
  if (FQueued.empty()) {
    FTimer.Stop();
    FState = TState::Idle;
  } else {
    StartHead();
  }
}

void TSocketConversation::ForgetReleasedReplies() {
  // An expired weak pointer means the owner dropped its last reference; the min keeps the running
  // total from wrapping below zero.
  for (auto It = FReadAhead.begin(); It != FReadAhead.end();) {
    if (It->first.expired()) {
      FReadAheadBytes -= std::min(FReadAheadBytes, It->second);
      It = FReadAhead.erase(It);
    } else {
      ++It;
    }
  }
}

void TSocketConversation::Close() {
  FTimer.Stop();
  for (auto& C : FQueued)
    Drop(*C);
  FQueued.clear();
  FOutput.clear();
  // Inside SocketDisconnect the transport is already closing, so it is not closed twice; FClosing
  // makes the disconnect this close may raise be ignored.
  if (!FInDisconnect) {
    FClosing = true;
    try {
      ClientSocket->Socket()->Close();
    } catch (...) {
      // The handle is gone either way; a failing close changes nothing for the owner.
    }
    FClosing = false;
  }
  // A failed connection stays Failed so Failure and FailedCommand still say why.
  if (FState != TState::Failed)
    FState = TState::Closed;
}

void TSocketConversation::Abort() {
  // On a live connection the abort is recorded as the failure; otherwise there is nothing to
  // report and only the close is needed.
  if (FState == TState::Failed || FState == TState::Closed)
    Close();
  else
    Fail(TFailure::fAborted);
}

void TSocketConversation::RejectReply(const std::string& CommandName) {
  // A connection already given up keeps its first reason.
  if (FState == TState::Failed || FState == TState::Closed)
    return;
  // The caller's name replaces the head's, since the rejected reply was already taken off the
  // queue.
  Fail(TFailure::fOutOfStep);
  FFailedCommand = CommandName;
}

void TSocketConversation::Fail(TFailure Why) {
  // Only the first failure is recorded; later ones, including any raised during the close below,
  // change nothing.
  if (FState == TState::Failed)
    return;
  FFailure = Why;
  FFailedCommand = FQueued.empty() ? std::string() : FQueued.front()->Name;
  FState = TState::Failed;
  // Replies read ahead on a connection that went out of step can no longer be trusted, and
  // too much was held already; those complete before a close or a silence stand.
  if (Why == TFailure::fOutOfStep || Why == TFailure::fTooLong)
    for (auto& [Weak, Bytes] : FReadAhead)
      if (auto C = Weak.lock())
        Drop(*C);
  FReadAhead.clear();
  FReadAheadBytes = 0;
  // Unread input goes with the connection, so ProcessInput stops at its next check.
  FInput.clear();
  FScanFrom = 0;
  Close();
}

void TSocketConversation::Flush() {
  TTcpSocket& Socket = *ClientSocket->Socket();
  while (!FOutput.empty() && FState != TState::Failed && FState != TState::Closed) {
    // SendData takes an int, so at most INT_MAX bytes are offered per call; the loop sends the
    // rest.
    int Count = static_cast<int>(std::min<std::size_t>(FOutput.size(), INT_MAX));
    int Sent = Socket.SendData(FOutput.data(), Count);
    if (Sent > 0) {
      FOutput.erase(0, static_cast<std::size_t>(Sent));
      continue;
    }
    // Would block: the rest goes out from the socket's next write event.
    if (Sent < 0 && Socket.Connected())
      return;
    // A zero, or a negative result on a socket no longer connected, means the bytes cannot go out.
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
  // The buffer grows by what is pending and is cut back to what ReceiveData really gave.
  FInput.resize(Old + static_cast<std::size_t>(Pending));
  int Got = Socket.ReceiveData(FInput.data() + Old, Pending);
  FInput.resize(Old + (Got > 0 ? static_cast<std::size_t>(Got) : 0u));
  if (Got <= 0)
    return;
  // The head is taken before ProcessInput, which may complete and pop it; once answered its own
  // Bytes are reported, since FBuildBytes then belongs to the next reply.
  const TCommandPtr Head = FQueued.empty() ? nullptr : FQueued.front();
  ProcessInput();
  if (Head && Head->ExpectedSize > 0 && OnProgress && FState != TState::Failed) {
    const std::size_t Bytes = Head->State == TCommand::TState::Answered ? Head->Bytes : FBuildBytes;
    OnProgress(FOwner, Head->ExpectedSize, static_cast<int>(std::min<std::size_t>(Bytes, INT_MAX)));
  }
}

void TSocketConversation::ProcessInput() {
  // Used marks the consumed prefix; it is erased once at the end rather than per line.
  std::size_t Used = 0;
  while (FState != TState::Failed) {
    // Recomputed for each line, since TakeLine may complete the head and a handshake, a close or
    // nothing may come next.
    const bool Expecting = !FQueued.empty() && HasReply(FQueued.front()->Kind);
    std::size_t End = FInput.find("\r\n", std::max(Used, FScanFrom));
    if (End == std::string::npos) {
      // A CR at the very end may still be followed by its LF.
      FScanFrom = FInput.size() > Used ? FInput.size() - 1 : Used;
      // A partial line while no reply is expected is already out of step; one that is expected
      // still counts against MaxReplySize, so a line that never ends cannot grow without bound.
      if (!Expecting && FInput.size() > Used)
        Fail(TFailure::fOutOfStep);
      else if (FReadAheadBytes + FBuildBytes + (FInput.size() - Used) > MaxReplySize)
        Fail(TFailure::fTooLong);
      break;
    }
    if (!Expecting) {
      Fail(TFailure::fOutOfStep);
      break;
    }
    std::string Line = FInput.substr(Used, End - Used);
    Used = End + 2;
    FScanFrom = Used;
    TakeLine(std::move(Line));
  }
  // Fail already cleared FInput, so nothing is erased after a failure.
  if (FState == TState::Failed)
    return;
  FInput.erase(0, Used);
  // Keeps FScanFrom relative to the shortened buffer.
  FScanFrom -= std::min(FScanFrom, Used);
}

void TSocketConversation::TakeLine(std::string Line) {
  // The 2 counts the CR LF, so Bytes matches the reply's size on the wire.
  FBuildBytes += Line.size() + 2;
  // Replies read ahead and still held count too: a server answering a full pipeline window
  // with huge headers must not make the client hold them all.
  if (FReadAheadBytes + FBuildBytes > MaxReplySize) {
    Fail(TFailure::fTooLong);
    return;
  }
  if (!FHaveStatus) {
    // A challenge is checked first and only for a SaslStep; it completes the step with Ok false
    // and Challenge set.
    if (FQueued.front()->Kind == TReplyKind::SaslStep && HasStatusWord(Line, "+")) {
      FBuildStatus = std::move(Line);
      CompleteHead(false, true);
      return;
    }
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
    // A "-ERR" and every single-line reply end at the status line; only a positive MultiLine reply
    // goes on to the "." line.
    if (!FBuildOk || FQueued.front()->Kind != TReplyKind::MultiLine)
      CompleteHead(FBuildOk);
    return;
  }
  if (Line == ".") {
    CompleteHead(FBuildOk);
    return;
  }
  // Undoes dot-stuffing: "..x" becomes ".x"; a lone "." was caught above.
  if (!Line.empty() && Line[0] == '.')
    Line.erase(0, 1);
  FBuildLines.push_back(std::move(Line));
}

void TSocketConversation::SocketSecured() {
  // Only a handshake at the head is ended by the secured event.
  if (FState == TState::AwaitingReplies && !FQueued.empty() &&
      FQueued.front()->Kind == TReplyKind::TlsHandshake)
    CompleteHead(true);
}

void TSocketConversation::SocketDisconnect() {
  // A close this object made itself, or one after the connection was already closed, is not the
  // peer's.
  if (FClosing || FState == TState::Closed)
    return;
  FInDisconnect = true;
  // The peer's close ends a ServerClose cleanly only with no bytes unread; a partial line left in
  // FInput, or a close at any other time, is a loss.
  if (FState == TState::AwaitingReplies && FQueued.front()->Kind == TReplyKind::ServerClose &&
      FInput.empty()) {
    CompleteHead(true);
    Close();
  } else {
    Fail(TFailure::fClosed);
  }
  FInDisconnect = false;
}

void TSocketConversation::SocketError(TSocketErrorKind, int& ErrorCode) {
  // Reported here instead of raised by the transport.
  FTransportError = ErrorCode;
  // Zeroing the code stops the transport from raising it; the code is kept for TransportError.
  ErrorCode = 0;
  Fail(TFailure::fTransport);
}

void TSocketConversation::TimerExpired() {
  // A server that neither closes nor sends after its confirmed QUIT has said all it will.
  if (FState == TState::AwaitingReplies && FQueued.front()->Kind == TReplyKind::ServerClose) {
    CompleteHead(true);
    Close();
    return;
  }
  // Any other expiry means the head's reply was not complete in time; Fail names that head.
  Fail(TFailure::fTimeOut);
}
