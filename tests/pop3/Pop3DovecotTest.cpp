/*
 * Runs the POP3 session against a real Dovecot server holding three stored messages, checking
 * sign-in, the size listing, headers taken with TOP, unique ids, and removals that take effect
 * only on commit. Each test fills the mailbox and starts the server through StartWithMessages,
 * then calls Connect, Login and ReadListing in that order through Open before any other session
 * call. RawPop3Exchanges speaks POP3 to the same server as an independent oracle, and the server's
 * files, log and per-session summaries show what happened on its side.
 */
#include "fixtures/Dovecot.h"
#include "fixtures/RawPop3Client.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

class Pop3DovecotTest : public ::testing::Test {
protected:
  TDovecot Dovecot;
  TPollEventQueue Queue;
  // Session is built from Queue, so Queue must be declared before it, since members are
  // constructed in declaration order.
  TPop3Session Session{Queue};
  TMailboxAccount Account;
  std::vector<std::string> Files;

  // Three messages: sizes chosen around the worm's size band.
  void StartWithMessages() {
    // AddMessage takes header lines and the size the message should have, and returns the stored
    // file's name, which later checks compare with the server's file list.
    Files.push_back(Dovecot.AddMessage(
        {"From: Ann <ann@example.test>", "Subject: first", "Message-ID: <1@example.test>"}, 500));
    Files.push_back(Dovecot.AddMessage({"From: \"Bob\" <bob@example.test>", "Subject: second",
                                        "X-Note: ..dotted", "Date: Mon, 1 Jan 2024 10:00:00 +0000"},
                                       95123));
    Files.push_back(Dovecot.AddMessage({"Subject: third"}, 120001));
    Dovecot.Start();
    Account.Host = "127.0.0.1";
    Account.Port = Dovecot.Port();
    Account.User = Dovecot.User();
    Account.Password = Dovecot.Password();
    Account.TimeOutSeconds = 10;
    Session.SetAccount(Account);
  }
  void Open() {
    ASSERT_TRUE(Session.Connect()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.Login()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.ReadListing()) << Session.Failure().Reason;
  }
};

TEST_F(Pop3DovecotTest, LoginListsTheStoredSizesAndTopGivesTheStoredHeader) {
  StartWithMessages();
  Open();
  EXPECT_EQ(3, Session.MessageCount());
  EXPECT_EQ(500, Session.MessageSize(1));
  EXPECT_EQ(95123, Session.MessageSize(2));
  EXPECT_EQ(120001, Session.MessageSize(3));
  // The oracle returns one reply per exchange with the greeting first, so four commands give five
  // replies and index 3 is the reply to LIST.
  std::vector<std::string> Oracle = RawPop3Exchanges(
      Dovecot.Port(), {"USER " + Dovecot.User(), "PASS " + Dovecot.Password(), "LIST", "QUIT"});
  ASSERT_EQ(5u, Oracle.size());
  EXPECT_EQ("+OK 3 messages:\r\n1 500\r\n2 95123\r\n3 120001\r\n.\r\n", Oracle[3]);

  std::string HeaderText;
  for (int N = 1; N <= 3; ++N) {
    SCOPED_TRACE(N);
    // The size check below counts each stored LF twice because it crosses the wire as CR LF, so a
    // file of three "a\n" lines, 6 bytes, is listed as 9.
    ASSERT_TRUE(Session.TakeHeader(N, HeaderText));
    // The stored file's header block with CR LF, and the empty line that ends it.
    std::string Stored = Dovecot.MessageText(Files[N - 1]);
    // The stored file really has the size its name and the listing claim.
    EXPECT_EQ(
        Session.MessageSize(N),
        static_cast<std::int64_t>(Stored.size() + std::count(Stored.begin(), Stored.end(), '\n')));
    // The stored header ends at the first empty line; the cut keeps both LF, so the expected text
    // ends in CR LF CR LF.
    std::string Header = Stored.substr(0, Stored.find("\n\n") + 2);
    std::string Expected;
    for (char Ch : Header)
      Expected += Ch == '\n' ? std::string("\r\n") : std::string(1, Ch);
    EXPECT_EQ(Expected, HeaderText);
    EXPECT_TRUE(HeaderText.ends_with("\r\n\r\n"));
  }
  // After the loop HeaderText holds message 3's header, whose only line comes first.
  EXPECT_EQ(0u, HeaderText.find("Subject: third\r\n"));
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  // Only headers were fetched: no message body went over the wire.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause above gives the server time to record the session that Commit ended; one summary per
  // POP3 session is expected, the oracle's and then the session's.
  auto Summaries = Dovecot.SessionSummaries();
  ASSERT_EQ(2u, Summaries.size()) << Dovecot.Log();
  // The oracle's session ended first; the last one is the session's.
  EXPECT_EQ(0u, Summaries.back().find("top=3/")) << Summaries.back();
  EXPECT_NE(std::string::npos, Summaries.back().find("retr=0/0")) << Summaries.back();
}

