#pragma once

#include "net/TcpClient.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "platform/Timer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Turns the event-driven client socket into POP3 commands and replies that look blocking to the
// owner: Send queues a command, Wait processes the thread's events until that command has its
// reply or the connection failed. Commands wait in one queue, in the order sent, and replies are
// paired with them in that order; how many the owner lets go out before waiting is its window
// (one when the server does not pipeline).
//
// Replies are framed strictly by CR LF lines, whatever the TCP segmentation: the first line of a
// reply is its status ("+OK" or "-ERR", or a SASL challenge where a SASL step asks for one); a
// positive multi-line reply then reads lines, undoing dot-stuffing, up to the line ".". Bytes
// after a reply belong to the next command's reply.
//
// Anything that leaves the replies out of step with the commands kills the connection: a missed
// deadline, a status that is none of these, bytes while no reply is expected (also
// when they are found just before a command goes out), a reply beyond MaxReplySize (which also
// bounds the replies read ahead and still held by the owner), a transport error or a close. The
// transport is then closed at once, so no later command (QUIT above all) can commit anything on
// a connection whose replies are in doubt.
class TSocketConversation : public TObject {
public:
  using TProgressEvent = std::function<void(TObject* Sender, int Total, int Current)>;

  enum class TReplyKind {
    SingleLine,
    MultiLine,
    // No reply: the TLS handshake run on the open connection; it ends once the connection is
    // secure. Plain bytes still unread when it starts put the connection out of step.
    TlsHandshake,
    // No reply: the server's close after a confirmed QUIT. It ends when the server closes or its
    // own wait runs out; any byte instead puts the connection out of step.
    ServerClose,
    // One step of a SASL exchange (AUTH and the responses after it): the reply is one line, a
    // challenge ("+" alone or "+ " and its text), "+OK" or "-ERR". The command's line goes out
    // even when it is empty: that is the empty response.
    SaslStep,
  };

  // One command and, once answered, its reply.
  struct TCommand {
    // What goes on the wire, without CR LF; empty for the greeting, the handshake and the close.
    std::string Text;
    TReplyKind Kind = TReplyKind::SingleLine;
    // How failures name it: "TOP 2", "PASS", "the greeting"; never a password.
    std::string Name;
    // Total expected for the reply, for progress reports only; 0 reports nothing.
    int ExpectedSize = 0;
    // Longest wait for a ServerClose in milliseconds; other commands use the conversation's
    // TimeOut.
    int CloseWaitMs = 1000;

    // Waiting: not answered yet. Answered: Ok, StatusLine and Lines hold the reply. Dropped: the
    // connection failed first, or after the reply was read ahead and before anyone took it.
    enum class TState { Waiting, Answered, Dropped } State = TState::Waiting;
    // "+OK"; the status line without CR LF; for a positive multi-line reply its lines without
    // the final "." and with dot-stuffing undone.
    bool Ok = false;
    // A SaslStep answered by a challenge; StatusLine holds it, Ok is false.
    bool Challenge = false;
    std::string StatusLine;
    std::vector<std::string> Lines;
    // The reply's size on the wire, line ends included.
    std::size_t Bytes = 0;
  };
  using TCommandPtr = std::shared_ptr<TCommand>;
  static TCommandPtr Command(std::string Text, TReplyKind Kind, std::string Name);

  // The connection:
  //   Closed   --Send(greeting: no text, no connection yet)-->   AwaitingReplies
  //   Failed   --Send(greeting)-->                               AwaitingReplies
  //   Idle     --Send-->                                         AwaitingReplies
  //   AwaitingReplies --Send-->                                  AwaitingReplies
  //   AwaitingReplies --last queued reply complete-->            Idle
  //   AwaitingReplies --ServerClose ends (close or its wait)-->  Closed
  //   AwaitingReplies, Idle --loss of step, close, Abort-->      Failed
  //   Idle     --Close-->                                        Closed
  enum class TState { Closed, Idle, AwaitingReplies, Failed };

