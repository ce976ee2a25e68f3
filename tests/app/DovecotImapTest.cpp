#include "CommandsRig.h"
#include "RoleMailbox.h"
#include "app/CommandLine.h"
#include "fixtures/ConnectionCut.h"
#include "fixtures/Dovecot.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/TestCertificates.h"
#include "settings/SettingsFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using Lines = std::vector<std::string>;

namespace {

// A Maildir file name without its flags: Dovecot renames a file when its flags change.
std::string Stem(const std::string& FileName) {
  return FileName.substr(0, FileName.find(':'));
}

// The flags of a Maildir file name, after ":2,".
std::string Flags(const std::string& FileName) {
  const std::size_t At = FileName.find(":2,");
  return At == std::string::npos ? "?" : FileName.substr(At + 3);
}

Lines SplitLines(const std::string& Text) {
  Lines Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);)
    Out.push_back(L);
  return Out;
}

std::vector<std::string> Sorted(std::vector<std::string> Texts) {
  std::sort(Texts.begin(), Texts.end());
  return Texts;
}

// The stored texts of the messages in the Trash, sorted.
std::vector<std::string> TrashTexts(const TDovecot& Dovecot) {
  std::vector<std::string> Texts;
  for (const auto& File : Dovecot.TrashFiles())
    for (const char* Sub : {"/.Trash/cur/", "/.Trash/new/"})
      if (std::filesystem::exists(Dovecot.MaildirPath() + Sub + File))
        Texts.push_back(ReadFileBytes(Dovecot.MaildirPath() + Sub + File));
  return Sorted(Texts);
}

// Dovecot's own record of INBOX, independent of the session: its UIDVALIDITY and the UID it
// gave each message file, from Maildir/dovecot-uidlist ("3 V<validity> N<next> ..." and then
// "<uid> [fields] :<file name>").
struct TUidList {
  std::string Validity;
  std::map<std::string, std::string> UidOfStem;
};

TUidList ReadUidList(const TDovecot& Dovecot) {
  TUidList List;
  std::istringstream In(ReadFileBytes(Dovecot.MaildirPath() + "/dovecot-uidlist"));
  std::string Line;
  if (std::getline(In, Line)) {
    std::istringstream Header(Line);
    for (std::string Field; Header >> Field;)
      if (Field[0] == 'V')
        List.Validity = Field.substr(1);
  }
  while (std::getline(In, Line)) {
    const std::size_t Colon = Line.find(" :");
    if (Colon == std::string::npos)
      continue;
    List.UidOfStem[Stem(Line.substr(Colon + 2))] = Line.substr(0, Line.find(' '));
  }
  return List;
}

// A real Dovecot serving the same Maildir over POP3 and IMAP: worm mails in the size band (plain
// and encoded subjects), a worm subject outside the band, ordinary mails in and out of the band,
// and a keyword match. The commands reach it over IMAP.
class DovecotImap : public ::testing::Test {
protected:
  TDovecot Dovecot;
  std::map<std::string, std::string> Name; // role -> message file
  std::map<std::string, std::string> Before;

  void AddMailbox() {
    Name = AddRoleMailbox(Dovecot);
    Dovecot.EnableImap();
  }

  void Start() {
    Dovecot.Start();
    for (const auto& File : Dovecot.MessageFiles())
      Before[File] = Dovecot.MessageText(File);
  }

  void SetUp() override { AddMailbox(); }

  void Aim(TCommandsRig& R, int Port, TMailSecurity Security = TMailSecurity::None,
           const std::string& Host = "127.0.0.1") {
    R.Edit([&](TMailSettings& S) {
      S.Protocol = TMailProtocol::Imap;
      S.Security = Security;
      S.Host = Host;
      S.Port = Port;
      S.User = Dovecot.User();
      S.Password = Dovecot.Password();
    });
  }