TEST_F(Pop3DovecotTest, WrongPasswordIsRefused) {
  StartWithMessages();
  Account.Password = "not-the-password";
  Session.SetAccount(Account);
  ASSERT_TRUE(Session.Connect());
  EXPECT_FALSE(Session.Login());
  EXPECT_EQ(TSessionFailure::TKind::Refused, Session.Failure().Kind);
  // A refused login keeps the connection alive and in step: ReadListing and TakeHeader fail
  // without closing it, MessageCount stays -1, and Commit still succeeds with nothing removed.
  EXPECT_TRUE(Session.Alive());
  EXPECT_FALSE(Session.ReadListing());
  EXPECT_EQ(-1, Session.MessageCount());
  std::string HeaderText;
  EXPECT_FALSE(Session.TakeHeader(1, HeaderText));
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  EXPECT_EQ(0, Session.RemovedCount());
}

// With the password stored as SCRAM-SHA-256 and the mechanism offered, the session signs in
// with it (Dovecot's log names the method) and works as after any other sign-in; a wrong
// password is a refused login that still ends with QUIT. Without SCRAM on offer, PLAIN.
TEST_F(Pop3DovecotTest, SignsInWithScramSha256WhenOffered) {
  Dovecot.OfferScram();
  StartWithMessages();
  Open();
  EXPECT_EQ(3, Session.MessageCount());
  std::string HeaderText;
  ASSERT_TRUE(Session.TakeHeader(3, HeaderText)) << Session.Failure().Reason;
  EXPECT_EQ(0u, HeaderText.find("Subject: third\r\n"));
  // The mark takes effect only on Commit, after which the two other stored files remain under
  // their exact names.
  Session.MarkForRemoval(3);
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  EXPECT_EQ(1, Session.RemovedCount());
  EXPECT_EQ((std::vector<std::string>{Files[0], Files[1]}), Dovecot.MessageFiles());
  EXPECT_EQ(std::vector<std::string>{"SCRAM-SHA-256"}, Dovecot.WaitForLoginMethods(1))
      << Dovecot.Log();

  Account.Password = "not-the-password";
  Session.SetAccount(Account);
  // The same session object connects again after Commit; only the password in the account has
  // changed.
  ASSERT_TRUE(Session.Connect());
  EXPECT_FALSE(Session.Login());
  EXPECT_EQ(TSessionFailure::TKind::Refused, Session.Failure().Kind) << Session.Failure().Reason;
  EXPECT_TRUE(Session.Alive());
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  EXPECT_EQ(0, Session.RemovedCount());
}

TEST_F(Pop3DovecotTest, SignsInWithPlainWhenNoScramIsOffered) {
  StartWithMessages();
  Open();
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  EXPECT_EQ(std::vector<std::string>{"PLAIN"}, Dovecot.WaitForLoginMethods(1)) << Dovecot.Log();
}

TEST_F(Pop3DovecotTest, DeleteAndQuitRemovesExactlyThatMessage) {
  StartWithMessages();
  Open();
  Session.MarkForRemoval(2);
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  EXPECT_EQ(1, Session.RemovedCount());
  // The server removes the file after the session ends, so the check polls every 20 ms for up to
  // five seconds while all three files remain.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Dovecot.MessageFiles().size() == 3 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> Left = Dovecot.MessageFiles();
  ASSERT_EQ(2u, Left.size());
  EXPECT_EQ(Files[0], Left[0]);
  // Only the part of each name before the first ':' is compared, so a change after it in the
  // surviving third file's name does not fail the test.
  EXPECT_EQ(Files[2].substr(0, Files[2].find(':')), Left[1].substr(0, Left[1].find(':')));
}

