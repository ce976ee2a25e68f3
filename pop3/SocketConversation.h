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
#include <vector>

// Turns the event-driven client socket into POP3 command/reply exchanges that look blocking to
// the owner: Talk (or ExpectReply) arms an exchange, WaitReply processes the thread's events
// until it has ended.
//
// Replies are framed strictly by CR LF lines, whatever the TCP segmentation: the first line of a
// reply is its status ("+OK" or "-ERR"); a positive multi-line reply then reads lines, undoing
// dot-stuffing, up to the line ".". Bytes after a reply belong to the next expected reply.
//
// Anything that leaves the replies out of step with the commands kills the connection: a missed
// deadline, a status that is neither "+OK" nor "-ERR", bytes while no reply is expected, a reply
// beyond MaxReplySize (which also bounds the replies read ahead and not yet taken, together with
// the one being read), a transport error or a close. The transport is then closed at once, so no
// later command (QUIT above all) can commit anything on a connection whose replies are in doubt.
//
// Expected replies are kept in a queue, in command order, each with its kind. Talk arms one
// exchange whose reply becomes the last reply; Send puts a command in flight beside others (the
// server allows pipelining) and keeps its reply, when complete, in a queue of its own for
// TakeReply, so that replies read ahead never overwrite one another.
class TSocketConversation : public TObject {
public:
  using TProgressEvent = std::function<void(TObject* Sender, int Total, int Current)>;
  using TNotifyEvent = std::function<void(TObject* Sender)>;

  enum class TReplyKind { SingleLine, MultiLine };

  // The exchange at the head of the queue:
  //   Idle          --Talk/ExpectReply-->              InFlight
  //   ReplyComplete --Talk/ExpectReply-->              InFlight
  //   InFlight      --whole reply read-->              ReplyComplete
  //   InFlight      --loss of step, close, Abort-->   Failed
  //   Idle, ReplyComplete --stray bytes, close-->      Failed
  //   Failed        --ExpectReply on a new connection (Reset)--> InFlight
  enum class TExchangeState { Idle, InFlight, ReplyComplete, Failed };

  // Why the connection was given up; fNone while it is in step.
  enum class TFailure { fNone, fTimeOut, fClosed, fTransport, fOutOfStep, fTooLong, fAborted };

  static constexpr std::size_t MaxReplySize = std::size_t(64) << 20;

  // Owner is passed as Sender of OnProgress.
  TSocketConversation(TEventQueue& Queue, TObject* Owner);
  ~TSocketConversation() override;
  TSocketConversation(const TSocketConversation&) = delete;
  TSocketConversation& operator=(const TSocketConversation&) = delete;

  // Queues Text for sending and arms the reply. Unsent bytes go out as the socket accepts them,
  // through the event queue.
  void Talk(const std::string& Text, TReplyKind Kind, std::uint8_t TalkId);
  // A completed reply of a command put in flight with Send.
  struct TReply {
    std::uint8_t TalkId = 0;
    bool Ok = false;
    std::string StatusLine;
    std::vector<std::string> Lines;
    // Its size on the wire, line ends included.
    std::size_t Bytes = 0;
  };
  // Queues Text for sending like Talk, without waiting for earlier replies; its reply goes to
  // the completed replies, in command order, and leaves the last reply alone.
  void Send(const std::string& Text, TReplyKind Kind, std::uint8_t TalkId);
  // Processes events until a reply of Send is complete or the connection failed; true when
  // one can be taken.
  bool WaitQueued();
  // The oldest completed reply of Send; false when none is complete yet.
  bool TakeReply(TReply& Reply);

  // Arms a reply without sending anything (the greeting of a new connection): starts afresh.
  void ExpectReply(std::uint8_t TalkId);
  // Begins TLS on the open connection and arms its end like a reply: WaitReply returns once the
  // connection is secure (ReplyComplete, Done) or has failed, within the same deadline.
  void StartTls(std::uint8_t TalkId);
  // Returns once the armed exchange has completed or the connection failed.
  void WaitReply();
  // Closes the connection at once and fails whatever is in flight. Safe at any time, also from
  // a handler running inside WaitReply.
  void Abort();
  // Closes the connection in good order (after a confirmed QUIT); nothing counts as failed.
  void Close();
  // Gives the connection up as out of step: for a completed reply that frames well but cannot
  // be the answer to the command that was sent.
  void RejectReply();

  TExchangeState State() const { return FState; }
  TFailure Failure() const { return FFailure; }
  // The exchange that was in flight when the connection failed; 0 for none.
  std::uint8_t FailedTalk() const { return FFailedTalk; }
  // The last completed reply: true for "+OK", its status line (without CR LF) and, for a
  // positive multi-line reply, its lines without the final "." and with dot-stuffing undone.
  bool Done() const { return FDone; }
  const std::string& StatusLine() const { return FStatusLine; }
  const std::vector<std::string>& Lines() const { return FLines; }
  // Bytes of the reply in flight or last completed, line ends included (progress figure).
  std::size_t ReplyBytes() const { return FReplyBytes; }

  // Whole exchange deadline in seconds, from arming to the reply's end; 0 waits without limit.
  int TimeOut = 60;
  // Total expected for the next reply armed, for progress reports only; 0 reports nothing.
  int ExpectedSize = 0;
  std::unique_ptr<TTcpClient> ClientSocket;

  TProgressEvent OnProgress;
  TNotifyEvent OnDisconnected;

private:
  struct TExpected {
    std::uint8_t TalkId;
    TReplyKind Kind;
    int ExpectedSize;
    // Sent with Send: the reply goes to FCompleted.
    bool Queued;
  };

  void SocketRead();
  void SocketWrite();
  void SocketSecured();
  void SocketDisconnect();
  void SocketError(TSocketErrorKind Kind, int& ErrorCode);
  void TimerExpired();

  // Consumes every whole line in the input for the replies expected.
  void ProcessInput();
  // One line (without CR LF) of the reply at the head of the queue.
  void TakeLine(std::string Line);
  void CompleteReply();
  // Puts a reply of Kind at the end of the queue; a reply of Send when Queued.
  void Arm(TReplyKind Kind, std::uint8_t TalkId, bool Queued);
  void Flush();
  void Fail(TFailure Why);
  void StartDeadline();
  // Forgets everything of the previous connection: buffers, queue, last reply, failure.
  void Reset();

  TEventQueue& FQueue;
  TObject* FOwner;
  TTimer FTimer;
  TExchangeState FState = TExchangeState::Idle;
  TFailure FFailure = TFailure::fNone;
  std::uint8_t FFailedTalk = 0;
  std::uint8_t FLastTalk = 0;
  std::deque<TExpected> FExpected;
  std::deque<TReply> FCompleted;
  std::size_t FCompletedBytes = 0;
  // The reply being read: its status, and its lines so far.
  bool FBuildOk = false;
  std::string FBuildStatus;
  std::vector<std::string> FBuildLines;
  std::string FInput;
  // Where the search for the next CR LF resumes, so a long line is scanned once.
  std::size_t FScanFrom = 0;
  std::string FOutput;
  bool FHaveStatus = false;
  bool FDone = false;
  std::string FStatusLine;
  std::vector<std::string> FLines;
  std::size_t FReplyBytes = 0;
  // Set while this object closes the transport itself, so the close is not taken for the peer's.
  bool FClosing = false;
  // Set while the transport reports its close, which needs no second close from here.
  bool FInDisconnect = false;
};