  // INBOX holds every message but the named ones under its first name (so without a new flag,
  // "seen" above all), byte for byte; the Trash holds exactly the named ones, byte for byte.
  void ExpectMoved(const Lines& Gone) {
    std::map<std::string, std::string> Expected = Before;
    std::vector<std::string> ExpectedTrash;
    for (const auto& Role : Gone) {
      ExpectedTrash.push_back(Before.at(Name.at(Role)));
      Expected.erase(Name.at(Role));
    }
    std::map<std::string, std::string> Now;
    for (const auto& File : Dovecot.MessageFiles()) {
      Now[File] = Dovecot.MessageText(File);
      EXPECT_EQ(std::string::npos, Flags(File).find('S')) << File;
    }
    EXPECT_EQ(Expected, Now);
    EXPECT_EQ(ExpectedTrash.size(), Dovecot.TrashFiles().size());
    EXPECT_EQ(Sorted(ExpectedTrash), TrashTexts(Dovecot));
  }

  // The last IMAP session's closing line, once Sessions sessions have ended.
  std::string LastImapSummary(std::size_t Sessions) {
    const Lines Summaries = Dovecot.WaitForImapSummaries(Sessions);
    EXPECT_EQ(Sessions, Summaries.size()) << Dovecot.Log();
    return Summaries.empty() ? std::string() : Summaries.back();
  }
};

// The cleaning run over IMAP moves exactly the recognised mails to the Trash, reads nothing but
// the headers of the messages in the band (and of all, with a keyword), and marks nothing read.
TEST_F(DovecotImap, CleaningRunMovesExactlyTheRecognisedMailsToTrash) {
  const struct {
    const char* FilterText;
    Lines Gone;
    const char* Counters;
  } Cases[] = {
      {"", {"plain", "encoded", "thanks"}, "trashed=3 hdr_count=4 body_count=0"},
      {"lottery winner",
       {"plain", "encoded", "thanks", "keyword"},
       "trashed=4 hdr_count=7 body_count=0"},
  };
  Start();
  TTempDir Saved;
  Dovecot.SaveMaildir(Saved.File("Maildir"));
  std::size_t Sessions = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.FilterText);
    Dovecot.RestoreMaildir(Saved.File("Maildir"));
    TCommandsRig R(0, Case.FilterText);
    Aim(R, Dovecot.ImapPort());
    const TCommandResult Result = R.Commands.CleanMailbox();
    EXPECT_TRUE(Result.Completed()) << ErrorText(Result);
    EXPECT_EQ(static_cast<int>(Case.Gone.size()), Result.Found);
    EXPECT_EQ(static_cast<int>(Case.Gone.size()), Result.Removed);
    const Lines Status = R.UI.Only("Status: ");
    ASSERT_GE(Status.size(), 4u);
    EXPECT_EQ((Lines{"Status: Connecting.", "Status: Connected.", "Status: Login successful."}),
              Lines(Status.begin(), Status.begin() + 3));
    EXPECT_EQ("Status: Done.", Status.back());
    EXPECT_EQ((Lines{"Count: Total messages:7"}), R.UI.Only("Count: "));
    EXPECT_EQ((Lines{"Notice: Detected viruses were removed from server."}), R.UI.Only("Notice: "));
    ASSERT_EQ(Case.Gone.size(), R.UI.Rows.size());
    EXPECT_EQ((Lines{"1", "Sender plain", "Re: Details", "2003-09-02", "100000"}),
              R.UI.Rows[0].Cells);
    EXPECT_EQ((Lines{"3", "Sender encoded", "Re: Details", "2003-09-02", "110000"}),
              R.UI.Rows[1].Cells);
    EXPECT_EQ((Lines{"5", "Sender thanks", "Fwd: Thank you!", "2003-09-02", "95000"}),
              R.UI.Rows[2].Cells);
    ExpectMoved(Case.Gone);
    // Dovecot's log goes on across the restore: this run's line is the last.
    const std::string Summary = LastImapSummary(++Sessions);
    EXPECT_NE(std::string::npos, Summary.find(Case.Counters)) << Summary;
    EXPECT_NE(std::string::npos, Summary.find("expunged=0")) << Summary;
  }
}

