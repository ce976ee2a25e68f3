/*
 * Runs CleanMailbox against a scripted POP3 server through a table of transcripts: healthy, split
 * or dripping replies, stray data, dropped connections at each command, refusals and cancels.
 * HealthyFrom lists the healthy server's part of the dialogue. CutAt keeps it up to a chosen
 * command and plays a failing tail instead. Check runs one case and compares the commands the
 * server received, the notices, the error text, the final cursor and button, and the dead session.
 * Two further tests split one reply at every byte and close the window during a relay look-up.
 */
#include "CommandsRig.h"
#include "fixtures/Dnsmasq.h"
#include "fixtures/Pop3Transcript.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace Pop3Script;
using Lines = std::vector<std::string>;

namespace {

// The mailbox of every case: 2 and 4 are the worm's, 1, 3 and 5 are not (5 is outside the
// size band although its subject matches).
const Lines Worm2 = Header("Re: Details");
// Message 3 is in the band but its subject is ordinary, so it is read and kept.
const Lines Notes3 = Header("Meeting notes");
// Matched as a worm subject, so message 4 is deleted in the healthy run.
const Lines Worm4 = Header("Thank you!");

// Messages 2 to 4 sit at 100000 bytes and are read; 1 and 5 lie outside the band and never get
// TOP.
std::vector<TStep> Listed() {
  return List({"1 50000", "2 100000", "3 100000", "4 100000", "5 130000"});
}

// The whole run as a healthy server plays it, from the login on.
std::vector<TStep> HealthyFrom(int Step) {
  // Index order matters: HealthyFrom(6) starts at the UIDL listing, right after the TOP 2 reply.
  // The greeting is not among the parts, so callers add it.
  std::vector<std::vector<TStep>> Parts = {
      Capa({"TOP", "UIDL", "USER"}),
      {C("USER alice"), S("+OK")},
      {C("PASS secret"), S("+OK logged in")},
      Capa({"TOP", "UIDL", "USER"}),
      Listed(),
      Top(2, Worm2),
      UidlList({"1 u1", "2 u2", "3 u3", "4 u4", "5 u5"}),
      Dele(2),
      Top(3, Notes3),
      Top(4, Worm4),
      Dele(4),
      Quit(),
  };
  std::vector<TStep> All;
  for (std::size_t I = static_cast<std::size_t>(Step); I < Parts.size(); ++I)
    All.insert(All.end(), Parts[I].begin(), Parts[I].end());
  return All;
}

// The healthy run cut where the client sends Command: the server then plays Then instead.
std::vector<TStep> CutAt(const std::string& Command, std::vector<TStep> Then) {
  // The greeting comes first because HealthyFrom starts at CAPA.
  std::vector<TStep> All{S("+OK POP3 ready")};
  for (const TStep& Step : HealthyFrom(0)) {
    // Client commands in the script carry CRLF, so the match adds it; the matching step is kept so
    // the server still reads the command before playing Then.
    if (Step.Kind == TStep::skExpect && Step.Bytes == Command + "\r\n") {
      All.push_back(Step);
      All.insert(All.end(), Then.begin(), Then.end());
      return All;
    }
    All.push_back(Step);
  }
  // A misspelt command would otherwise silently yield the full healthy run.
  ADD_FAILURE() << "no command " << Command;
  return All;
}

const Lines AllCommands = {"CAPA", "USER alice", "PASS secret", "CAPA",    "LIST",   "TOP 2 0",
                           "UIDL", "DELE 2",     "TOP 3 0",     "TOP 4 0", "DELE 4", "QUIT"};
// The commands through Last inclusive: CommandsUpTo("LIST") gives the five from CAPA to LIST.
Lines CommandsUpTo(const std::string& Last) {
  auto End = std::find(AllCommands.begin(), AllCommands.end(), Last);
  return Lines(AllCommands.begin(), End + 1);
}

const std::string Removed = "Notice: Detected viruses were removed from server.";
const std::string Cancelled = "Notice: Operation was canceled. No emails were deleted.";
std::string Stopped(const std::string& What) {
  return "The cleaning run stopped: " + What + ". No emails were deleted.";
}

struct TOutcomeCase {
  const char* Name;
  // The whole server side of the dialogue, greeting included.
  std::vector<TStep> Script;
  // The commands the server must have received, in order.
  Lines Commands;
  // The notices shown, and the error box's text (empty for none).
  Lines Notices;
  std::string Error;
  // Something the user does during the run, given the rig and the server.
  std::function<void(TCommandsRig&, TScriptedPop3Server&)> During = {};
};

void Check(const TOutcomeCase& Case) {
  SCOPED_TRACE(Case.Name);
  TScriptedPop3Server Server(Case.Script);
  TCommandsRig Rig(Server.Port());
  // The wait limit that the late-reply and drip cases are built to outlast.
  Rig.Commands.SetTimeOut(2);
  // CleanMailbox returns only when the run has ended, so anything the user does mid-run must be
  // set up first, as a queued timer.
  if (Case.During)
    Case.During(Rig, Server);
  const TCommandResult Result = Rig.Commands.CleanMailbox();
  const std::string Error = ErrorText(Result);
  // The script must have finished before its received commands are read.
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  const Lines Commands = Server.Commands();
  EXPECT_EQ(Case.Commands, Commands);
  // In no case, however it ends, may a mail outside the worm set be deleted.
  for (const char* Innocent : {"DELE 1", "DELE 3", "DELE 5"})
    EXPECT_EQ(Commands.end(), std::find(Commands.begin(), Commands.end(), Innocent)) << Innocent;
  // A run that did not complete sent no QUIT, unless its failure came after QUIT went out;
  // then QUIT was the last command.
  if (Result.CommitSent) {
    EXPECT_EQ("QUIT", Commands.back());
  } else if (!Result.Completed()) {
    EXPECT_EQ(Commands.end(), std::find(Commands.begin(), Commands.end(), "QUIT"));
  }
  EXPECT_EQ(Case.Notices, Rig.UI.Only("Notice: "));
  EXPECT_EQ(Case.Error, Error);
  // Guards the two-from-end range taken next.
  ASSERT_GE(Rig.UI.Log.size(), 2u);
  EXPECT_EQ((Lines{"Cursor: normal", "Button: enabled"}),
            Lines(Rig.UI.Log.end() - 2, Rig.UI.Log.end()));
  // Every outcome, the healthy one included, leaves no live session behind.
  EXPECT_FALSE(Rig.Commands.Session()->Alive());
}

// Clicks Cancel once the server has received Command, while the run waits for its answer.
struct TCancelPoller {
  TCommandsRig* Rig;
  TScriptedPop3Server* Server;
  std::string Command;
  void operator()() const {
    Lines Got = Server->Commands();
    if (!Got.empty() && Got.back() == Command)
      Rig->Commands.Cancel();
    else
      Rig->Queue.StartTimer(5, *this);
  }
};
// Starts the first poll before the run begins; the queue fires it while the run pumps events.
std::function<void(TCommandsRig&, TScriptedPop3Server&)> CancelAfter(const std::string& Command) {
  return [Command](TCommandsRig& Rig, TScriptedPop3Server& Server) {
    Rig.Queue.StartTimer(5, TCancelPoller{&Rig, &Server, Command});
  };
}

TEST(RunOutcome, TranscriptTable) {
  // The complete TOP 2 reply, sent twice by the duplicated-reply cases.
  const std::string Top2 = TopReply(Worm2);
  // A drop at the greeting sends no command and shows neither notice nor error. Errors after DELE
  // but before QUIT say nothing was deleted, while failures at QUIT say the server did not confirm
  // deletion. A refused TOP only skips that message's subject check.
  const TOutcomeCase Cases[] = {
      {"healthy", CutAt("QUIT", {S("+OK bye"), ExpectClosed()}), AllCommands, {Removed}, ""},
      {"split greeting",
       Join({{SChunk("+O"), Pause(100), SChunk("K ready\r\n")}, HealthyFrom(0)}),
       AllCommands,
       {Removed},
       ""},
      {"late TOP reply",
       CutAt("TOP 2 0", {ExpectClosed()}),
       CommandsUpTo("TOP 2 0"),
       {},
       Stopped("the server did not answer TOP 2 in time")},
      {"drip beyond the deadline",
       CutAt("TOP 2 0", {SChunk("+OK\r\n"), Pause(800), SChunk("Subject: Re: Details\r\n"),
                         Pause(800), SChunk("From: x\r\n"), Pause(800), ExpectClosed()}),
       CommandsUpTo("TOP 2 0"),
       {},
       Stopped("the server did not answer TOP 2 in time")},
      {"duplicated reply in one piece",
       CutAt("TOP 2 0", {SChunk(Top2 + Top2), ExpectClosed()}),
       CommandsUpTo("TOP 2 0"),
       {},
       Stopped("the server sent data that no command asked for")},
      {"duplicated reply after the next command",
       CutAt("TOP 2 0", {SChunk(Top2), C("UIDL"), SChunk(Top2), ExpectClosed()}),
       CommandsUpTo("UIDL"),
       {},
       Stopped("the server's answer to UIDL did not fit the command")},
      {"lone dot with more bytes behind it",
       CutAt("TOP 2 0", {SChunk("+OK\r\nSubject: Re: Details\r\n.\r\nX-Tail: 1\r\n\r\n.\r\n"),
                         ExpectClosed()}),
       CommandsUpTo("TOP 2 0"),
       {},
       Stopped("the server sent data that no command asked for")},
      {"UIDL listing line without an id",
       CutAt("UIDL", {SChunk("+OK\r\n1 u1\r\n2\r\n.\r\n"), ExpectClosed()}),
       CommandsUpTo("UIDL"),
       {},
       Stopped("the server's answer to UIDL did not fit the command")},
      {"drop at the greeting", {CloseConnection()}, {}, {}, ""},
      {"drop at USER",
       CutAt("USER alice", {CloseConnection()}),
       CommandsUpTo("USER alice"),
       {},
       Stopped("the connection was closed while waiting for the answer to USER")},
      {"drop at PASS",
       CutAt("PASS secret", {CloseConnection()}),
       CommandsUpTo("PASS secret"),
       {},
       Stopped("the connection was closed while waiting for the answer to PASS")},
      {"drop at LIST",
       CutAt("LIST", {SChunk("+OK\r\n1 50000\r\n"), CloseConnection()}),
       CommandsUpTo("LIST"),
       {},
       Stopped("the connection was closed while waiting for the answer to LIST")},
      {"LIST refused",
       CutAt("LIST", {S("-ERR not now"), ExpectClosed()}),
       CommandsUpTo("LIST"),
       {},
       Stopped("the server refused the message list")},
      {"drop at TOP 2",
       CutAt("TOP 2 0", {SChunk("+OK\r\nSubject: Re: Details\r\n"), CloseConnection()}),
       CommandsUpTo("TOP 2 0"),
       {},
       Stopped("the connection was closed while waiting for the answer to TOP 2")},
      {"drop at TOP 3",
       CutAt("TOP 3 0", {CloseConnection()}),
       CommandsUpTo("TOP 3 0"),
       {},
       Stopped("the connection was closed while waiting for the answer to TOP 3")},
      {"drop at TOP 4",
       CutAt("TOP 4 0", {CloseConnection()}),
       CommandsUpTo("TOP 4 0"),
       {},
       Stopped("the connection was closed while waiting for the answer to TOP 4")},
      {"drop at UIDL",
       CutAt("UIDL", {CloseConnection()}),
       CommandsUpTo("UIDL"),
       {},
       Stopped("the connection was closed while waiting for the answer to UIDL")},
      {"drop at DELE 2",
       CutAt("DELE 2", {CloseConnection()}),
       CommandsUpTo("DELE 2"),
       {},
       Stopped("the connection was closed while waiting for the answer to DELE 2")},
      {"drop at DELE 4",
       CutAt("DELE 4", {CloseConnection()}),
       CommandsUpTo("DELE 4"),
       {},
       Stopped("the connection was closed while waiting for the answer to DELE 4")},
      {"drop after DELE 4",
       CutAt("DELE 4", {S("+OK message deleted"), CloseConnection()}),
       CommandsUpTo("DELE 4"),
       {},
       Stopped("the server closed the connection")},
      {"drop at QUIT",
       CutAt("QUIT", {CloseConnection()}),
       AllCommands,
       {},
       "The cleaning run stopped: the connection was closed while waiting for the answer to "
       "QUIT. The server did not confirm that any email was deleted."},
      {"QUIT refused",
       CutAt("QUIT", {S("-ERR not now"), ExpectClosed()}),
       AllCommands,
       {},
       "The cleaning run stopped: the server refused QUIT. The server did not confirm that any "
       "email was deleted."},
      {"cancel during the last DELE",
       CutAt("DELE 4", {ExpectClosed()}),
       CommandsUpTo("DELE 4"),
       {Cancelled},
       "",
       CancelAfter("DELE 4")},
      {"cancel while logging in",
       CutAt("PASS secret", {ExpectClosed()}),
       CommandsUpTo("PASS secret"),
       {Cancelled},
       "",
       CancelAfter("PASS secret")},
      {"refused TOP on a live session counts as no subject",
       CutAt("TOP 2 0", Join({{S("-ERR gone")},
                              Top(3, Notes3),
                              Top(4, Worm4),
                              UidlList({"4 u4"}),
                              Dele(4),
                              Quit()})),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 2 0", "TOP 3 0", "TOP 4 0",
        "UIDL", "DELE 4", "QUIT"},
       {Removed},
       ""},
  };
  // Each case gets its own server and rig.
  for (const auto& Case : Cases)
    Check(Case);
}

