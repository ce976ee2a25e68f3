/*
 * Runs the IMAP session against a real Dovecot server whose Maildir the fixture fills. The tests
 * check that the listed sizes match Dovecot's own POP3 LIST, that marked messages reach Trash by
 * whatever way the announced capabilities allow, that abandoning changes nothing, that keys
 * survive between sessions, and that refused logins, SCRAM and both TLS forms work. The fixture
 * shares the server, the event queue and the stored file names. Messages must be added, and IMAP,
 * SCRAM or TLS enabled, before Start. CleanTwoAndFour does a run and ExpectTwoAndFourInTrash
 * checks the Maildir and Dovecot's session summaries afterwards.
 */
#include "fixtures/Dovecot.h"
#include "fixtures/RawPop3Client.h"
#include "fixtures/TestCertificates.h"
#include "imap/ImapSession.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The lines of Dovecot's POP3 LIST reply for the same Maildir: the oracle for the sizes POP3
// lists.
std::vector<std::string> Pop3List(int Port, const std::string& User, const std::string& Password) {
  // Index 3 is taken as the LIST reply. If fewer replies come back, the result is empty and the
  // comparison with the IMAP sizes fails instead of reading out of range.
  const std::vector<std::string> Replies =
      RawPop3Exchanges(Port, {"USER " + User, "PASS " + Password, "LIST", "QUIT"});
  const std::string Reply = Replies.size() > 3 ? Replies[3] : std::string();
  std::vector<std::string> Lines;
  // The first CRLF ends the status line. Each later line runs between two CRLFs, and the closing
  // "." is dropped. For example, "+OK 2\r\n1 500\r\n2 95123\r\n.\r\n" gives "1 500" and "2 95123".
  std::size_t Start = Reply.find("\r\n");
  while (Start != std::string::npos) {
    std::size_t End = Reply.find("\r\n", Start + 2);
    // A last line without its CRLF is not taken.
    if (End == std::string::npos)
      break;
    std::string Line = Reply.substr(Start + 2, End - Start - 2);
    if (Line != ".")
      Lines.push_back(Line);
    Start = End;
  }
  return Lines;
}

// The stored header block of a message file, with CR LF and the empty line that ends it.
std::string StoredHeader(const std::string& Stored) {
  // The stored file uses bare LF, so "\n\n" marks the end of the header, and the +2 keeps the
  // empty line.
  std::string Header = Stored.substr(0, Stored.find("\n\n") + 2);
  std::string Out;
  // Each LF becomes CR LF, the form the server sends on the wire, so "Subject: x\n\n" becomes
  // "Subject: x\r\n\r\n".
  for (char Ch : Header)
    Out += Ch == '\n' ? std::string("\r\n") : std::string(1, Ch);
  return Out;
}

// The flags of a Maildir file name, after ":2,".
std::string Flags(const std::string& Name) {
  const std::size_t At = Name.find(":2,");
  // A name without ":2," gives "?", which holds no flag letter. Such a name passes the checks for
  // a missing S and fails those for a present T.
  return At == std::string::npos ? "?" : Name.substr(At + 3);
}

// Each test gets a fresh server, queue and file list. The queue is shared by every session a test
// opens.
class ImapDovecotTest : public ::testing::Test {
protected:
  TDovecot Dovecot;
  TPollEventQueue Queue;
  // Names returned by AddMessage in the order the messages were added. Message N in the listing is
  // read as Files[N - 1].
  std::vector<std::string> Files;

