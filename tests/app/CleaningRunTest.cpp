/*
 * Runs CleanMailbox against a scripted POP3 server and checks what the cleaning run does. The
 * tests cover which messages get their header fetched, which are judged infected and deleted, what
 * goes to the UI log and the found rows, and how a cancel, a closed window, or a connect,
 * greeting, login or listing failure ends the run. Each test joins the expected exchange from the
 * transcript helpers (Opening, List, Top, UidlList, Dele, Quit), runs the rig, and then calls
 * ExpectTranscriptKept on the server. Expected status lines are built with RunLog, Skipping and
 * Deleting.
 */
#include "CommandsRig.h"
#include "RunLog.h"
#include "app/DisplayText.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/Pop3Transcript.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

using namespace Pop3Script;
using namespace RunLogText;

namespace {

// Only sizes strictly between 90000 and 120000 get a TOP. Messages 1 and 4 are skipped with an
// empty subject because their header is never fetched, while 90001 and 119999 are fetched and
// deleted.
TEST(CleaningRun, SizeBandBoundsAreExclusive) {
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 90000", "2 90001", "3 119999", "4 120000"}),
            Top(2, Header("Re: Details")), UidlList({"1 u1", "2 u2", "3 u3", "4 u4"}), Dele(2),
            Top(3, Header("Re: Details")), Dele(3), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("4",
                   {Skipping(1, "", 90000), Skipping(2, "Re: Details", 90001),
                    Deleting(2, "Re: Details", 90001), Skipping(3, "Re: Details", 119999),
                    Deleting(3, "Re: Details", 119999), Skipping(4, "", 120000)},
                   {"Status: Done.", "Notice: Detected viruses were removed from server."}),
            Rig.UI.Log);
  EXPECT_EQ((std::vector<Lines>{{"2", "Eve", "Re: Details", "2003-08-25", "90001"},
                                {"3", "Eve", "Re: Details", "2003-08-25", "119999"}}),
            Rig.Cells());
  // The row key is "UIDL " followed by the server's unique id, and a found row starts unchecked.
  EXPECT_EQ("UIDL u2", Rig.UI.Rows[0].Key);
  EXPECT_FALSE(Rig.UI.Rows[0].Checked);
}

struct TSubjectCase {
  const char* Subject;
  const char* Decoded;
  bool Recognised;
};

TEST(CleaningRun, MarkersAreExactSubstringsOfTheDecodedSubject) {
  // Each case pairs a raw subject with its decoded form and whether it is recognised. Matching is
  // case-sensitive and exact: "Thank you" without "!" and "Re: Detail" miss. Q and B encoded words
  // are decoded before matching.
  const TSubjectCase Cases[] = {
      {"Re: Details", "Re: Details", true},
      {"RE: DETAILS", "RE: DETAILS", false},
      {"re: details", "re: details", false},
      {"Fwd: Your details inside", "Fwd: Your details inside", true},
      {"Thank you!", "Thank you!", true},
      {"Thank you", "Thank you", false},
      {"Mail delivery failed: returning message", "Mail delivery failed: returning message", true},
      {"Re: That movie", "Re: That movie", true},
      {"Re: Wicked screensaver", "Re: Wicked screensaver", true},
      {"Re: Your application", "Re: Your application", true},
      {"Re: Approved", "Re: Approved", true},
      {"Re: My details", "Re: My details", true},
      {"Re: Detail", "Re: Detail", false},
      {"=?iso-8859-1?Q?Re:_Details?=", "Re: Details", true},
      {"=?iso-8859-1?B?VGhhbmsgeW91IQ==?=", "Thank you!", true},
      {"Hello", "Hello", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Subject);
    // An unrecognised subject asks for no unique ids and sends no DELE, only QUIT.
    std::vector<TStep> Tail =
        Case.Recognised ? Join({UidlList({"1 u1"}), Dele(1), Quit()}) : Quit();
    TScriptedPop3Server Server(
        Join({Opening("alice", "secret"), List({"1 100000"}), Top(1, Header(Case.Subject)), Tail}));
    TCommandsRig Rig(Server.Port());
    Rig.Commands.CleanMailbox();
    ExpectTranscriptKept(Server);
    EXPECT_EQ(Case.Recognised ? 1u : 0u, Rig.UI.Rows.size());
    // The fourth Status line is the one that names message 1 with its decoded subject.
    EXPECT_EQ(Skipping(1, Case.Decoded, 100000), Rig.UI.Only("Status: ").at(3));
  }
}

