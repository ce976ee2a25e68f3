#pragma once

#include "FaultPlan.h"
#include "SimulatedMailbox.h"
#include "SimulatedPop3Server.h"
#include "app/CommandResult.h"
#include "app/Commands.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// One cleaning run of the real commands and session against the simulated server, everything
// drawn from one seed, and the checks of what it did against what the server saw:
//   - only the worm's messages are ever removed (and, when nothing could mislead the client
//     about which answer belongs to which command, only they are ever marked);
//   - the run reports Completed exactly when the server answered QUIT "+OK" with nothing in
//     doubt around it, the success notice matches what the server removed, and a run that did
//     not complete shows no success;
//   - a run that failed or was cancelled before its end never sent QUIT, and one that sent it
//     says that the commit had gone out;
//   - the client never waited longer than its deadline while the server was silent, never
//     waited with no deadline, and closed its connection by the end;
//   - runs whose faults leave the outcome certain (late or split answers, refusals) end as
//     they must, with exactly the expected messages removed.
class TCleaningRunSimulation {
public:
  struct TOptions {
    bool WithCancel = false;
    // Where the commands' settings file would be; nothing is written there.
    std::string SettingsFile;
    // Replaces the session the settings would make (tests of the checks themselves).
    TSessionFactory SessionFactory;
  };

  struct TOutcome {
    std::uint64_t Seed = 0;
    std::vector<std::string> Violations;
    // The mailbox, the plan, the server's transcript, the result and the notices: enough to
    // see what happened without replaying it.
    std::string Report;
    // The server's transcript, kept for every run: two runs of one seed must match.
    std::vector<std::string> Transcript;
    TCommandResult Result;
    std::set<TFaultPlan::TKind> FaultsMet;
    bool CancelFired = false;
    // No fault could leave the outcome open, so the run was held to the exact outcome.
    bool OutcomeCertain = false;
    // DELE reached the server for a message that is not the worm's, after a fault that can
    // make any POP3 client take one answer for another's (not a breach by itself: only a commit
    // of it is).
    bool InnocentMarkedWhenMisled = false;
    std::int64_t VirtualMs = 0;
    double RealMs = 0;
  };

  static TOutcome Run(std::uint64_t Seed, const TOptions& Options);
  // The mailbox and the plan a seed draws, to show before a replay that may not finish.
  static std::string Describe(std::uint64_t Seed, bool WithCancel);
};