// The same mailbox cleaned over POP3 and over IMAP shows the user the same transcript: status
// texts, count, rows and notices, word for word.
TEST_F(DovecotImap, CleaningRunTellsTheSameOverPop3AndImap) {
  Start();
  TTempDir Saved;
  Dovecot.SaveMaildir(Saved.File("Maildir"));
  std::map<TMailProtocol, Lines> Logs;
  std::map<TMailProtocol, std::vector<std::vector<std::string>>> Rows;
  for (TMailProtocol Protocol : {TMailProtocol::Pop3, TMailProtocol::Imap}) {
    Dovecot.RestoreMaildir(Saved.File("Maildir"));
    TCommandsRig R(0, "lottery winner");
    Aim(R, Protocol == TMailProtocol::Imap ? Dovecot.ImapPort() : Dovecot.Port());
    R.Edit([&](TMailSettings& S) { S.Protocol = Protocol; });
    EXPECT_TRUE(R.Commands.CleanMailbox().Completed());
    Logs[Protocol] = R.UI.Log;
    Rows[Protocol] = R.Cells();
  }
  EXPECT_EQ(Logs[TMailProtocol::Pop3], Logs[TMailProtocol::Imap]);
  EXPECT_EQ(Rows[TMailProtocol::Pop3], Rows[TMailProtocol::Imap]);
  EXPECT_EQ(4u, Rows[TMailProtocol::Imap].size());
}

// A dry run over IMAP reads the headers and lists the same rows, but INBOX and the Trash stay
// as they were.
TEST_F(DovecotImap, DryRunMovesNothing) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  const TCommandResult Result = R.Commands.CleanMailbox(TCommands::TRemoval::DryRun);
  EXPECT_TRUE(Result.Completed());
  EXPECT_EQ(3, Result.Found);
  EXPECT_EQ(0, Result.Removed);
  EXPECT_EQ(3u, R.UI.Rows.size());
  EXPECT_EQ((Lines{"Notice: Dry run: 3 recognised emails would have been deleted. No emails were "
                   "deleted."}),
            R.UI.Only("Notice: "));
  ExpectMoved({});
  const std::string Summary = LastImapSummary(1);
  EXPECT_NE(std::string::npos, Summary.find("deleted=0 expunged=0 trashed=0")) << Summary;
}

// Cancel once the first worm mail was listed and marked: the connection closes without a
// removal, INBOX keeps every byte and every flag, the Trash stays empty.
TEST_F(DovecotImap, CancelMidRunLeavesInboxUntouched) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  R.UI.OnPump = [&] {
    if (R.UI.Rows.size() == 1)
      R.Commands.Cancel();
  };
  const TCommandResult Result = R.Commands.CleanMailbox();
  EXPECT_TRUE(Result.Cancelled());
  EXPECT_EQ((Lines{"Notice: Operation was canceled. No emails were deleted."}),
            R.UI.Only("Notice: "));
  EXPECT_EQ(1u, R.UI.Rows.size());
  ExpectMoved({});
  const std::string Summary = LastImapSummary(1);
  EXPECT_NE(std::string::npos, Summary.find("deleted=0 expunged=0 trashed=0")) << Summary;
  EXPECT_NE(std::string::npos, Summary.find("body_count=0")) << Summary;
}

// The connection dies after the first worm mail was marked: the server never saw a removal, so
// INBOX keeps every byte, and the user is told that nothing was deleted.
TEST_F(DovecotImap, KilledConnectionMidRunMovesNothing) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  R.UI.OnPump = [&] {
    if (R.UI.Rows.size() == 1)
      CutConnectionsTo(Dovecot.ImapPort());
  };
  const TCommandResult Result = R.Commands.CleanMailbox();
  EXPECT_TRUE(Result.Failed());
  EXPECT_FALSE(Result.CommitSent);
  const std::string Error = ErrorText(Result);
  EXPECT_EQ(0u, Error.rfind("The cleaning run stopped: ", 0)) << Error;
  EXPECT_TRUE(Error.ends_with(". No emails were deleted.")) << Error;
  EXPECT_EQ(Lines{}, R.UI.Only("Notice: "));
  EXPECT_EQ(1u, R.UI.Rows.size());
  const std::string Summary = LastImapSummary(1);
  EXPECT_NE(std::string::npos, Summary.find("deleted=0 expunged=0 trashed=0")) << Summary;
  ExpectMoved({});
}

