/*
 * Runs the mailbox commands against a real Dovecot fixture over TLS and checks what the user sees,
 * what happens to the maildir, and what Dovecot logs. StartWith starts the server with a
 * certificate kind from TTestCertificates and snapshots every message file into Before. Aim then
 * points a TCommandsRig at mail.test with the chosen security. MailboxUnchanged compares a fresh
 * snapshot against Before, so it only means something after that snapshot was taken. Counting the
 * "Login: user=<alice>" log lines, each tagged ", TLS", shows that every sign-in that reached the
 * server went over an encrypted session.
 */
#include "CommandsRig.h"
#include "fixtures/Dovecot.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/TestCertificates.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>

using Lines = std::vector<std::string>;

namespace {

// A real Dovecot that requires TLS, with a certificate from the test's own authority for
// mail.test, which the substituted resolver places on 127.0.0.1.
class DovecotTls : public ::testing::Test {
protected:
  TTestCertificates Certs;
  TDovecot Dovecot;
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};
  // Message file name to full text, filled by StartWith and compared in MailboxUnchanged.
  std::map<std::string, std::string> Before;

  // The tests rely on the order of these messages: the listing test expects the second added one
  // as its second row. The cleaning test expects the "Re: Details" and "Thank you!" messages to be
  // removed and the other two kept.
  void SetUp() override {
    auto Add = [&](const std::string& Role, const std::string& Subject, int Size) {
      Dovecot.AddMessage({"From: <" + Role + "@example.test>", "Subject: " + Subject,
                          "Date: Tue, 2 Sep 2003 08:00:00 +0000"},
                         Size);
    };
    Add("worm", "Re: Details", 100000);
    Add("ordinary", "Meeting notes", 100500);
    Add("thanks", "Thank you!", 95000);
    Add("small", "Lunch?", 2000);
  }

  // TLS is enabled before Start, and the snapshot is taken after it. Before is never cleared, so
  // repeated calls overwrite entries by file name and keep any file that has since vanished.
  void StartWith(const std::string& Kind) {
    Dovecot.EnableTls(Certs.CertFile(Kind), Certs.KeyFile(Kind));
    Dovecot.Start();
    for (const auto& File : Dovecot.MessageFiles())
      Before[File] = Dovecot.MessageText(File);
  }

  void Aim(TCommandsRig& R, TMailSecurity Security) {
    R.Commands.EditSettings([&](TMailSettings& S) { S.Host = "mail.test"; });
    R.Commands.EditSettings([&](TMailSettings& S) { S.User = Dovecot.User(); });
    R.Commands.EditSettings([&](TMailSettings& S) { S.Password = Dovecot.Password(); });
    R.Commands.EditSettings([&](TMailSettings& S) {
      S.Security = Security;
      // SslTls speaks TLS from the first byte on the fixture's TLS port; StartTls uses the plain
      // port and upgrades the connection there.
      S.Port = Security == TMailSecurity::SslTls ? Dovecot.TlsPort() : Dovecot.Port();
    });
  }

  // Equal only if both the set of file names and every file's text match the snapshot.
  bool MailboxUnchanged() {
    std::map<std::string, std::string> Now;
    for (const auto& File : Dovecot.MessageFiles())
      Now[File] = Dovecot.MessageText(File);
    return Now == Before;
  }
};

TEST_F(DovecotTls, CleaningRunOverImplicitTlsAndOverStls) {
  StartWith("good");
  TTempDir Saved;
  // Saved once and restored at the top of each pass, so both security modes clean the same four
  // messages.
  Dovecot.SaveMaildir(Saved.File("Maildir"));
  for (auto Security : {TMailSecurity::SslTls, TMailSecurity::StartTls}) {
    SCOPED_TRACE(Security == TMailSecurity::SslTls ? "SSL/TLS" : "STARTTLS");
    Dovecot.RestoreMaildir(Saved.File("Maildir"));
    TCommandsRig R(0);
    Aim(R, Security);
    R.Commands.CleanMailbox();
    Lines Status = R.UI.Only("Status: ");
    // Three fixed opening lines plus the final "Done." need at least four status lines; the check
    // fails early rather than reading past the end.
    ASSERT_GE(Status.size(), 4u);
    EXPECT_EQ(
        (Lines{"Status: Connecting.", "Status: Connected (TLS).", "Status: Login successful."}),
        Lines(Status.begin(), Status.begin() + 3));
    EXPECT_EQ("Status: Done.", Status.back());
    // After a cleaning run the rows are the removed messages: two rows, and two of the four files
    // left.
    ASSERT_EQ(2u, R.UI.Rows.size());
    EXPECT_EQ("Re: Details", R.UI.Rows[0].Cells[2]);
    EXPECT_EQ("Thank you!", R.UI.Rows[1].Cells[2]);
    EXPECT_EQ((Lines{"Notice: Detected viruses were removed from server."}), R.UI.Only("Notice: "));
    EXPECT_EQ(2u, Dovecot.MessageFiles().size());
  }
  // One session summary per pass; without this wait the log may not yet hold both logins.
  Dovecot.WaitForSessionSummaries(2);
  std::string Log = Dovecot.Log();
  std::size_t Logins = 0;
  // Searching again from At + 1 counts each occurrence once, moving past the one just found.
  for (std::size_t At = Log.find("Login: user=<alice>"); At != std::string::npos;
       At = Log.find("Login: user=<alice>", At + 1)) {
    ++Logins;
    // If the last line has no newline, find gives npos and the length becomes huge, so substr
    // takes the rest of the log.
    std::string Line = Log.substr(At, Log.find('\n', At) - At);
    EXPECT_NE(std::string::npos, Line.find(", TLS")) << Line;
  }
  // Exactly one login per security mode.
  EXPECT_EQ(2u, Logins) << Log;
}

