/*
 * Checks TImapSession against a scripted loopback server that plays each side of an IMAP exchange
 * as a list of steps. Each test builds a script of server lines and expected client lines, points
 * a session at the server through TRig, and drives it in this order: Connect, Login, ReadListing,
 * then header fetches, marks, and Commit or Abandon. The outcome is read back through Failure,
 * RemovedCount and the key lookups. ExpectTranscript then requires that the bytes the server
 * received equal the script's client steps exactly, so every extra or missing command fails the
 * test.
 */
#include "imap/ImapSession.h"
#include "fixtures/ImapTranscript.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "fixtures/TestCertificates.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Pop3Script;
using namespace ImapScript;
using TKind = TSessionFailure::TKind;

namespace {

// Capability list that offers every removal path the tests exercise; cases drop single words from
// it to force the fallbacks.
const std::string AllCaps = "IMAP4rev1 MOVE UIDPLUS SPECIAL-USE";

// Minimal header block ending in the empty line, so the text a session returns can be compared
// byte for byte with what the script sent.
std::string Header(const std::string& Subject) {
  return "From: someone@example.test\r\nSubject: " + Subject + "\r\n\r\n";
}

// INBOX with three messages, UIDs 10, 12 and 15.
const std::vector<TListed> Three = {{1, 10, 100000}, {2, 12, 5000}, {3, 15, 95000}};

// Greeting, LOGIN (answered with Capabilities), SELECT and the size listing: tags A1 to A3.
std::vector<TStep> Opening(const std::string& Capabilities, std::uint32_t UidValidity = 7) {
  // Uses tags A1 to A3, so every script built on it starts its own commands at A4.
  return Join({Greeting("IMAP4rev1"), Login("A1", Capabilities), Select("A2", UidValidity, 3),
               Sizes("A3", Three)});
}

// The bytes the client must have sent: every C step of the script, in order.
std::string ClientBytes(const std::vector<TStep>& Script) {
  // Only skExpect steps count; server lines, pauses and closes are left out, giving the exact byte
  // stream the client is expected to have written.
  std::string Out;
  for (const auto& Step : Script)
    if (Step.Kind == TStep::skExpect)
      Out += Step.Bytes;
  return Out;
}

// Owns the event queue and a session bound to it; Queue is declared before Session, so it is
// constructed first and outlives the session's use of it.
struct TRig {
  TPollEventQueue Queue;
  TImapSession Session{Queue};

