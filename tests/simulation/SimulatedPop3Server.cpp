/*
 * Runs a POP3 server on a loopback socket, driven by the virtual-time event queue. It takes one
 * connection, splits its input into CR LF command lines, and answers from the mailbox through a
 * three-state machine: authorization, transaction, ended. Each answer passes through that
 * exchange's planned fault and becomes timed actions in FSchedule. One action runs per timer, and
 * the schedule is held while unsent output waits for a write event. A command's side effect
 * (login, mark, reset, commit) is applied only when its answer is actually given. Everything
 * observed goes into FRecord for the checks: transcript, commands, faults, breaches, marks,
 * removals and the longest wait.
 */
#include "SimulatedPop3Server.h"

#include "fixtures/ScriptedPop3Server.h"
#include "platform/AsciiCase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

using TKind = TFaultPlan::TKind;

// Chosen by Salt modulo 8 through StrayOf.
const std::vector<std::string> StrayLines = {
    "+OK\r\n", "-ERR\r\n", "+OK hello again\r\n", "* OK IMAP4rev1 ready\r\n", "garbage\r\n",
    "\r\n",    ".\r\n",    "+OK\r\n.\r\n",
};
// None of these begins with "+OK" or "-ERR".
const std::vector<std::string> NeitherStatuses = {
    "OK\r\n", "* OK\r\n", "\r\n", "200 OK\r\n", "+\r\n", "-\r\n", "OK +OK\r\n", "ERR\r\n",
};

std::string Upper(std::string Text) {
  for (char& C : Text)
    C = AsciiUpper(C);
  return Text;
}

// Splits on spaces only, collapsing runs of them, so "DELE  3" gives {"DELE", "3"}. Tabs stay
// inside a word.
std::vector<std::string> Words(const std::string& Line) {
  std::vector<std::string> Out;
  std::size_t I = 0;
  while (I < Line.size()) {
    std::size_t Start = Line.find_first_not_of(' ', I);
    if (Start == std::string::npos)
      break;
    std::size_t End = Line.find(' ', Start);
    if (End == std::string::npos)
      End = Line.size();
    Out.push_back(Line.substr(Start, End - Start));
    I = End;
  }
  return Out;
}

// The number an argument names, or -1 when it is no plain decimal number.
int NumberOf(const std::string& Word) {
  // At most nine digits, so stoi cannot overflow an int. "+3", "-1" and "3a" all give -1, while
  // "007" gives 7.
  if (Word.empty() || Word.size() > 9 || Word.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(Word);
}

// Each body line that begins with "." gets another one in front, so ".." goes out as "...". An
// empty body line survives: for "A\r\n\r\n", the lines "A" and "" are emitted, and then Start
// reaches the size and the terminating ".\r\n" is added.
std::string MultiLine(const std::string& Status, const std::string& Body) {
  std::string Out = Status + "\r\n";
  std::size_t Start = 0;
  while (Start < Body.size()) {
    std::size_t End = Body.find("\r\n", Start);
    if (End == std::string::npos)
      End = Body.size();
    std::string Line = Body.substr(Start, End - Start);
    if (!Line.empty() && Line[0] == '.')
      Out += ".";
    Out += Line + "\r\n";
    Start = End + 2;
  }
  return Out + ".\r\n";
}

std::string Shown(const std::string& Bytes) {
  std::string Text = VisibleBytes(Bytes);
  return Text.size() > 160 ? Text.substr(0, 160) + "..." : Text;
}

// Where a fault that cuts an answer cuts it.
std::size_t CutOf(const TFaultPlan::TFault& Fault, const std::string& Reply) {
  // The cut falls in 1..size-1, so at least one byte is sent and at least one withheld; "+OK\r\n"
  // (5 bytes) cuts after 1..4 bytes. A reply under 2 bytes gives 0, and nothing is sent before the
  // reset or close. CutOf uses Salt shifted by 8, while StrayOf uses its low bits.
  return Reply.size() < 2 ? 0
                          : 1 + static_cast<std::size_t>((Fault.Salt >> 8) % (Reply.size() - 1));
}

const std::string& StrayOf(const TFaultPlan::TFault& Fault) {
  return StrayLines[Fault.Salt % StrayLines.size()];
}

// The fault's name and what the transcript's lines do not show of it.
std::string Detail(const TFaultPlan::TFault& Fault, const std::string& Reply) {
  std::string Text = TFaultPlan::Name(Fault.Kind);
  switch (Fault.Kind) {
  case TKind::Late:
    return Text + " by " + std::to_string(Fault.DelayMs) + " ms";
  case TKind::Duplicate:
    // Salt bit 0 is the same test Schedule uses to choose between one write and two.
    return Text + (Fault.Salt & 1 ? " in one write" : " in two writes");
  case TKind::ResetInside:
  case TKind::CloseInside:
    return Text + " after " + std::to_string(CutOf(Fault, Reply)) + " bytes";
  case TKind::StrayBefore:
  case TKind::StrayAfter:
    return Text + ": \"" + VisibleBytes(StrayOf(Fault)) + "\"";
  case TKind::StrayAfterLate:
    return Text + ": \"" + VisibleBytes(StrayOf(Fault)) + "\" " + std::to_string(Fault.DelayMs) +
           " ms later";
  default:
    return Text;
  }
}

} // namespace

