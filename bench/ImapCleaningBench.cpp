// The cleaning run over IMAP, headless, against generated Maildirs on a real Dovecot, beside a
// Python imaplib script that does the same job in the fewest exchanges IMAP allows (one UID
// FETCH of the sizes, one of the candidates' headers, one UID MOVE): on loopback, and through a
// user-space proxy that delays every chunk by a fixed time each way.
//
// Each run is a child process timed from the start of its work to the moment the removal was
// committed and LOGOUT answered (ours: the closing notice; the script: LOGOUT's reply), so that
// process and interpreter start-up are left out. The Maildir is restored before every run, and
// every run must move exactly the worm mails to the Trash and leave the rest in INBOX. Through
// the proxy the client's round trips ("turns": sends that follow data from the server) and its
// command lines are counted. Every child is bounded by --limit seconds.
//
//   bench_ImapCleaningBench [--messages N] [--slow-messages N] [--delay MS] [--rounds R]
//       [--limit S] [--bench-dir bench]

#include "BenchOptions.h"
#include "BenchTarget.h"
#include "HelperProcess.h"
#include "SnapshotMailbox.h"
#include "TimedRun.h"
#include "TimedUserInterface.h"
#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/TempDir.h"
#include "platform/PollEventQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TTimedRun RunOurs(const TBenchTarget& Target, const std::string& Dir) {
  TTimedRun Result;
  TPollEventQueue Queue;
  TTimedUserInterface UI(Queue, Result);
  TCommands Commands(UI, Queue, Dir + "/none/login.inf");
  Commands.EditSettings([&](TMailSettings& S) {
    S.Protocol = TMailProtocol::Imap;
    S.Host = "127.0.0.1";
    S.Port = Target.Port;
    S.User = Target.User;
    S.Password = Target.Password;
  });
  Commands.SetTimeOut(60);
  const TCommandResult Run = Commands.CleanMailbox();
  if (!Run.Completed())
    Result.Failure = "the run did not complete: " + ErrorText(Run);
  return Result;
}

double Median(std::vector<double> Values) {
  if (Values.empty())
    return -1;
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

} // namespace

int main(int Argc, char** Argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int Messages = 10000, SlowMessages = 2000, Delay = 25, Rounds = 3;
  double Limit = 600;
  std::string BenchDir = "bench";
  TBenchOptions("bench_ImapCleaningBench [--messages N] [--slow-messages N] [--delay MS] "
                "[--rounds R] [--limit S] [--bench-dir bench]")
      .Number("--messages", Messages)
      .Number("--slow-messages", SlowMessages)
      .Number("--delay", Delay)
      .Number("--rounds", Rounds)
      .Real("--limit", Limit)
      .Text("--bench-dir", BenchDir)
      .Parse(Argc, Argv);
  const std::string Python = BenchDir + "/clean_mailbox_imap.py";
  const std::string ProxyScript = BenchDir + "/delay_proxy.py";

  try {
    TTempDir Work("veltrane-imapbench");
    TSnapshotMailbox Large = MakeSnapshotMailbox(Messages, Work.File("large"), TMailProtocol::Imap);
    TSnapshotMailbox Small =
        MakeSnapshotMailbox(SlowMessages, Work.File("small"), TMailProtocol::Imap);
    for (const TSnapshotMailbox* Box : {&Large, &Small})
      std::printf("mailbox %d: %d in the band, %zu worm mails\n", Box->Messages, Box->InBand,
                  Box->Worms);

    struct TCase {
      std::string Name;
      TSnapshotMailbox* Box;
      int DelayMs;
    };
    const std::string Each = " ms each way";
    const std::vector<TCase> Cases{
        {std::to_string(Messages) + " msgs, loopback", &Large, 0},
        {std::to_string(SlowMessages) + " msgs, " + std::to_string(Delay) + Each, &Small, Delay},
        {std::to_string(Messages) + " msgs, " + std::to_string(Delay) + Each, &Large, Delay},
    };
    const std::vector<std::string> Tools{"veltrane", "python imaplib"};
    std::map<std::string, std::map<std::string, std::vector<double>>> Walls;
    bool AllRight = true;
    const std::string Stats = Work.File("proxy-stats");
    for (int Round = 0; Round < Rounds; ++Round) {
      for (const TCase& Case : Cases) {
        for (const std::string& Tool : Tools) {
          TDovecot& Dovecot = *Case.Box->Dovecot;
          Dovecot.RestoreMaildir(Case.Box->Snapshot);
          Dovecot.Start();
          const std::size_t SessionsBefore = Dovecot.WaitForImapSummaries(0, 0).size();
          TBenchTarget Target{Dovecot.ImapPort(), Dovecot.User(), Dovecot.Password()};
          std::remove(Stats.c_str());
          std::unique_ptr<THelperProcess> Proxy;
          if (Case.DelayMs > 0) {
            Proxy = std::make_unique<THelperProcess>(
                std::vector<std::string>{"python3", ProxyScript, std::to_string(Target.Port),
                                         std::to_string(Case.DelayMs), "--stats", Stats},
                "the delaying proxy");
            Target.Port = Proxy->Port();
          }
          const TTimedRun R =
              Tool == "veltrane" ? MeasureChild([&] { return RunOurs(Target, Work.Path()); }, Limit)
                                 : RunPython(Python, Target, Work.Path(), Limit);
          const std::vector<std::string> Summaries =
              Dovecot.WaitForImapSummaries(SessionsBefore + 1);
          // Let the proxy write its record of the connection.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          Proxy.reset();
          const bool Exact = Dovecot.MessageFiles() == Case.Box->Kept &&
                             Dovecot.TrashFiles().size() == Case.Box->Worms;
          std::string Summary = Summaries.size() > SessionsBefore ? Summaries.back() : "none";
          Dovecot.Stop();
          if (!R.Finished || !R.Failure.empty() || !Exact) {
            AllRight = false;
            std::printf("%-28s %-15s FAILED: %s%s\n", Case.Name.c_str(), Tool.c_str(),
                        R.Failure.c_str(), Exact ? "" : " (wrong removals)");
            continue;
          }
          Walls[Case.Name][Tool].push_back(R.Wall);
          std::printf("%-28s %-15s wall %7.3f s  cpu %6.3f s (%3.0f%%)  moved exactly the worm "
                      "mails; dovecot %s",
                      Case.Name.c_str(), Tool.c_str(), R.Wall, R.Cpu,
                      100 * R.Cpu / std::max(R.Wall, 1e-9), Summary.c_str());
          if (Case.DelayMs > 0)
            std::printf("  [%s]", THelperProcess::LastLine(Stats).c_str());
          std::printf("\n");
        }
      }
    }
    std::printf("\nmedian wall times over %d round%s, veltrane / python imaplib:\n", Rounds,
                Rounds == 1 ? "" : "s");
    for (const TCase& Case : Cases) {
      const double Ours = Median(Walls[Case.Name]["veltrane"]);
      const double Theirs = Median(Walls[Case.Name]["python imaplib"]);
      std::printf("%-28s %.3f s / %.3f s = %.2f\n", Case.Name.c_str(), Ours, Theirs,
                  Ours > 0 && Theirs > 0 ? Ours / Theirs : -1.0);
    }
    return AllRight ? 0 : 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "IMAP cleaning benchmark failed: %s\n", E.what());
    return 1;
  }
}
