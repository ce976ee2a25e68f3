#include "CleaningRunSimulation.h"
#include "app/MailboxSessionFactory.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The simulation's checks must catch a client that breaks its promises: each case wraps the
// real session in one that breaks one promise, and some seed among the first ones must report
// it with the violation named.
namespace {

enum class TBreak {
  // Marks the message after the one asked for.
  MarksTheNextMessage,
  // Reports a commit confirmed whenever it is asked for, without sending anything.
  ClaimsEveryCommit,
  // Waits three times as long as the deadline the commands set.
  IgnoresTheDeadline,
  // Reports a refused or lost header fetch as the header fetched before it.
  ReusesTheLastHeader,
};

class TBrokenSession : public TMailboxSession {
public:
  TBrokenSession(std::unique_ptr<TMailboxSession> Inner, TBreak Break)
      : FInner(std::move(Inner)), FBreak(Break) {}

  void SetAccount(const TMailboxAccount& Account) override {
    TMailboxAccount Changed = Account;
    if (FBreak == TBreak::IgnoresTheDeadline)
      Changed.TimeOutSeconds *= 3;
    FInner->SetAccount(Changed);
  }
  bool Connect() override { return FInner->Connect(); }
  bool Secured() const override { return FInner->Secured(); }
  bool Login() override { return FInner->Login(); }
  bool ReadListing() override { return FInner->ReadListing(); }
  int MessageCount() const override { return FInner->MessageCount(); }
  std::int64_t MessageSize(int Number) const override { return FInner->MessageSize(Number); }
  void PlanHeaders(std::vector<int> Numbers) override { FInner->PlanHeaders(std::move(Numbers)); }
  bool TakeHeader(int Number, std::string& HeaderText) override {
    if (FInner->TakeHeader(Number, HeaderText)) {
      FLastHeader = HeaderText;
      return true;
    }
    if (FBreak != TBreak::ReusesTheLastHeader || FLastHeader.empty())
      return false;
    HeaderText = FLastHeader;
    return true;
  }
  bool MessageKey(int Number, std::string& Key) override { return FInner->MessageKey(Number, Key); }
  int FindByKey(const std::string& Key, int Hint) override { return FInner->FindByKey(Key, Hint); }
  void MarkForRemoval(int Number) override {
    if (FBreak == TBreak::MarksTheNextMessage && Number < FInner->MessageCount())
      ++Number;
    FInner->MarkForRemoval(Number);
  }
  std::vector<int> TakeRefusedRemovals() override { return FInner->TakeRefusedRemovals(); }
  bool Commit() override {
    if (FBreak == TBreak::ClaimsEveryCommit) {
      FInner->Abandon();
      return true;
    }
    return FInner->Commit();
  }
  int RemovedCount() const override { return FInner->RemovedCount(); }
  std::string CommitNote() const override { return FInner->CommitNote(); }
  void Abandon() override { FInner->Abandon(); }
  bool Alive() const override { return FInner->Alive(); }
  const TSessionFailure& Failure() const override { return FInner->Failure(); }

private:
  std::unique_ptr<TMailboxSession> FInner;
  TBreak FBreak;
  std::string FLastHeader;
};

struct TBrokenCase {
  const char* Name;
  TBreak Break;
  // The start of the violation some seed must report.
  std::string Violation;
};

TEST(SimulationChecks, EachBrokenPromiseIsReportedBySomeSeed) {
  const TBrokenCase Cases[] = {
      {"wrong message marked", TBreak::MarksTheNextMessage, "innocent message"},
      {"commit claimed without QUIT", TBreak::ClaimsEveryCommit, "Completed, but the server never"},
      {"deadline ignored", TBreak::IgnoresTheDeadline, "the client sat"},
      {"stale header", TBreak::ReusesTheLastHeader, "innocent message"},
  };
  TTempDir Dir("veltrane-sim");
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TCleaningRunSimulation::TOptions Options;
    Options.SettingsFile = Dir.File("login.inf");
    const TBreak Break = Case.Break;
    Options.SessionFactory = [Break](const TMailSettings& Settings, TEventQueue& Queue) {
      return std::unique_ptr<TMailboxSession>(
          std::make_unique<TBrokenSession>(MakeMailboxSession(Settings, Queue), Break));
    };
    // The rarest case needs some hundred seeds: a refused fetch right after a worm's header.
    int Caught = 0;
    for (std::uint64_t Seed = 1; Seed <= 3000 && Caught == 0; ++Seed)
      for (const auto& V : TCleaningRunSimulation::Run(Seed, Options).Violations)
        if (V.compare(0, Case.Violation.size(), Case.Violation) == 0)
          ++Caught;
    EXPECT_GT(Caught, 0) << "no seed reported \"" << Case.Violation << "\"";
  }
}

} // namespace