TSimulatedPop3Server::TSimulatedPop3Server(TVirtualTimeEventQueue& Queue,
                                           const TSimulatedMailbox& Mailbox, const TFaultPlan& Plan)
    : FQueue(Queue), FMailbox(Mailbox), FPlan(Plan) {
  // The zeroed address has port 0, so the kernel picks a free port, and getsockname then reads it
  // back.
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FListen < 0)
    throw std::runtime_error("simulated server: socket failed");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      ::listen(FListen, 4) != 0 ||
      getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
    ::close(FListen);
    throw std::runtime_error("simulated server: cannot listen on 127.0.0.1");
  }
  FPort = ntohs(Address.sin_port);
  FListenWatch = FQueue.WatchFd(FListen, TEventQueue::evRead, [this](int, unsigned) { Accept(); });
}

// The timer is cancelled and the watches are removed before the sockets close, so no callback
// fires into a destroyed server.
TSimulatedPop3Server::~TSimulatedPop3Server() {
  if (FTimer != 0)
    FQueue.CancelTimer(FTimer);
  FQueue.Unwatch(FListenWatch);
  ::close(FListen);
  if (FConnection >= 0) {
    FQueue.Unwatch(FConnectionWatch);
    ::close(FConnection);
  }
}

std::string TSimulatedPop3Server::TranscriptText() const {
  std::string Out;
  for (const auto& Line : FRecord.Transcript)
    Out += "  " + Line + "\n";
  return Out;
}

void TSimulatedPop3Server::Note(const std::string& Text) {
  FRecord.Transcript.push_back("[" + std::to_string(FQueue.Now()) + " ms] " + Text);
}

void TSimulatedPop3Server::ClientActed() {
  // Gaps are measured from the last activity of either side, because Flush also moves
  // FLastActivity. The value is therefore the longest time the client went quiet after the
  // server's last byte or its own.
  FRecord.LongestClientWaitMs = std::max(FRecord.LongestClientWaitMs, FQueue.Now() - FLastActivity);
  FLastActivity = FQueue.Now();
}

