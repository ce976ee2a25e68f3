/*
 * Checks that the progress the commands report follows each message a run examines and always ends
 * hidden, for cleaning and for listing. Each test plays a scripted POP3 server and drives the
 * commands through a rig. It then compares the SetProgress calls that the recording interface
 * keeps apart from its log.
 */
#include "CommandsRig.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/Pop3Transcript.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

using namespace Pop3Script;
using TSteps = std::vector<std::pair<int, int>>;

namespace {

// The progress shows message n of the total while a run examines the mailbox and is hidden
// (0 of 0) however the run ends.
TEST(Progress, FollowsTheRunAndIsHiddenAtItsEnd) {
  // Only message 2 falls in the size band, so it alone gets TOP, UIDL and DELE, yet progress still
  // steps through all three listed messages.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 500", "2 100000", "3 500"}),
            Top(2, {"Subject: Re: Details"}), UidlList({"2 u2"}), Dele(2), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // One step per listed message, 1 to 3 of 3, then the 0 of 0 that hides the bar.
  EXPECT_EQ((TSteps{{1, 3}, {2, 3}, {3, 3}, {0, 0}}), Rig.UI.Progress);
}

TEST(Progress, HiddenAfterACancelAFailureAndAnError) {
  {
    SCOPED_TRACE("cancel");
    TScriptedPop3Server Server(
        Join({Opening("alice", "secret"), List({"1 500", "2 500"}), {ExpectClosed()}}));
    TCommandsRig Rig(Server.Port());
    // Pumps counts PumpEvents calls; cancelling inside the second one ends the run after message 1
    // of 2 was shown, so 2 of 2 never appears.
    Rig.UI.OnPump = [&] {
      if (Rig.UI.Pumps == 2)
        Rig.Commands.Cancel();
    };
    Rig.Commands.CleanMailbox();
    EXPECT_EQ((TSteps{{1, 2}, {0, 0}}), Rig.UI.Progress);
  }
  {
    SCOPED_TRACE("no server");
    // Nothing listens on a free port, so the run fails before any count is known and only the
    // hiding step is recorded.
    TCommandsRig Rig(FreeLoopbackPort());
    Rig.Commands.CleanMailbox();
    EXPECT_EQ((TSteps{{0, 0}}), Rig.UI.Progress);
  }
  {
    SCOPED_TRACE("error raised");
    TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                     List({"1 100000", "2 100000"}),
                                     Top(1, {"Subject: Re: Details"}),
                                     {ExpectClosed()}}));
    TCommandsRig Rig(Server.Port());
    // The throw happens while message 1 is being handled and escapes CleanMailbox, but the bar
    // must still be hidden on the way out.
    Rig.Commands.FormatDate = [](double) -> std::string { throw Exception("Invalid date"); };
    EXPECT_ANY_THROW(Rig.Commands.CleanMailbox());
    // Guards back(), which must not be called on an empty vector.
    ASSERT_FALSE(Rig.UI.Progress.empty());
    EXPECT_EQ((std::pair<int, int>{0, 0}), Rig.UI.Progress.back());
  }
}

TEST(Progress, ListingShowsItToo) {
  // Unlike the cleaning run, the listing reads a header for every message, small ones included,
  // with UIDL fetched after the first TOP.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100", "2 200"}), Top(1, {"Subject: a"}),
            UidlList({"1 u1", "2 u2"}), Top(2, {"Subject: b"}), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.ListMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ((TSteps{{1, 2}, {2, 2}, {0, 0}}), Rig.UI.Progress);
}

} // namespace
