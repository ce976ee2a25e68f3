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

#include "BenchClock.h"
#include "BenchOptions.h"
#include "GeneratedMailbox.h"
#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/TempDir.h"
#include "imap/ImapSession.h"
#include "platform/PollEventQueue.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

struct TResult {
  double Wall = 0, Cpu = 0;
  int Rows = 0;
  std::string Notice;
  bool Finished = false;
  std::string Failure;
};

// The window's operations reduced to what a headless run needs; the first notice (it comes once
// the removal was committed and LOGOUT answered) stops the clock.
class TTimedUserInterface : public TUserInterface {
public:
  TTimedUserInterface(TEventQueue& Queue, TResult& Result)
      : FQueue(Queue), FResult(Result), FStartWall(Now()), FStartCpu(CpuSeconds()) {}
  void SetStatusText(const std::string&) override {}
  void SetCountText(const std::string&) override {}
  void SetProgress(int, int) override {}
  void ClearRows() override { FRows = 0; }
  TRow AddRow() override { return FRows++; }
  void AddCell(TRow, const std::string&) override {}
  int RowCount() override { return FRows; }
  bool IsRowChecked(int) override { return false; }
  std::string GetCell(int, int) override { return std::string(); }
  void SetRowKey(TRow, const std::string&) override {}
  std::string GetRowKey(int) override { return std::string(); }
  void ShowNotice(const std::string& Text) override {
    if (FResult.Finished)
      return;
    FResult.Wall = Now() - FStartWall;
    FResult.Cpu = CpuSeconds() - FStartCpu;
    FResult.Notice = Text;
    FResult.Rows = FRows;
    FResult.Finished = true;
  }
  void SetBusyCursor(bool) override {}
  void SetCleanButtonEnabled(bool) override {}
  void PumpEvents() override { FQueue.PumpEvents(); }
  void ShowSettingsDialog() override {}

private:
  TEventQueue& FQueue;
  TResult& FResult;
  int FRows = 0;
  double FStartWall, FStartCpu;
};

struct TTarget {
  int Port = 0;
  std::string User, Password;
};

TResult RunOurs(const TTarget& Target, const std::string& Dir) {
  TResult Result;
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

// Waits for a child for at most Limit seconds, reading Fd meanwhile; kills it past that. True
// when it exited with 0.
bool WaitChild(pid_t Pid, double Limit, std::string& Failure, int Fd = -1,
               std::string* Out = nullptr) {
  const double End = Now() + Limit;
  for (;;) {
    if (Fd >= 0) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 50) > 0) {
        char Buffer[4096];
        const ssize_t N = read(Fd, Buffer, sizeof Buffer);
        if (N > 0)
          Out->append(Buffer, static_cast<std::size_t>(N));
        else
          Fd = -1;
      }
    } else {
      usleep(20000);
    }
    int Status = 0;
    if (waitpid(Pid, &Status, WNOHANG) == Pid) {
      if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        return true;
      Failure = "exited with status " + std::to_string(Status);
      return false;
    }
    if (Now() > End) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      Failure = "did not finish within " + std::to_string(static_cast<int>(Limit)) + " s";
      return false;
    }
  }
}

template <class F> TResult MeasureChild(F Body, double Limit) {
  int Pipe[2];
  if (pipe(Pipe) != 0)
    throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    std::string Text;
    try {
      const TResult R = Body();
      std::ostringstream Out;
      Out << R.Finished << ' ' << R.Wall << ' ' << R.Cpu << ' ' << R.Rows << '\n'
          << R.Failure << '\n';
      Text = Out.str();
    } catch (const std::exception& E) {
      Text = std::string("0 0 0 0\n") + E.what() + "\n";
    }
    if (write(Pipe[1], Text.data(), Text.size()) < 0)
      _exit(2);
    _exit(0);
  }
  close(Pipe[1]);
  std::string Out, Failure;
  const bool Ok = WaitChild(Pid, Limit, Failure, Pipe[0], &Out);
  close(Pipe[0]);
  TResult R;
  if (!Ok) {
    R.Failure = Failure;
    return R;
  }
  std::istringstream In(Out);
  In >> R.Finished >> R.Wall >> R.Cpu >> R.Rows;
  In.ignore(1);
  std::getline(In, R.Failure);
  return R;
}

