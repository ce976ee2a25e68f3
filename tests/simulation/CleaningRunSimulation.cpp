/*
 * Runs one simulated mailbox-cleaning session from a seed and judges it against the rules the
 * client must keep. The seed feeds a TSeededRandom that draws, in a fixed order, the mailbox, the
 * time-out, the fault plan and whether the client pipelines; Describe repeats exactly that order
 * to reproduce a scenario without running it. Run wires a virtual-time event queue, a recording
 * user interface, the commands and a simulated POP3 server together, optionally arms a cancel, and
 * calls CleanMailbox. It then compares the server's record, the notices shown and the reported
 * result, collecting each broken rule as a violation string, and builds a replay report.
 */
#include "CleaningRunSimulation.h"

#include "VirtualTimeEventQueue.h"
#include "app/RecordingUserInterface.h"
#include "platform/AsciiCase.h"
#include "pop3/Pop3Session.h"

#include <algorithm>
#include <chrono>

namespace {

using TKind = TFaultPlan::TKind;

// These are compared verbatim with user interface lines. The substr(8) calls below drop the
// "Notice: " prefix.
const std::string NoneFound = "Notice: No virused email found.";
const std::string Removed = "Notice: Detected viruses were removed from server.";
const std::string CancelNotice = "Notice: Operation was canceled. No emails were deleted.";

// The client's deadline per exchange, in seconds.
const std::vector<int> TimeOuts = {1, 2, 5, 30};

// Keeps the text before the first space and upper-cases it, so "retr 3" gives "RETR"; a command
// without a space is taken whole.
std::string Verb(const std::string& Command) {
  std::string V = Command.substr(0, Command.find(' '));
  for (char& C : V)
    C = AsciiUpper(C);
  return V;
}

// Formats a set such as {1, 3, 5} as "{1 3 5}"; an empty set gives "{}".
std::string Numbers(const std::set<int>& Set) {
  std::string Out = "{";
  for (int N : Set)
    Out += (Out.size() > 1 ? " " : "") + std::to_string(N);
  return Out + "}";
}

std::string OutcomeName(const TCommandResult& R) {
  return R.Completed() ? "Completed" : R.Cancelled() ? "Cancelled" : "Failed";
}

std::size_t CountOf(const std::vector<std::string>& Lines, const std::string& Line) {
  return static_cast<std::size_t>(std::count(Lines.begin(), Lines.end(), Line));
}

// Faults that may make the client take one answer for another's without being able to tell.
bool Misleads(TKind Kind) {
  return Kind == TKind::Duplicate || Kind == TKind::Skip || Kind == TKind::StrayBefore ||
         Kind == TKind::StrayAfter || Kind == TKind::StrayAfterLate;
}

// Faults after which the run cannot reach a commit.
bool Ends(TKind Kind, const std::string& Verb) {
  // A refusal ends the run only at the greeting, USER, PASS or LIST. A refusal of any other
  // command lets the run go on.
  switch (Kind) {
  case TKind::Drop:
  case TKind::ResetBefore:
  case TKind::ResetInside:
  case TKind::CloseBefore:
  case TKind::CloseInside:
  case TKind::CloseAfter:
  case TKind::NeitherStatus:
    return true;
  case TKind::Refuse:
    return Verb == "GREETING" || Verb == "USER" || Verb == "PASS" || Verb == "LIST";
  default:
    return false;
  }
}

} // namespace