  // Four messages, sizes around the worm's size band.
  void AddMessages() {
    // Messages 2 and 4 carry the "Tarvo" subjects that ExpectTwoAndFourInTrash later searches for
    // in Trash.
    Files.push_back(Dovecot.AddMessage(
        {"From: Ann <ann@example.test>", "Subject: first", "Message-ID: <1@example.test>"}, 500));
    Files.push_back(Dovecot.AddMessage({"From: \"Bob\" <bob@example.test>", "Subject: Tarvo one",
                                        "Date: Mon, 1 Jan 2024 10:00:00 +0000"},
                                       95123));
    Files.push_back(Dovecot.AddMessage({"Subject: third"}, 120001));
    Files.push_back(Dovecot.AddMessage({"Subject: Tarvo two"}, 100000));
    // IMAP is enabled here, before any test calls Start.
    Dovecot.EnableImap();
  }
  TMailboxAccount Account(int Port, TConnectionSecurity Security = TConnectionSecurity::None) {
    TMailboxAccount A;
    A.Host = "127.0.0.1";
    A.Port = Port;
    A.Security = Security;
    A.User = Dovecot.User();
    A.Password = Dovecot.Password();
    A.TimeOutSeconds = 10;
    return A;
  }
  // A whole cleaning run on one session: list, take every header, mark 2 and 4, commit.
  void CleanTwoAndFour(TImapSession& Session) {
    // A failed ASSERT here only leaves this helper, so the calling test goes on to its own checks.
    ASSERT_TRUE(Session.Connect()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.Login()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.ReadListing()) << Session.Failure().Reason;
    ASSERT_EQ(4, Session.MessageCount());
    // The headers are planned before the first TakeHeader.
    Session.PlanHeaders({1, 2, 3, 4});
    for (int N = 1; N <= 4; ++N) {
      std::string Text;
      ASSERT_TRUE(Session.TakeHeader(N, Text)) << Session.Failure().Reason;
      // The fetched header must equal the stored one byte for byte, once converted to CRLF.
      EXPECT_EQ(StoredHeader(Dovecot.MessageText(Files[N - 1])), Text);
      if (N % 2 == 0)
        Session.MarkForRemoval(N);
    }
    EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
    EXPECT_EQ(2, Session.RemovedCount());
    // An empty note fits the capability test below, where a note appears only when marked messages
    // stay flagged in INBOX.
    EXPECT_EQ("", Session.CommitNote());
  }
  // Messages 1 and 3 are still in INBOX and unread although their headers were read, 2 and 4
  // moved to Trash; no body was fetched. Sessions: how many IMAP sessions ended, the cleaning run's
  // the last.
  void ExpectTwoAndFourInTrash(std::size_t Sessions) {
    std::vector<std::string> Inbox = Dovecot.MessageFiles();
    ASSERT_EQ(2u, Inbox.size());
    for (int N : {1, 3}) {
      // The part of a Maildir name before ':' stays the same when flags change the suffix.
      // rfind(Stem, 0) == 0 is a prefix test.
      const std::string Stem = Files[N - 1].substr(0, Files[N - 1].find(':'));
      auto It = std::find_if(Inbox.begin(), Inbox.end(),
                             [&](const std::string& F) { return F.rfind(Stem, 0) == 0; });
      ASSERT_NE(Inbox.end(), It) << "message " << N << " left INBOX";
      // No S flag means that fetching the header did not mark the message as read.
      EXPECT_EQ(std::string::npos, Flags(*It).find('S')) << *It;
    }
    std::vector<std::string> Trash = Dovecot.TrashFiles();
    ASSERT_EQ(2u, Trash.size());
    std::string Moved;
    for (const std::string& F : Trash)
      for (const char* Sub : {"/.Trash/cur/", "/.Trash/new/"}) {
        std::ifstream In(Dovecot.MaildirPath() + Sub + F, std::ios::binary);
        std::ostringstream Text;
        Text << In.rdbuf();
        Moved += Text.str();
      }
    // The subjects are searched with LF because the files are stored with bare LF.
    EXPECT_NE(std::string::npos, Moved.find("Subject: Tarvo one\n"));
    EXPECT_NE(std::string::npos, Moved.find("Subject: Tarvo two\n"));
    // Waits for this many session summaries in Dovecot's log. The counters are read from the last
    // one, the cleaning run.
    auto Summaries = Dovecot.WaitForImapSummaries(Sessions);
    ASSERT_EQ(Sessions, Summaries.size()) << Dovecot.Log();
    EXPECT_NE(std::string::npos, Summaries.back().find("body_count=0")) << Summaries.back();
    EXPECT_NE(std::string::npos, Summaries.back().find("hdr_count=4")) << Summaries.back();
    EXPECT_NE(std::string::npos, Summaries.back().find("trashed=2")) << Summaries.back();
  }
};