// SCRAM offered: the sign-in goes through TLS with SCRAM-SHA-256 on both ports; over STLS the
// mechanisms are those the server lists after the handshake.
TEST_F(DovecotTls, ScramSignInOverImplicitTlsAndOverStls) {
  Dovecot.OfferScram();
  StartWith("good");
  for (auto Security : {TMailSecurity::SslTls, TMailSecurity::StartTls}) {
    SCOPED_TRACE(Security == TMailSecurity::SslTls ? "SSL/TLS" : "STARTTLS");
    TCommandsRig R(0);
    Aim(R, Security);
    EXPECT_TRUE(R.Commands.CleanMailbox().Completed());
    EXPECT_EQ("Status: Done.", R.UI.Only("Status: ").back());
  }
  // One SCRAM-SHA-256 login per pass, the STLS one included.
  EXPECT_EQ((Lines{"SCRAM-SHA-256", "SCRAM-SHA-256"}), Dovecot.WaitForLoginMethods(2))
      << Dovecot.Log();
  // No maildir restore between passes, so the second pass finds the two messages left by the first
  // and removes nothing more.
  EXPECT_EQ(2u, Dovecot.MessageFiles().size());
}

// The listing and "Delete Selected" connect with the same settings as the cleaning run.
TEST_F(DovecotTls, ListingAndDeleteSelectedOverTls) {
  StartWith("good");
  TCommandsRig R(0);
  Aim(R, TMailSecurity::StartTls);
  R.Commands.ListMailbox();
  ASSERT_EQ(4u, R.UI.Rows.size());
  EXPECT_EQ("Meeting notes", R.UI.Rows[1].Cells[2]);
  R.UI.Rows[1].Checked = true;
  // Clearing the log makes front() below the delete's first status, not the listing's.
  R.UI.Log.clear();
  // Re-aimed at implicit TLS, so the listing and the deletion together cover both modes.
  Aim(R, TMailSecurity::SslTls);
  R.Commands.DeleteCheckedMessages();
  EXPECT_EQ("Status: Connected (TLS).", R.UI.Only("Status: ").front());
  EXPECT_EQ(3u, Dovecot.MessageFiles().size());
  for (const auto& File : Dovecot.MessageFiles())
    EXPECT_EQ(std::string::npos, Dovecot.MessageText(File).find("Meeting notes")) << File;
  // The log is written by another process: wait for both sessions' closing lines.
  Dovecot.WaitForSessionSummaries(2);
  std::string Log = Dovecot.Log();
  std::size_t Logins = 0;
  for (std::size_t At = Log.find("Login: user=<alice>"); At != std::string::npos;
       At = Log.find("Login: user=<alice>", At + 1)) {
    ++Logins;
    std::string Line = Log.substr(At, Log.find('\n', At) - At);
    EXPECT_NE(std::string::npos, Line.find(", TLS")) << Line;
  }
  EXPECT_EQ(2u, Logins) << Log;
}

// Kind is the certificate kind given to StartWith, Security the mode used to connect, and Message
// the exact error expected.
struct TRefusal {
  const char* Kind;
  TMailSecurity Security;
  const char* Message;
};

// Each refusal names its reason and the host, closes without USER or PASS (Dovecot never sees
// the account), and leaves the mailbox as it was.
TEST_F(DovecotTls, RefusedConnectionsSendNoCredential) {
  const TRefusal Cases[] = {
      {"other-name", TMailSecurity::SslTls,
       "The certificate of mail.test was issued for another name. The password was not sent"},
      {"self-signed", TMailSecurity::StartTls,
       "The certificate of mail.test is not from a trusted issuer. The password was not sent"},
      {"expired", TMailSecurity::SslTls,
       "The certificate of mail.test has expired. The password was not sent"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Kind);
    // Each case needs a restart, because the certificate is chosen when the server starts.
    Dovecot.Stop();
    StartWith(Case.Kind);
    TCommandsRig R(0);
    Aim(R, Case.Security);
    EXPECT_EQ(Case.Message, ErrorText(R.Commands.CleanMailbox()));
    // rfind with position 0 returns 0 only when the last status starts with the prefix.
    EXPECT_EQ(0u, R.UI.Only("Status: ").back().rfind("Status: Not connected. ", 0));
    EXPECT_TRUE(R.UI.Only("Notice: ").empty());
    EXPECT_TRUE(MailboxUnchanged());
  }
  // The log is read after the final stop and must hold no login for alice from any of the three
  // cases.
  Dovecot.Stop();
  EXPECT_EQ(std::string::npos, Dovecot.Log().find("user=<alice>")) << Dovecot.Log();
}

TEST_F(DovecotTls, ServerWithoutStlsIsRefusedBeforeTheLogin) {
  // No EnableTls here, so the server offers no STLS, and the snapshot StartWith would take is
  // taken by hand below.
  Dovecot.Start();
  for (const auto& File : Dovecot.MessageFiles())
    Before[File] = Dovecot.MessageText(File);
  TCommandsRig R(0);
  Aim(R, TMailSecurity::StartTls);
  EXPECT_EQ("mail.test does not offer STARTTLS. The password was not sent",
            ErrorText(R.Commands.CleanMailbox()));
  EXPECT_TRUE(MailboxUnchanged());
  Dovecot.Stop();
  EXPECT_EQ(std::string::npos, Dovecot.Log().find("user=<alice>")) << Dovecot.Log();
}

} // namespace