// The listing keys every row by Dovecot's UIDVALIDITY and the message's UID, as Dovecot itself
// records them; "Delete Selected" moves exactly the checked rows' messages to the Trash.
TEST_F(DovecotImap, ListingKeysRowsByUidAndDeleteSelectedMovesTheCheckedOnes) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  const TCommandResult Listed = R.Commands.ListMailbox();
  EXPECT_TRUE(Listed.Completed()) << ErrorText(Listed);
  ASSERT_EQ(7u, R.UI.Rows.size());
  EXPECT_EQ(Lines{}, R.UI.Log) << "the listing shows nothing but its rows";
  const TUidList Uids = ReadUidList(Dovecot);
  ASSERT_FALSE(Uids.Validity.empty());
  const Lines Roles{"plain",  "ordinary-in-band", "encoded",       "outside-band",
                    "thanks", "keyword",          "ordinary-small"};
  for (std::size_t I = 0; I < Roles.size(); ++I) {
    SCOPED_TRACE(Roles[I]);
    const auto& Row = R.UI.Rows[I];
    EXPECT_EQ(std::to_string(I + 1), Row.Cells.at(0));
    EXPECT_EQ("Sender " + Roles[I], Row.Cells.at(1));
    EXPECT_EQ("2003-09-02", Row.Cells.at(3));
    EXPECT_EQ("UID " + Uids.Validity + "/" + Uids.UidOfStem.at(Stem(Name.at(Roles[I]))), Row.Key);
  }
  EXPECT_EQ("You are a lottery winner", R.UI.Rows[5].Cells.at(2));

  R.UI.Rows[1].Checked = true;
  R.UI.Rows[5].Checked = true;
  R.UI.Log.clear();
  const TCommandResult Deleted = R.Commands.DeleteCheckedMessages();
  EXPECT_TRUE(Deleted.Completed()) << ErrorText(Deleted);
  EXPECT_EQ(2, Deleted.Found);
  EXPECT_EQ(2, Deleted.Removed);
  EXPECT_EQ((Lines{"Status: Connected.", "Status: Login successful.", "Status: Deleting Message 2",
                   "Status: Deleting Message 6", "Status: Done."}),
            R.UI.Log);
  ExpectMoved({"ordinary-in-band", "keyword"});
  const std::string Summary = LastImapSummary(2);
  EXPECT_NE(std::string::npos, Summary.find("trashed=2")) << Summary;
  EXPECT_NE(std::string::npos, Summary.find("hdr_count=0 body_count=0")) << Summary;

  // Deleting the same rows again finds their messages gone: nothing more leaves INBOX.
  R.UI.Log.clear();
  EXPECT_TRUE(R.Commands.DeleteCheckedMessages().Completed());
  EXPECT_EQ(
      (Lines{"Status: Connected.", "Status: Login successful.",
             "Status: Skipping Message 2: it is no longer the message listed",
             "Status: Skipping Message 6: it is no longer the message listed", "Status: Done."}),
      R.UI.Log);
  ExpectMoved({"ordinary-in-band", "keyword"});
}