TEST_F(ImapDovecotTest, ListsThePop3SizesAndMovesTheMarkedToTrash) {
  AddMessages();
  Dovecot.Start();
  TImapSession Session(Queue);
  Session.SetAccount(Account(Dovecot.ImapPort()));
  ASSERT_TRUE(Session.Connect()) << Session.Failure().Reason;
  ASSERT_TRUE(Session.Login()) << Session.Failure().Reason;
  ASSERT_TRUE(Session.ReadListing()) << Session.Failure().Reason;
  ASSERT_EQ(4, Session.MessageCount());
  std::vector<std::string> Listed;
  for (int N = 1; N <= 4; ++N)
    Listed.push_back(std::to_string(N) + " " + std::to_string(Session.MessageSize(N)));
  EXPECT_EQ(Pop3List(Dovecot.Port(), Dovecot.User(), Dovecot.Password()), Listed);
  // The size given to AddMessage for message 2 comes back as its listed size.
  EXPECT_EQ(95123, Session.MessageSize(2));
  // The listing session ends without removing anything, so the cleaner's summary is the second of
  // two.
  Session.Abandon();

  TImapSession Cleaner(Queue);
  Cleaner.SetAccount(Account(Dovecot.ImapPort()));
  CleanTwoAndFour(Cleaner);
  ExpectTwoAndFourInTrash(2);
}

// Without MOVE the marked messages are copied to Trash, flagged \\Deleted and expunged by UID;
// without UIDPLUS they stay flagged in INBOX (Maildir flag T) until the next expunge; without
// SPECIAL-USE the Trash is found by its name.
TEST_F(ImapDovecotTest, RemovesAsTheAnnouncedCapabilitiesAllow) {
  // Capabilities replaces what Dovecot announces. Noted says whether a commit note is expected.
  // Counters must appear in the session summary. For example, the second row has neither MOVE nor
  // UIDPLUS, so it expects deleted=1, expunged=0, a note, and the message kept in INBOX with T.
  const struct {
    const char* Capabilities;
    bool Noted;
    const char* Counters;
  } Cases[] = {
      {"IMAP4rev1 LITERAL+ UIDPLUS SPECIAL-USE", false, "deleted=1 expunged=1 trashed=1"},
      {"IMAP4rev1 LITERAL+ SPECIAL-USE", true, "deleted=1 expunged=0 trashed=1"},
      {"IMAP4rev1 LITERAL+ UIDPLUS", false, "deleted=1 expunged=1 trashed=1"},
      {"IMAP4rev1 LITERAL+ MOVE", false, "deleted=0 expunged=0 trashed=1"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Capabilities);
    // Each case has its own server and Maildir, so every case starts from two messages.
    TDovecot Server;
    const std::string First = Server.AddMessage({"Subject: stays"}, 500);
    Server.AddMessage({"Subject: Tarvo"}, 100000);
    Server.EnableImap();
    Server.SetImapCapabilities(Case.Capabilities);
    Server.Start();
    TImapSession Session(Queue);
    TMailboxAccount A = Account(Server.ImapPort());
    // Account() fills in the fixture server's credentials, so this case's server credentials
    // replace them.
    A.User = Server.User();
    A.Password = Server.Password();
    Session.SetAccount(A);
    ASSERT_TRUE(Session.Connect() && Session.Login() && Session.ReadListing())
        << Session.Failure().Reason;
    ASSERT_EQ(2, Session.MessageCount());
    Session.MarkForRemoval(2);
    EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
    EXPECT_EQ(1, Session.RemovedCount());
    EXPECT_EQ(Case.Noted, !Session.CommitNote().empty()) << Session.CommitNote();
    ASSERT_EQ(1u, Server.TrashFiles().size());
    std::vector<std::string> Inbox = Server.MessageFiles();
    if (Case.Noted) {
      ASSERT_EQ(2u, Inbox.size());
      // The test expects MessageFiles to list the kept message first and the flagged one second.
      EXPECT_EQ(std::string::npos, Flags(Inbox[0]).find('T')) << Inbox[0];
      EXPECT_NE(std::string::npos, Flags(Inbox[1]).find('T')) << Inbox[1];
    } else {
      ASSERT_EQ(1u, Inbox.size());
      // The only file left in INBOX must begin with the stem of the first message.
      EXPECT_EQ(0u, Inbox[0].rfind(First.substr(0, First.find(':')), 0)) << Inbox[0];
    }
    auto Summaries = Server.WaitForImapSummaries(1);
    ASSERT_EQ(1u, Summaries.size()) << Server.Log();
    EXPECT_NE(std::string::npos, Summaries[0].find(Case.Counters)) << Summaries[0];
    EXPECT_NE(std::string::npos, Summaries[0].find("body_count=0")) << Summaries[0];
  }
}