  // Sets the account that Connect will use: loopback host, the server's port, user alice, and the
  // given time-out in seconds and connection security.
  explicit TRig(const TScriptedPop3Server& Server, int TimeOut = 5,
                TConnectionSecurity Security = TConnectionSecurity::None) {
    TMailboxAccount Account;
    Account.Host = "127.0.0.1";
    Account.Port = Server.Port();
    Account.Security = Security;
    Account.User = "alice";
    Account.Password = "secret";
    Account.TimeOutSeconds = TimeOut;
    Session.SetAccount(Account);
  }
  // Replaces the account with another user and password but reads the Port member rather than the
  // server, so the caller must set Port first; security is left at the account's default.
  void Account(const std::string& User, const std::string& Password) {
    TMailboxAccount A;
    A.Host = "127.0.0.1";
    A.Port = Port;
    A.User = User;
    A.Password = Password;
    A.TimeOutSeconds = 5;
    Session.SetAccount(A);
  }
  // Short-circuits, so a failed Connect or Login skips the later steps and leaves the failure that
  // stopped it.
  bool Open() { return Session.Connect() && Session.Login() && Session.ReadListing(); }
  // Zero until a test assigns it; only Account() reads it.
  int Port = 0;
};

void ExpectTranscript(TScriptedPop3Server& Server, const std::vector<TStep>& Script) {
  // ASSERT ends this helper on its own, and the caller goes on; a server that never finishes its
  // script therefore still lets the caller's later checks run.
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // Both sides pass through VisibleBytes before the comparison.
  EXPECT_EQ(VisibleBytes(ClientBytes(Script)), VisibleBytes(Server.Received()));
}

// One way of removing the marks, chosen by the capabilities the server announces at login.
struct TRemovalCase {
  const char* Name;
  std::string Capabilities;
  std::vector<TStep> Removal;
  // Expected RemovedCount after Commit.
  int Removed;
  // True when Commit is expected to leave a CommitNote; in these cases that is the two paths
  // without UIDPLUS, where the \Deleted messages are not expunged by UID.
  bool Noted;
};

// The marked messages leave INBOX by the best way the server offers, addressed by UID only;
// each way is one step at Commit and ends with LOGOUT.
TEST(ImapSessionCommit, RemovesTheMarkedUidsTheWayTheServerAllows) {
  // Descending order is how a server reports expunges of 3 and 1: after 3 goes, UID 10 is still
  // number 1, so each number still names a listed message when it arrives.
  const std::string Expunged = "* 3 EXPUNGE\r\n* 1 EXPUNGE";
  // Each Removal holds only the steps between the header fetch (A4) and LOGOUT, starting at tag
  // A5; the marked messages are 1 and 3, that is UIDs 10 and 15.
  const TRemovalCase Cases[] = {
      {"MOVE to the special-use Trash", AllCaps,
       Join({ListSpecialUse("A5", {"(\\HasNoChildren \\Sent) \".\" Sent",
                                   "(\\HasNoChildren \\Trash) \".\" Trash"}),
             Exchange("A6", "UID MOVE 10,15 Trash",
                      {"* OK [COPYUID 7 10,15 1:2] Moved", "* 3 EXPUNGE", "* 1 EXPUNGE"})}),
       2, false},
      {"special-use Trash with another name", AllCaps,
       Join({ListSpecialUse("A5", {"(\\Trash) \"/\" \"Deleted \\\"Items\\\"\""}),
             Exchange("A6", "UID MOVE 10,15 \"Deleted \\\"Items\\\"\"", {Expunged})}),
       2, false},
      {"no MOVE: COPY, STORE, UID EXPUNGE", "IMAP4rev1 UIDPLUS SPECIAL-USE",
       Join({ListSpecialUse("A5", {"(\\Trash) \".\" Trash"}),
             Exchange("A6", "UID COPY 10,15 Trash", {}, "OK [COPYUID 7 10,15 1:2] Copied"),
             Exchange("A7", "UID STORE 10,15 +FLAGS.SILENT (\\Deleted)", {}),
             Exchange("A8", "UID EXPUNGE 10,15", {Expunged})}),
       2, false},
      {"no MOVE, no UIDPLUS: COPY and STORE, expunged later", "IMAP4rev1 SPECIAL-USE",
       Join({ListSpecialUse("A5", {"(\\Trash) \".\" Trash"}),
             Exchange("A6", "UID COPY 10,15 Trash", {}),
             Exchange("A7", "UID STORE 10,15 +FLAGS.SILENT (\\Deleted)", {})}),
       2, true},
      {"no SPECIAL-USE: the mailbox named Trash", "IMAP4rev1 MOVE UIDPLUS",
       Join({ListAll("A5", {"(\\HasNoChildren) \".\" INBOX", "(\\Noselect) \".\" Trash",
                            "(\\HasNoChildren) \".\" Trash", "(\\HasNoChildren) \".\" Sent"}),
             Exchange("A6", "UID MOVE 10,15 Trash", {Expunged})}),
       2, false},
      {"SPECIAL-USE without a \\Trash: the one named Trash", AllCaps,
       Join({ListSpecialUse("A5", {"(\\Sent) \".\" Sent"}),
             ListAll("A6", {"() \".\" INBOX", "() \".\" Trash"}),
             Exchange("A7", "UID MOVE 10,15 Trash", {Expunged})}),
       2, false},
      {"no Trash at all: STORE and UID EXPUNGE", "IMAP4rev1 MOVE UIDPLUS",
       Join({ListAll("A5", {"() \".\" INBOX"}),
             Exchange("A6", "UID STORE 10,15 +FLAGS.SILENT (\\Deleted)", {}),
             Exchange("A7", "UID EXPUNGE 10,15", {Expunged})}),
       2, false},
      {"no Trash, no UIDPLUS: STORE, expunged later", "IMAP4rev1",
       Join({ListAll("A5", {"() \".\" INBOX"}),
             Exchange("A6", "UID STORE 10,15 +FLAGS.SILENT (\\Deleted)", {})}),
       2, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The LOGOUT tag follows the last removal command: 5 plus the count of client steps in
    // Removal, so two client steps (A5, A6) give A7.
    const std::string Tag =
        "A" +
        std::to_string(5 + std::count_if(Case.Removal.begin(), Case.Removal.end(),
                                         [](const TStep& S) { return S.Kind == TStep::skExpect; }));
    // Opening, then the header fetch for UIDs 10 and 15 as A4, then the case's removal steps and
    // LOGOUT.
    const auto Script =
        Join({Opening(Case.Capabilities),
              Headers("A4", "10,15", {{1, 10, Header("Tarvo one")}, {3, 15, Header("Tarvo two")}}),
              Case.Removal, Logout(Tag)});
    TScriptedPop3Server Server(Script);
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    // Count and sizes come from the Sizes listing of Three, addressed by message number.
    EXPECT_EQ(3, Rig.Session.MessageCount());
    EXPECT_EQ(100000, Rig.Session.MessageSize(1));
    EXPECT_EQ(5000, Rig.Session.MessageSize(2));
    EXPECT_EQ(95000, Rig.Session.MessageSize(3));
    // The plan must be set before TakeHeader; it announces which numbers will be taken and in what
    // order.
    Rig.Session.PlanHeaders({1, 3});
    std::string Text;
    ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
    EXPECT_EQ(Header("Tarvo one"), Text);
    ASSERT_TRUE(Rig.Session.TakeHeader(3, Text));
    EXPECT_EQ(Header("Tarvo two"), Text);
    // Marks are by message number; Commit turns them into the UIDs 10 and 15 seen in every removal
    // command.
    Rig.Session.MarkForRemoval(1);
    Rig.Session.MarkForRemoval(3);
    // On failure the reason is printed to say which command went wrong.
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(Case.Removed, Rig.Session.RemovedCount());
    EXPECT_EQ(Case.Noted, !Rig.Session.CommitNote().empty()) << Rig.Session.CommitNote();
    // No removal is refused in any of these cases, so nothing is handed back.
    EXPECT_TRUE(Rig.Session.TakeRefusedRemovals().empty());
    EXPECT_EQ(TKind::None, Rig.Session.Failure().Kind);
    // Commit ends with LOGOUT, so the session is no longer alive afterwards.
    EXPECT_FALSE(Rig.Session.Alive());
    ExpectTranscript(Server, Script);
  }
}

// The header arrives as a literal; wherever TCP cuts the response, the header is taken whole
// and once.
TEST(ImapSessionHeaders, LiteralCutAtEveryByte) {
  // One FETCH response carrying the header as a literal, followed by the tagged OK, as the server
  // would write it.
  const std::string Response =
      HeaderResponse({1, 10, Header("Tarvo")}) + "A4 OK Fetch completed\r\n";
  // Runs one whole session with the given server reply in place of the FETCH answer, so every cut
  // is checked from connection to LOGOUT.
  auto Run = [&](const std::vector<TStep>& Reply) {
    const auto Script =
        Join({Opening(AllCaps), {C("A4 UID FETCH 10 (BODY.PEEK[HEADER])")}, Reply, Logout("A5")});
    TScriptedPop3Server Server(Script);
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    std::string Text;
    ASSERT_TRUE(Rig.Session.TakeHeader(1, Text)) << Rig.Session.Failure().Reason;
    EXPECT_EQ(Header("Tarvo"), Text);
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    ExpectTranscript(Server, Script);
  };
  // Cut runs from 1 to size minus 1, so both chunks are non-empty and every split point between
  // two bytes, including inside the literal's length and its data, is tried.
  for (std::size_t Cut = 1; Cut < Response.size(); ++Cut) {
    SCOPED_TRACE("cut at " + std::to_string(Cut));
    // The pause lets the first chunk arrive and be read on its own before the rest is sent.
    Run({SChunk(Response.substr(0, Cut)), Pause(10), SChunk(Response.substr(Cut))});
    // Stops at the first fatal failure instead of repeating it for every later cut.
    if (HasFatalFailure())
      return;
  }
  SCOPED_TRACE("one byte at a time");
  std::vector<TStep> Bytes;
  // Then the worst case: each byte in its own chunk with a pause between them.
  for (char Ch : Response) {
    Bytes.push_back(SChunk(std::string(1, Ch)));
    Bytes.push_back(Pause(1));
  }
  Run(Bytes);
}

// Another client expunges message 2 and a new message arrives while the headers are fetched:
// numbers stay those of the listing, the gone message is refused, and the removal names the UID.
TEST(ImapSessionHeaders, UntaggedExpungeAndExistsMidRun) {
  // After "* 2 EXPUNGE" the server numbers UID 15 as 2, and "* 3 EXISTS" brings in a new message 3
  // with UID 20; the session has to map these back to the listing's numbers, where UID 15 stays
  // message 3.
  const std::string Reply = "* 2 EXPUNGE\r\n* 3 EXISTS\r\n* 1 RECENT\r\n" +
                            HeaderResponse({1, 10, Header("Tarvo one")}) +
                            "* 3 FETCH (UID 20 BODY[HEADER] {8}\r\nX: y\r\n\r\n)\r\n"
                            "* 3 FETCH (FLAGS (\\Seen))\r\n" +
                            HeaderResponse({2, 15, Header("Tarvo two")}) + "A4 OK done\r\n";
  // The fetch asks for all three planned UIDs; the following MOVE names only 15, because UID 12
  // was expunged by the other client.
  const auto Script = Join({Opening(AllCaps),
                            {C("A4 UID FETCH 10,12,15 (BODY.PEEK[HEADER])"), SChunk(Reply)},
                            ListSpecialUse("A5", {"(\\Trash) \".\" Trash"}),
                            Exchange("A6", "UID MOVE 15 Trash", {"* 2 EXPUNGE"}),
                            Logout("A7")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  std::string Key2, Key3;
  // A key is the UIDVALIDITY and the UID, here "UID 7/12" for message 2.
  ASSERT_TRUE(Rig.Session.MessageKey(2, Key2));
  ASSERT_TRUE(Rig.Session.MessageKey(3, Key3));
  EXPECT_EQ("UID 7/12", Key2);
  EXPECT_EQ("UID 7/15", Key3);
  Rig.Session.PlanHeaders({1, 2, 3});
  std::string Text;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  EXPECT_EQ(Header("Tarvo one"), Text);
  // Message 2 was expunged before its header came, so taking it is refused, while the session
  // stays alive for the rest of the plan.
  EXPECT_FALSE(Rig.Session.TakeHeader(2, Text));
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  EXPECT_TRUE(Rig.Session.Alive());
  ASSERT_TRUE(Rig.Session.TakeHeader(3, Text));
  EXPECT_EQ(Header("Tarvo two"), Text);
  // The count stays that of the listing even though the server announced a new message.
  EXPECT_EQ(3, Rig.Session.MessageCount());
  // The second argument is the number to try first; a key whose UID is gone gives -1.
  EXPECT_EQ(-1, Rig.Session.FindByKey(Key2, 2));
  EXPECT_EQ(3, Rig.Session.FindByKey(Key3, 3));
  Rig.Session.MarkForRemoval(2);
  Rig.Session.MarkForRemoval(3);
  // Of the two marks only UID 15 still exists, so one removal is confirmed by the "* 2 EXPUNGE"
  // reply.
  EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
  EXPECT_EQ(1, Rig.Session.RemovedCount());
  ExpectTranscript(Server, Script);
}

// A key holds across sessions only while the server keeps the UIDVALIDITY and the UID.
TEST(ImapSessionKeys, UidValidityChangeBetweenSessionsRefusesTheKey) {
  // Third session's listing: UID 10 is gone, so UID 12 is now number 1 and UID 15 number 2.
  const std::vector<TListed> Two = {{1, 12, 5000}, {2, 15, 95000}};
  // Three sessions on one server script: UIDVALIDITY 7, then 8 with the same messages, then 7
  // again with only two; AcceptNext makes the server take the next connection.
  const auto Script = Join({Opening(AllCaps, 7),
                            Logout("A4"),
                            {AcceptNext()},
                            Greeting("IMAP4rev1"),
                            Login("A1", AllCaps),
                            Select("A2", 8, 3),
                            Sizes("A3", Three),
                            Logout("A4"),
                            {AcceptNext()},
                            Greeting("IMAP4rev1"),
                            Login("A1", AllCaps),
                            Select("A2", 7, 2),
                            Sizes("A3", Two),
                            Logout("A4")});
  TScriptedPop3Server Server(Script);
  std::string Key1, Key3;
  {
    // Each rig is scoped, so the session is destroyed before the next one connects.
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    ASSERT_TRUE(Rig.Session.MessageKey(1, Key1));
    ASSERT_TRUE(Rig.Session.MessageKey(3, Key3));
    // Commit with no marks only logs out, which ends the first connection as the script expects.
    EXPECT_TRUE(Rig.Session.Commit());
  }
  {
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    // The same UID under UIDVALIDITY 8 is another message, so neither key matches.
    EXPECT_EQ(-1, Rig.Session.FindByKey(Key1, 1)) << "another UIDVALIDITY";
    EXPECT_EQ(-1, Rig.Session.FindByKey(Key3, 3));
    EXPECT_TRUE(Rig.Session.Commit());
  }
  {
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    EXPECT_EQ(-1, Rig.Session.FindByKey(Key1, 1)) << "UID 10 is gone";
    // Found by UID at number 2 although the hint was 3.
    EXPECT_EQ(2, Rig.Session.FindByKey(Key3, 3));
    // Keys that do not have the "UID <validity>/<uid>" form are rejected, whether the prefix
    // differs or the UID is not a number.
    EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL 7/15", 2));
    EXPECT_EQ(-1, Rig.Session.FindByKey("UID 7/x", 2));
    EXPECT_TRUE(Rig.Session.Commit());
  }
  ExpectTranscript(Server, Script);
}

// A refused removal removes nothing, names the command, gives the marks back as refused and
// still ends the session politely.
TEST(ImapSessionCommit, NoToMoveRemovesNothing) {
  // The server answers the MOVE with NO; the script still expects LOGOUT as A7 afterwards.
  const auto Script =
      Join({Opening(AllCaps), Headers("A4", "10", {{1, 10, Header("Tarvo")}}),
            ListSpecialUse("A5", {"(\\Trash) \".\" Trash"}),
            Exchange("A6", "UID MOVE 10 Trash", {}, "NO [TRYCREATE] Mailbox doesn't exist"),
            Logout("A7")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  Rig.Session.PlanHeaders({1});
  std::string Text;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  Rig.Session.MarkForRemoval(1);
  EXPECT_FALSE(Rig.Session.Commit());
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  EXPECT_NE(std::string::npos, Rig.Session.Failure().Reason.find("UID MOVE"))
      << Rig.Session.Failure().Reason;
  // The NO answer leaves CommitSent false.
  EXPECT_FALSE(Rig.Session.Failure().CommitSent);
  EXPECT_EQ(0, Rig.Session.RemovedCount());
  // Refused marks come back by message number so the caller can keep those messages.
  EXPECT_EQ(std::vector<int>{1}, Rig.Session.TakeRefusedRemovals());
  ExpectTranscript(Server, Script);
}

// A script that ends with the server closing or waiting for the close, and where in the session
// the loss is met.
struct TLossCase {
  const char* Name;
  std::vector<TStep> Script;
  // The operation that meets the loss: 0 listing, 1 header.
  int Stage;
  // Text the failure reason must contain.
  const char* ReasonPart;
};

// Whatever leaves the answers out of step kills the session: the reason names the command,
// nothing more is sent (the client closes at once), and Commit commits nothing.
TEST(ImapSessionLoss, OutOfStepKillsTheSessionAndCommitsNothing) {
  // Only the greeting and LOGIN, for the case whose broken reply comes to SELECT.
  const auto Start = Join({Greeting("IMAP4rev1"), Login("A1", AllCaps)});
  // Opened session whose header fetch for UID 10 is the command left waiting when the broken reply
  // comes.
  const auto Listed = Join({Opening(AllCaps), {C("A4 UID FETCH 10 (BODY.PEEK[HEADER])")}});
  // Each case puts one reply into the stream that the session cannot reconcile with what it knows:
  // a wrong tag, a BYE, an oversized or truncated literal, an unasked continuation, an EXPUNGE
  // beyond the count, a UID that differs from the listing, EXISTS shrinking, a second greeting, a
  // non-IMAP line, or a changed UIDVALIDITY.
  const TLossCase Cases[] = {
      {"a tagged reply with another tag",
       Join({Start, {C("A2 SELECT INBOX"), S("* 3 EXISTS"), S("A9 OK done"), ExpectClosed()}}), 0,
       "SELECT INBOX"},
      {"an untagged BYE mid-run", Join({Listed, {S("* BYE server shutting down"), ExpectClosed()}}),
       1, "server shutting down"},
      {"a literal larger than the reply cap",
       Join({Listed, {S("* 1 FETCH (UID 10 BODY[HEADER] {999999999999}"), ExpectClosed()}}), 1,
       "literal larger"},
      {"a literal announced larger than sent, then the close",
       Join({Listed,
             {SChunk("* 1 FETCH (UID 10 BODY[HEADER] {500}\r\nSubject: short\r\n"), Pause(50),
              CloseConnection()}}),
       1, "closed while waiting for the answer to UID FETCH"},
      {"a continuation nobody asked for", Join({Listed, {S("+ go on"), ExpectClosed()}}), 1,
       "UID FETCH"},
      {"an EXPUNGE of a message that does not exist",
       Join({Listed, {S("* 4 EXPUNGE"), ExpectClosed()}}), 1, "UID FETCH"},
      {"a known message with another UID",
       Join({Listed, {S("* 1 FETCH (UID 11 FLAGS ())"), ExpectClosed()}}), 1, "UID FETCH"},
      {"EXISTS going down", Join({Listed, {S("* 2 EXISTS"), ExpectClosed()}}), 1, "UID FETCH"},
      {"a second greeting", Join({Listed, {S("* PREAUTH again"), ExpectClosed()}}), 1, "UID FETCH"},
      {"garbage", Join({Listed, {S("+OK POP3 here"), ExpectClosed()}}), 1, "UID FETCH"},
      {"UIDVALIDITY changing after SELECT",
       Join({Listed, {S("* OK [UIDVALIDITY 8] changed"), ExpectClosed()}}), 1, "UIDVALIDITY"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script);
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    ASSERT_TRUE(Rig.Session.Login());
    bool Listed = Rig.Session.ReadListing();
    // The listing succeeds only when the loss is meant for the header fetch.
    EXPECT_EQ(Case.Stage > 0, Listed);
    if (Case.Stage == 1) {
      std::string Text;
      EXPECT_FALSE(Rig.Session.TakeHeader(1, Text));
      // A failed take leaves Text empty, so a partial literal is never handed out.
      EXPECT_EQ("", Text);
    }
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_NE(std::string::npos, Rig.Session.Failure().Reason.find(Case.ReasonPart))
        << Rig.Session.Failure().Reason;
    EXPECT_FALSE(Rig.Session.Alive());
    // Marking after the loss must still leave Commit sending nothing.
    Rig.Session.MarkForRemoval(1);
    EXPECT_FALSE(Rig.Session.Commit());
    EXPECT_FALSE(Rig.Session.Failure().CommitSent);
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    // Waits for the server to finish its script, which for most cases ends at ExpectClosed.
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// A server that stops answering is given up after the account's time-out, without spinning.
TEST(ImapSessionLoss, MissedDeadline) {
  // The server answers only part of SELECT and then stays quiet for 1300 ms, longer than the
  // one-second time-out.
  const auto Script = Join({Greeting("IMAP4rev1"),
                            Login("A1", AllCaps),
                            {C("A2 SELECT INBOX"), S("* 3 EXISTS"), Quiet(1300), ExpectClosed()}});
  TScriptedPop3Server Server(Script);
  // Time-out of 1 second.
  TRig Rig(Server, 1);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  const auto Start = Clock::now();
  const double Cpu = ThreadCpuSeconds();
  EXPECT_FALSE(Rig.Session.ReadListing());
  // Elapsed time must be near the one-second time-out: not before 900 ms, and well under 3000 ms.
  EXPECT_GE(ElapsedMs(Start), 900);
  EXPECT_LT(ElapsedMs(Start), 3000);
  // Less than half a second of this thread's CPU time over a one-second wait: the session must
  // block on the queue instead of polling in a loop.
  EXPECT_LT(ThreadCpuSeconds() - Cpu, 0.5);
  EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
  EXPECT_EQ("the server did not answer SELECT INBOX in time", Rig.Session.Failure().Reason);
  // InFlight names the command that was waiting for its answer.
  EXPECT_EQ("SELECT INBOX", Rig.Session.Failure().InFlight);
  ExpectTranscript(Server, Script);
}

// A connection that fails during the removal reports what the server had confirmed by then:
// the marked UIDs it reported expunged or, for MOVE, named in COPYUID.
TEST(ImapSessionCommit, LossDuringTheRemovalReportsWhatWasConfirmed) {
  // Server lines sent after the MOVE and before the connection drops, and how many marked UIDs
  // they confirm.
  const struct {
    const char* Name;
    std::vector<std::string> Before;
    int Confirmed;
  } Cases[] = {
      {"nothing confirmed", {}, 0},
      {"COPYUID and EXPUNGE of the same", {"* OK [COPYUID 7 15 1] Moved", "* 3 EXPUNGE"}, 1},
      {"EXPUNGE only", {"* 1 EXPUNGE"}, 1},
      {"EXPUNGE of an unmarked message", {"* 2 EXPUNGE"}, 0},
      {"COPYUID spanning every UID", {"* OK [COPYUID 7 1:4294967295 1:2] Moved"}, 2},
  };
  // Marks 1 and 3, that is UIDs 10 and 15, and each case loses the connection in the middle of the
  // MOVE.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStep> Reply{C("A5 UID MOVE 10,15 Trash")};
    for (const auto& Line : Case.Before)
      Reply.push_back(S(Line));
    // The pause lets the lines arrive before the close, so what they confirm is read first.
    Reply.push_back(Pause(50));
    Reply.push_back(CloseConnection());
    // No header fetch, so the special-use LIST is A4 and the MOVE A5.
    const auto Script =
        Join({Opening(AllCaps), ListSpecialUse("A4", {"(\\Trash) \".\" Trash"}), Reply});
    TScriptedPop3Server Server(Script);
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Open());
    Rig.Session.MarkForRemoval(1);
    Rig.Session.MarkForRemoval(3);
    EXPECT_FALSE(Rig.Session.Commit());
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_TRUE(Rig.Session.Failure().CommitSent);
    // The MOVE never received its tagged answer, so the removal as a whole is not confirmed, only
    // the count of UIDs the server named.
    EXPECT_FALSE(Rig.Session.Failure().RemovalConfirmed);
    EXPECT_EQ("UID MOVE", Rig.Session.Failure().InFlight);
    // Worked counts: COPYUID for 15 plus "* 3 EXPUNGE" (which is UID 15) give 1, not 2; "* 2
    // EXPUNGE" is the unmarked UID 12, so 0; a COPYUID range from 1 to 4294967295 contains both 10
    // and 15, so 2.
    EXPECT_EQ(Case.Confirmed, Rig.Session.RemovedCount());
    ExpectTranscript(Server, Script);
  }
}

// The removal was confirmed; only LOGOUT failed.
TEST(ImapSessionCommit, LogoutFailingAfterAConfirmedRemoval) {
  // The MOVE completes with OK and its expunge; the server then drops the connection after LOGOUT
  // instead of answering.
  const auto Script = Join({Opening(AllCaps),
                            ListSpecialUse("A4", {"(\\Trash) \".\" Trash"}),
                            Exchange("A5", "UID MOVE 15 Trash", {"* 3 EXPUNGE"}),
                            {C("A6 LOGOUT"), CloseConnection()}});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  Rig.Session.MarkForRemoval(3);
  EXPECT_FALSE(Rig.Session.Commit());
  EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
  // Here the removal itself had its tagged answer, so it counts as confirmed although the session
  // ends in a loss.
  EXPECT_TRUE(Rig.Session.Failure().RemovalConfirmed);
  EXPECT_TRUE(Rig.Session.Failure().CommitSent);
  EXPECT_EQ("LOGOUT", Rig.Session.Failure().InFlight);
  EXPECT_EQ(1, Rig.Session.RemovedCount());
  ExpectTranscript(Server, Script);
}

// Abandon before Commit: nothing is sent after it, whatever was marked.
TEST(ImapSessionCommit, AbandonRemovesNothing) {
  // After the opening the script only waits for the close; any command sent after Abandon would
  // break the transcript.
  const auto Script = Join({Opening(AllCaps), {ExpectClosed()}});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  Rig.Session.MarkForRemoval(1);
  Rig.Session.Abandon();
  EXPECT_EQ(TKind::Abandoned, Rig.Session.Failure().Kind);
  EXPECT_FALSE(Rig.Session.Alive());
  // After Abandon, Commit returns false and sends nothing, although message 1 was marked.
  EXPECT_FALSE(Rig.Session.Commit());
  ExpectTranscript(Server, Script);
}

// Several hundred planned headers go out in a few UID sets, all in flight before the first
// answer: the round trips do not grow with the number of messages.
TEST(ImapSessionHeaders, PlannedHeadersGoOutAsUidSetsInFlightTogether) {
  std::vector<TListed> Many;
  // Numbers 1 to 299 keep UIDs 1 to 299, and from 300 on the UID is the number plus 1000, which
  // leaves a gap so the UID sets must show two ranges.
  for (std::uint32_t I = 1; I <= 600; ++I)
    Many.push_back({I, I < 300 ? I : I + 1000, 100000});
  std::string First, Second, Third;
  for (std::uint32_t I = 1; I <= 600; ++I) {
    const std::string R = HeaderResponse({I, Many[I - 1].Uid, Header("m" + std::to_string(I))});
    (I <= 250 ? First : I <= 500 ? Second : Third) += R;
  }
  // A5 covers 49 UIDs below the gap and 201 above it, 250 in all like A4; A4 and A5 are both sent
  // before any answer, and A6 goes out only after the first reply.
  const auto Script =
      Join({Greeting("IMAP4rev1"),
            Login("A1", AllCaps),
            Select("A2", 7, 600),
            Sizes("A3", Many),
            {C("A4 UID FETCH 1:250 (BODY.PEEK[HEADER])"),
             C("A5 UID FETCH 251:299,1300:1500 (BODY.PEEK[HEADER])"),
             SChunk(First + "A4 OK done\r\n"), C("A6 UID FETCH 1501:1600 (BODY.PEEK[HEADER])"),
             SChunk(Second + "A5 OK done\r\n" + Third + "A6 OK done\r\n")},
            Logout("A7")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  ASSERT_EQ(600, Rig.Session.MessageCount());
  std::vector<int> Plan;
  for (int I = 1; I <= 600; ++I)
    Plan.push_back(I);
  Rig.Session.PlanHeaders(Plan);
  for (int I = 1; I <= 600; ++I) {
    std::string Text;
    // Stops at the first failing number and prints the reason with it.
    ASSERT_TRUE(Rig.Session.TakeHeader(I, Text)) << I << ": " << Rig.Session.Failure().Reason;
    ASSERT_EQ(Header("m" + std::to_string(I)), Text);
  }
  EXPECT_TRUE(Rig.Session.Commit());
  ExpectTranscript(Server, Script);
}

// The plan binds the caller: another number is a programming error, told loudly. A planned
// number outside the listing is refused and the plan goes on.
TEST(ImapSessionHeaders, TakeOutOfPlanOrderThrows) {
  // Only UIDs 10 and 15 are fetched; the planned number 7 is not in the listing, so nothing is
  // asked for it.
  const auto Script =
      Join({Opening(AllCaps), Headers("A4", "10,15", {{1, 10, Header("a")}, {3, 15, Header("b")}}),
            Logout("A5")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  Rig.Session.PlanHeaders({1, 7, 3});
  std::string Text;
  // The plan starts with 1, so asking for 3 first throws.
  EXPECT_THROW(Rig.Session.TakeHeader(3, Text), std::logic_error);
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  // After 1 the next planned number is 7, so 3 still throws.
  EXPECT_THROW(Rig.Session.TakeHeader(3, Text), std::logic_error);
  // Taking 7 is refused without ending the session, and the plan moves on to 3.
  EXPECT_FALSE(Rig.Session.TakeHeader(7, Text));
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  ASSERT_TRUE(Rig.Session.TakeHeader(3, Text));
  EXPECT_EQ(Header("b"), Text);
  EXPECT_TRUE(Rig.Session.Commit());
  ExpectTranscript(Server, Script);
}

// Account text, the login exchange the server expects, and whether Login should succeed.
struct TLoginCase {
  const char* Name;
  std::string User, Password;
  std::vector<TStep> Script;
  bool LoggedIn;
};

// The sign-in the server offers, with the account's text written so that it arrives as typed.
TEST(ImapSessionLogin, SignsInAsOfferedAndQuotesTheArguments) {
  // Tagged success line that also carries fresh capabilities, so no CAPABILITY command follows it.
  const std::string Ok = " OK [CAPABILITY IMAP4rev1 MOVE] Logged in";
  // Plain atoms go unquoted, text with quotes, backslashes or spaces is quoted with escapes, and
  // 8-bit or line-break text is sent as a literal after the server's continuation; the literal
  // length counts bytes, 7 for the 8-bit password and 4 each for "a\r\nb" and "{x}\n".
  const TLoginCase Cases[] = {
      {"plain LOGIN",
       "alice",
       "secret",
       {S("* OK [CAPABILITY IMAP4rev1] hi"), C("A1 LOGIN alice secret"), S("A1" + Ok)},
       true},
      {"quoted with escapes",
       "al\"ice",
       "se\\cret pass",
       {S("* OK [CAPABILITY IMAP4rev1] hi"), C("A1 LOGIN \"al\\\"ice\" \"se\\\\cret pass\""),
        S("A1" + Ok)},
       true},
      {"literal for 8-bit text",
       "alice",
       "s\xC3\xA9"
       "cret",
       {S("* OK [CAPABILITY IMAP4rev1] hi"), C("A1 LOGIN alice {7}"), S("+ Ready"),
        C("s\xC3\xA9"
          "cret"),
        S("A1" + Ok)},
       true},
      {"literals for both",
       "a\r\nb",
       "{x}\n",
       {S("* OK [CAPABILITY IMAP4rev1] hi"), C("A1 LOGIN {4}"), S("+ Ready"),
        CChunk("a\r\nb {4}\r\n"), S("+ Ready"), CChunk("{x}\n\r\n"), S("A1" + Ok)},
       true},
      {"AUTHENTICATE PLAIN with SASL-IR",
       "alice",
       "secret",
       {S("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi"),
        C("A1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA=="), S("A1" + Ok)},
       true},
      {"AUTHENTICATE PLAIN without SASL-IR",
       "alice",
       "secret",
       {S("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LOGINDISABLED] hi"), C("A1 AUTHENTICATE PLAIN"),
        S("+ "), C("AGFsaWNlAHNlY3JldA=="), S("A1" + Ok)},
       true},
      {"capabilities asked when the greeting has none",
       "alice",
       "secret",
       {S("* OK hi"), C("A1 CAPABILITY"), S("* CAPABILITY IMAP4rev1"), S("A1 OK done"),
        C("A2 LOGIN alice secret"), S("A2 OK Logged in"), C("A3 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 MOVE"), S("A3 OK done")},
       true},
      {"refused",
       "alice",
       "wrong",
       {S("* OK [CAPABILITY IMAP4rev1] hi"), C("A1 LOGIN alice wrong"),
        S("A1 NO [AUTHENTICATIONFAILED] Authentication failed.")},
       false},
      {"LOGINDISABLED and no mechanism: nothing sent",
       "alice",
       "secret",
       {S("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi")},
       false},
      {"NUL in the password: nothing sent",
       "alice",
       std::string("se\0cret", 7),
       {S("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi")},
       false},
      {"preauthenticated: nothing sent",
       "alice",
       "secret",
       {S("* PREAUTH [CAPABILITY IMAP4rev1] welcome")},
       true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // LOGOUT takes the next tag: 1 plus the count of client steps starting with "A" and a digit,
    // so the case that asks CAPABILITY twice (A1, A2, A3) logs out as A4 and the preauthenticated
    // case as A1; literal data and responses do not start that way and are not counted.
    const std::string LogoutTag =
        "A" + std::to_string(
                  1 + std::count_if(Case.Script.begin(), Case.Script.end(), [](const TStep& S) {
                    return S.Kind == TStep::skExpect && S.Bytes.size() > 1 && S.Bytes[0] == 'A' &&
                           std::isdigit(static_cast<unsigned char>(S.Bytes[1]));
                  }));
    const auto Script = Join({Case.Script, Logout(LogoutTag)});
    TScriptedPop3Server Server(Script);
    TRig Rig(Server);
    // Account() reads Port, so it has to be set first.
    Rig.Port = Server.Port();
    Rig.Account(Case.User, Case.Password);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_EQ(Case.LoggedIn, Rig.Session.Login());
    // A refused login leaves the connection open, so Commit can still log out.
    if (!Case.LoggedIn) {
      EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
      EXPECT_TRUE(Rig.Session.Alive());
    }
    // Commit must succeed in every case, including refused logins.
    EXPECT_TRUE(Rig.Session.Commit()) << "ends politely: " << Rig.Session.Failure().Reason;
    ExpectTranscript(Server, Script);
  }
}

// Connection security asked for, the script up to the end of Connect, and the failure kind Connect
// should leave.
struct TConnectCase {
  const char* Name;
  TConnectionSecurity Security;
  std::vector<TStep> Script;
  TKind Failure;
};

// The greeting and the securing of the connection; with TLS asked for, nothing of the account
// leaves before the server's certificate was verified.
TEST(ImapSessionConnect, GreetingAndStartTls) {
  TTestCertificates Certs;
  // Handshake with a certificate the test trusts.
  const TStep Tls = StartTls(Certs.CertFile("good"), Certs.KeyFile("good"));
  // Handshake with a self-signed certificate, which must fail verification.
  const TStep Forged = StartTls(Certs.CertFile("self-signed"), Certs.KeyFile("self-signed"));
  const auto None = TConnectionSecurity::None;
  const auto Start = TConnectionSecurity::StartTls;
  // Every case except the last must fail at Connect; the STARTTLS cases also show that a refused
  // or unoffered STARTTLS ends the connection rather than going on without TLS.
  const TConnectCase Cases[] = {
      {"BYE greeting", None, {S("* BYE too busy"), ExpectClosed()}, TKind::NotConnected},
      {"not IMAP", None, {S("+OK POP3 ready"), ExpectClosed()}, TKind::NotConnected},
      {"closed at once", None, {CloseConnection()}, TKind::NotConnected},
      {"STARTTLS not offered",
       Start,
       {S("* OK [CAPABILITY IMAP4rev1] hi"), ExpectClosed()},
       TKind::NotSecured},
      {"STARTTLS not offered, capabilities asked",
       Start,
       {S("* OK hi"), C("A1 CAPABILITY"), S("* CAPABILITY IMAP4rev1"), S("A1 OK done"),
        ExpectClosed()},
       TKind::NotSecured},
      {"STARTTLS refused",
       Start,
       {S("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi"), C("A1 STARTTLS"), S("A1 NO not now"),
        ExpectClosed()},
       TKind::NotSecured},
      {"bytes injected after the answer to STARTTLS",
       Start,
       {S("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi"), C("A1 STARTTLS"),
        SChunk("A1 OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] forged\r\n"),
        ExpectClosed()},
       TKind::NotSecured},
      {"certificate not trusted",
       Start,
       {S("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi"), C("A1 STARTTLS"), S("A1 OK Begin TLS"),
        Forged},
       TKind::NotSecured},
      {"STARTTLS",
       Start,
       {S("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi"), C("A1 STARTTLS"),
        S("A1 OK Begin TLS"), Tls, C("A2 CAPABILITY"), S("* CAPABILITY IMAP4rev1 AUTH=PLAIN"),
        S("A2 OK done"), C("A3 AUTHENTICATE PLAIN"), S("+ "), C("AGFsaWNlAHNlY3JldA=="),
        S("A3 OK [CAPABILITY IMAP4rev1] in"), C("A4 LOGOUT"), S("* BYE"), S("A4 OK bye"),
        ExpectClosed()},
       TKind::None},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script);
    TRig Rig(Server, 5, Case.Security);
    const bool Connected = Rig.Session.Connect();
    // Connect succeeds exactly when no failure is expected.
    EXPECT_EQ(Case.Failure == TKind::None, Connected) << Rig.Session.Failure().Reason;
    EXPECT_EQ(Case.Failure, Rig.Session.Failure().Kind) << Rig.Session.Failure().Reason;
    if (Connected) {
      // Only the STARTTLS case connects, so a connected session here is always secured.
      EXPECT_TRUE(Rig.Session.Secured());
      EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
      EXPECT_TRUE(Rig.Session.Commit());
    } else {
      EXPECT_FALSE(Rig.Session.Failure().Reason.empty());
      EXPECT_FALSE(Rig.Session.Alive());
      // Login after a failed Connect must also fail.
      EXPECT_FALSE(Rig.Session.Login());
    }
    ASSERT_TRUE(Server.WaitDone());
    // For connections that could not be secured, the user name must never have reached the server.
    if (Case.Failure == TKind::NotSecured) {
      EXPECT_EQ(std::string::npos, Server.Received().find("alice"));
    }
    // The failure report is not checked for the untrusted certificate case.
    if (std::string(Case.Name) != "certificate not trusted") {
      EXPECT_EQ("", Server.FailureReport());
    }
  }
}

// Implicit TLS: the greeting itself comes through the verified connection.
TEST(ImapSessionConnect, ImplicitTls) {
  TTestCertificates Certs;
  // The handshake is the first step, so the greeting and all later lines travel through TLS.
  const auto Script = Join(
      {{StartTls(Certs.CertFile("good"), Certs.KeyFile("good"))}, Opening(AllCaps), Logout("A4")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server, 5, TConnectionSecurity::ImplicitTls);
  ASSERT_TRUE(Rig.Open()) << Rig.Session.Failure().Reason;
  EXPECT_TRUE(Rig.Session.Secured());
  EXPECT_TRUE(Rig.Session.Commit());
  ExpectTranscript(Server, Script);
}

} // namespace

namespace {

// Nobody listens: no connection, and the reason names where it was sought.
TEST(ImapSessionConnect, NothingListening) {
  // A bare session without TRig, because no scripted server is started.
  TPollEventQueue Queue;
  TImapSession Session(Queue);
  TMailboxAccount Account;
  Account.Host = "127.0.0.1";
  // A loopback port that FreeLoopbackPort returns for the connection attempt.
  Account.Port = FreeLoopbackPort();
  Account.TimeOutSeconds = 5;
  Session.SetAccount(Account);
  EXPECT_FALSE(Session.Connect());
  EXPECT_EQ(TKind::NotConnected, Session.Failure().Kind);
  // The reason names both the host and the port that were tried.
  EXPECT_NE(std::string::npos,
            Session.Failure().Reason.find("127.0.0.1 port " + std::to_string(Account.Port)))
      << Session.Failure().Reason;
  EXPECT_FALSE(Session.Alive());
  EXPECT_FALSE(Session.Login());
}

// A server that accepts STARTTLS and then never answers the handshake is given up after the
// time-out; the account never leaves.
TEST(ImapSessionConnect, HandshakeThatStallsTimesOut) {
  // After STARTTLS is accepted the server stays silent for 3000 ms, three times the one-second
  // time-out.
  const auto Script = Join({{S("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi"), C("A1 STARTTLS"),
                             S("A1 OK Begin TLS"), Pause(3000)}});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server, 1, TConnectionSecurity::StartTls);
  const auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Connect());
  // Giving up must happen well before the server's pause ends.
  EXPECT_LT(ElapsedMs(Start), 2500);
  EXPECT_EQ(TKind::NotSecured, Rig.Session.Failure().Kind);
  EXPECT_EQ("the server did not answer the secure handshake in time", Rig.Session.Failure().Reason);
  ASSERT_TRUE(Server.WaitDone());
  // The user name must not have been sent before the handshake failed.
  EXPECT_EQ(std::string::npos, Server.Received().find("alice"));
}

} // namespace

namespace {

// A second listing starts afresh: marks taken on the numbers of the first are forgotten.
TEST(ImapSessionCommit, ASecondListingForgetsTheMarks) {
  // The second SELECT and size listing use A4 and A5, and LOGOUT follows as A6 with no removal
  // command between them.
  const auto Script =
      Join({Opening(AllCaps), Select("A4", 7, 3), Sizes("A5", Three), Logout("A6")});
  TScriptedPop3Server Server(Script);
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Open());
  // Marked on the first listing; ReadListing again must drop this mark.
  Rig.Session.MarkForRemoval(1);
  ASSERT_TRUE(Rig.Session.ReadListing());
  EXPECT_EQ(3, Rig.Session.MessageCount());
  EXPECT_TRUE(Rig.Session.Commit());
  // Nothing was removed, because the mark did not survive the second listing.
  EXPECT_EQ(0, Rig.Session.RemovedCount());
  ExpectTranscript(Server, Script);
}

} // namespace