// A server without MOVE: the recognised mails are copied to the Trash, flagged \\Deleted and,
// with UIDPLUS, expunged by UID. Without UIDPLUS they stay flagged in INBOX (Maildir flag T)
// until the next expunge, and both the cleaning run and "Delete Selected" say so after their
// own success texts.
TEST_F(DovecotImap, WithoutMoveTheRemovalIsToldAsTheServerDidIt) {
  const std::string Note = "The messages were copied to Trash; the server keeps them, marked as "
                           "deleted, in INBOX until the mailbox is next expunged.";
  const struct {
    const char* Capabilities;
    bool Noted;
  } Cases[] = {
      {"IMAP4rev1 LITERAL+ SPECIAL-USE UIDPLUS", false},
      {"IMAP4rev1 LITERAL+ SPECIAL-USE", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Capabilities);
    TDovecot Server;
    const std::string Worm = Server.AddMessage({"Subject: Re: Details"}, 100000);
    const std::string Ordinary = Server.AddMessage({"Subject: Meeting notes"}, 100500);
    const std::string Other = Server.AddMessage({"Subject: Lunch?"}, 2000);
    Server.EnableImap();
    Server.SetImapCapabilities(Case.Capabilities);
    Server.Start();

    TCommandsRig R(Server.ImapPort());
    R.Edit([&](TMailSettings& S) { S.Protocol = TMailProtocol::Imap; });
    EXPECT_TRUE(R.Commands.CleanMailbox().Completed());
    EXPECT_EQ("Status: Done.", R.UI.Only("Status: ").back());
    Lines Notices{"Notice: Detected viruses were removed from server."};
    if (Case.Noted)
      Notices.push_back("Notice: " + Note);
    EXPECT_EQ(Notices, R.UI.Only("Notice: "));

    R.UI.Rows.clear();
    ASSERT_TRUE(R.Commands.ListMailbox().Completed());
    ASSERT_EQ(Case.Noted ? 3u : 2u, R.UI.Rows.size());
    R.UI.Rows.back().Checked = true;
    R.UI.Log.clear();
    EXPECT_TRUE(R.Commands.DeleteCheckedMessages().Completed());
    Lines Expected{"Status: Connected.", "Status: Login successful.",
                   "Status: Deleting Message " + std::to_string(R.UI.Rows.size()), "Status: Done."};
    if (Case.Noted)
      Expected.push_back("Notice: " + Note);
    EXPECT_EQ(Expected, R.UI.Log);

    EXPECT_EQ(2u, Server.TrashFiles().size());
    const Lines Inbox = Server.MessageFiles();
    if (Case.Noted) {
      ASSERT_EQ(3u, Inbox.size());
      EXPECT_EQ(Stem(Worm), Stem(Inbox[0]));
      EXPECT_NE(std::string::npos, Flags(Inbox[0]).find('T')) << Inbox[0];
      EXPECT_EQ(std::string::npos, Flags(Inbox[1]).find('T')) << Inbox[1];
      EXPECT_EQ(Stem(Other), Stem(Inbox[2]));
      EXPECT_NE(std::string::npos, Flags(Inbox[2]).find('T')) << Inbox[2];
    } else {
      EXPECT_EQ(Lines{Ordinary}, Inbox);
    }
    for (const auto& File : Inbox)
      EXPECT_EQ(std::string::npos, Flags(File).find('S')) << File;
  }
}

// A row's key names its message only under the UIDVALIDITY it was taken with: a row from a
// mailbox with another validity is refused, and its message stays; the other checked rows go.
TEST_F(DovecotImap, DeleteSelectedRefusesRowsOfAnotherUidValidity) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  ASSERT_TRUE(R.Commands.ListMailbox().Completed());
  ASSERT_EQ(7u, R.UI.Rows.size());
  const TUidList Uids = ReadUidList(Dovecot);
  const std::uint64_t Other = std::stoull(Uids.Validity) + 1;
  // Row 1 keeps its UID but carries another validity; row 3 is as listed.
  std::string& Key = R.UI.Rows[0].Key;
  Key = "UID " + std::to_string(Other) + Key.substr(Key.find('/'));
  R.UI.Rows[0].Checked = true;
  R.UI.Rows[2].Checked = true;
  R.UI.Log.clear();
  EXPECT_TRUE(R.Commands.DeleteCheckedMessages().Completed());
  EXPECT_EQ((Lines{"Status: Connected.", "Status: Login successful.",
                   "Status: Skipping Message 1: it is no longer the message listed",
                   "Status: Deleting Message 3", "Status: Done."}),
            R.UI.Log);
  ExpectMoved({"encoded"});
}

// The mailbox is recreated between the listing and "Delete Selected" (Dovecot loses its UID
// records and numbers the messages anew under another UIDVALIDITY): no row names its message
// any more, so nothing leaves INBOX.
TEST_F(DovecotImap, DeleteSelectedAfterTheMailboxWasRecreatedRemovesNothing) {
  Start();
  TCommandsRig R(0);
  Aim(R, Dovecot.ImapPort());
  ASSERT_TRUE(R.Commands.ListMailbox().Completed());
  ASSERT_EQ(7u, R.UI.Rows.size());
  const std::string OldValidity = ReadUidList(Dovecot).Validity;

  // Dovecot takes the time in seconds for a new validity: let it differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TTempDir Saved;
  Dovecot.SaveMaildir(Saved.File("Maildir"));
  for (const auto& Entry : std::filesystem::directory_iterator(Saved.File("Maildir")))
    if (Entry.is_regular_file())
      std::filesystem::remove(Entry.path());
  Dovecot.RestoreMaildir(Saved.File("Maildir"));
  Before.clear();
  for (const auto& File : Dovecot.MessageFiles())
    Before[File] = Dovecot.MessageText(File);

  Aim(R, Dovecot.ImapPort());
  for (auto& Row : R.UI.Rows)
    Row.Checked = true;
  R.UI.Log.clear();
  EXPECT_TRUE(R.Commands.DeleteCheckedMessages().Completed());
  ASSERT_NE(OldValidity, ReadUidList(Dovecot).Validity) << "the mailbox was not recreated";
  Lines Expected{"Status: Connected.", "Status: Login successful."};
  for (int N = 1; N <= 7; ++N)
    Expected.push_back("Status: Skipping Message " + std::to_string(N) +
                       ": it is no longer the message listed");
  Expected.push_back("Status: Done.");
  EXPECT_EQ(Expected, R.UI.Log);
  ExpectMoved({});
}