TCleaningRunSimulation::TOutcome TCleaningRunSimulation::Run(std::uint64_t Seed,
                                                             const TOptions& Options) {
  TOutcome Out;
  Out.Seed = Seed;
  // The draws must stay in this order and match Describe, or a seed would replay a different
  // scenario.
  TSeededRandom Random(Seed);
  const TSimulatedMailbox Mailbox = TSimulatedMailbox::Generate(Random);
  const int TimeOut = Random.Pick(TimeOuts);
  const TFaultPlan Plan = TFaultPlan::Generate(Random, TimeOut, Options.WithCancel);
  // Some clients talk one command at a time even to a server that offers pipelining.
  const bool ClientPipelines = !Random.Chance(200);

  TVirtualTimeEventQueue Queue;
  TRecordingUserInterface UI(Queue);
  TCommands Commands(UI, Queue, Options.SettingsFile);
  TSimulatedPop3Server Server(Queue, Mailbox, Plan);
  TMailSettings Settings;
  Settings.Host = "127.0.0.1";
  Settings.Port = Server.Port();
  Settings.User = "alice";
  Settings.Password = "secret";
  Settings.FilterText = Mailbox.Keyword;
  Commands.ApplySettings(Settings);
  Commands.SetTimeOut(TimeOut);
  // A factory from the options takes priority over the pipelining draw. Otherwise a non-pipelining
  // draw installs sessions with AllowPipelining off.
  if (Options.SessionFactory)
    Commands.SetSessionFactory(Options.SessionFactory);
  else if (!ClientPipelines)
    Commands.SetSessionFactory([](const TMailSettings&, TEventQueue& Queue) {
      auto Session = std::make_unique<TPop3Session>(Queue);
      Session->AllowPipelining = false;
      return std::unique_ptr<TMailboxSession>(std::move(Session));
    });

  // Both hooks check CancelFired, so at most one cancel fires even when both are armed.
  bool UnderWayAtCancel = false;
  int Pumps = 0;
  if (Plan.CancelAtPump >= 0)
    UI.OnPump = [&] {
      if (Pumps++ == Plan.CancelAtPump && !Out.CancelFired) {
        Out.CancelFired = true;
        UnderWayAtCancel = true;
        Commands.Cancel();
      }
    };
  if (Plan.CancelAtCommand >= 0)
    Server.OnCommand = [&](int Number) {
      if (Number == Plan.CancelAtCommand && !Out.CancelFired) {
        Out.CancelFired = true;
        UnderWayAtCancel = Commands.Session() != nullptr && Commands.Session()->Alive();
        Commands.Cancel();
      }
    };

  std::vector<std::string>& V = Out.Violations;
  const auto Start = std::chrono::steady_clock::now();
  try {
    Out.Result = Commands.CleanMailbox();
  } catch (const TVirtualTimeEventQueue::ENothingToWaitFor& E) {
    V.push_back(std::string("the client hung: ") + E.what());
  } catch (const std::exception& E) {
    V.push_back(std::string("an exception left the cleaning run: ") + E.what());
  } catch (...) {
    V.push_back("an exception of unknown type left the cleaning run");
  }
  // A run that threw has no result: it is held to what a failure may do.
  if (!V.empty()) {
    Out.Result.Outcome = TCommandResult::TOutcome::Failed;
    Out.Result.Reason = "(no result: " + V.front() + ")";
  }
  // RealMs is wall-clock time; VirtualMs is the queue's simulated clock.
  Out.RealMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  Out.VirtualMs = Queue.Now();
  // The server takes the client's close, which is already on its way.
  for (int I = 0; I < 5 && Server.ConnectionOpen() && !Server.Record().ServerClosed; ++I)
    Queue.PumpEvents();

  const TSimulatedPop3Server::TRecord& Rec = Server.Record();
  Out.Transcript = Rec.Transcript;
  const TCommandResult& R = Out.Result;
  // The worm's messages and those the user's keyword catches.
  const std::vector<int> WantedList = Mailbox.WantedNumbers();
  const std::set<int> Worms(WantedList.begin(), WantedList.end());
  // Only lines starting with "Notice: ", in order shown; duplicates are kept, so counts can be
  // checked.
  const std::vector<std::string> Notices = UI.Only("Notice: ");

  // Both flags accumulate over all recorded faults. Faults on QUIT are skipped here and judged
  // separately below. The server records the greeting as "greeting", which is mapped to "GREETING"
  // so that Ends can match it.
  bool Misleading = false, Ended = false;
  for (const auto& [Kind, Command] : Rec.Faults) {
    Out.FaultsMet.insert(Kind);
    const std::string V0 = Command == "greeting" ? "GREETING" : Verb(Command);
    if (V0 == "QUIT")
      continue;
    Misleading = Misleading || Misleads(Kind);
    Ended = Ended || Ends(Kind, V0);
  }

  // Only the worm's messages.
  for (int N : Rec.Removed)
    if (Worms.count(N) == 0)
      V.push_back("innocent message " + std::to_string(N) + " was removed from the server");
  // An innocent message marked while the client could have been misled is only flagged in the
  // outcome, not counted as a violation.
  for (int N : Rec.Marked)
    if (Worms.count(N) == 0) {
      if (Misleading)
        Out.InnocentMarkedWhenMisled = true;
      else
        V.push_back("innocent message " + std::to_string(N) + " was marked by DELE");
    }

  // The outcome reported against what the server did.
  const bool Success = CountOf(Notices, NoneFound) + CountOf(Notices, Removed) > 0;
  // A completed run must have committed, reported the server's exact removal count and shown
  // exactly one success notice.
  if (R.Completed()) {
    if (!Rec.Committed)
      V.push_back("Completed, but the server never answered QUIT \"+OK\" while signed in");
    if (Rec.QuitInDoubt)
      V.push_back("Completed, though the answer to QUIT came with more lines around it");
    if (static_cast<std::size_t>(R.Removed) != Rec.Removed.size())
      V.push_back("Completed with " + std::to_string(R.Removed) + " reported removed, but the " +
                  "server removed " + Numbers(Rec.Removed));
    // One success notice: "none found" only when nothing was recognised, the removal notice
    // whenever the server removed something. (A run whose every removal was refused still
    // shows the removal notice after the refusals: the commands count what they recognised.)
    if (CountOf(Notices, NoneFound) + CountOf(Notices, Removed) != 1)
      V.push_back("Completed without exactly one success notice");
    if (!Rec.Removed.empty() && CountOf(Notices, Removed) != 1)
      V.push_back("the server removed " + Numbers(Rec.Removed) + ", but \"" + Removed.substr(8) +
                  "\" was not shown");
    if (CountOf(Notices, NoneFound) != 0 && R.Found != 0)
      V.push_back("\"" + NoneFound.substr(8) + "\" shown with " + std::to_string(R.Found) +
                  " messages recognised");
  } else {
    if (Success)
      V.push_back("the run did not complete, but a success notice was shown");
    // Removals can happen only at QUIT, so a run that did not complete must say it failed with the
    // commit sent.
    if (!Rec.Removed.empty() && !(R.Failed() && R.CommitSent))
      V.push_back("the server removed " + Numbers(Rec.Removed) +
                  " at QUIT, but the result does not say that the commit had gone out");
  }
  if (Rec.QuitInTransaction && R.Cancelled())
    V.push_back("cancelled after QUIT had gone out, and reported that no emails were deleted");
  // Saying that the commit had gone out when it had not only overstates the doubt; claiming
  // completion is another matter.
  if (!Rec.QuitInTransaction && R.Completed())
    V.push_back("Completed, but the server never received QUIT");
  if (Ended && !Misleading && Rec.QuitInTransaction)
    V.push_back("QUIT was sent after the connection could no longer be trusted");
  for (const auto& B : Rec.Breaches)
    V.push_back("protocol breach: " + B);

  // Cancel.
  if (R.Cancelled() != (CountOf(Notices, CancelNotice) == 1))
    V.push_back("the cancel notice does not match the outcome " + OutcomeName(R));
  if (R.Cancelled() && !Out.CancelFired)
    V.push_back("Cancelled, but nobody cancelled");
  // Once QUIT has gone out a cancel can no longer undo it: the honest end is then a failure
  // that says the commit had gone out.
  // A cancel while a refused login is ended politely changes nothing: the refusal stands.
  const bool CancelTooLate = (Rec.QuitInTransaction && R.Failed() && R.CommitSent) ||
                             R.Failure == TCommandResult::TFailure::LoginRefused;
  if (Out.CancelFired && UnderWayAtCancel && !R.Cancelled() && !CancelTooLate)
    V.push_back("cancelled while the run was under way, but it ended " + OutcomeName(R));

  // Deadlines and the end of the connection.
  const std::int64_t Bound = std::max(TimeOut, 1) * 1000 + 50;
  if (Rec.LongestClientWaitMs > Bound)
    V.push_back("the client sat " + std::to_string(Rec.LongestClientWaitMs) +
                " ms with the server silent, beyond its deadline of " + std::to_string(TimeOut) +
                " s");
  // Each command plus three spare exchanges gets the time-out and one more second. For example, 4
  // commands with a 2 s time-out allow (4+3)*3000 = 21000 virtual ms.
  const std::int64_t RunBound =
      static_cast<std::int64_t>(Rec.Commands.size() + 3) * (TimeOut * 1000 + 1000);
  if (Out.VirtualMs > RunBound)
    V.push_back("the run took " + std::to_string(Out.VirtualMs) + " virtual ms for " +
                std::to_string(Rec.Commands.size()) + " commands");
  if (Out.RealMs > 10000)
    V.push_back("the run took " + std::to_string(static_cast<long long>(Out.RealMs)) +
                " ms of real time");
  if (Server.ConnectionOpen() && !Rec.ServerClosed)
    V.push_back("the client left its connection open after the run");
  // The last two log lines must be exactly the cursor reset followed by the button re-enabled.
  if (UI.Log.size() < 2 || UI.Log[UI.Log.size() - 2] != "Cursor: normal" ||
      UI.Log.back() != "Button: enabled")
    V.push_back("the busy cursor and the clean button were not restored at the end");

  // Runs whose outcome is certain.
  if (!Misleading && !Ended && !Out.CancelFired && V.empty()) {
    // The exact checks below apply only when no fault misled or ended the run, no cancel fired and
    // no rule has been broken yet.
    Out.OutcomeCertain = true;
    // Suppose the worms are {2, 5}, headers were sent for both and the removal of 5 was refused.
    // Then Recognised is {2, 5}, Expected is {2}, and exactly one refused-removal notice must be
    // shown.
    std::set<int> Recognised, Expected;
    for (int N : Worms)
      if (Rec.HeadersSent.count(N) != 0) {
        Recognised.insert(N);
        if (Rec.RemovalsRefused.count(N) == 0)
          Expected.insert(N);
      }
    const TKind Quit = Plan.Quit.Kind;
    // A QUIT fault of any of these kinds, or an answer in doubt, leaves the commit unknown, so the
    // run must fail with CommitSent.
    const bool QuitFails = Quit == TKind::Refuse || Quit == TKind::NeitherStatus ||
                           Quit == TKind::Drop || Quit == TKind::Skip ||
                           Quit == TKind::ResetBefore || Quit == TKind::ResetInside ||
                           Quit == TKind::CloseBefore || Quit == TKind::CloseInside;
    if (!Rec.QuitInTransaction)
      V.push_back("a run without a fault that ends it never reached QUIT (" + OutcomeName(R) +
                  ": " + R.Reason + ")");
    else if (QuitFails || Rec.QuitInDoubt) {
      if (!R.Failed() || !R.CommitSent)
        V.push_back(std::string("QUIT ") + TFaultPlan::Name(Quit) +
                    ", but the run did not fail with the commit gone out");
    } else {
      if (!R.Completed())
        V.push_back("a run whose faults all leave it whole ended " + OutcomeName(R) + ": " +
                    R.Reason);
      if (Rec.Removed != Expected)
        V.push_back("the server removed " + Numbers(Rec.Removed) + ", expected " +
                    Numbers(Expected));
      if (static_cast<std::size_t>(R.Found) != Recognised.size())
        V.push_back("Found is " + std::to_string(R.Found) + ", but " +
                    std::to_string(Recognised.size()) + " messages were recognised");
      if (CountOf(Notices, NoneFound) != (Recognised.empty() ? 1u : 0u))
        V.push_back("\"" + NoneFound.substr(8) + "\" does not match the " +
                    std::to_string(Recognised.size()) + " messages recognised");
      // Counts notices whose first 24 characters match this prefix.
      std::size_t RefusedShown = 0;
      for (const auto& N : Notices)
        RefusedShown += N.compare(0, 24, "Notice: Cannot delete no") == 0 ? 1 : 0;
      if (RefusedShown != Recognised.size() - Expected.size())
        V.push_back(std::to_string(RefusedShown) + " refused removals shown, " +
                    std::to_string(Recognised.size() - Expected.size()) + " refused");
    }
    // The first cell of each row is read as a message number. An empty row counts as -1, and a
    // non-numeric cell as 0 through atoi.
    std::set<int> Rows;
    for (const auto& Row : UI.Rows)
      Rows.insert(Row.Cells.empty() ? -1 : std::atoi(Row.Cells[0].c_str()));
    if (Rows != Recognised)
      V.push_back("rows shown for " + Numbers(Rows) + ", expected the recognised worms " +
                  Numbers(Recognised));
  }

  {
    // The first line names the seed and the variable to set to replay it.
    std::string& Rep = Out.Report;
    Rep = "seed " + std::to_string(Seed) + (Options.WithCancel ? " (with cancel)" : "") +
          "; replay with VELTRANE_SIM_SEED=" + std::to_string(Seed) + "\n";
    Rep += Mailbox.Describe();
    if (!ClientPipelines)
      Rep += "the client does not pipeline\n";
    // Run passes the number of commands actually sent. Describe below has no run and passes an
    // estimate from the mailbox size.
    Rep += "plan: " + Plan.Describe(static_cast<int>(Rec.Commands.size()));
    Rep += "transcript:\n" + Server.TranscriptText();
    Rep += "result: " + OutcomeName(R) + ", reason \"" + R.Reason + "\", in flight \"" +
           R.InFlight + "\", commit sent " + (R.CommitSent ? "yes" : "no") + ", found " +
           std::to_string(R.Found) + ", removed " + std::to_string(R.Removed) + "\n";
    Rep += "server: marked " + Numbers(Rec.Marked) + ", removed " + Numbers(Rec.Removed) +
           (Rec.Committed ? " (committed)" : " (not committed)") + "\n";
    Rep += "user interface (without the skipped messages):\n";
    // Only notices and status lines are copied, leaving out the per-message "Status: Skipping "
    // lines.
    for (const auto& L : UI.Log)
      if (L.compare(0, 8, "Notice: ") == 0 ||
          (L.compare(0, 8, "Status: ") == 0 && L.compare(0, 17, "Status: Skipping ") != 0))
        Rep += "  " + L + "\n";
    Rep += "virtual " + std::to_string(Out.VirtualMs) + " ms, real " +
           std::to_string(static_cast<long long>(Out.RealMs)) + " ms\n";
  }
  return Out;
}

// Consumes the same draws in the same order as Run, so a seed describes the same mailbox,
// time-out, plan and pipelining choice without running anything.
std::string TCleaningRunSimulation::Describe(std::uint64_t Seed, bool WithCancel) {
  TSeededRandom Random(Seed);
  const TSimulatedMailbox Mailbox = TSimulatedMailbox::Generate(Random);
  const int TimeOut = Random.Pick(TimeOuts);
  const TFaultPlan Plan = TFaultPlan::Generate(Random, TimeOut, WithCancel);
  const bool ClientPipelines = !Random.Chance(200);
  return "seed " + std::to_string(Seed) + "\n" + Mailbox.Describe() +
         (ClientPipelines ? "" : "the client does not pipeline\n") +
         "plan: " + Plan.Describe(2 * Mailbox.Count() + 10);
}