// Cancel after marking: nothing leaves INBOX, nothing is marked as read.
TEST_F(ImapDovecotTest, AbandonLeavesInboxUntouched) {
  AddMessages();
  Dovecot.Start();
  TImapSession Session(Queue);
  Session.SetAccount(Account(Dovecot.ImapPort()));
  ASSERT_TRUE(Session.Connect() && Session.Login() && Session.ReadListing())
      << Session.Failure().Reason;
  Session.PlanHeaders({1, 2, 3, 4});
  for (int N = 1; N <= 4; ++N) {
    std::string Text;
    ASSERT_TRUE(Session.TakeHeader(N, Text)) << Session.Failure().Reason;
    Session.MarkForRemoval(N);
  }
  // Every message is marked and then abandoned. Commit afterwards fails, and nothing moves.
  Session.Abandon();
  EXPECT_FALSE(Session.Commit());
  auto Summaries = Dovecot.WaitForImapSummaries(1);
  ASSERT_EQ(1u, Summaries.size()) << Dovecot.Log();
  EXPECT_NE(std::string::npos, Summaries[0].find("expunged=0 trashed=0")) << Summaries[0];
  EXPECT_NE(std::string::npos, Summaries[0].find("body_count=0")) << Summaries[0];
  std::vector<std::string> Inbox = Dovecot.MessageFiles();
  ASSERT_EQ(4u, Inbox.size());
  for (const std::string& F : Inbox)
    EXPECT_EQ(std::string::npos, Flags(F).find('S')) << F;
  EXPECT_TRUE(Dovecot.TrashFiles().empty());
}

// A key taken in one session finds the same message in the next, and nothing once it is gone.
TEST_F(ImapDovecotTest, KeysHoldAcrossSessions) {
  AddMessages();
  Dovecot.Start();
  std::string Key2, Key3;
  {
    TImapSession Session(Queue);
    Session.SetAccount(Account(Dovecot.ImapPort()));
    ASSERT_TRUE(Session.Connect() && Session.Login() && Session.ReadListing());
    ASSERT_TRUE(Session.MessageKey(2, Key2));
    ASSERT_TRUE(Session.MessageKey(3, Key3));
    // The key takes the form "UID " followed by the server's UID.
    EXPECT_EQ(0u, Key2.rfind("UID ", 0));
    Session.MarkForRemoval(2);
    // Message 2 goes to Trash here, so the next session lists 3 messages, and the old message 3
    // becomes number 2.
    ASSERT_TRUE(Session.Commit()) << Session.Failure().Reason;
  }
  TImapSession Session(Queue);
  Session.SetAccount(Account(Dovecot.ImapPort()));
  ASSERT_TRUE(Session.Connect() && Session.Login() && Session.ReadListing());
  EXPECT_EQ(3, Session.MessageCount());
  // Each lookup is passed the number the message had when its key was taken. Key2 finds nothing
  // because that message is gone.
  EXPECT_EQ(-1, Session.FindByKey(Key2, 2));
  EXPECT_EQ(2, Session.FindByKey(Key3, 3));
  EXPECT_TRUE(Session.Commit());
}