  // Why the connection was given up; fNone while it is in step.
  enum class TFailure { fNone, fTimeOut, fClosed, fTransport, fOutOfStep, fTooLong, fAborted };

  static constexpr std::size_t MaxReplySize = std::size_t(64) << 20;

  // Owner is passed as Sender of OnProgress.
  TSocketConversation(TEventQueue& Queue, TObject* Owner);
  ~TSocketConversation() override;
  TSocketConversation(const TSocketConversation&) = delete;
  TSocketConversation& operator=(const TSocketConversation&) = delete;

  // Queues the command and its text for sending; the bytes go out as the socket accepts them,
  // through the event queue. A command without text while no connection is open is the greeting
  // of a new one: everything of the previous connection is forgotten, and the owner then opens
  // the transport. On a failed connection the command is dropped at once.
  void Send(const TCommandPtr& Command);
  // Processes events until Command is answered or dropped; true when answered.
  bool Wait(const TCommandPtr& Command);
  // Closes the connection at once and drops whatever is queued. Safe at any time, also from a
  // handler running inside Wait.
  void Abort();
  // Closes the connection in good order (after a confirmed QUIT); nothing counts as failed.
  void Close();
  // Gives the connection up as out of step: for a reply that frames well but cannot be the
  // answer to the command that was sent.
  void RejectReply(const std::string& CommandName);

  TState State() const { return FState; }
  TFailure Failure() const { return FFailure; }
  // The name of the command whose reply was awaited when the connection failed; empty for none.
  const std::string& FailedCommand() const { return FFailedCommand; }
  // The transport's error code (Windows Sockets numbering) when it failed; 0 otherwise.
  int TransportError() const { return FTransportError; }

  // Whole exchange deadline in seconds, from the command to its reply's end; 0 waits without
  // limit.
  int TimeOut = 60;
  std::unique_ptr<TTcpClient> ClientSocket;

  TProgressEvent OnProgress;

private:
  void SocketRead();
  void SocketWrite();
  void SocketSecured();
  void SocketDisconnect();
  void SocketError(TSocketErrorKind Kind, int& ErrorCode);
  void TimerExpired();

  // Reads bytes that came while nothing was asked, before a command could take them for its
  // reply; false when that failed the connection.
  bool TakeStrayBytes();
  // Consumes every whole line in the input for the commands queued.
  void ProcessInput();
  // One line (without CR LF) of the reply at the head of the queue.
  void TakeLine(std::string Line);
  // The head of the queue is answered (or, for the handshake and the close, ended).
  void CompleteHead(bool Ok, bool Challenge = false);
  // Starts the head's deadline, or TLS for a handshake at the head.
  void StartHead();
  void Flush();
  void Fail(TFailure Why);
  // Forgets the replies read ahead that the owner no longer holds.
  void ForgetReleasedReplies();
  void Reset();

  TEventQueue& FQueue;
  TObject* FOwner;
  TTimer FTimer;
  TState FState = TState::Closed;
  TFailure FFailure = TFailure::fNone;
  std::string FFailedCommand;
  int FTransportError = 0;
  std::deque<TCommandPtr> FQueued;
  // Answered replies the owner may still hold, with their sizes: they count against
  // MaxReplySize together with the reply being read.
  std::deque<std::pair<std::weak_ptr<TCommand>, std::size_t>> FReadAhead;
  std::size_t FReadAheadBytes = 0;
  // The reply being read: its status, lines and bytes so far.
  bool FHaveStatus = false;
  bool FBuildOk = false;
  std::string FBuildStatus;
  std::vector<std::string> FBuildLines;
  std::size_t FBuildBytes = 0;
  std::string FInput;
  // Where the search for the next CR LF resumes, so a long line is scanned once.
  std::size_t FScanFrom = 0;
  std::string FOutput;
  // Set while this object closes the transport itself, so the close is not taken for the peer's.
  bool FClosing = false;
  // Set while the transport reports its close, which needs no second close from here.
  bool FInDisconnect = false;
};
