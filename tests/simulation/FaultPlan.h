#pragma once

#include "SeededRandom.h"

#include <cstdint>
#include <string>
#include <vector>

// What the simulated server does wrong, drawn from a seed before the run: one fault (or none)
// for each exchange in the order the server answers them (0 is the greeting, 1 the first
// command, ...), one of its own for QUIT, which comes once, and where the user cancels.
class TFaultPlan {
public:
  enum class TKind {
    None,
    // The answer comes late, within the client's deadline.
    Late,
    // The answer comes in pieces cut at random places, a little apart.
    Split,
    // The answer comes one byte at a time.
    SplitEveryByte,
    // The answer is sent twice.
    Duplicate,
    // No answer, now or later: the server falls silent and only the client's deadline ends it.
    Drop,
    // No answer to this command; the later ones are answered.
    Skip,
    // The connection is reset (SO_LINGER 0) or closed before the answer, inside it, or after it.
    ResetBefore,
    ResetInside,
    CloseBefore,
    CloseInside,
    CloseAfter,
    // An unasked line ("+OK", "-ERR", garbage) before the answer, right after it, or a moment
    // after it.
    StrayBefore,
    StrayAfter,
    StrayAfterLate,
    // "-ERR" instead of the answer: the server refuses the command.
    Refuse,
    // A status line that is neither "+OK" nor "-ERR" instead of the answer.
    NeitherStatus,
    // QUIT answered "+OK", and the connection left open instead of closed.
    QuitNoClose,
  };

  struct TFault {
    TKind Kind = TKind::None;
    // How late the answer is, in virtual milliseconds (Late, StrayAfterLate); the server keeps
    // every answer within 80% of the deadline.
    int DelayMs = 0;
    // Where cuts fall and which stray line is sent are derived from it.
    std::uint64_t Salt = 0;
  };

  // TimeOutSeconds is the client's deadline per exchange.
  static TFaultPlan Generate(TSeededRandom& Random, int TimeOutSeconds, bool WithCancel);

  // The fault of exchange Index; QUIT takes the plan's own.
  const TFault& For(int Index, bool Quit) const;
  // The plan up to exchange LastExchange.
  std::string Describe(int LastExchange) const;
  static const char* Name(TKind Kind);

  int TimeOutSeconds = 5;
  // Faults per thousand exchanges.
  int RatePerMille = 0;
  std::vector<TFault> Exchanges;
  TFault Quit;
  // The user cancels at this call of the user interface's event pump (0 is the first), or when
  // the server has taken command number CancelAtCommand (1 is the first); -1 for never.
  int CancelAtPump = -1;
  int CancelAtCommand = -1;
};
