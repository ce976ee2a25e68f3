// The full cleaning run over a generated 10,000-message Maildir on a real Dovecot, headless, in
// plain text and over implicit TLS, and the same job done by a Python poplib script and by mpop
// with a header filter (left out when mpop is not installed). The Maildir is
// restored before each run; each run is a child process, so its wall time, CPU time and peak
// memory are its own; every run must delete exactly the worm mails.
//
//   bench_CleaningRunBench [--messages N] [--rounds R] [--python clean_mailbox.py]
//                          [--mpop-filter mpop_filter.sh]

#include "BenchAccount.h"
#include "BenchClock.h"
#include "BenchOptions.h"
#include "ChildProcess.h"
#include "GeneratedMailbox.h"
#include "QuietUserInterface.h"
#include "SnapshotMailbox.h"
#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestCertificates.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One measured run: wall and CPU seconds, peak resident size as ru_maxrss reports it, and whether
// the mailbox afterwards held exactly the kept files.
struct TRun {
  std::string Tool;
  double Wall = 0, Cpu = 0;
  long PeakKiB = 0;
  bool Exact = false;
};

// Runs Body in a child process and measures it there.
template <class F> TRun Measure(const std::string& Tool, F Body) {
  TRun Run;
  Run.Tool = Tool;
  // Stdio is flushed before forking so that buffered output is not written twice, once by each
  // process.
  std::fflush(nullptr);
  double Start = Now();
  pid_t Pid = fork();
  // The child leaves through _exit with Body's result, which skips atexit handlers and the static
  // destructors that belong to the parent's objects.
  if (Pid == 0)
    _exit(Body());
  int Status = 0;
  rusage Usage{};
  // wait4 reports the child's own resource use, so the parent's setup time and memory are not
  // counted.
  wait4(Pid, &Status, 0, &Usage);
  Run.Wall = Now() - Start;
  Run.Cpu = Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
  Run.PeakKiB = Usage.ru_maxrss;
  // A nonzero exit, such as 3 when the row count is off or 127 when exec fails, throws and ends
  // the whole benchmark.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw std::runtime_error(Tool + " failed (status " + std::to_string(Status) + ")");
  return Run;
}

