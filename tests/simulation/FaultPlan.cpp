/*
 * Builds the simulated server's fault plan from a seeded source. It picks a fault rate from a
 * fixed list, draws one fault for each of the first 200 exchanges and keeps it only by that rate's
 * chance, then draws QUIT's own fault and keeps it 350 times in a thousand. In cancel runs it also
 * picks one cancel point. For hands the server the fault of each exchange, and Name and Describe
 * turn the plan into text for the transcript and failure reports.
 */
#include "FaultPlan.h"

namespace {

using TKind = TFaultPlan::TKind;

// Late, Split and Refuse appear twice each, so Pick draws each of them 2 times in 19 and every
// other kind 1 time in 19. QuitNoClose is not in this list.
const std::vector<TKind> ExchangeKinds = {
    TKind::Late,           TKind::Late,        TKind::Split,         TKind::Split,
    TKind::SplitEveryByte, TKind::Duplicate,   TKind::Drop,          TKind::Skip,
    TKind::ResetBefore,    TKind::ResetInside, TKind::CloseBefore,   TKind::CloseInside,
    TKind::CloseAfter,     TKind::StrayBefore, TKind::StrayAfter,    TKind::StrayAfterLate,
    TKind::Refuse,         TKind::Refuse,      TKind::NeitherStatus,
};

// QUIT's own pool holds each kind once. Skip and CloseAfter are absent, and QuitNoClose is drawn
// only from here.
const std::vector<TKind> QuitKinds = {
    TKind::Late,        TKind::Split,         TKind::SplitEveryByte, TKind::Duplicate,
    TKind::Drop,        TKind::ResetBefore,   TKind::ResetInside,    TKind::CloseBefore,
    TKind::CloseInside, TKind::StrayBefore,   TKind::StrayAfter,     TKind::StrayAfterLate,
    TKind::Refuse,      TKind::NeitherStatus, TKind::QuitNoClose,
};

// Rates per mille, picked uniformly. Two of the seven entries are 0, so about 2 plans in 7 have no
// exchange faults at all. At 400, each exchange is faulty with chance 0.4.
const int Rates[] = {0, 0, 5, 20, 60, 150, 400};

// Consumes exactly three draws (Pick, Between, Next), whatever kind is picked. The delay lies in 1
// .. 80% of the deadline; for example, a 5 s deadline gives 5000 * 8 / 10 = 4000, so the delay is
// 1..4000 ms.
TFaultPlan::TFault Draw(TSeededRandom& Random, const std::vector<TKind>& Kinds, int TimeOutMs) {
  TFaultPlan::TFault F;
  F.Kind = Random.Pick(Kinds);
  F.DelayMs = static_cast<int>(Random.Between(1, TimeOutMs * 8 / 10));
  F.Salt = Random.Next();
  return F;
}

} // namespace

// Exchanges beyond the plan's end are answered without fault.
constexpr std::size_t PlannedExchanges = 200;

TFaultPlan TFaultPlan::Generate(TSeededRandom& Random, int TimeOutSeconds, bool WithCancel) {
  TFaultPlan Plan;
  Plan.TimeOutSeconds = TimeOutSeconds;
  Plan.RatePerMille = Rates[Random.Below(sizeof Rates / sizeof Rates[0])];
  const int TimeOutMs = TimeOutSeconds * 1000;
  // A fault is drawn for every exchange even when Chance then discards it. Each exchange therefore
  // uses the same number of draws at every rate, and the QUIT fault and cancel point that follow
  // sit at a fixed place in the sequence.
  for (std::size_t I = 0; I < PlannedExchanges; ++I) {
    TFault F = Draw(Random, ExchangeKinds, TimeOutMs);
    Plan.Exchanges.push_back(Random.Chance(Plan.RatePerMille) ? F : TFault{});
  }
  TFault Q = Draw(Random, QuitKinds, TimeOutMs);
  if (Random.Chance(350))
    Plan.Quit = Q;
  // Exactly one cancel point is set, each with even odds: a pump call in 0..19 or a command number
  // in 1..40. Without WithCancel, both stay -1.
  if (WithCancel) {
    if (Random.Chance(500))
      Plan.CancelAtPump = static_cast<int>(Random.Below(20));
    else
      Plan.CancelAtCommand = static_cast<int>(Random.Between(1, 40));
  }
  return Plan;
}

// QUIT always gets Quit, whatever the index. A negative index, or one past the 200 planned
// exchanges, gets a static empty fault, so the returned reference never dangles.
const TFaultPlan::TFault& TFaultPlan::For(int Index, bool IsQuit) const {
  static const TFault NoFault;
  if (IsQuit)
    return Quit;
  if (Index < 0 || static_cast<std::size_t>(Index) >= Exchanges.size())
    return NoFault;
  return Exchanges[static_cast<std::size_t>(Index)];
}

const char* TFaultPlan::Name(TKind Kind) {
  switch (Kind) {
  case TKind::None:
    return "none";
  case TKind::Late:
    return "late";
  case TKind::Split:
    return "split";
  case TKind::SplitEveryByte:
    return "split at every byte";
  case TKind::Duplicate:
    return "duplicated";
  case TKind::Drop:
    return "dropped (silent from here)";
  case TKind::Skip:
    return "skipped";
  case TKind::ResetBefore:
    return "reset before the answer";
  case TKind::ResetInside:
    return "reset inside the answer";
  case TKind::CloseBefore:
    return "closed before the answer";
  case TKind::CloseInside:
    return "closed inside the answer";
  case TKind::CloseAfter:
    return "closed after the answer";
  case TKind::StrayBefore:
    return "stray line before the answer";
  case TKind::StrayAfter:
    return "stray line right after the answer";
  case TKind::StrayAfterLate:
    return "stray line a moment after the answer";
  case TKind::Refuse:
    return "refused (-ERR)";
  case TKind::NeitherStatus:
    return "a status neither +OK nor -ERR";
  case TKind::QuitNoClose:
    return "QUIT answered, connection left open";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// LastExchange cuts the list at the last exchange the run reached. The QUIT line is shown whenever
// QUIT has a fault.
std::string TFaultPlan::Describe(int LastExchange) const {
  std::string Out = "deadline " + std::to_string(TimeOutSeconds) + " s, faults " +
                    std::to_string(RatePerMille) + " per mille";
  if (CancelAtPump >= 0)
    Out += ", cancel at pump " + std::to_string(CancelAtPump);
  if (CancelAtCommand >= 0)
    Out += ", cancel at command " + std::to_string(CancelAtCommand);
  Out += "\n";
  auto Line = [](const std::string& Where, const TFault& F) {
    std::string Text = "  " + Where + ": " + Name(F.Kind);
    // Only Late and StrayAfterLate use DelayMs when the server schedules them, so only those kinds
    // show it.
    if (F.Kind == TKind::Late || F.Kind == TKind::StrayAfterLate)
      Text += " " + std::to_string(F.DelayMs) + " ms";
    return Text + "\n";
  };
  for (std::size_t I = 0; I < Exchanges.size() && static_cast<int>(I) <= LastExchange; ++I)
    if (Exchanges[I].Kind != TKind::None)
      Out += Line("exchange " + std::to_string(I), Exchanges[I]);
  if (Quit.Kind != TKind::None)
    Out += Line("QUIT", Quit);
  return Out;
}
