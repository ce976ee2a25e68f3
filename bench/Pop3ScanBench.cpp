// Scans a generated 2,000-message Maildir on a real Dovecot the way the cleaning run does
// (LIST, then TOP n 0 for every message) with TPop3Session on the headless event queue, and the
// same scan with Python's poplib; prints wall and CPU times and their ratio.
//
//   bench_Pop3ScanBench [--messages N] [--rounds R] [--python path/to/pop3_scan.py]

#include "BenchAccount.h"
#include "BenchClock.h"
#include "BenchOptions.h"
#include "fixtures/Dovecot.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One scan's wall and CPU time, plus the message and header byte counts used to check that both
// scans saw the same mailbox.
struct TRun {
  double Wall = 0, Cpu = 0;
  long Messages = 0, HeaderBytes = 0;
};

// User plus system CPU; RUSAGE_CHILDREN counts only children already waited for, so pclose must
// happen before the second reading.
double CpuOf(int Who) {
  rusage U{};
  getrusage(Who, &U);
  return Seconds(U.ru_utime) + Seconds(U.ru_stime);
}

TRun ScanWithSession(const TDovecot& Dovecot) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  Session.SetAccount(BenchAccount(Dovecot));
  TRun Run;
  // Timing starts before Connect, so login and LIST are included.
  double Cpu0 = CpuOf(RUSAGE_SELF), Wall0 = Now();
  if (!Session.Connect() || !Session.Login() || !Session.ReadListing())
    throw std::runtime_error("the session could not log in");
  std::vector<int> All;
  for (int N = 1; N <= Session.MessageCount(); ++N)
    All.push_back(N);
  // All TOP requests are planned at once; the loop below then pumps I/O and takes headers in
  // message order, throwing on the first that fails.
  Session.PlanHeaders(All);
  for (int N = 1; N <= Session.MessageCount(); ++N) {
    Queue.PumpEvents();
    std::string Header;
    if (!Session.TakeHeader(N, Header))
      throw std::runtime_error("TOP " + std::to_string(N) + " failed");
    Run.HeaderBytes += static_cast<long>(Header.size());
  }
  Run.Messages = Session.MessageCount();
  // Commit sends QUIT; the clock stops only after it succeeds.
  if (!Session.Commit())
    throw std::runtime_error("QUIT failed");
  Run.Wall = Now() - Wall0;
  Run.Cpu = CpuOf(RUSAGE_SELF) - Cpu0;
  return Run;
}

TRun ScanWithPython(const TDovecot& Dovecot, const std::string& Script) {
  std::string Command = "python3 '" + Script + "' 127.0.0.1 " + std::to_string(Dovecot.Port()) +
                        " '" + Dovecot.User() + "' '" + Dovecot.Password() + "'";
  TRun Run;
  double Cpu0 = CpuOf(RUSAGE_CHILDREN), Wall0 = Now();
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr)
    throw std::runtime_error("cannot run " + Command);
  // If the script does not print two numbers, Messages becomes -1 and the throw comes after
  // pclose, so the child is still reaped.
  if (std::fscanf(Pipe, "%ld %ld", &Run.Messages, &Run.HeaderBytes) != 2)
    Run.Messages = -1;
  int Status = pclose(Pipe);
  Run.Wall = Now() - Wall0;
  Run.Cpu = CpuOf(RUSAGE_CHILDREN) - Cpu0;
  if (Status != 0 || Run.Messages < 0)
    throw std::runtime_error("the Python scan failed: " + Command);
  return Run;
}

// Picks the whole run at the upper-middle wall time, so its CPU and byte counts belong to that
// same run.
TRun Median(std::vector<TRun> Runs) {
  std::sort(Runs.begin(), Runs.end(), [](const TRun& A, const TRun& B) { return A.Wall < B.Wall; });
  return Runs[Runs.size() / 2];
}

} // namespace

int main(int Argc, char** Argv) {
  int Messages = 2000, Rounds = 3;
  std::string Python = "bench/pop3_scan.py";
  TBenchOptions("bench_Pop3ScanBench [--messages N] [--rounds R] [--python pop3_scan.py]")
      .Number("--messages", Messages)
      .Number("--rounds", Rounds)
      .Text("--python", Python)
      .Parse(Argc, Argv);
  try {
    TDovecot Dovecot;
    // A fixed seed: every run scans the same mailbox.
    std::mt19937 Random(20261212);
    // Each message gets a size drawn from 2000 to 12000 by the seeded generator.
    std::uniform_int_distribution<int> Size(2000, 12000);
    for (int N = 1; N <= Messages; ++N)
      Dovecot.AddMessage(
          {"Received: from relay.example.test ([127.0.0.2]) by mx.example.test",
           "From: \"Sender " + std::to_string(N) + "\" <s" + std::to_string(N) + "@example.test>",
           "To: alice@example.test", "Subject: message number " + std::to_string(N),
           "Date: Mon, 1 Jan 2024 10:00:00 +0000",
           "Message-ID: <" + std::to_string(N) + "@example.test>", "MIME-Version: 1.0",
           "Content-Type: text/plain; charset=us-ascii"},
          Size(Random));
    Dovecot.Start();
    // The first session builds Dovecot's index; it is not measured.
    ScanWithSession(Dovecot);

    std::vector<TRun> Ours, Theirs;
    // Rounds alternate the two tools against the same running Dovecot.
    for (int R = 0; R < Rounds; ++R) {
      Ours.push_back(ScanWithSession(Dovecot));
      Theirs.push_back(ScanWithPython(Dovecot, Python));
    }
    TRun A = Median(Ours), B = Median(Theirs);
    std::printf("mailbox: %d messages, LIST + TOP n 0 each, Dovecot on 127.0.0.1, median of %d\n",
                Messages, Rounds);
    std::printf("TPop3Session:  wall %.3f s, cpu %.3f s (%.0f%% of wall), %ld headers, %ld bytes\n",
                A.Wall, A.Cpu, 100 * A.Cpu / A.Wall, A.Messages, A.HeaderBytes);
    std::printf("python poplib: wall %.3f s, cpu %.3f s (%.0f%% of wall), %ld headers, %ld bytes\n",
                B.Wall, B.Cpu, 100 * B.Cpu / B.Wall, B.Messages, B.HeaderBytes);
    std::printf("wall ratio TPop3Session / poplib: %.2f\n", A.Wall / B.Wall);
    auto Summaries = Dovecot.SessionSummaries();
    if (!Summaries.empty())
      std::printf("dovecot, last session: %s\n", Summaries.back().c_str());
    // The times are printed even on a mismatch; only the exit status reports it.
    if (A.Messages != B.Messages || A.HeaderBytes != B.HeaderBytes) {
      std::printf("MISMATCH: the two scans saw different mailboxes\n");
      return 1;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "pop3 scan benchmark failed: %s\n", E.what());
    return 1;
  }
  return 0;
}
