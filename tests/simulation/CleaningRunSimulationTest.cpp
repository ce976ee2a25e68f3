#include "CleaningRunSimulation.h"
#include "VirtualTimeEventQueue.h"
#include "app/MailboxSessionFactory.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

namespace {

using TKind = TFaultPlan::TKind;

// Seeds per test: about half a minute of an ASan build on a loaded two-core machine for both
// together. VELTRANE_SIM_RUNS changes the count and VELTRANE_SIM_FIRST_SEED where the seeds
// begin (for longer hunts); VELTRANE_SIM_SEED=<n> runs only that seed (VELTRANE_SIM_CANCEL=1
// for a seed of the cancel runs).
constexpr int DefaultRuns = 8000;
constexpr int DefaultCancelRuns = 2000;
// The cancel runs take seeds of their own.
constexpr std::uint64_t CancelSeedBase = 1000000;
// Failing seeds reported in full before the rest are only counted.
constexpr int ReportedFailures = 3;

// The seed being run, for the report of a sanitizer that stops the process in its middle.
std::uint64_t CurrentSeed = 0;
bool CurrentWithCancel = false;

void ReportSeedOnDeath() {
  std::fprintf(stderr,
               "\nThe sanitizer stopped the simulation in seed %llu; replay with "
               "VELTRANE_SIM_SEED=%llu%s\n",
               static_cast<unsigned long long>(CurrentSeed),
               static_cast<unsigned long long>(CurrentSeed),
               CurrentWithCancel ? " VELTRANE_SIM_CANCEL=1" : "");
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// UBSan's hook before each report: its halt ends the process without the death callback.
extern "C" void __ubsan_on_report() {
  ReportSeedOnDeath();
}
#endif

namespace {

int RunsFromEnvironment(int Default) {
  const char* Text = std::getenv("VELTRANE_SIM_RUNS");
  return Text != nullptr && *Text != 0 ? std::atoi(Text) : Default;
}

bool ReplaySeed(std::uint64_t& Seed, bool& WithCancel) {
  const char* Text = std::getenv("VELTRANE_SIM_SEED");
  if (Text == nullptr || *Text == 0)
    return false;
  Seed = std::strtoull(Text, nullptr, 10);
  const char* Cancel = std::getenv("VELTRANE_SIM_CANCEL");
  WithCancel = Cancel != nullptr && std::string(Cancel) == "1";
  return true;
}

struct TTally {
  int Runs = 0;
  int Failing = 0;
  int Certain = 0;
  int InnocentMarkedWhenMisled = 0;
  std::map<std::string, int> Outcomes;
  // Failing runs by the first words of each violation.
  std::map<std::string, int> Violations;
  std::map<TKind, int> Faults;
  double RealMs = 0;
  std::int64_t VirtualMs = 0;

  void Add(const TCleaningRunSimulation::TOutcome& Out) {
    ++Runs;
    RealMs += Out.RealMs;
    VirtualMs += Out.VirtualMs;
    ++Outcomes[Out.Result.Completed()   ? "completed"
               : Out.Result.Cancelled() ? "cancelled"
                                        : "failed"];
    for (TKind K : Out.FaultsMet)
      ++Faults[K];
    if (!Out.Violations.empty())
      ++Failing;
    Certain += Out.OutcomeCertain ? 1 : 0;
    InnocentMarkedWhenMisled += Out.InnocentMarkedWhenMisled ? 1 : 0;
    for (const auto& V : Out.Violations)
      ++Violations[V.substr(0, 48)];
  }
  void Print(const char* What, double WallSeconds) const {
    std::printf("%s: %d runs in %.1f s (%.0f runs/s), %.1f virtual hours; %d failing\n", What, Runs,
                WallSeconds, Runs / std::max(WallSeconds, 1e-3), VirtualMs / 3.6e6, Failing);
    std::printf("  held to an exact outcome: %d; DELE of an innocent message after a misleading "
                "fault (never committed): %d\n",
                Certain, InnocentMarkedWhenMisled);
    for (const auto& [Name, Count] : Outcomes)
      std::printf("  %-10s %d\n", Name.c_str(), Count);
    for (const auto& [Text, Count] : Violations)
      std::printf("  violated %5d: %s...\n", Count, Text.c_str());
    for (const auto& [Kind, Count] : Faults)
      std::printf("  runs meeting %-40s %d\n", TFaultPlan::Name(Kind), Count);
  }
};

void RunSeeds(const char* What, std::uint64_t FirstSeed, int Default, bool WithCancel,
              TSessionFactory Factory = {}) {
  TTempDir Dir("veltrane-sim");
  TCleaningRunSimulation::TOptions Options;
  Options.WithCancel = WithCancel;
  Options.SettingsFile = Dir.File("login.inf");
  Options.SessionFactory = std::move(Factory);
  std::uint64_t Seed = 0;
  bool ReplayCancel = false;
  const bool Replay = ReplaySeed(Seed, ReplayCancel);
  if (Replay && ReplayCancel != WithCancel)
    GTEST_SKIP() << "VELTRANE_SIM_SEED replays the other kind of run";
  const int Runs = Replay ? 1 : RunsFromEnvironment(Default);
  if (const char* First = std::getenv("VELTRANE_SIM_FIRST_SEED"); First != nullptr && *First)
    FirstSeed = std::strtoull(First, nullptr, 10) + (WithCancel ? CancelSeedBase : 0);
  if (Replay)
    std::printf("%s\n", TCleaningRunSimulation::Describe(Seed, WithCancel).c_str());
  TTally Tally;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(ReportSeedOnDeath);
#endif
  CurrentWithCancel = WithCancel;
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Runs; ++I) {
    const std::uint64_t This = Replay ? Seed : FirstSeed + static_cast<std::uint64_t>(I);
    CurrentSeed = This;
    const TCleaningRunSimulation::TOutcome Out = TCleaningRunSimulation::Run(This, Options);
    Tally.Add(Out);
    if (Out.Violations.empty() && !Replay)
      continue;
    if (Tally.Failing > ReportedFailures) {
      std::printf("seed %llu also failed: %s\n", static_cast<unsigned long long>(This),
                  Out.Violations.front().c_str());
      continue;
    }
    std::string Text;
    for (const auto& V : Out.Violations)
      Text += "  - " + V + "\n";
    if (Out.Violations.empty())
      std::printf("%s\n", Out.Report.c_str());
    else
      ADD_FAILURE() << "seed " << This << " broke " << Out.Violations.size() << " invariant(s):\n"
                    << Text << Out.Report;
  }
  const double Wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  Tally.Print(What, Wall);
  EXPECT_EQ(0, Tally.Failing) << Tally.Failing << " of " << Tally.Runs << " seeds failed";
}

TEST(CleaningRunSimulation, SeededFaultsKeepEveryInvariant) {
  RunSeeds("fault simulation", 1, DefaultRuns, false);
}

TEST(CleaningRunSimulation, CancelAtRandomPointsKeepsEveryInvariant) {
  RunSeeds("cancel simulation", CancelSeedBase, DefaultCancelRuns, true);
}

// A seed replays the same exchange: same bytes, same faults, same virtual times.
TEST(CleaningRunSimulation, ASeedReplaysTheSameRun) {
  TTempDir Dir("veltrane-sim");
  TCleaningRunSimulation::TOptions Options;
  Options.SettingsFile = Dir.File("login.inf");
  for (std::uint64_t Seed = 1; Seed <= 100; ++Seed) {
    SCOPED_TRACE(Seed);
    const auto First = TCleaningRunSimulation::Run(Seed, Options);
    const auto Second = TCleaningRunSimulation::Run(Seed, Options);
    EXPECT_FALSE(First.Transcript.empty());
    EXPECT_EQ(First.Transcript, Second.Transcript);
    EXPECT_EQ(First.Result.Outcome, Second.Result.Outcome);
    // The reason may name the server's port, which differs between the runs.
    const std::regex Port("port [0-9]+");
    EXPECT_EQ(std::regex_replace(First.Result.Reason, Port, "port N"),
              std::regex_replace(Second.Result.Reason, Port, "port N"));
  }
}

} // namespace