// Worm 2's header holds a line that reads like a refusal, and its reply arrives in two pieces
// split at every byte: the line is mail content wherever the cut falls.
TEST(RunOutcome, StatusLookingLineMidBodyAtEverySplitPoint) {
  Lines Header2 = Worm2;
  // Placed after the first header line, so the refusal-like text is mid-body, not the status line.
  Header2.insert(Header2.begin() + 1, "-ERR-Code: 1");
  const std::string Reply = TopReply(Header2);
  // Cuts run from 1 to size-1, so both pieces always hold at least one byte.
  for (std::size_t Cut = 1; Cut < Reply.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    // After the split reply the healthy script resumes at UIDL.
    Check({"split",
           CutAt("TOP 2 0",
                 Join({{SChunk(Reply.substr(0, Cut)), Pause(30), SChunk(Reply.substr(Cut))},
                       HealthyFrom(6)})),
           AllCommands,
           {Removed},
           ""});
    // Stops at the first failing cut instead of repeating the same report for every byte.
    if (HasFailure())
      break;
  }
}

// Closing the window while the listing waits for a relay look-up: the session ends at once
// without QUIT, nothing is shown, and nothing escapes the close or the listing, even when the
// look-up's answer is handled afterwards.
TEST(RunOutcome, CloseDuringALookupEndsTheListingQuietly) {
  TDnsmasq Dns{{"bl.spamcop.net"}, {{"7.2.0.192.bl.spamcop.net", "127.0.0.2"}}};
  // The server expects no TOP 2 and no QUIT: the listing must stop at message 1's look-up and drop
  // the connection.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100", "2 200"}),
                                   Top(1, {"Received: from x ([192.0.2.7])", "Subject: a"}),
                                   UidlList({"1 u1", "2 u2"}),
                                   {ExpectClosed()}}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.RelayLookup().SetServers(Dns.Servers());
  // Armed makes the close get scheduled once; Closed proves the timer ran.
  bool Armed = false, Closed = false;
  Rig.UI.OnPump = [&] {
    // Acts only once a look-up is actually waiting for its answer.
    if (!Rig.Commands.LookupPending() || Armed)
      return;
    Armed = true;
    // The blocklist's answer arrives meanwhile; the next pump reads it and queues its
    // completion, and this timer, due at once, closes the window before that completion runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Rig.Queue.StartTimer(0, [&] {
      Closed = true;
      EXPECT_NO_THROW(Rig.Commands.CloseDown());
    });
  };
  EXPECT_NO_THROW(Rig.Commands.ListMailbox());
  // Keeps pumping after the listing returns so the look-up's late completion runs after the close.
  for (int I = 0; I < 20; ++I)
    Rig.Queue.WaitForEvents(10);
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ((Lines{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0", "UIDL"}),
            Server.Commands());
  EXPECT_TRUE(Closed);
  // Nothing at all reached the log, not even status, cursor or button lines.
  EXPECT_TRUE(Rig.UI.Log.empty());
  // Only message 1's row exists; message 2 was never listed.
  EXPECT_EQ(1u, Rig.UI.Rows.size());
}

} // namespace
