#pragma once

#include "FaultPlan.h"
#include "SimulatedMailbox.h"
#include "VirtualTimeEventQueue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

// A POP3 server on 127.0.0.1 that runs on the client's own event queue and serves a simulated
// mailbox, answering each exchange with the fault the plan has for it. It runs only inside the
// queue's handlers, and its answers are timed on the queue's virtual clock, so a seed gives
// the client the same bytes in the same reads on every run.
//
// It keeps the server's side of the truth: what was asked, what was removed for good (the
// messages marked by DELE when QUIT was answered "+OK"), and how long the client went without
// acting while the server was silent.
class TSimulatedPop3Server {
public:
  struct TRecord {
    // "C: ...", "S: ...", faults and closes, each with its virtual time; PASS is masked.
    std::vector<std::string> Transcript;
    std::vector<std::string> Commands;
    int Connections = 0;
    // QUIT arrived while signed in / before signing in.
    bool QuitInTransaction = false;
    bool QuitInAuthorization = false;
    // QUIT was answered "+OK" while signed in: Removed is gone from the mailbox.
    bool Committed = false;
    std::set<int> Removed;
    // The answer to QUIT reached the client with something else around it (a stray line, a
    // duplicate) before the client closed.
    bool QuitInDoubt = false;
    std::set<int> Marked;
    // Messages whose header was sent ("+OK" to TOP), and whose DELE was refused.
    std::set<int> HeadersSent;
    std::set<int> RemovalsRefused;
    // The kinds of fault the run met, in order, with the command they met.
    std::vector<std::pair<TFaultPlan::TKind, std::string>> Faults;
    // Protocol breaches by the client that the server saw (a body asked for, a bad line).
    std::vector<std::string> Breaches;
    // The longest virtual time the client took to act (send or close) after the later of its
    // own last act and the server's last byte.
    std::int64_t LongestClientWaitMs = 0;
    bool ClientClosed = false;
    bool ServerClosed = false;
  };

  TSimulatedPop3Server(TVirtualTimeEventQueue& Queue, const TSimulatedMailbox& Mailbox,
                       const TFaultPlan& Plan);
  ~TSimulatedPop3Server();
  TSimulatedPop3Server(const TSimulatedPop3Server&) = delete;
  TSimulatedPop3Server& operator=(const TSimulatedPop3Server&) = delete;

  int Port() const { return FPort; }
  const TRecord& Record() const { return FRecord; }
  // The connection is open on both ends as far as the server knows.
  bool ConnectionOpen() const { return FConnection >= 0; }
  std::string TranscriptText() const;

  // Called with the number of each command (1 is the first) as it arrives, before it is
  // answered.
  std::function<void(int Number)> OnCommand;

private:
  enum class TState { Authorization, Transaction, Ended };
  struct TAction {
    enum TWhat { Send, Close, Reset } What;
    std::int64_t At;
    std::string Bytes;
    // Not written to the transcript one by one (a reply sent a byte at a time).
    bool Quiet = false;
    // Bytes around the answer to QUIT that put the client's reading of it in doubt.
    bool Doubt = false;
  };

  void Accept();
  void Readable();
  void Writable();
  void Handle(const std::string& Line);
  // The fault-free answer to a command, and its effect on the mailbox, applied only when the
  // answer is given.
  std::string Answer(const std::string& Verb, const std::vector<std::string>& Args,
                     std::function<void()>& Effect);
  void Schedule(const TFaultPlan::TFault& Fault, const std::string& Reply, bool Quit,
                std::int64_t Received);
  void Emit(TAction::TWhat What, std::int64_t At, std::string Bytes = std::string(),
            bool Quiet = false, bool Doubt = false);
  void ArmTimer();
  void RunHead();
  void Flush();
  void CloseConnection(bool Reset);
  void ClientGone(const std::string& How);
  void ClientActed();
  void Note(const std::string& Text);

  TVirtualTimeEventQueue& FQueue;
  const TSimulatedMailbox& FMailbox;
  const TFaultPlan& FPlan;
  int FListen = -1;
  int FPort = 0;
  TEventQueue::TId FListenWatch = 0;
  int FConnection = -1;
  TEventQueue::TId FConnectionWatch = 0;
  TEventQueue::TId FTimer = 0;
  std::string FInput;
  std::string FOutput;
  std::deque<TAction> FSchedule;
  std::int64_t FLastActivity = 0;
  int FExchange = 0;
  TState FState = TState::Authorization;
  bool FUserGiven = false;
  // Dropped: nothing more is answered.
  bool FSilent = false;
  TRecord FRecord;
};