// Failures read as over POP3: the same status texts, the same error box, no notice.
TEST_F(DovecotImap, FailuresTellTheSameAsPop3) {
  Start();
  const int Closed = FreeLoopbackPort();
  const struct {
    const char* Name;
    std::function<void(TMailSettings&)> Change;
  } Cases[] = {
      {"wrong password", [](TMailSettings& S) { S.Password = "not-the-password"; }},
      {"closed port", [Closed](TMailSettings& S) { S.Port = Closed; }},
      {"STARTTLS not offered", [](TMailSettings& S) { S.Security = TMailSecurity::StartTls; }},
      {"unknown host", [](TMailSettings& S) { S.Host = "nowhere.test"; }},
  };
  TFixedResolver Resolver;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::map<TMailProtocol, Lines> Logs;
    std::map<TMailProtocol, std::string> Errors;
    for (TMailProtocol Protocol : {TMailProtocol::Pop3, TMailProtocol::Imap}) {
      TCommandsRig R(0);
      Aim(R, Protocol == TMailProtocol::Imap ? Dovecot.ImapPort() : Dovecot.Port());
      R.Edit([&](TMailSettings& S) { S.Protocol = Protocol; });
      R.Edit(Case.Change);
      // Dovecot answers a second wrong password from the same address only after a growing
      // pause.
      R.Commands.SetTimeOut(30);
      const TCommandResult Result = R.Commands.CleanMailbox();
      EXPECT_TRUE(Result.Failed());
      Logs[Protocol] = R.UI.Log;
      Errors[Protocol] = ErrorText(Result);
    }
    EXPECT_EQ(Logs[TMailProtocol::Pop3], Logs[TMailProtocol::Imap]);
    EXPECT_EQ(Errors[TMailProtocol::Pop3], Errors[TMailProtocol::Imap]);
    ExpectMoved({});
  }
}

// Over TLS the certificate must hold for the name as typed, mail.test here, which the substituted
// resolver places on 127.0.0.1: implicit TLS on the IMAPS port and STARTTLS on the IMAP port.
class DovecotImapTls : public DovecotImap {
protected:
  TTestCertificates Certs;
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};

  void StartWith(const std::string& Kind) {
    Dovecot.EnableTls(Certs.CertFile(Kind), Certs.KeyFile(Kind));
    Start();
  }
  int PortOf(TMailSecurity Security) const {
    return Security == TMailSecurity::SslTls ? Dovecot.ImapTlsPort() : Dovecot.ImapPort();
  }
};

