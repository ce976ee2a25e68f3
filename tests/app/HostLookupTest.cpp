/*
 * Checks how the mailbox commands behave when the host name cannot be resolved. A resolver fixture
 * with no entries leads to a not-found error and status. A resolver that never calls back is
 * swapped in through SetResolver, and the connection's deadline must cancel it while the event
 * queue keeps running.
 */
#include "CommandsRig.h"
#include "fixtures/FixedResolver.h"
#include "platform/Exception.h"
#include "platform/Resolver.h"

#include <gtest/gtest.h>

#include <chrono>

using Lines = std::vector<std::string>;

namespace {

TEST(HostLookup, UnknownHostIsReportedAsNotFound) {
  // Constructed with no names, so every lookup fails.
  TFixedResolver Resolver;
  TCommandsRig R(110);
  R.Commands.EditSettings([&](TMailSettings& S) { S.Host = "no-such-host.example.test"; });
  EXPECT_EQ("no address found for no-such-host.example.test", ErrorText(R.Commands.CleanMailbox()));
  EXPECT_EQ((Lines{"Status: Connecting.",
                   "Status: Not connected. No address found for no-such-host.example.test."}),
            R.UI.Only("Status: "));
  EXPECT_EQ("Cursor: normal", R.UI.Only("Cursor: ").back());
}

// A resolver that never answers: the thread keeps handling events, and the connection's
// deadline ends the wait.
TEST(HostLookup, SilentResolverNeitherFreezesNorHangs) {
  int Cancelled = 0;
  // The resolver never calls its done callback and only counts cancellations. The previous
  // resolver is returned and put back after the run.
  auto Previous = SetResolver(
      TResolveFunction([&](const std::string&, TEventQueue&, TResolveDone) -> TResolveCancel {
        return [&] { ++Cancelled; };
      }));
  TCommandsRig R(110);
  R.Commands.EditSettings([&](TMailSettings& S) { S.Host = "silent.example.test"; });
  // A one-second deadline bounds the run from both sides: at least 900 ms and under 3000 ms.
  R.Commands.SetTimeOut(1);
  int Ticks = 0;
  // Re-arms itself every 50 ms, so about a second of waiting should give around 20 ticks; 10 is
  // the floor checked.
  std::function<void()> Tick = [&] {
    ++Ticks;
    R.Queue.StartTimer(50, Tick);
  };
  R.Queue.StartTimer(50, Tick);
  auto Start = std::chrono::steady_clock::now();
  R.Commands.CleanMailbox();
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  Start)
                .count();
  SetResolver(Previous);
  EXPECT_GE(Ms, 900);
  EXPECT_LT(Ms, 3000);
  EXPECT_GE(Ticks, 10) << "events kept being handled during the lookup";
  // The stalled lookup is cancelled exactly once when the deadline ends the wait.
  EXPECT_EQ(1, Cancelled);
  EXPECT_EQ(0u, R.UI.Only("Status: ").back().rfind("Status: Not connected. ", 0))
      << R.UI.Only("Status: ").back();
}

} // namespace
