#include "CommandsRig.h"
#include "RoleMailbox.h"
#include "fixtures/ConnectionCut.h"
#include "fixtures/Dovecot.h"
#include "platform/Exception.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <map>

using Lines = std::vector<std::string>;

namespace {

// A real mailbox: worm mails in the size band (plain and encoded subjects), a worm subject
// outside the band, ordinary mails in and out of the band, and a keyword match. Every test runs
// with pipelining allowed (Dovecot offers it) and with one command at a time.
class MailboxEndToEnd : public ::testing::TestWithParam<bool> {
protected:
  TDovecot Dovecot;
  std::map<std::string, std::string> Name; // role -> message file
  std::map<std::string, std::string> Before;

  void SetUp() override {
    Name = AddRoleMailbox(Dovecot);
    Dovecot.Start();
    for (const auto& File : Dovecot.MessageFiles())
      Before[File] = Dovecot.MessageText(File);
  }

  void Account(TCommandsRig& R) {
    R.Commands.EditSettings([&](TMailSettings& S) { S.User = Dovecot.User(); });
    R.Commands.EditSettings([&](TMailSettings& S) { S.Password = Dovecot.Password(); });
    if (!GetParam())
      R.WithoutPipelining();
  }

  // Every message file but the named ones is still there, byte for byte.
  void ExpectRemaining(const Lines& Gone) {
    std::map<std::string, std::string> Expected = Before;
    for (const auto& Role : Gone)
      Expected.erase(Name.at(Role));
    std::map<std::string, std::string> Now;
    for (const auto& File : Dovecot.MessageFiles())
      Now[File] = Dovecot.MessageText(File);
    EXPECT_EQ(Expected, Now);
  }

  void ExpectNoBodyRetrieved() {
    for (const auto& Summary : Dovecot.WaitForSessionSummaries(1))
      EXPECT_NE(std::string::npos, Summary.find("retr=0/0")) << Summary;
  }
};

TEST_P(MailboxEndToEnd, CleaningRunDeletesExactlyTheWormMailsAndKeywordMatches) {
  TCommandsRig R(Dovecot.Port(), "lottery winner");
  Account(R);
  R.Commands.CleanMailbox();
  EXPECT_EQ("Status: Done.", R.UI.Only("Status: ").back());
  EXPECT_EQ((Lines{"Notice: Detected viruses were removed from server."}), R.UI.Only("Notice: "));
  ASSERT_EQ(4u, R.UI.Rows.size());
  EXPECT_EQ((Lines{"1", "Sender plain", "Re: Details", "2003-09-02", "100000"}),
            R.UI.Rows[0].Cells);
  EXPECT_EQ("Re: Details", R.UI.Rows[1].Cells[2]);
  ExpectRemaining({"plain", "encoded", "thanks", "keyword"});
  ExpectNoBodyRetrieved();
}

TEST_P(MailboxEndToEnd, WithoutKeywordOnlyBandCandidatesAreFetched) {
  TCommandsRig R(Dovecot.Port());
  Account(R);
  R.Commands.CleanMailbox();
  ExpectRemaining({"plain", "encoded", "thanks"});
  const Lines Summaries = Dovecot.WaitForSessionSummaries(1);
  ASSERT_EQ(1u, Summaries.size());
  EXPECT_EQ(0u, Summaries[0].rfind("top=4/", 0))
      << "four messages lie in the band: " << Summaries[0];
  ExpectNoBodyRetrieved();
}

// The connection dies after the first worm mail was marked: the server never saw QUIT, so the
// Maildir keeps every byte, and the user is told that nothing was deleted.
TEST_P(MailboxEndToEnd, KilledConnectionMidRunLeavesTheMaildirUnchanged) {
  TCommandsRig R(Dovecot.Port());
  Account(R);
  R.UI.OnPump = [&] {
    if (R.UI.Rows.size() == 1)
      CutConnectionsTo(Dovecot.Port());
  };
  const std::string Error = ErrorText(R.Commands.CleanMailbox());
  EXPECT_EQ(0u, Error.rfind("The cleaning run stopped: ", 0)) << Error;
  EXPECT_TRUE(Error.ends_with(". No emails were deleted.")) << Error;
  EXPECT_EQ(std::vector<std::string>{}, R.UI.Only("Notice: "));
  EXPECT_EQ(1u, R.UI.Rows.size());
  const Lines Summaries = Dovecot.WaitForSessionSummaries(1);
  ASSERT_EQ(1u, Summaries.size());
  EXPECT_NE(std::string::npos, Summaries[0].find("del=0/")) << Summaries[0];
  ExpectRemaining({});
}

TEST_P(MailboxEndToEnd, CancelledRunLeavesTheMailboxUnchanged) {
  TCommandsRig R(Dovecot.Port());
  Account(R);
  // Cancel once the first worm mail was sent for deletion.
  R.UI.OnPump = [&] {
    if (R.UI.Rows.size() == 1)
      R.Commands.Cancel();
  };
  R.Commands.CleanMailbox();
  EXPECT_EQ((Lines{"Notice: Operation was canceled. No emails were deleted."}),
            R.UI.Only("Notice: "));
  EXPECT_EQ(1u, R.UI.Rows.size());
  ExpectRemaining({});
}

// The listing's rows outlive the session; after another client's cleaning run has renumbered
// the mailbox, deleting checked rows removes only messages that are still the ones listed.
TEST_P(MailboxEndToEnd, DeletingCheckedRowsAfterRenumberingTouchesOnlyUnchangedMessages) {
  TCommandsRig Lister(Dovecot.Port());
  Account(Lister);
  Lister.Commands.ListMailbox();
  ASSERT_EQ(7u, Lister.UI.Rows.size());

  TCommandsRig Cleaner(Dovecot.Port());
  Account(Cleaner);
  Cleaner.Commands.CleanMailbox();
  ExpectRemaining({"plain", "encoded", "thanks"});

  // Message 1 ("plain") is gone, so every later number now names another message: none of the
  // checked rows may be deleted.
  for (auto& Row : Lister.UI.Rows)
    Row.Checked = Row.Cells[0] == "1" || Row.Cells[0] == "2" || Row.Cells[0] == "6";
  Lister.UI.Log.clear();
  Lister.Commands.DeleteCheckedMessages();
  EXPECT_EQ(
      (Lines{"Status: Connected.", "Status: Login successful.",
             "Status: Skipping Message 1: it is no longer the message listed",
             "Status: Skipping Message 2: it is no longer the message listed",
             "Status: Skipping Message 6: it is no longer the message listed", "Status: Done."}),
      Lister.UI.Log);
  ExpectRemaining({"plain", "encoded", "thanks"});

  // A fresh listing gives rows that do name their messages.
  Lister.UI.Rows.clear();
  Lister.Commands.ListMailbox();
  ASSERT_EQ(4u, Lister.UI.Rows.size());
  Lister.UI.Rows[1].Checked = true;
  Lister.Commands.DeleteCheckedMessages();
  ExpectRemaining({"plain", "encoded", "thanks", "outside-band"});

  // The cleaning run's own rows name messages it already deleted: nothing more goes.
  for (auto& Row : Cleaner.UI.Rows)
    Row.Checked = true;
  Cleaner.Commands.DeleteCheckedMessages();
  ExpectRemaining({"plain", "encoded", "thanks", "outside-band"});
  ExpectNoBodyRetrieved();
}

INSTANTIATE_TEST_SUITE_P(Pipelining, MailboxEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "Pipelined" : "OneAtATime";
                         });

} // namespace