TEST_F(DovecotImapTls, CleaningRunListingAndDeleteSelectedOverImplicitTlsAndStartTls) {
  StartWith("good");
  TTempDir Saved;
  Dovecot.SaveMaildir(Saved.File("Maildir"));
  std::size_t Sessions = 0;
  for (auto Security : {TMailSecurity::SslTls, TMailSecurity::StartTls}) {
    SCOPED_TRACE(Security == TMailSecurity::SslTls ? "SSL/TLS" : "STARTTLS");
    Dovecot.RestoreMaildir(Saved.File("Maildir"));
    TCommandsRig R(0);
    Aim(R, PortOf(Security), Security, "mail.test");
    EXPECT_TRUE(R.Commands.CleanMailbox().Completed());
    const Lines Status = R.UI.Only("Status: ");
    ASSERT_GE(Status.size(), 4u);
    EXPECT_EQ(
        (Lines{"Status: Connecting.", "Status: Connected (TLS).", "Status: Login successful."}),
        Lines(Status.begin(), Status.begin() + 3));
    EXPECT_EQ("Status: Done.", Status.back());
    ASSERT_EQ(3u, R.UI.Rows.size());
    EXPECT_EQ("Fwd: Thank you!", R.UI.Rows[2].Cells[2]);
    EXPECT_EQ((Lines{"Notice: Detected viruses were removed from server."}), R.UI.Only("Notice: "));
    ExpectMoved({"plain", "encoded", "thanks"});

    R.UI.Rows.clear();
    ASSERT_TRUE(R.Commands.ListMailbox().Completed());
    ASSERT_EQ(4u, R.UI.Rows.size());
    EXPECT_EQ("Sender ordinary-in-band", R.UI.Rows[0].Cells[1]);
    R.UI.Rows[0].Checked = true;
    R.UI.Log.clear();
    EXPECT_TRUE(R.Commands.DeleteCheckedMessages().Completed());
    EXPECT_EQ("Status: Connected (TLS).", R.UI.Log.front());
    ExpectMoved({"plain", "encoded", "thanks", "ordinary-in-band"});
    Sessions += 3;
    EXPECT_NE(std::string::npos, LastImapSummary(Sessions).find("body_count=0"));
  }
  // Every sign-in went over TLS.
  const std::string Log = Dovecot.Log();
  std::size_t Logins = 0;
  for (std::size_t At = Log.find("imap-login: Info: Login: user=<alice>"); At != std::string::npos;
       At = Log.find("imap-login: Info: Login: user=<alice>", At + 1)) {
    ++Logins;
    const std::string Line = Log.substr(At, Log.find('\n', At) - At);
    EXPECT_NE(std::string::npos, Line.find(", TLS")) << Line;
  }
  EXPECT_EQ(Sessions, Logins) << Log;
}

// A certificate for another name ends the run before the sign-in, with the same texts as POP3.
TEST_F(DovecotImapTls, CertificateForAnotherNameIsRefusedBeforeTheSignIn) {
  StartWith("other-name");
  for (auto Security : {TMailSecurity::SslTls, TMailSecurity::StartTls}) {
    SCOPED_TRACE(Security == TMailSecurity::SslTls ? "SSL/TLS" : "STARTTLS");
    TCommandsRig R(0);
    Aim(R, PortOf(Security), Security, "mail.test");
    EXPECT_EQ("The certificate of mail.test was issued for another name. The password was not sent",
              ErrorText(R.Commands.CleanMailbox()));
    EXPECT_EQ(0u, R.UI.Only("Status: ").back().rfind("Status: Not connected. ", 0));
    EXPECT_TRUE(R.UI.Only("Notice: ").empty());
  }
  ExpectMoved({});
  Dovecot.Stop();
  EXPECT_EQ(std::string::npos, Dovecot.Log().find("user=<alice>")) << Dovecot.Log();
}

// `veltrane --clean` from a settings file saved by SaveSettings, for each IMAP host item form.
struct TCommandLineRun {
  int Exit = -1;
  std::string Out, Err;
};

TCommandLineRun RunCleanCommand(const Lines& Arguments) {
  TCommandLine Line(Arguments);
  Line.DefaultSettingsFile = [] { return std::string("/nonexistent/veltrane/login.inf"); };
  Line.OnCommandsReady = [](TCommands& Commands) { Commands.SetTimeOut(10); };
  std::ostringstream Out, Err;
  TCommandLineRun R;
  R.Exit = Line.Run(Out, Err);
  R.Out = Out.str();
  R.Err = Err.str();
  return R;
}

class CommandLineImap : public ::testing::Test {
protected:
  TTestCertificates Certs;
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};
  TTempDir Dir;
};