// With a keyword text every header is fetched; the keyword counts at any size, a marker only
// inside the band.
TEST(CleaningRun, KeywordIsOneWholeTextAtAnySize) {
  // Under the keyword "cheap pills", every message is fetched even at 500 bytes. Message 1
  // contains the text whole and is deleted, while 2 (two blanks) and 3 (words swapped) are not. A
  // marker counts only inside the size band, so 4 at 500 bytes is kept and 5 at 100000 is deleted.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 500", "2 500", "3 500", "4 500", "5 100000"}),
            Top(1, Header("Buy cheap pills now")), UidlList({"1 u1", "5 u5"}), Dele(1),
            Top(2, Header("cheap  pills")), Top(3, Header("pills cheap")),
            Top(4, Header("Re: Details")), Top(5, Header("Re: Details")), Dele(5), Quit()}));
  TCommandsRig Rig(Server.Port(), "cheap pills");
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  ASSERT_EQ(2u, Rig.UI.Rows.size());
  EXPECT_EQ("1", Rig.UI.Rows[0].Cells[0]);
  EXPECT_EQ("5", Rig.UI.Rows[1].Cells[0]);
}

TEST(CleaningRun, EmptyAndGappedListings) {
  struct TCase {
    const char* Name;
    std::vector<TStep> Listing;
    std::vector<TStep> Examined;
    std::string Count;
    Lines Middle;
  };
  // In the gap case, message 2 is missing from the listing. The count is still "3", and message 2
  // is logged as skipped with an empty subject and size 0, without a TOP.
  const TCase Cases[] = {
      {"empty", List({}), {}, "0", {}},
      {"gap",
       List({"1 100000", "3 100000"}),
       Join({Top(1, Header("Hello")), Top(3, Header("Hello"))}),
       "3",
       {Skipping(1, "Hello", 100000), Skipping(2, "", 0), Skipping(3, "Hello", 100000)}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(
        Join({Opening("alice", "secret"), Case.Listing, Case.Examined, Quit()}));
    TCommandsRig Rig(Server.Port());
    Rig.Commands.CleanMailbox();
    ExpectTranscriptKept(Server);
    EXPECT_EQ(RunLog(Case.Count, Case.Middle, {"Notice: No virused email found.", "Status: Done."}),
              Rig.UI.Log);
  }
}

// A failed fetch must not judge the message by the header the model still holds.
TEST(CleaningRun, FailedHeaderFetchGivesTheEmptySubject) {
  // TOP 2 is refused, so message 2 is judged by an empty subject rather than the "Re: Details"
  // left from message 1. Only one row results.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100000", "2 100000"}),
                                   Top(1, Header("Re: Details")), UidlList({"1 u1", "2 u2"}),
                                   Dele(1), TopRefused(2), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(Skipping(2, "", 100000), Rig.UI.Only("Status: ").at(5));
  EXPECT_EQ(1u, Rig.UI.Rows.size());
}

TEST(CleaningRun, UndecodableSubjectIsEmptyAndUndecodableSenderLeavesFromEmpty) {
  // The undecodable subject of message 1 reads as empty, so no UIDL is asked for it. In message 2
  // only the From text is undecodable, so the row's sender cell is empty but the message is still
  // found.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100000", "2 100000"}),
                                   Top(1, Header("=?x?U?abc?= Re: Details")),
                                   Top(2, Header("Re: Details", "=?x?U?abc?= <eve@example.com>")),
                                   UidlList({"2 u2"}), Dele(2), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(Skipping(1, "", 100000), Rig.UI.Only("Status: ").at(3));
  EXPECT_EQ((std::vector<Lines>{{"2", "", "Re: Details", "2003-08-25", "100000"}}), Rig.Cells());
}

// A huge subject is shown cut, but the whole of it is judged: the marker at its very end
// counts.
TEST(CleaningRun, HugeSubjectIsShownCutAndJudgedWhole) {
  // A subject of 1 MiB of "x" has the marker only at its end. Status lines and cells show
  // MaxDisplayText characters followed by "...", yet the message is still deleted.
  const std::string Subject = std::string(1u << 20, 'x') + " Re: Details";
  const std::string Shown = std::string(MaxDisplayText, 'x') + "...";
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100000"}),
                                   Top(1, Header(Subject)), UidlList({"1 u1"}), Dele(1), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(Skipping(1, Shown, 100000), Rig.UI.Only("Status: ").at(3));
  EXPECT_EQ(Deleting(1, Shown, 100000), Rig.UI.Only("Status: ").at(4));
  EXPECT_EQ((std::vector<Lines>{{"1", "Eve", Shown, "2003-08-25", "100000"}}), Rig.Cells());
}

// The server refuses DELE 1. The run logs a Notice for it, still reports viruses removed, and
// keeps the row.
TEST(CleaningRun, RefusedDeletionIsNoticedAndStillCounted) {
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100000"}), Top(1, Header("Re: Details")),
            UidlList({"1 u1"}), Dele(1, false), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("1",
                   {Skipping(1, "Re: Details", 100000), Deleting(1, "Re: Details", 100000),
                    "Notice: Cannot delete no:1: Subject:Re: Details; Size:100000"},
                   {"Status: Done.", "Notice: Detected viruses were removed from server."}),
            Rig.UI.Log);
  EXPECT_EQ(1u, Rig.UI.Rows.size());
}

