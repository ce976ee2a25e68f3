#include "pop3/SocketConversation.h"

#include <chrono>
#include <climits>
#include <thread>

TSocketConversation::TSocketConversation(TEventQueue& Queue, TObject* Owner)
    : ClientSocket(std::make_unique<TTcpClient>(Queue)), Timer(Queue), FQueue(Queue),
      FOwner(Owner) {
  ClientSocket->SetSocketMode(smNonBlocking);
  ClientSocket->OnRead = [this](TObject* Sender, TTcpSocket* Socket) {
    SocketRead(Sender, Socket);
  };
  ClientSocket->OnDisconnect = [this](TObject* Sender, TTcpSocket* Socket) {
    SocketDisconnect(Sender, Socket);
  };
  ClientSocket->Socket()->OnErrorEvent = [this](TTcpSocket* Socket, TSocketErrorKind Kind,
                                                int& Code) { SocketError(Socket, Kind, Code); };
  Timer.SetEnabled(false);
  Timer.OnTimer = [this](TObject* Sender) { TimerExpired(Sender); };
}

TSocketConversation::~TSocketConversation() {
  // The transport goes first; its handle closes without raising events into this object.
  ClientSocket->OnRead = nullptr;
  ClientSocket->OnDisconnect = nullptr;
  ClientSocket->Socket()->OnErrorEvent = nullptr;
  ClientSocket.reset();
}

unsigned TSocketConversation::TimerInterval() const {
  if (TimeOut <= 0)
    return 0;
  if (TimeOut > INT_MAX / 1000)
    return INT_MAX;
  return static_cast<unsigned>(TimeOut) * 1000u;
}

void TSocketConversation::Talk(const std::string& Text, const std::string& AWaitFor,
                               std::uint8_t TalkId) {
  WaitFor = AWaitFor;
  CurrentTalk = TalkId;
  Reply.clear();
  Timer.SetInterval(TimerInterval());
  LastError = leNone;
  Waiting = true;
  Done = false;
  // A socket that keeps refusing the bytes is given up after TimeOut; the wait then times out.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimerInterval());
  while (ClientSocket->Socket()->SendData(Text.data(), static_cast<int>(Text.size())) == -1) {
    if (TimerInterval() != 0 && std::chrono::steady_clock::now() >= Deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TSocketConversation::ExpectReply(std::uint8_t TalkId) {
  WaitFor.clear();
  Reply.clear();
  Timer.SetInterval(TimerInterval());
  Timer.Start();
  ExpectedSize = 0;
  LastError = leNone;
  CurrentTalk = TalkId;
  Waiting = true;
  Done = false;
}

void TSocketConversation::WaitReply() {
  Timer.SetInterval(TimerInterval());
  while (Waiting && !Done) {
    Timer.Start();
    FQueue.PumpEvents();
    if (Waiting && !Done)
      FQueue.WaitForEvents();
  }
  Timer.Stop();
}

void TSocketConversation::Cancel() {
  Timer.Stop();
  LastError = leNone;
  CurrentTalk = 0;
  WaitFor.clear();
  ExpectedSize = 0;
  Waiting = false;
  Done = false;
}

void TSocketConversation::SocketRead(TObject*, TTcpSocket* Socket) {
  int Pending = Socket->PendingLength();
  std::string Chunk(Pending > 0 ? static_cast<std::size_t>(Pending) : 0u, '\0');
  int Got = Pending > 0 ? Socket->ReceiveData(Chunk.data(), Pending) : 0;
  Chunk.resize(Got > 0 ? static_cast<std::size_t>(Got) : 0u);
  if (Reply.size() + Chunk.size() > MaxReplySize) {
    // A reply this long is no POP3 reply: fail the exchange and drop the connection.
    Timer.Stop();
    LastError = eeReceive;
    Done = false;
    Waiting = false;
    ClientSocket->SetActive(false);
    return;
  }
  Reply += Chunk;
  LastError = leNone;
  Timer.Stop();
  if (OnReceive)
    OnReceive(this, CurrentTalk, Done, Chunk);
  if (ExpectedSize > 0 && OnProgress)
    OnProgress(FOwner, ExpectedSize, static_cast<int>(Reply.size()));
  if (!WaitFor.empty() && !Reply.ends_with(WaitFor)) {
    Timer.Start();
    return;
  }
  LastError = leNone;
  ExpectedSize = 0;
  WaitFor.clear();
  Waiting = false;
  if (OnReplyDone)
    OnReplyDone(this, CurrentTalk, Done, Reply);
  CurrentTalk = 0;
}

void TSocketConversation::SocketDisconnect(TObject*, TTcpSocket*) {
  if (OnDisconnected)
    OnDisconnected(this);
  Timer.Stop();
  Waiting = false;
  CurrentTalk = 0;
  WaitFor.clear();
  ExpectedSize = 0;
}

void TSocketConversation::SocketError(TTcpSocket*, TSocketErrorKind ErrorEvent, int& ErrorCode) {
  Timer.Stop();
  LastError = static_cast<std::uint8_t>(ErrorEvent);
  ExpectedSize = 0;
  WaitFor.clear();
  Waiting = false;
  Done = false;
  if (OnTalkError)
    OnTalkError(this, CurrentTalk, LastError);
  CurrentTalk = 0;
  ErrorCode = 0;
}

void TSocketConversation::TimerExpired(TObject*) {
  Timer.Stop();
  LastError = leTimeOut;
  ExpectedSize = 0;
  WaitFor.clear();
  Waiting = false;
  Done = false;
  if (OnTalkError)
    OnTalkError(this, CurrentTalk, leTimeOut);
  CurrentTalk = 0;
}