TEST_F(CommandLineImap, CleanOverEachHostItemForm) {
  const struct {
    const char* Scheme;
    TMailSecurity Security;
    const char* Host;
    const char* Connected;
  } Forms[] = {
      {"imaps://", TMailSecurity::SslTls, "mail.test", "Connected (TLS)."},
      {"imap+starttls://", TMailSecurity::StartTls, "mail.test", "Connected (TLS)."},
      {"imap://", TMailSecurity::None, "127.0.0.1", "Connected."},
  };
  int Index = 0;
  for (const auto& Form : Forms) {
    SCOPED_TRACE(Form.Scheme);
    TDovecot Server;
    Server.AddMessage({"From: \"Worm\" <w@example.test>", "Subject: Re: Details",
                       "Date: Tue, 2 Sep 2003 08:00:00 +0000"},
                      100000);
    const std::string Ordinary =
        Server.AddMessage({"From: bob@example.test", "Subject: Meeting notes"}, 100500);
    const std::string Small = Server.AddMessage({"Subject: Re: Details"}, 2000);
    Server.EnableImap();
    if (Form.Security != TMailSecurity::None)
      Server.EnableTls(Certs.CertFile("good"), Certs.KeyFile("good"));
    Server.Start();
    std::map<std::string, std::string> Kept;
    for (const auto& File : {Ordinary, Small})
      Kept[File] = Server.MessageText(File);
    const std::string Before = Server.MessageText(Server.MessageFiles()[0]);

    const int Port =
        Form.Security == TMailSecurity::SslTls ? Server.ImapTlsPort() : Server.ImapPort();
    const std::string File = Dir.File("login" + std::to_string(++Index) + ".inf");
    TMailSettings Settings{Form.Host, Server.User(), Server.Password(), ""};
    Settings.Protocol = TMailProtocol::Imap;
    Settings.Security = Form.Security;
    Settings.Port = Port;
    SaveSettings(File, Settings);
    EXPECT_EQ(std::string(Form.Scheme) + Form.Host + ":" + std::to_string(Port),
              ComposeServerItem(Settings));
    TMailSettings Read;
    ASSERT_EQ(TSettingsLoadStatus::Loaded, LoadSettingsFile(File, Read).Status);
    EXPECT_EQ(TMailProtocol::Imap, Read.Protocol);

    // The dry run lists the worm mail and leaves the Maildir byte for byte.
    TTempDir Saved;
    Server.SaveMaildir(Saved.File("Maildir"));
    TCommandLineRun Dry = RunCleanCommand({"--clean", "--dry-run", "--settings", File});
    EXPECT_EQ(0, Dry.Exit) << Dry.Err;
    EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000"}), SplitLines(Dry.Out));
    EXPECT_EQ("Dry run: 1 recognised emails would have been deleted. No emails were deleted.",
              SplitLines(Dry.Err).back());
    Server.WaitForImapSummaries(1);
    for (const char* Sub : {"cur", "new", ".Trash/cur", ".Trash/new"}) {
      SCOPED_TRACE(Sub);
      std::map<std::string, std::string> Was, Is;
      for (const auto& [Root, Into] :
           {std::pair{Saved.File("Maildir"), &Was}, std::pair{Server.MaildirPath(), &Is}}) {
        std::error_code Error;
        for (const auto& Entry : std::filesystem::directory_iterator(Root + "/" + Sub, Error))
          (*Into)[Entry.path().filename().string()] = ReadFileBytes(Entry.path().string());
      }
      EXPECT_EQ(Was, Is);
    }

    TCommandLineRun Clean = RunCleanCommand({"--clean", "--settings", File});
    EXPECT_EQ(0, Clean.Exit) << Clean.Err;
    EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000"}), SplitLines(Clean.Out));
    const Lines Err = SplitLines(Clean.Err);
    ASSERT_GE(Err.size(), 3u);
    EXPECT_EQ("Connecting.", Err[0]);
    EXPECT_EQ(Form.Connected, Err[1]);
    EXPECT_EQ("Detected viruses were removed from server.", Err.back());
    std::map<std::string, std::string> Now;
    for (const auto& F : Server.MessageFiles())
      Now[F] = Server.MessageText(F);
    EXPECT_EQ(Kept, Now);
    EXPECT_EQ(Lines{Before}, TrashTexts(Server));
    const Lines Summaries = Server.WaitForImapSummaries(2);
    ASSERT_EQ(2u, Summaries.size()) << Server.Log();
    EXPECT_NE(std::string::npos, Summaries.back().find("trashed=1")) << Summaries.back();
    EXPECT_NE(std::string::npos, Summaries.back().find("body_count=0")) << Summaries.back();
  }
}

} // namespace