TEST_F(Pop3DovecotTest, DeleteAndAbortRemovesNothing) {
  StartWithMessages();
  Open();
  Session.MarkForRemoval(1);
  Session.MarkForRemoval(3);
  EXPECT_TRUE(Session.TakeRefusedRemovals().empty());
  // Abandon ends the session without Commit, so the marks on 1 and 3 are dropped and, after a 300
  // ms pause for the server, all three files remain.
  Session.Abandon();
  EXPECT_FALSE(Session.Alive());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(3u, Dovecot.MessageFiles().size());
  // The same session object can start again, and the mailbox is whole.
  Open();
  EXPECT_EQ(3, Session.MessageCount());
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
}

TEST_F(Pop3DovecotTest, UniqueIdGivesTheUidl) {
  StartWithMessages();
  std::vector<std::string> Oracle = RawPop3Exchanges(
      Dovecot.Port(), {"USER " + Dovecot.User(), "PASS " + Dovecot.Password(), "UIDL", "QUIT"});
  // The UIDL reply, at index 3 after the greeting, USER and PASS, lists each message as "N id";
  // the loop finds each session key's id on such a line.
  ASSERT_EQ(5u, Oracle.size());
  Open();
  std::set<std::string> Seen;
  for (int N = 1; N <= 3; ++N) {
    SCOPED_TRACE(N);
    std::string Key;
    ASSERT_TRUE(Session.MessageKey(N, Key));
    ASSERT_EQ(0u, Key.find("UIDL "));
    const std::string Id = Key.substr(5);
    EXPECT_FALSE(Id.empty());
    EXPECT_EQ(N, Session.FindByKey(Key, N));
    EXPECT_NE(std::string::npos, Oracle[3].find("\r\n" + std::to_string(N) + " " + Id + "\r\n"))
        << Oracle[3];
    Seen.insert(Id);
  }
  EXPECT_EQ(3u, Seen.size());
  std::string Key = "unchanged";
  // Message 4 does not exist, so MessageKey fails and leaves Key untouched.
  EXPECT_FALSE(Session.MessageKey(4, Key));
  EXPECT_EQ("unchanged", Key);
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
}

// The pipelined road against a real server: the planned headers, the keys and the removals go
// out ahead, and exactly the marked messages are gone after the commit.
TEST_F(Pop3DovecotTest, PlannedHeadersAndRemovalsWithPipelining) {
  StartWithMessages();
  Open();
  ASSERT_TRUE(Session.Pipelining()) << "Dovecot offers PIPELINING";
  // PlanHeaders names the headers to be taken next so their requests can go out ahead; the loop
  // then takes them in the same order, along with each message's key.
  Session.PlanHeaders({1, 2, 3});
  std::string HeaderText, Key;
  for (int N = 1; N <= 3; ++N) {
    SCOPED_TRACE(N);
    ASSERT_TRUE(Session.TakeHeader(N, HeaderText)) << Session.Failure().Reason;
    ASSERT_TRUE(Session.MessageKey(N, Key));
  }
  EXPECT_EQ(0u, HeaderText.find("Subject: third\r\n"));
  Session.MarkForRemoval(1);
  Session.MarkForRemoval(3);
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  // The marks on 1 and 3 give two removals; the polling below waits for the server to drop them,
  // and message 2's file is the one left.
  EXPECT_EQ(2, Session.RemovedCount());
  EXPECT_TRUE(Session.TakeRefusedRemovals().empty());
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Dovecot.MessageFiles().size() == 3 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> Left = Dovecot.MessageFiles();
  ASSERT_EQ(1u, Left.size());
  EXPECT_EQ(Files[1].substr(0, Files[1].find(':')), Left[0].substr(0, Left[0].find(':')));
}

} // namespace
