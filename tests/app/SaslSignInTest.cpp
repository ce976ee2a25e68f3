#include "CommandsRig.h"
#include "RunLog.h"
#include "app/CommandResult.h"
#include "fixtures/Dovecot.h"
#include "fixtures/Pop3Transcript.h"
#include "fixtures/SaslServer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Pop3Script;
using namespace RunLogText;

namespace {

std::vector<TStep> GreetedWithScram() {
  return Join({{S("+OK POP3 ready")}, Capa({"TOP", "UIDL", "USER", "SASL PLAIN SCRAM-SHA-256"})});
}

// What the user sees of each way a SASL sign-in ends: a success reads as any login (nothing
// about the mechanism), a refusal as a refused password whose session still ends with QUIT, a
// server that cannot prove that it knows the password stops the run at once, without QUIT.
TEST(SaslSignIn, TheRunTellsHowTheSignInEnded) {
  {
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server({GreetedWithScram(), ScramAuth(Sasl, "SCRAM-SHA-256"),
                                Capa({"TOP", "UIDL"}), List({}), Quit()});
    TCommandsRig Rig(Server.Port());
    EXPECT_TRUE(Rig.Commands.CleanMailbox().Completed());
    ExpectTranscriptKept(Server);
    EXPECT_EQ(RunLog("0", {}, {"Notice: No virused email found.", "Status: Done."}), Rig.UI.Log);
  }
  {
    TScriptedPop3Server Server(
        {GreetedWithScram(),
         {CAnswer("AUTH SCRAM-SHA-256 ",
                  [](const std::string&) { return "-ERR [AUTH] Authentication failed\r\n"; })},
         Quit()});
    TCommandsRig Rig(Server.Port());
    const TCommandResult Result = Rig.Commands.CleanMailbox();
    ExpectTranscriptKept(Server);
    EXPECT_EQ(TCommandResult::TFailure::LoginRefused, Result.Failure);
    EXPECT_EQ((Lines{"Status: Connecting.", "Status: Connected.",
                     "Status: Login failure. Settings need to be revised."}),
              Rig.UI.Only("Status: "));
  }
  {
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server({GreetedWithScram(),
                                {SaslChallenge(Sasl, "AUTH SCRAM-SHA-256 "),
                                 SaslChallenge(Sasl, "", WrongSignature), ExpectClosed()}});
    TCommandsRig Rig(Server.Port());
    const TCommandResult Result = Rig.Commands.CleanMailbox();
    ExpectTranscriptKept(Server);
    EXPECT_EQ("The cleaning run stopped: the server could not prove that it knows the password. "
              "No emails were deleted.",
              ErrorText(Result));
  }
}

// A real Dovecot that stores the password as SCRAM-SHA-256 and offers that mechanism: the
// cleaning run signs in with it over POP3 and over IMAP, as Dovecot's log says, and removes the
// worm mail either way.
TEST(SaslSignIn, CleaningRunSignsInWithScramSha256AtDovecot) {
  TDovecot Dovecot;
  const Lines Worm = {"From: \"Worm\" <w@example.test>", "Subject: Re: Details",
                      "Date: Tue, 2 Sep 2003 08:00:00 +0000"};
  Dovecot.AddMessage(Worm, 100000);
  const std::string Ordinary =
      Dovecot.AddMessage({"From: bob@example.test", "Subject: Meeting notes"}, 100500);
  Dovecot.EnableImap();
  Dovecot.OfferScram();
  Dovecot.Start();

  TCommandsRig Pop3(Dovecot.Port());
  EXPECT_TRUE(Pop3.Commands.CleanMailbox().Completed());
  const Lines Status = Pop3.UI.Only("Status: ");
  ASSERT_GE(Status.size(), 3u);
  EXPECT_EQ((Lines{"Status: Connecting.", "Status: Connected.", "Status: Login successful."}),
            Lines(Status.begin(), Status.begin() + 3));
  EXPECT_EQ(1u, Pop3.UI.Rows.size());
  EXPECT_EQ(Lines{Ordinary}, Dovecot.MessageFiles());
  EXPECT_EQ(Lines{"SCRAM-SHA-256"}, Dovecot.WaitForLoginMethods(1)) << Dovecot.Log();

  Dovecot.AddMessage(Worm, 100000);
  TCommandsRig Imap(Dovecot.ImapPort());
  Imap.Edit([](TMailSettings& S) { S.Protocol = TMailProtocol::Imap; });
  EXPECT_TRUE(Imap.Commands.CleanMailbox().Completed());
  EXPECT_EQ(1u, Imap.UI.Rows.size());
  EXPECT_EQ(Lines{Ordinary}, Dovecot.MessageFiles());
  EXPECT_EQ(1u, Dovecot.TrashFiles().size());
  EXPECT_EQ((Lines{"SCRAM-SHA-256", "SCRAM-SHA-256"}), Dovecot.WaitForLoginMethods(2))
      << Dovecot.Log();
}

} // namespace