TEST_F(ImapDovecotTest, WrongPasswordIsRefusedAndTheSessionEndsPolitely) {
  AddMessages();
  Dovecot.Start();
  TImapSession Session(Queue);
  TMailboxAccount A = Account(Dovecot.ImapPort());
  A.Password = "not-the-password";
  Session.SetAccount(A);
  ASSERT_TRUE(Session.Connect());
  // The login is refused, and the connection stays open.
  EXPECT_FALSE(Session.Login());
  EXPECT_EQ(TSessionFailure::TKind::Refused, Session.Failure().Kind);
  EXPECT_TRUE(Session.Alive());
  // A refused session still commits, and the test name calls this ending politely.
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
}

// With the password stored as SCRAM-SHA-256 and the mechanism offered, the run signs in with
// it (Dovecot's log names the method) and cleans as with any other sign-in; a wrong password is
// a refused login that still ends politely.
TEST_F(ImapDovecotTest, SignsInWithScramSha256WhenOffered) {
  AddMessages();
  // SCRAM is offered before Start, like the other server settings.
  Dovecot.OfferScram();
  Dovecot.Start();
  {
    TImapSession Session(Queue);
    Session.SetAccount(Account(Dovecot.ImapPort()));
    CleanTwoAndFour(Session);
    // This is the first IMAP session on this server, so one summary is expected.
    ExpectTwoAndFourInTrash(1);
    // Exactly one login is logged, and its method is SCRAM-SHA-256.
    EXPECT_EQ(std::vector<std::string>{"SCRAM-SHA-256"}, Dovecot.WaitForLoginMethods(1))
        << Dovecot.Log();
  }
  TImapSession Session(Queue);
  TMailboxAccount A = Account(Dovecot.ImapPort());
  A.Password = "not-the-password";
  Session.SetAccount(A);
  ASSERT_TRUE(Session.Connect());
  EXPECT_FALSE(Session.Login());
  EXPECT_EQ(TSessionFailure::TKind::Refused, Session.Failure().Kind) << Session.Failure().Reason;
  EXPECT_TRUE(Session.Alive());
  EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
  // The refused attempt also went through SCRAM, as the server log shows.
  EXPECT_NE(std::string::npos, Dovecot.Log().find("SCRAM-SHA-256")) << Dovecot.Log();
}

// With TLS the whole run goes through the verified connection: STARTTLS on the IMAP port and
// implicit TLS on the IMAPS port.
TEST_F(ImapDovecotTest, CleansOverStartTlsAndImplicitTls) {
  TTestCertificates Certs;
  AddMessages();
  // Both ports use the "good" certificate from the test certificates.
  Dovecot.EnableTls(Certs.CertFile("good"), Certs.KeyFile("good"));
  Dovecot.Start();
  // STARTTLS upgrades the plain IMAP port, and implicit TLS uses the dedicated port. Both must
  // report Secured.
  for (auto [Port, Security] :
       {std::pair{Dovecot.ImapPort(), TConnectionSecurity::StartTls},
        std::pair{Dovecot.ImapTlsPort(), TConnectionSecurity::ImplicitTls}}) {
    SCOPED_TRACE(Port);
    TImapSession Session(Queue);
    Session.SetAccount(Account(Port, Security));
    ASSERT_TRUE(Session.Connect()) << Session.Failure().Reason;
    EXPECT_TRUE(Session.Secured());
    ASSERT_TRUE(Session.Login()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.ReadListing()) << Session.Failure().Reason;
    EXPECT_EQ(4, Session.MessageCount());
    std::string Text;
    Session.PlanHeaders({4});
    ASSERT_TRUE(Session.TakeHeader(4, Text));
    // Only message 4's header is fetched, and it must arrive intact through TLS.
    EXPECT_EQ(StoredHeader(Dovecot.MessageText(Files[3])), Text);
    EXPECT_TRUE(Session.Commit());
  }
}

} // namespace
