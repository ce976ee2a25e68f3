#include "CommandsRig.h"
#include "fixtures/Pop3Transcript.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Pop3Script;
using Lines = std::vector<std::string>;

// Cancel clicked while the cleaning run waits for an answer: the user must hear what happened,
// which is a cancel as long as nothing that commits has gone out, and no claim that nothing was
// deleted once it has. Both were found by the fault simulation (tests/simulation).
namespace {

const std::string CancelNotice = "Notice: Operation was canceled. No emails were deleted.";

// Clicks Cancel once the server has received Command.
void CancelAfter(TCommandsRig& Rig, TScriptedPop3Server& Server, const std::string& Command) {
  Rig.Queue.StartTimer(5, [&Rig, &Server, Command] {
    const Lines Got = Server.Commands();
    if (!Got.empty() && Got.back() == Command)
      Rig.Commands.Cancel();
    else
      CancelAfter(Rig, Server, Command);
  });
}

// A worm's row asks for the message's unique id; the cancel comes while UIDL is answered.
TEST(CancelDuringAWait, WhileTheUniqueIdsAreReadIsACancel) {
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100000"}),
                                   Top(1, Header("Re: Details")),
                                   {C("UIDL"), ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  CancelAfter(Rig, Server, "UIDL");
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_TRUE(Result.Cancelled()) << Result.Reason;
  EXPECT_EQ((Lines{CancelNotice}), Rig.UI.Only("Notice: "));
  EXPECT_EQ("", ErrorText(Result));
}

// QUIT is on the server when the cancel comes: the server may well have removed the worm by
// then, so the run must not say that no emails were deleted.
TEST(CancelDuringAWait, AfterQuitWentOutClaimsNoSafeEnd) {
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100000"}),
                                   Top(1, Header("Re: Details")),
                                   UidlList({"1 u1"}),
                                   Dele(1),
                                   {C("QUIT"), ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  CancelAfter(Rig, Server, "QUIT");
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_FALSE(Result.Completed());
  EXPECT_TRUE(Result.CommitSent);
  const Lines Notices = Rig.UI.Only("Notice: ");
  EXPECT_EQ(0, std::count(Notices.begin(), Notices.end(), CancelNotice));
  EXPECT_EQ(std::string::npos, ErrorText(Result).find("No emails were deleted"))
      << ErrorText(Result);
}

} // namespace