void TSimulatedPop3Server::Accept() {
  int Fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0)
    return;
  ++FRecord.Connections;
  // Only the first connection is served. Any later one is recorded as a breach and closed
  // unanswered.
  if (FRecord.Connections > 1) {
    FRecord.Breaches.push_back("the client opened a second connection");
    ::close(Fd);
    return;
  }
  int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  FConnection = Fd;
  // Write readiness is handled first so pending output drains. Hangup and error go to Readable,
  // where recv reports them as the client's close or failure.
  FConnectionWatch = FQueue.WatchFd(Fd, TEventQueue::evRead, [this](int, unsigned Ready) {
    if (Ready & TEventQueue::evWrite)
      Writable();
    if (Ready & (TEventQueue::evRead | TEventQueue::evHangup | TEventQueue::evError))
      Readable();
  });
  FLastActivity = FQueue.Now();
  Note("connection accepted");
  // The greeting is exchange 0 and takes that plan entry. It is scheduled as a non-QUIT answer.
  const TFaultPlan::TFault& Fault = FPlan.For(0, false);
  std::string Greeting = "+OK POP3 simulation ready\r\n";
  if (Fault.Kind != TKind::None) {
    FRecord.Faults.emplace_back(Fault.Kind, "greeting");
    Note("fault: " + Detail(Fault, Greeting));
  }
  if (Fault.Kind == TKind::Refuse)
    Greeting = "-ERR simulated refusal\r\n";
  else if (Fault.Kind == TKind::NeitherStatus)
    Greeting = NeitherStatuses[Fault.Salt % NeitherStatuses.size()];
  Schedule(Fault, Greeting, false, FQueue.Now());
}