// UIDL is refused once and not sent again for message 2. Both rows get keys beginning "HDR ", and
// the two keys differ.
TEST(CleaningRun, ServerWithoutUidlGetsAHeaderFingerprintAndIsNotAskedAgain) {
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100000", "2 100000"}),
                                   Top(1, Header("Re: Details")), UidlListRefused(), Dele(1),
                                   Top(2, Header("Thank you!")), Dele(2), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  ASSERT_EQ(2u, Rig.UI.Rows.size());
  // rfind with position 0 tests only for a match at the start, so 0 means the key starts with "HDR
  // ".
  EXPECT_EQ(0u, Rig.UI.Rows[0].Key.rfind("HDR ", 0));
  EXPECT_NE(Rig.UI.Rows[0].Key, Rig.UI.Rows[1].Key);
}

// OK in the settings dialog during a run applies to the next run: this one plans and judges
// every message with the keyword it started with.
TEST(CleaningRun, SettingsChangedDuringTheRunApplyToTheNextRun) {
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 500", "2 500", "3 500"}),
            Top(1, Header("cheap pills")), UidlList({"1 u1", "3 u3"}), Dele(1),
            Top(2, Header("Hello friend")), Top(3, Header("cheap again")), Dele(3), Quit()}));
  TCommandsRig Rig(Server.Port(), "cheap");
  // On the second pump the filter becomes "Hello" and the port 1. The run keeps "cheap", so "Hello
  // friend" survives and two are found, while the new filter is kept in the settings for the next
  // run.
  Rig.UI.OnPump = [&] {
    if (Rig.UI.Pumps == 2)
      Rig.Edit([](TMailSettings& S) {
        S.FilterText = "Hello";
        S.Port = 1;
      });
  };
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_TRUE(Result.Completed());
  EXPECT_EQ(2, Result.Found);
  EXPECT_EQ("Hello", Rig.Commands.Settings().FilterText) << "kept for the next run";
}

// A cancel takes effect at the next message: the connection closes without QUIT, so the
// server discards every deletion of the run.
TEST(CleaningRun, CancelBeforeTheFirstMessage) {
  // Cancel is pressed before the run and again on every pump. No TOP is sent, the connection
  // closes without QUIT, and only the count "2" and the cancel notice are logged.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100000", "2 100000"}), {ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.Cancel();
  Rig.UI.OnPump = [&] { Rig.Commands.Cancel(); };
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("2", {}, {"Notice: Operation was canceled. No emails were deleted."}),
            Rig.UI.Log);
}

TEST(CleaningRun, CancelAfterSomeWereFound) {
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100000", "2 100000"}),
                                   Top(1, Header("Re: Details")),
                                   UidlList({"1 u1"}),
                                   Dele(1),
                                   {ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  // Cancel on the second pump comes after message 1 was deleted. The connection closes without
  // QUIT, the row found stays, and the session is no longer alive.
  Rig.UI.OnPump = [&] {
    if (Rig.UI.Pumps == 2)
      Rig.Commands.Cancel();
  };
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("2",
                   {Skipping(1, "Re: Details", 100000), Deleting(1, "Re: Details", 100000),
                    "Notice: Operation was canceled. No emails were deleted."},
                   {}),
            Rig.UI.Log);
  EXPECT_EQ(1u, Rig.UI.Rows.size()) << "found rows stay";
  EXPECT_FALSE(Rig.Commands.Session()->Alive());
}

TEST(CleaningRun, NoHostAsksForSettings) {
  // Port 1 is never dialled: an empty host stops the run before connecting.
  TCommandsRig Rig(1);
  Rig.Commands.EditSettings([](TMailSettings& S) { S.Host.clear(); });
  Rig.Commands.CleanMailbox();
  EXPECT_EQ((Lines{"Button: disabled", "ClearRows", "Cursor: busy",
                   "Notice: Modify the settings first according your email account information.",
                   "Cursor: normal", "Button: enabled"}),
            Rig.UI.Log);
}

