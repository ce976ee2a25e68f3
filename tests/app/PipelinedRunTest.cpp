#include "CommandsRig.h"
#include "RunLog.h"
#include "fixtures/Pop3Transcript.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Pop3Script;
using namespace RunLogText;

// The mailbox commands against a server that pipelines: the exact bytes the client sends, and
// what the user sees, which must be what a one-at-a-time run shows.
namespace {

// Bytes cut into pieces at the given offsets, each piece sent as its own chunk a little apart,
// so that replies arrive split and several in one read.
std::vector<TStep> InPieces(const std::string& Bytes, std::vector<std::size_t> Cuts) {
  std::vector<TStep> Steps;
  std::size_t From = 0;
  Cuts.push_back(Bytes.size());
  for (std::size_t Cut : Cuts) {
    Steps.push_back(SChunk(Bytes.substr(From, Cut - From)));
    Steps.push_back(Pause(20));
    From = Cut;
  }
  return Steps;
}

} // namespace

// The UIDL listing and every TOP go out before the first reply comes back, and both DELEs
// before either reply: the server answers only after it has read them all. The replies come cut
// at odd places.
TEST(PipelinedRun, CommandsGoOutAheadAndRepliesPairInOrder) {
  const std::string Replies = "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n.\r\n" +
                              TopReply("Re: Details") + TopReply("Hello") +
                              TopReply("=?iso-8859-1?Q?Thank_you!?=");
  TScriptedPop3Server Server(
      Join({OpeningPipelined("alice", "secret"),
            List({"1 100000", "2 50", "3 100000", "4 100000"}),
            {C("UIDL"), C("TOP 1 0"), C("TOP 3 0"), C("TOP 4 0")},
            InPieces(Replies, {3, 40, 90, Replies.size() / 2 + 1, Replies.size() - 4}),
            {C("DELE 1"), C("DELE 4"), SChunk("+OK\r\n+O"), Pause(20), SChunk("K\r\n")},
            Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("4",
                   {Skipping(1, "Re: Details", 100000), Deleting(1, "Re: Details", 100000),
                    Skipping(2, "", 50), Skipping(3, "Hello", 100000),
                    Skipping(4, "Thank you!", 100000), Deleting(4, "Thank you!", 100000)},
                   {"Status: Done.", "Notice: Detected viruses were removed from server."}),
            Rig.UI.Log);
  ASSERT_EQ(2u, Rig.UI.Rows.size());
  EXPECT_EQ("UIDL u1", Rig.UI.Rows[0].Key);
  EXPECT_EQ("UIDL u4", Rig.UI.Rows[1].Key);
  EXPECT_EQ((Lines{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "UIDL", "TOP 1 0",
                   "TOP 3 0", "TOP 4 0", "DELE 1", "DELE 4", "QUIT"}),
            Server.Commands());
}

// A refused TOP in the middle of a window: its message is judged by the empty subject, and
// the replies after it still go to their own messages.
TEST(PipelinedRun, RefusedTopInTheWindowJudgesOnlyTheFetchedHeaders) {
  TScriptedPop3Server Server(Join({OpeningPipelined("alice", "secret"),
                                   List({"1 100000", "2 100000", "3 100000"}),
                                   {C("UIDL"), C("TOP 1 0"), C("TOP 2 0"), C("TOP 3 0"),
                                    SChunk("+OK\r\n1 u1\r\n3 u3\r\n.\r\n" + TopReply("Hello") +
                                           "-ERR no such message\r\n" + TopReply("Re: Details"))},
                                   Dele(3),
                                   Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ(RunLog("3",
                   {Skipping(1, "Hello", 100000), Skipping(2, "", 100000),
                    Skipping(3, "Re: Details", 100000), Deleting(3, "Re: Details", 100000)},
                   {"Status: Done.", "Notice: Detected viruses were removed from server."}),
            Rig.UI.Log);
  ASSERT_EQ(1u, Rig.UI.Rows.size());
  EXPECT_EQ("3", Rig.UI.Rows[0].Cells[0]);
}

// A refused DELE whose reply is read after later messages were examined: the notice names the
// message it belongs to, and still comes before the run's end.
TEST(PipelinedRun, RefusedDeleteIsReportedForItsMessage) {
  TScriptedPop3Server Server(
      Join({OpeningPipelined("alice", "secret"),
            List({"1 100000", "2 100000"}),
            {C("UIDL"), C("TOP 1 0"), C("TOP 2 0"),
             SChunk("+OK\r\n1 u1\r\n2 u2\r\n.\r\n" + TopReply("Re: Details") +
                    TopReply("Re: Approved"))},
            {C("DELE 1"), C("DELE 2"), SChunk("-ERR message 1 already deleted\r\n+OK\r\n")},
            Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ((Lines{"Notice: Cannot delete no:1: Subject:Re: Details; Size:100000",
                   "Notice: Detected viruses were removed from server."}),
            Rig.UI.Only("Notice: "));
}

// The connection drops while DELE replies are still on their way: the run ends without QUIT,
// and the error names the command whose reply was awaited.
TEST(PipelinedRun, DropWithDeletesInFlightNamesTheCommandAndCommitsNothing) {
  TScriptedPop3Server Server(Join(
      {OpeningPipelined("alice", "secret"),
       List({"1 100000", "2 100000"}),
       {C("UIDL"), C("TOP 1 0"), C("TOP 2 0"),
        SChunk("+OK\r\n1 u1\r\n2 u2\r\n.\r\n" + TopReply("Re: Details") + TopReply("Re: Approved")),
        C("DELE 1"), C("DELE 2"), CloseConnection()}}));
  TCommandsRig Rig(Server.Port());
  const std::string Error = ErrorText(Rig.Commands.CleanMailbox());
  ExpectTranscriptKept(Server);
  EXPECT_EQ("The cleaning run stopped: the connection was closed while waiting for the answer to "
            "DELE 1. No emails were deleted.",
            Error);
  EXPECT_EQ(Lines{}, Rig.UI.Only("Notice: "));
  const Lines Commands = Server.Commands();
  EXPECT_EQ(Commands.end(), std::find(Commands.begin(), Commands.end(), "QUIT"));
}

// Without PIPELINING in CAPA, or with CAPA refused, the client waits for every reply before
// the next command: the server's quiet spells would catch any command sent early.
TEST(PipelinedRun, WithoutPipeliningOneCommandAtATime) {
  const std::vector<TStep> Capas[] = {Capa({"TOP", "UIDL", "USER"}), CapaRefused()};
  for (const auto& CapaSteps : Capas) {
    TScriptedPop3Server Server(Join({LoggedIn("alice", "secret"),
                                     CapaSteps,
                                     List({"1 100000", "2 100000"}),
                                     {C("TOP 1 0"), Quiet(150), SChunk(TopReply("Re: Details"))},
                                     UidlList({"1 u1", "2 u2"}),
                                     {C("DELE 1"), Quiet(150), S("+OK")},
                                     {C("TOP 2 0"), Quiet(150), SChunk(TopReply("Hello"))},
                                     Quit()}));
    TCommandsRig Rig(Server.Port());
    Rig.Commands.CleanMailbox();
    ExpectTranscriptKept(Server);
    EXPECT_EQ(1u, Rig.UI.Rows.size());
  }
}

// The session may pipeline but the user does not allow it: one command at a time as well.
TEST(PipelinedRun, PipeliningCanBeTurnedOff) {
  TScriptedPop3Server Server(Join({OpeningPipelined("alice", "secret"),
                                   List({"1 100000", "2 100000"}),
                                   {C("TOP 1 0"), Quiet(150), SChunk(TopReply("Hello"))},
                                   {C("TOP 2 0"), Quiet(150), SChunk(TopReply("Hello"))},
                                   Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.WithoutPipelining();
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
}

// Cancel while two TOPs and a DELE are in flight: the connection closes without QUIT, so the
// DELE is never committed. (No UIDL here: the row is keyed by its header.)
TEST(PipelinedRun, CancelWithCommandsInFlightSendsNoQuit) {
  TScriptedPop3Server Server(
      Join({LoggedIn("alice", "secret"),
            Capa({"TOP", "USER", "PIPELINING"}),
            List({"1 100000", "2 100000", "3 100000"}),
            {C("TOP 1 0"), C("TOP 2 0"), C("TOP 3 0"), SChunk(TopReply("Re: Details")), C("DELE 1"),
             ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  Rig.UI.OnPump = [&] {
    if (Rig.UI.Rows.size() == 1)
      Rig.Commands.Cancel();
  };
  Rig.Commands.CleanMailbox();
  ExpectTranscriptKept(Server);
  EXPECT_EQ((Lines{"Notice: Operation was canceled. No emails were deleted."}),
            Rig.UI.Only("Notice: "));
}

// The stale-row guard reads one UIDL listing for all checked rows: a row whose number now
// names another message is skipped, the others are deleted, their DELEs pipelined.
TEST(PipelinedRun, StaleRowGuardFromOneUidlListing) {
  TScriptedPop3Server Server(Join({OpeningPipelined("alice", "secret"),
                                   List({"1 100", "2 100", "3 100"}),
                                   UidlList({"1 u1", "2 u9", "3 u3"}),
                                   {C("DELE 1"), C("DELE 3"), SChunk("+OK\r\n+OK\r\n")},
                                   Quit()}));
  TCommandsRig Rig(Server.Port());
  for (const auto& [Number, Key] : std::vector<std::pair<std::string, std::string>>{
           {"1", "UIDL u1"}, {"2", "UIDL u2"}, {"3", "UIDL u3"}}) {
    auto Row = Rig.UI.AddRow();
    Rig.UI.AddCell(Row, Number);
    Rig.UI.SetRowKey(Row, Key);
    Rig.UI.Rows[Row].Checked = true;
  }
  Rig.Commands.DeleteCheckedMessages();
  ExpectTranscriptKept(Server);
  EXPECT_EQ((Lines{"Status: Connected.", "Status: Login successful.", "Status: Deleting Message 1",
                   "Status: Skipping Message 2: it is no longer the message listed",
                   "Status: Deleting Message 3", "Status: Done."}),
            Rig.UI.Only("Status: "));
}