void TSimulatedPop3Server::Readable() {
  char Buffer[4096];
  // Drains the socket until it would block. A return of 0 or an error other than EAGAIN or EINTR
  // ends the connection.
  while (FConnection >= 0) {
    long N = ::recv(FConnection, Buffer, sizeof Buffer, 0);
    // Acknowledged at once, so that a client's pipelined commands held back by Nagle's
    // algorithm go out without the real delay of a delayed acknowledgement.
    int One = 1;
    setsockopt(FConnection, IPPROTO_TCP, TCP_QUICKACK, &One, sizeof One);
    if (N > 0) {
      ClientActed();
      FInput.append(Buffer, static_cast<std::size_t>(N));
      continue;
    }
    if (N < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    ClientActed();
    ClientGone(N == 0 ? "the client closed the connection" : "the client's connection failed");
    return;
  }
  std::size_t End;
  // A partial line stays in FInput for the next read. The loop stops once Handle's callback has
  // closed the connection.
  while (FConnection >= 0 && (End = FInput.find('\n')) != std::string::npos) {
    std::string Line = FInput.substr(0, End + 1);
    FInput.erase(0, End + 1);
    // A bare LF is recorded as a breach. A CR is then inserted so the line is still handled.
    if (Line.size() < 2 || Line[Line.size() - 2] != '\r') {
      FRecord.Breaches.push_back("a command line not ended by CR LF: \"" + Shown(Line) + "\"");
      Line.insert(Line.size() - 1, "\r");
    }
    Handle(Line.substr(0, Line.size() - 2));
  }
}

void TSimulatedPop3Server::Handle(const std::string& Line) {
  // Commands number exchanges from 1, after the greeting's 0.
  ++FExchange;
  const std::vector<std::string> Parts = Words(Line);
  const std::string Verb = Parts.empty() ? std::string() : Upper(Parts[0]);
  const std::vector<std::string> Args(Parts.empty() ? Parts.end() : Parts.begin() + 1, Parts.end());
  const std::string Shown = Verb == "PASS" ? "PASS ****" : Line;
  // The password is kept out of both the command record and the transcript.
  FRecord.Commands.push_back(Verb == "PASS" ? "PASS" : Line);
  Note("C: " + Shown);
  // The callback gets the 1-based command count, which is where a cancel at command number
  // CancelAtCommand fires. It may close the connection, hence the check that follows.
  if (OnCommand)
    OnCommand(static_cast<int>(FRecord.Commands.size()));
  if (FConnection < 0)
    return;
  // After QUIT's answer, further commands are breaches and get no reply.
  if (FState == TState::Ended) {
    FRecord.Breaches.push_back("a command after QUIT was answered: " + Shown);
    return;
  }
  // A QUIT counts even when a silent server leaves it unanswered: the client sent it.
  const bool Quit = Verb == "QUIT";
  // The flag depends on the state at arrival. A QUIT refused in the transaction state still sets
  // QuitInTransaction.
  if (Quit) {
    (FState == TState::Transaction ? FRecord.QuitInTransaction : FRecord.QuitInAuthorization) =
        true;
  }
  // After a Drop fault the server stays silent. Commands are recorded but never answered, and none
  // of their effects apply.
  if (FSilent)
    return;
  const TFaultPlan::TFault& Fault = FPlan.For(FExchange, Quit);
  std::function<void()> Effect;
  // Answer builds the reply and its effect but does not apply the effect.
  std::string Reply = Answer(Verb, Args, Effect);
  if (Fault.Kind != TKind::None) {
    FRecord.Faults.emplace_back(Fault.Kind, Shown);
    Note("fault: " + Detail(Fault, Reply));
  }
  if (Fault.Kind == TKind::Refuse)
    Reply = "-ERR simulated refusal\r\n";
  else if (Fault.Kind == TKind::NeitherStatus)
    Reply = NeitherStatuses[Fault.Salt % NeitherStatuses.size()];
  // A refusal or a non-status line replaces the real answer, so the command's effect is not
  // applied.
  const bool Given = Fault.Kind != TKind::Refuse && Fault.Kind != TKind::NeitherStatus;
  // Every DELE that did not get "+OK" goes into RemovalsRefused, whether the fault or the server
  // refused it. An argument that is not a number goes in as -1.
  if (Verb == "DELE" && (!Given || Reply.compare(0, 3, "+OK") != 0) && !Args.empty())
    FRecord.RemovalsRefused.insert(NumberOf(Args[0]));
  // QUIT removes what was marked only when its "+OK" goes out whole.
  const bool Answered = Given && Fault.Kind != TKind::Drop && Fault.Kind != TKind::Skip &&
                        Fault.Kind != TKind::ResetBefore && Fault.Kind != TKind::ResetInside &&
                        Fault.Kind != TKind::CloseBefore && Fault.Kind != TKind::CloseInside;
  // For commands other than QUIT, the effect applies whenever the answer is given, even if the
  // answer is then dropped or cut. A DELE under Drop is still marked. QUIT commits only when its
  // whole "+OK" is scheduled.
  if (Given && (!Quit || Answered) && Effect)
    Effect();
  // A close follows only a QUIT whose effect set Ended, so a refused QUIT leaves the connection
  // open.
  Schedule(Fault, Reply, Quit && FState == TState::Ended, FQueue.Now());
}

std::string TSimulatedPop3Server::Answer(const std::string& Verb,
                                         const std::vector<std::string>& Args,
                                         std::function<void()>& Effect) {
  const bool In = FState == TState::Transaction;
  // A marked message counts as absent, as it would on a real server, so a repeated DELE or a TOP
  // of it gets "-ERR".
  auto Message = [&](std::size_t Index) {
    const int N = Index < Args.size() ? NumberOf(Args[Index]) : -1;
    return N >= 1 && N <= FMailbox.Count() && FRecord.Marked.count(N) == 0 ? N : -1;
  };
  if (Verb == "USER") {
    // Only the single user name and password compared here are accepted, and only before login.
    if (In || Args.size() != 1 || Args[0] != "alice")
      return "-ERR no such user\r\n";
    Effect = [this] { FUserGiven = true; };
    return "+OK\r\n";
  }
  if (Verb == "PASS") {
    if (In || !FUserGiven || Args.size() != 1 || Args[0] != "secret")
      return "-ERR authentication failed\r\n";
    Effect = [this] { FState = TState::Transaction; };
    return "+OK logged in\r\n";
  }
  // CAPA is answered in any state, including the transaction state.
  if (Verb == "CAPA") {
    if (FMailbox.CapaRefused)
      return "-ERR unknown command\r\n";
    std::string Body = "TOP\r\nUSER\r\n";
    if (FMailbox.UidlListed)
      Body += "UIDL\r\n";
    if (FMailbox.Pipelining)
      Body += "PIPELINING\r\n";
    return MultiLine("+OK capability list follows", Body);
  }
  if (Verb == "QUIT") {
    // In the authorization state, QUIT only ends the session. In the transaction state, it copies
    // the marks into Removed and sets Committed.
    Effect = [this, In] {
      if (In) {
        FRecord.Committed = true;
        FRecord.Removed = FRecord.Marked;
      }
      FState = TState::Ended;
    };
    return "+OK bye\r\n";
  }
  if (!In)
    return "-ERR sign in first\r\n";
  // LIST with an argument falls through to "unknown command". Marked messages are left out of the
  // listing.
  if (Verb == "LIST" && Args.empty()) {
    std::string Body;
    for (int N = 1; N <= FMailbox.Count(); ++N)
      if (FRecord.Marked.count(N) == 0)
        Body += std::to_string(N) + " " + std::to_string(FMailbox.Message(N).Size) + "\r\n";
    return MultiLine("+OK scan listing follows", Body);
  }
  if (Verb == "TOP") {
    const int N = Message(0);
    // Anything but "TOP n 0" is a breach, yet the header is still answered. An unknown or marked
    // number gets "-ERR".
    if (Args.size() != 2 || Args[1] != "0")
      FRecord.Breaches.push_back("TOP asked for body lines: TOP " +
                                 (Args.empty() ? std::string() : Args[0]) + " " +
                                 (Args.size() > 1 ? Args[1] : std::string()));
    if (N < 0)
      return "-ERR no such message\r\n";
    Effect = [this, N] { FRecord.HeadersSent.insert(N); };
    return MultiLine("+OK", FMailbox.Message(N).Header);
  }
  // Refused whenever the mailbox says so, even though CAPA may have listed UIDL.
  if (Verb == "UIDL") {
    if (FMailbox.UidlRefused)
      return "-ERR unknown command\r\n";
    if (!Args.empty()) {
      const int N = Message(0);
      if (N < 0)
        return "-ERR no such message\r\n";
      return "+OK " + std::to_string(N) + " " + FMailbox.Message(N).UniqueId + "\r\n";
    }
    std::string Body;
    for (int N = 1; N <= FMailbox.Count(); ++N)
      if (FRecord.Marked.count(N) == 0)
        Body += std::to_string(N) + " " + FMailbox.Message(N).UniqueId + "\r\n";
    return MultiLine("+OK unique-id listing follows", Body);
  }
  if (Verb == "DELE") {
    const int N = Message(0);
    if (N < 0)
      return "-ERR no such message\r\n";
    Effect = [this, N] { FRecord.Marked.insert(N); };
    return "+OK message deleted\r\n";
  }
  if (Verb == "NOOP")
    return "+OK\r\n";
  if (Verb == "RSET") {
    Effect = [this] { FRecord.Marked.clear(); };
    return "+OK\r\n";
  }
  // RETR is recorded as a breach and then refused as unknown.
  if (Verb == "RETR")
    FRecord.Breaches.push_back("a message body was asked for: RETR");
  return "-ERR unknown command\r\n";
}

void TSimulatedPop3Server::Schedule(const TFaultPlan::TFault& Fault, const std::string& Reply,
                                    bool Quit, std::int64_t Received) {
  // Base is the later of now and the last scheduled action, so an answer never overtakes an
  // earlier one.
  const std::int64_t Base = std::max(FQueue.Now(), FSchedule.empty() ? 0 : FSchedule.back().At);
  // Every answer is whole within 80% of the deadline from the command's arrival.
  const std::int64_t Cap = std::max(Base, Received + FPlan.TimeOutSeconds * 800);
  const std::string& Stray = StrayOf(Fault);
  const std::size_t Cut = CutOf(Fault, Reply);
  bool CloseAfterwards = Quit;
  switch (Fault.Kind) {
  case TKind::None:
  case TKind::Refuse:
  case TKind::NeitherStatus:
    Emit(TAction::Send, Base, Reply);
    break;
  case TKind::Late:
    Emit(TAction::Send, std::min(Base + Fault.DelayMs, Cap), Reply);
    break;
  case TKind::Split: {
    std::vector<std::size_t> Cuts;
    std::uint64_t Salt = Fault.Salt;
    // One to four random cuts, each in 1..size-1. Duplicates are removed, giving two to five
    // pieces.
    const std::size_t Pieces = 1 + Salt % 4;
    for (std::size_t I = 0; I < Pieces && Reply.size() > 1; ++I) {
      Salt = Salt * 6364136223846793005ull + 1442695040888963407ull;
      Cuts.push_back(1 + static_cast<std::size_t>((Salt >> 33) % (Reply.size() - 1)));
    }
    Cuts.push_back(0);
    Cuts.push_back(Reply.size());
    std::sort(Cuts.begin(), Cuts.end());
    Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
    std::int64_t At = Base;
    for (std::size_t I = 0; I + 1 < Cuts.size(); ++I) {
      Emit(TAction::Send, std::min(At, Cap), Reply.substr(Cuts[I], Cuts[I + 1] - Cuts[I]));
      // Each gap is 0..59 ms, taken from Salt shifted 7 bits further per piece. Pieces are clamped
      // to Cap.
      At += static_cast<std::int64_t>((Fault.Salt >> (I * 7)) % 60);
    }
    break;
  }
  case TKind::SplitEveryByte:
    Note("S: (a byte at a time) " + Shown(Reply));
    // Each byte is its own action, and one action runs per timer, so each byte reaches the client
    // in a separate read.
    for (char Byte : Reply)
      Emit(TAction::Send, Base, std::string(1, Byte), true);
    break;
  case TKind::Duplicate:
    if (Fault.Salt & 1) {
      // Only the second copy carries the doubt flag, so QuitInDoubt is set only once duplicate
      // bytes go out.
      Emit(TAction::Send, Base, Reply + Reply, false, Quit);
    } else {
      Emit(TAction::Send, Base, Reply);
      Emit(TAction::Send, Base, Reply, false, Quit);
    }
    break;
  case TKind::Drop:
    // FSilent stops every later answer, and no close is scheduled.
    FSilent = true;
    CloseAfterwards = false;
    break;
  case TKind::Skip:
    CloseAfterwards = false;
    break;
  case TKind::ResetBefore:
  case TKind::CloseBefore:
    Emit(Fault.Kind == TKind::ResetBefore ? TAction::Reset : TAction::Close, Base);
    CloseAfterwards = false;
    break;
  case TKind::ResetInside:
  case TKind::CloseInside:
    // When the reply is under 2 bytes, nothing is sent before the reset or close.
    if (Cut > 0)
      Emit(TAction::Send, Base, Reply.substr(0, Cut));
    Emit(Fault.Kind == TKind::ResetInside ? TAction::Reset : TAction::Close, Base);
    CloseAfterwards = false;
    break;
  case TKind::CloseAfter:
    Emit(TAction::Send, Base, Reply);
    // The server closes after this answer even when the command is not QUIT.
    CloseAfterwards = true;
    break;
  case TKind::StrayBefore:
    if (Fault.Salt & 1) {
      // In both orders, the stray line carries the doubt flag.
      Emit(TAction::Send, Base, Stray + Reply, false, Quit);
    } else {
      Emit(TAction::Send, Base, Stray, false, Quit);
      Emit(TAction::Send, Base, Reply);
    }
    break;
  case TKind::StrayAfter:
    Emit(TAction::Send, Base, Reply);
    Emit(TAction::Send, Base, Stray, false, Quit);
    break;
  case TKind::StrayAfterLate:
    Emit(TAction::Send, Base, Reply);
    Emit(TAction::Send, Base + Fault.DelayMs, Stray, false, Quit);
    break;
  case TKind::QuitNoClose:
    Emit(TAction::Send, Base, Reply);
    CloseAfterwards = false;
    break;
  }
  // The close is due with the last scheduled action.
  if (CloseAfterwards)
    Emit(TAction::Close, FSchedule.empty() ? Base : FSchedule.back().At);
}

void TSimulatedPop3Server::Emit(TAction::TWhat What, std::int64_t At, std::string Bytes, bool Quiet,
                                bool Doubt) {
  // Clamping keeps FSchedule ordered by time. Only the first action into an empty queue arms the
  // timer, because otherwise the running timer or a pending write owns the head.
  if (!FSchedule.empty())
    At = std::max(At, FSchedule.back().At);
  FSchedule.push_back(TAction{What, At, std::move(Bytes), Quiet, Doubt});
  if (FSchedule.size() == 1)
    ArmTimer();
}

void TSimulatedPop3Server::ArmTimer() {
  // No timer runs while output waits for the socket; Writable re-arms once the output drains.
  if (FTimer != 0 || FSchedule.empty() || !FOutput.empty())
    return;
  const std::int64_t Wait = std::max<std::int64_t>(0, FSchedule.front().At - FQueue.Now());
  FTimer = FQueue.StartTimer(static_cast<unsigned>(Wait), [this] {
    // FTimer is cleared before RunHead, so that RunHead's ArmTimer can start the next one.
    FTimer = 0;
    RunHead();
  });
}

// One action per timer: pieces due at the same moment still reach the client in separate reads.
void TSimulatedPop3Server::RunHead() {
  // A close the client made meanwhile is taken first: bytes sent after it never reached it.
  if (FConnection >= 0)
    Readable();
  if (FSchedule.empty() || FConnection < 0)
    return;
  // If the head is not yet due, the timer is re-armed for it instead.
  if (FSchedule.front().At > FQueue.Now()) {
    ArmTimer();
    return;
  }
  TAction Action = std::move(FSchedule.front());
  FSchedule.pop_front();
  switch (Action.What) {
  case TAction::Send:
    if (!Action.Quiet)
      Note("S: " + Shown(Action.Bytes));
    // QuitInDoubt is set when the doubtful bytes actually go out, not when they are planned. A
    // close or reset before then never sets it.
    if (Action.Doubt)
      FRecord.QuitInDoubt = true;
    FOutput += Action.Bytes;
    Flush();
    break;
  case TAction::Close:
  case TAction::Reset:
    // The return skips ArmTimer, because the close has emptied the schedule.
    CloseConnection(Action.What == TAction::Reset);
    return;
  }
  ArmTimer();
}

void TSimulatedPop3Server::Flush() {
  while (!FOutput.empty() && FConnection >= 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    long N = ::send(FConnection, FOutput.data(), FOutput.size(), MSG_NOSIGNAL);
    if (N > 0) {
      FOutput.erase(0, static_cast<std::size_t>(N));
      FLastActivity = FQueue.Now();
      continue;
    }
    if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A partial send leaves the rest in FOutput and watches for write readiness. Writable
      // continues from there.
      FQueue.SetWatchEvents(FConnectionWatch, TEventQueue::evRead | TEventQueue::evWrite);
      return;
    }
    ClientGone("sending to the client failed");
    return;
  }
  // Once the output is empty, only reads are watched again.
  if (FConnection >= 0)
    FQueue.SetWatchEvents(FConnectionWatch, TEventQueue::evRead);
}

void TSimulatedPop3Server::Writable() {
  Flush();
  ArmTimer();
}

void TSimulatedPop3Server::CloseConnection(bool Reset) {
  if (FConnection < 0)
    return;
  if (Reset) {
    // Linger on with a zero timeout makes close send a reset.
    linger Now{1, 0};
    setsockopt(FConnection, SOL_SOCKET, SO_LINGER, &Now, sizeof Now);
  }
  Note(Reset ? "server resets the connection" : "server closes the connection");
  FQueue.Unwatch(FConnectionWatch);
  ::close(FConnection);
  FConnection = -1;
  FRecord.ServerClosed = true;
  // Nothing scheduled or buffered goes out after the close.
  FSchedule.clear();
  FOutput.clear();
}

void TSimulatedPop3Server::ClientGone(const std::string& How) {
  Note(How);
  // Recorded apart from ServerClosed, so the checks can tell which side ended the connection.
  FRecord.ClientClosed = true;
  FQueue.Unwatch(FConnectionWatch);
  ::close(FConnection);
  FConnection = -1;
  FSchedule.clear();
  FOutput.clear();
}