pid_t Spawn(std::vector<std::string> Args, int StdoutFd = -1) {
  std::fflush(nullptr);
  const pid_t Pid = fork();
  if (Pid == 0) {
    if (StdoutFd >= 0)
      dup2(StdoutFd, 1);
    std::vector<char*> Argv;
    for (auto& A : Args)
      Argv.push_back(A.data());
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  return Pid;
}

TResult RunPython(const std::string& Script, const TTarget& Target, const std::string& Dir,
                  double Limit) {
  const std::string Timing = Dir + "/timing";
  std::remove(Timing.c_str());
  const pid_t Pid = Spawn({"python3", Script, "127.0.0.1", std::to_string(Target.Port), Target.User,
                           Target.Password, Timing});
  TResult R;
  std::string Failure;
  if (!WaitChild(Pid, Limit, Failure)) {
    R.Failure = Failure;
    return R;
  }
  std::ifstream In(Timing);
  if (!(In >> R.Wall >> R.Cpu)) {
    R.Failure = "no timing written";
    return R;
  }
  R.Finished = true;
  return R;
}

// The delaying proxy: prints its port first, stopped by its pid when this goes.
class TProxy {
public:
  TProxy(const std::string& Script, int TargetPort, int DelayMs, const std::string& Stats) {
    int Pipe[2];
    if (pipe(Pipe) != 0)
      throw std::runtime_error("pipe failed");
    FPid = Spawn(
        {"python3", Script, std::to_string(TargetPort), std::to_string(DelayMs), "--stats", Stats},
        Pipe[1]);
    close(Pipe[1]);
    std::string Line;
    const double End = Now() + 60;
    while (Line.find('\n') == std::string::npos && Now() < End) {
      pollfd P{Pipe[0], POLLIN, 0};
      if (poll(&P, 1, 100) <= 0)
        continue;
      char C;
      if (read(Pipe[0], &C, 1) != 1)
        break;
      Line += C;
    }
    close(Pipe[0]);
    FPort = std::atoi(Line.c_str());
    if (FPort <= 0)
      throw std::runtime_error("the delaying proxy did not report its port");
  }
  ~TProxy() {
    kill(FPid, SIGTERM);
    int Status;
    waitpid(FPid, &Status, 0);
  }
  TProxy(const TProxy&) = delete;
  TProxy& operator=(const TProxy&) = delete;
  int Port() const { return FPort; }

private:
  pid_t FPid = -1;
  int FPort = 0;
};

struct TMailbox {
  std::unique_ptr<TDovecot> Dovecot;
  std::string Snapshot;
  std::vector<std::string> Kept;
  std::size_t Worms = 0;
  int Messages = 0, InBand = 0;
};

// A generated Maildir with its Trash folder; one session builds Dovecot's index before the
// snapshot.
TMailbox MakeMailbox(int Messages, const std::string& Snapshot) {
  TMailbox Box;
  Box.Dovecot = std::make_unique<TDovecot>();
  Box.Snapshot = Snapshot;
  Box.Messages = Messages;
  TDovecot& Dovecot = *Box.Dovecot;
  TGeneratedMailbox Generated = GenerateMailbox(Dovecot, Messages);
  Box.InBand = Generated.InBand;
  Box.Worms = Generated.Worms.size();
  Box.Kept = std::move(Generated.Kept);
  for (const char* Sub : {"cur", "new", "tmp"})
    std::filesystem::create_directories(Dovecot.MaildirPath() + "/.Trash/" + Sub);
  Dovecot.EnableImap();
  Dovecot.Start();
  {
    TPollEventQueue Queue;
    TImapSession Warm(Queue);
    TMailboxAccount Account;
    Account.Host = "127.0.0.1";
    Account.Port = Dovecot.ImapPort();
    Account.User = Dovecot.User();
    Account.Password = Dovecot.Password();
    Warm.SetAccount(Account);
    if (!Warm.Connect() || !Warm.Login() || !Warm.ReadListing() || !Warm.Commit())
      throw std::runtime_error("the warm-up session failed: " + Warm.Failure().Reason);
  }
  Dovecot.Stop();
  Dovecot.SaveMaildir(Snapshot);
  return Box;
}

std::string LastLine(const std::string& Path) {
  std::ifstream In(Path);
  std::string Line, Last;
  while (std::getline(In, Line))
    if (!Line.empty())
      Last = Line;
  return Last;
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
    TMailbox Large = MakeMailbox(Messages, Work.File("large"));
    TMailbox Small = MakeMailbox(SlowMessages, Work.File("small"));
    for (const TMailbox* Box : {&Large, &Small})
      std::printf("mailbox %d: %d in the band, %zu worm mails\n", Box->Messages, Box->InBand,
                  Box->Worms);

    struct TCase {
      std::string Name;
      TMailbox* Box;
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
          TTarget Target{Dovecot.ImapPort(), Dovecot.User(), Dovecot.Password()};
          std::remove(Stats.c_str());
          std::unique_ptr<TProxy> Proxy;
          if (Case.DelayMs > 0) {
            Proxy = std::make_unique<TProxy>(ProxyScript, Target.Port, Case.DelayMs, Stats);
            Target.Port = Proxy->Port();
          }
          const TResult R = Tool == "veltrane"
                                ? MeasureChild([&] { return RunOurs(Target, Work.Path()); }, Limit)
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
            std::printf("  [%s]", LastLine(Stats).c_str());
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
