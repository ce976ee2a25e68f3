#pragma once

#include "net/TcpClient.h"
#include "platform/EventQueue.h"
#include "platform/Object.h"
#include "platform/Timer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Turns the event-driven client socket into command/reply exchanges that look blocking to the
// owner: Talk (or ExpectReply) arms an exchange, WaitReply processes the thread's events until
// it has ended. The owner's handlers judge the reply and set Done.
//
// One reply is capped at MaxReplySize bytes (64 MiB): a server that sends more without ending
// the reply fails the exchange, and the connection is closed (no QUIT is sent).
class TSocketConversation : public TObject {
public:
  using TTalkEvent =
      std::function<void(TObject* Sender, std::uint8_t TalkId, bool& Ok, const std::string& Text)>;
  using TTalkErrorEvent =
      std::function<void(TObject* Sender, std::uint8_t TalkId, std::uint8_t Error)>;
  using TProgressEvent = std::function<void(TObject* Sender, int Total, int Current)>;
  using TNotifyEvent = std::function<void(TObject* Sender)>;

  static constexpr std::size_t MaxReplySize = std::size_t(64) << 20;

  // LastError values beyond the transport's error kinds 0 to 5.
  static constexpr std::uint8_t leTimeOut = 6;
  static constexpr std::uint8_t leNone = 7;

  // Owner is passed as Sender of OnProgress.
  TSocketConversation(TEventQueue& Queue, TObject* Owner);
  ~TSocketConversation() override;
  TSocketConversation(const TSocketConversation&) = delete;
  TSocketConversation& operator=(const TSocketConversation&) = delete;

  void Talk(const std::string& Text, const std::string& AWaitFor, std::uint8_t TalkId);
  void ExpectReply(std::uint8_t TalkId);
  void WaitReply();
  void Cancel();

  int TimeOut = 60;
  std::string WaitFor;
  std::string Reply;
  int ExpectedSize = 0;
  std::uint8_t LastError = leNone;
  std::uint8_t CurrentTalk = 0;
  std::unique_ptr<TTcpClient> ClientSocket;
  bool Waiting = false;
  TTimer Timer;
  bool Done = false;

  TProgressEvent OnProgress;
  TTalkEvent OnReplyDone;
  TTalkErrorEvent OnTalkError;
  TTalkEvent OnReceive;
  TNotifyEvent OnDisconnected;

  void SocketRead(TObject* Sender, TTcpSocket* Socket);
  void SocketDisconnect(TObject* Sender, TTcpSocket* Socket);
  void SocketError(TTcpSocket* Socket, TSocketErrorKind ErrorEvent, int& ErrorCode);
  void TimerExpired(TObject* Sender);

private:
  unsigned TimerInterval() const;

  TEventQueue& FQueue;
  TObject* FOwner;
};