// A connection that cannot be made says why, in the system's words.
TEST(CleaningRun, ConnectFailure) {
  // Nothing listens on this port, so the connect is refused. The reason appears only as a status
  // line, and ErrorText stays empty.
  const int Port = FreeLoopbackPort();
  TCommandsRig Rig(Port);
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  EXPECT_EQ((Lines{"Button: disabled", "ClearRows", "Cursor: busy", "Status: Connecting.",
                   "Status: Not connected. Connection refused by 127.0.0.1 port " +
                       std::to_string(Port) + ".",
                   "Cursor: normal", "Button: enabled"}),
            Rig.UI.Log);
  EXPECT_EQ(TCommandResult::TFailure::NotConnected, Result.Failure);
  EXPECT_EQ("", ErrorText(Result)) << "the status says it; no error box";
}

// The session leaves a refused greeting's connection open; the run closes it, or every later
// run would find the transport busy and fail to connect.
TEST(CleaningRun, RefusedGreetingClosesTheConnectionSoTheNextRunConnects) {
  // The first connection is greeted with -ERR and must be closed by the run before the server
  // accepts the second one, which completes normally.
  TScriptedPop3Server Server(Join({{S("-ERR busy"), ExpectClosed(), AcceptNext()},
                                   Opening("alice", "secret"),
                                   List({}),
                                   Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  EXPECT_EQ("Status: Not connected. The server turned the connection away.",
            Rig.UI.Only("Status: ").back());
  Rig.UI.Log.clear();
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ("Status: Done.", Rig.UI.Only("Status: ").back());
}

TEST(CleaningRun, LoginFailureEndsTheSessionWithQuit) {
  // After PASS is refused, the run still sends QUIT and waits for the server to close.
  TScriptedPop3Server Server(
      {Greeted(),
       {C("USER alice"), S("+OK"), C("PASS secret"), S("-ERR authentication failed"), C("QUIT"),
        S("+OK bye"), ExpectClosed()}});
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ((Lines{"Button: disabled", "ClearRows", "Cursor: busy", "Status: Connecting.",
                   "Status: Connected.", "Status: Login failure. Settings need to be revised.",
                   "Cursor: normal", "Button: enabled"}),
            Rig.UI.Log);
}

// A listing line that cannot be read fails the run: skipping it would hide a message. Fields
// split by tabs or runs of blanks are read.
TEST(CleaningRun, ListingLineThatCannotBeReadFailsTheRun) {
  // The unreadable line "x 100000" stops the run before any TOP and closes without QUIT. The
  // second server shows that a tab and a run of blanks are both read as separators.
  TScriptedPop3Server Server(Join(
      {Opening("alice", "secret"), List({"1 100000", "x 100000", "3 100000"}), {ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ("The cleaning run stopped: the server's message list could not be read. No emails "
            "were deleted.",
            ErrorText(Result));

  TScriptedPop3Server Tabbed(
      Join({Opening("alice", "secret"), List({"1\t100000", "2   500"}),
            Top(1, Header("Re: Details")), UidlList({"1 u1"}), Dele(1), Quit()}));
  TCommandsRig Again(Tabbed.Port());
  EXPECT_TRUE(Again.Commands.CleanMailbox().Completed());
  ExpectTranscriptKept(Tabbed);
  EXPECT_EQ("Count: Total messages:2", Again.UI.Only("Count: ").at(0));
}

// Closing the window while the run waits for the server stops the run at once: no QUIT, no
// further notices.
TEST(CleaningRun, WindowClosingDuringAWaitEndsTheRunWithoutQuit) {
  // The server pauses 3000 ms after TOP 1 0, and CloseDown fires at 200 ms. The run ends there,
  // with no QUIT, no notice and no row, and CAPA appears twice in the command list, before and
  // after login.
  TScriptedPop3Server Server(Join(
      {Opening("alice", "secret"), List({"1 100000", "2 100000"}), {C("TOP 1 0"), Pause(3000)}}));
  TCommandsRig Rig(Server.Port());
  Rig.Queue.StartTimer(200, [&] { Rig.Commands.CloseDown(); });
  Rig.Commands.CleanMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ(std::vector<std::string>{}, Rig.UI.Only("Notice: "));
  EXPECT_EQ((Lines{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0"}),
            Server.Commands());
  EXPECT_EQ(0u, Rig.UI.Rows.size());
}

} // namespace