bool OnPath(const std::string& Program) {
  // Asks the shell whether the program resolves on the PATH; a zero status from system means it
  // was found.
  return std::system(("command -v " + Program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

int main(int Argc, char** Argv) {
  // The defaults give one round over 10,000 messages; Number rejects any value below 1.
  int Messages = 10000, Rounds = 1;
  std::string Python = "bench/clean_mailbox.py", Filter = "bench/mpop_filter.sh";
  TBenchOptions("bench_CleaningRunBench [--messages N] [--rounds R] [--python clean_mailbox.py] "
                "[--mpop-filter mpop_filter.sh]")
      .Number("--messages", Messages)
      .Number("--rounds", Rounds)
      .Text("--python", Python)
      .Text("--mpop-filter", Filter)
      .Parse(Argc, Argv);
  try {
    // The server's certificate comes from an authority made here, the client's only trust anchor.
    TTestCertificates Certs;
    TDovecot Dovecot;
    Dovecot.EnableTls(Certs.CertFile("good"), Certs.KeyFile("good"));
    TTempDir Work("veltrane-bench");
    // Generation runs before Start, so the messages go straight into the Maildir.
    const TGeneratedMailbox Box = GenerateMailbox(Dovecot, Messages);
    const std::set<std::string>& Worms = Box.Worms;
    const std::vector<std::string>& Expected = Box.Kept;
    const int InBand = Box.InBand;

    // One session builds Dovecot's index before the snapshot.
    Dovecot.Start();
    {
      TPollEventQueue Queue;
      TPop3Session Warm(Queue);
      WarmUpIndex(Warm, BenchAccount(Dovecot));
    }
    const std::string Snapshot = Work.File("snapshot");
    Dovecot.Stop();
    // The snapshot is taken with the server stopped, after the warm-up session has built the
    // index.
    Dovecot.SaveMaildir(Snapshot);

    std::vector<TRun> Runs;
    auto Check = [&](TRun Run) {
      // Exact means the remaining files equal the expected kept list element by element.
      Run.Exact = Dovecot.MessageFiles() == Expected;
      Runs.push_back(Run);
    };
    for (int R = 0; R < Rounds; ++R) {
      // Every tool starts from the same restored mailbox and a freshly started server, so
      // deletions from the previous run do not carry over.
      Dovecot.RestoreMaildir(Snapshot);
      Dovecot.Start();
      auto Ours = [&](bool Tls) {
        TPollEventQueue Queue;
        TQuietUserInterface UI(Queue);
        TCommands Commands(UI, Queue, Work.File("none/login.inf"));
        Commands.EditSettings([&](TMailSettings& S) { S.Host = "127.0.0.1"; });
        Commands.EditSettings([&](TMailSettings& S) { S.User = Dovecot.User(); });
        Commands.EditSettings([&](TMailSettings& S) { S.Password = Dovecot.Password(); });
        Commands.EditSettings([&](TMailSettings& S) {
          S.Security = Tls ? TMailSecurity::SslTls : TMailSecurity::None;
        });
        Commands.EditSettings(
            [&](TMailSettings& S) { S.Port = Tls ? Dovecot.TlsPort() : Dovecot.Port(); });
        Commands.CleanMailbox();
        // Exit status 3 marks a run whose report row count differs from the number of worm mails.
        return UI.RowCount() == static_cast<int>(Worms.size()) ? 0 : 3;
      };
      Check(Measure("veltrane", [&] { return Ours(false); }));

      Dovecot.RestoreMaildir(Snapshot);
      Dovecot.Start();
      Check(Measure("veltrane TLS", [&] { return Ours(true); }));

      Dovecot.RestoreMaildir(Snapshot);
      Dovecot.Start();
      Check(Measure("python poplib", [&] {
        return Exec({"python3", Python, "127.0.0.1", std::to_string(Dovecot.Port()), Dovecot.User(),
                     Dovecot.Password()});
      }));

      Dovecot.RestoreMaildir(Snapshot);
      Dovecot.Start();
      Check(Measure("python TLS", [&] {
        // setenv runs in the forked child, so the variable reaches only the Python process that
        // exec starts.
        setenv("CLEAN_MAILBOX_TLS", "1", 1);
        return Exec({"python3", Python, "127.0.0.1", std::to_string(Dovecot.TlsPort()),
                     Dovecot.User(), Dovecot.Password()});
      }));

      // Without mpop the round stops here, so the mpop row is missing from every round; the notice
      // prints only in the first round.
      if (!OnPath("mpop")) {
        if (R == 0)
          std::printf("mpop is not installed: its row is left out\n");
        continue;
      }
      Dovecot.RestoreMaildir(Snapshot);
      Dovecot.Start();
      Check(Measure("mpop --filter", [&] {
        // The password is written to a file in the child before exec, and mpop reads it back
        // through --passwordeval.
        std::string PasswordFile = Work.File("password");
        std::ofstream(PasswordFile) << Dovecot.Password();
        return Exec({"mpop", "--host=127.0.0.1", "--port=" + std::to_string(Dovecot.Port()),
                     "--tls=off", "--auth=user", "--user=" + Dovecot.User(),
                     "--passwordeval=cat " + PasswordFile, "--only-new=off", "--keep=off",
                     "--filter=" + Filter, "--delivery=mbox," + Work.File("delivered.mbox"),
                     "--uidls-file=" + Work.File("uidls"), "--quiet"});
      }));
    }

    std::printf("mailbox: %d messages on Dovecot at 127.0.0.1, %d in the band, %zu worm mails\n",
                Messages, InBand, Worms.size());
    // Ratios are taken against the first run, which is the plain veltrane run of the first round.
    const TRun* Ours = &Runs[0];
    for (const auto& Run : Runs)
      std::printf("%-14s wall %7.3f s  cpu %6.3f s (%3.0f%% of wall)  peak %6ld KiB  %s  "
                  "wall/ours %.2f\n",
                  Run.Tool.c_str(), Run.Wall, Run.Cpu, 100 * Run.Cpu / Run.Wall, Run.PeakKiB,
                  Run.Exact ? "deleted exactly the worm mails" : "WRONG DELETIONS",
                  Run.Wall / Ours->Wall);
    // What TLS costs: the median of each tool's runs, plain and over TLS.
    auto Median = [&](const std::string& Tool, double TRun::*Field) {
      std::vector<double> Values;
      for (const auto& Run : Runs)
        if (Run.Tool == Tool)
          Values.push_back(Run.*Field);
      std::sort(Values.begin(), Values.end());
      // An even count gives the upper median, so with 4 sorted values index 2 is taken; a tool
      // with no runs gives 0.
      return Values.empty() ? 0.0 : Values[Values.size() / 2];
    };
    // Runs are matched by tool name only, so these labels must stay the same as the ones passed to
    // Measure.
    for (const auto& [Plain, Tls] :
         {std::pair<std::string, std::string>{"veltrane", "veltrane TLS"},
          {"python poplib", "python TLS"}})
      std::printf("%-14s median wall %.3f s -> %.3f s over TLS (x%.2f), cpu %.3f s -> %.3f s\n",
                  Plain.c_str(), Median(Plain, &TRun::Wall), Median(Tls, &TRun::Wall),
                  Median(Tls, &TRun::Wall) / Median(Plain, &TRun::Wall), Median(Plain, &TRun::Cpu),
                  Median(Tls, &TRun::Cpu));
    // Dovecot's per-session summaries are printed after the table so the server's side of each run
    // can be compared.
    auto Summaries = Dovecot.SessionSummaries();
    for (const auto& S : Summaries)
      std::printf("dovecot: %s\n", S.c_str());
    // Any run that deleted the wrong set turns the exit status to 1, but only after the whole
    // report has been printed.
    for (const auto& Run : Runs)
      if (!Run.Exact)
        return 1;
  } catch (const std::exception& E) {
    // Failures from setup, from a measured child or from the server all end up here.
    std::fprintf(stderr, "cleaning run benchmark failed: %s\n", E.what());
    return 1;
  }
  return 0;
}
