/*
 * Exercises the command-line front end end to end: each test builds a TCommandLine from an
 * argument list, runs it with captured output and error streams, and checks the exit code, the
 * lines written and what a scripted or full mail server saw. RunCommand is the shared path: it
 * points the default settings file at a path that does not exist, swaps in an in-memory keyring,
 * and through OnCommandsReady sets the server port and a five-second time-out before a test's own
 * Prepare hook runs. Settings files are written encrypted into temporary directories, and one test
 * forks so that a real signal reaches the run. Exit codes checked are 0 for success, 1 for a
 * failed run, an unknown option or a computer still infected, 2 when nothing could be tried, and
 * 130 on interrupt.
 */
#include "app/CommandLine.h"
#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/Pop3Transcript.h"
#include "fixtures/PrefixFixture.h"
#include "fixtures/TempDir.h"
#include "platform/Exception.h"
#include "platform/Resolver.h"
#include "settings/EncryptIt.h"
#include "settings/MemoryKeyring.h"
#include "settings/SettingsFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace Pop3Script;
using Lines = std::vector<std::string>;
using TMode = TCommandLine::TMode;

namespace {

// Splits on newlines with getline, so a final newline adds no empty line and empty text gives no
// lines: "a\nb\n" gives {"a", "b"}, which lets tests compare whole outputs, even empty ones, with
// Lines values.
Lines SplitLines(const std::string& Text) {
  Lines Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);)
    Out.push_back(L);
  return Out;
}

// One command run in this process, its output streams captured.
struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

// An output that takes nothing, as a full disk or a closed pipe does.
class TFailingOutput : public std::streambuf {
protected:
  // A std::streambuf has no put area by default, so every character written reaches overflow;
  // setting errno to ENOSPC before returning eof lets the command line report the system's text
  // for a full device, which the output test expects as "No space left on device".
  int overflow(int) override {
    errno = ENOSPC;
    return traits_type::eof();
  }
};

// Runs the command line with a keyring in memory in place of the desktop's: an empty one unless
// Keyring is given.
TRun RunCommand(const Lines& Arguments, int Port = 0,
                const std::function<void(TCommands&)>& Prepare = nullptr,
                std::streambuf* Output = nullptr,
                std::shared_ptr<TMemoryKeyring> Keyring = nullptr) {
  TCommandLine Line(Arguments);
  // A path that never exists keeps a plain --clean away from any real user's settings, and
  // CleanWithoutUsableSettings expects this exact path in its first message.
  Line.DefaultSettingsFile = [] { return std::string("/nonexistent/veltrane/login.inf"); };
  if (!Keyring)
    Keyring = std::make_shared<TMemoryKeyring>();
  // Every call to MakeKeyring hands out the same keyring, so a test that passes one can read its
  // Calls after the run.
  Line.MakeKeyring = [Keyring] { return Keyring; };
  // Runs once the commands object exists: a nonzero Port overrides the settings' port, the
  // time-out is set to 5, and Prepare runs last so it can change either or record the settings.
  Line.OnCommandsReady = [Port, Prepare](TCommands& Commands) {
    if (Port != 0)
      Commands.EditSettings([&](TMailSettings& S) { S.Port = Port; });
    Commands.SetTimeOut(5);
    if (Prepare)
      Prepare(Commands);
  };
  std::ostringstream Out, Err;
  // Built from Output even when Output is null, but used only when Output is given; in that case
  // Out receives nothing and R.Out stays empty.
  std::ostream Failing(Output);
  TRun R;
  R.Exit = Line.Run(Output ? Failing : Out, Err);
  R.Out = Out.str();
  R.Err = Err.str();
  return R;
}

TEST(CommandLine, OptionsChooseTheCommand) {
  struct Case {
    Lines Arguments;
    TMode Mode;
  };
  // The table sets the parsing rules: help wins over any other option, --dry-run and --settings
  // are accepted only beside --clean, --settings needs a non-empty value in either form, and
  // window options together with --clean are invalid.
  const Case Cases[] = {
      {{}, TMode::Window},
      // Qt's own options are the window's.
      {{"-platform", "offscreen"}, TMode::Window},
      {{"--help"}, TMode::Help},
      {{"-h"}, TMode::Help},
      {{"--version"}, TMode::Version},
      {{"--help", "--bogus"}, TMode::Help},
      {{"--clean"}, TMode::Clean},
      {{"--clean", "--settings", "f.inf"}, TMode::Clean},
      {{"--settings=f.inf", "--clean"}, TMode::Clean},
      {{"--disinfect"}, TMode::Disinfect},
      {{"--clean", "--dry-run"}, TMode::Clean},
      {{"--dry-run", "--settings", "f.inf", "--clean"}, TMode::Clean},
      {{"--dry-run"}, TMode::Invalid},
      {{"--disinfect", "--dry-run"}, TMode::Invalid},
      {{"--clean", "--disinfect"}, TMode::Invalid},
      {{"--settings", "f.inf"}, TMode::Invalid},
      {{"--disinfect", "--settings", "f.inf"}, TMode::Invalid},
      {{"--clean", "--settings"}, TMode::Invalid},
      {{"--clean", "--settings="}, TMode::Invalid},
      {{"--clean", "extra"}, TMode::Invalid},
      {{"--bogus"}, TMode::Invalid},
      {{"-platform", "offscreen", "--clean"}, TMode::Invalid},
  };
  for (const Case& C : Cases) {
    // Shown labels each case in a failure message, e.g. "--clean --settings f.inf ".
    std::string Shown;
    for (const auto& A : C.Arguments)
      Shown += A + " ";
    SCOPED_TRACE(Shown);
    // Modes are compared as ints so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(C.Mode), static_cast<int>(TCommandLine(C.Arguments).Mode()));
  }
}

TEST(CommandLine, HelpVersionAndMistakes) {
  TRun Help = RunCommand({"--help"});
  EXPECT_EQ(0, Help.Exit);
  // rfind with start 0 can match only at position 0, so this checks that the output begins with
  // the usage line.
  EXPECT_EQ(0u, Help.Out.rfind("Usage: veltrane [--clean [--dry-run] [--settings FILE]", 0))
      << Help.Out;
  EXPECT_EQ("", Help.Err);

  TRun Version = RunCommand({"--version"});
  EXPECT_EQ(0, Version.Exit);
  EXPECT_EQ(0u, Version.Out.rfind("QZ Veltrane ", 0));
  // The version text is a single line.
  EXPECT_EQ(1u, SplitLines(Version.Out).size());

  TRun Bogus = RunCommand({"--clean", "--bogus"});
  EXPECT_EQ(1, Bogus.Exit);
  EXPECT_EQ("", Bogus.Out);
  // An unknown option writes nothing to standard output and two lines to standard error, naming
  // the option and pointing to --help.
  EXPECT_EQ((Lines{"veltrane: unknown option --bogus", "Try 'veltrane --help'."}),
            SplitLines(Bogus.Err));
}

// Nothing is tried without settings that name a usable host: exit 2 and one clear line, and no
// name reaches the resolver.
TEST(CommandLine, CleanWithoutUsableSettings) {
  TTempDir Dir;
  const std::string TwoItems = Dir.File("two-items.inf"), NoHost = Dir.File("no-host.inf"),
                    BadPort = Dir.File("bad-port.inf"), BadScheme = Dir.File("bad-scheme.inf"),
                    Random = Dir.File("random.inf");
  // The encrypted text holds only a host and a user item, so the reader finds the password item
  // missing.
  WriteFileBytes(TwoItems, EncryptText("host,user", SettingsKeyStart));
  SaveSettings(NoHost, {"", "alice", "secret", ""});
  // Port 70000 is above 65535, the highest port, so the host item is rejected.
  WriteFileBytes(BadPort, EncryptText("host:70000,alice,secret,", SettingsKeyStart));
  // An unknown scheme before :// is rejected, and the message lists the known schemes.
  WriteFileBytes(BadScheme, EncryptText("pop4://x,alice,secret,", SettingsKeyStart));
  // Seeding with 7 makes the 300 bytes the same on every run, so the damaged-file case is
  // repeatable; only the start of its message is checked.
  std::mt19937 Generator(7);
  std::string Bytes(300, '\0');
  for (char& C : Bytes)
    C = static_cast<char>(Generator());
  WriteFileBytes(Random, Bytes);
  // Suffixes shared by the expected messages: Again follows a damaged file, Correct follows an
  // unusable host.
  const std::string Again = "; save the account settings again from the window's Settings menu";
  const std::string Correct = "; correct it in the window's Settings menu";
  struct Case {
    Lines Arguments;
    std::string Line; // a line ending in "..." gives only its beginning
  };
  const Case Cases[] = {
      {{"--clean"},
       "veltrane: no usable settings: /nonexistent/veltrane/login.inf does not exist; save the "
       "account settings from the window's Settings menu"},
      {{"--clean", "--settings", Dir.File("missing.inf")},
       "veltrane: no usable settings: " + Dir.File("missing.inf") +
           " does not exist; save the account settings from the window's Settings menu"},
      {{"--clean", "--settings", TwoItems},
       "veltrane: no usable settings: " + TwoItems + " is damaged (it lacks the password)" + Again},
      {{"--clean", "--settings", Dir.Path()},
       "veltrane: no usable settings: " + Dir.Path() + " is a directory, not the settings file"},
      {{"--clean", "--settings", NoHost},
       "veltrane: no usable settings: " + NoHost + " names no host"},
      {{"--clean", "--settings", BadPort},
       "veltrane: no usable settings: the host in " + BadPort +
           " is not usable: the port 70000 is not between 1 and 65535" + Correct},
      {{"--clean", "--settings", BadScheme},
       "veltrane: no usable settings: the host in " + BadScheme +
           " is not usable: unknown connection type \"pop4\"; known are pop3s, starttls, imaps, "
           "imap+starttls and imap" +
           Correct},
      {{"--clean", "--settings", Random},
       "veltrane: no usable settings: " + Random + " is damaged (it ..."},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Arguments.back());
    // A fresh resolver per case; Asked lists the names looked up, which must stay empty because no
    // case gets as far as a connection.
    TFixedResolver Resolver;
    TRun R = RunCommand(C.Arguments);
    EXPECT_EQ(2, R.Exit);
    EXPECT_EQ("", R.Out);
    const Lines Err = SplitLines(R.Err);
    // ASSERT stops this case before Err[0] is read when the error is not exactly one line.
    ASSERT_EQ(1u, Err.size()) << R.Err;
    // A line ending in "..." is matched as a prefix: for the random file only "veltrane: no usable
    // settings: <path> is damaged (it " must begin the error, whatever follows.
    if (C.Line.size() > 3 && C.Line.compare(C.Line.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(0u, Err[0].rfind(C.Line.substr(0, C.Line.size() - 3), 0)) << Err[0];
    } else {
      EXPECT_EQ(C.Line, Err[0]);
    }
    EXPECT_EQ(Lines{}, Resolver.Asked());
  }
}

// An IPv6 address in brackets is usable settings: the run goes on to the connection, with the
// address without brackets and the port of the item.
TEST(CommandLine, CleanTakesAnIPv6AddressInBrackets) {
  // The scripted server listens on ::1 and expects a full run: sign-in, a list of one 100000-byte
  // message whose header is recognised, UIDL, a single DELE and QUIT.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100000"}), Top(1, {"Subject: Re: Details"}),
            UidlList({"1 u1"}), Dele(1), Quit()}),
      5000, "::1");
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  // The host item is the bracketed address with the server's port; RunCommand gets Port 0, so the
  // port must come from the file.
  WriteFileBytes(File, EncryptText("[::1]:" + std::to_string(Server.Port()) + ",alice,secret,",
                                   SettingsKeyStart));
  TFixedResolver Resolver;
  TMailSettings Seen;
  // Prepare copies the settings as parsed, letting the test check that the brackets were dropped
  // from Host.
  TRun R = RunCommand({"--clean", "--settings", File}, 0, [&Seen](TCommands& Commands) {
    Seen = Commands.Settings();
    Commands.SetTimeOut(5);
  });
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ(0, R.Exit) << R.Err;
  EXPECT_EQ("::1", Seen.Host);
  EXPECT_EQ(Lines{}, Resolver.Asked()) << "an address connects without a look-up";
  // One row for the one recognised message.
  EXPECT_EQ(1u, SplitLines(R.Out).size());
}

// A file with an empty password item takes the password from the keyring, under the host item
// and the account name; one that has its password, as every file written before the keyring,
// never asks the keyring.
TEST(CommandLine, CleanSignsInWithThePasswordFromTheKeyring) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Password; // what the server must see
    Lines Calls;
  };
  // Calls lists each lookup as host item and account name; bob has no entry, so his lookup finds
  // nothing and the empty password reaches the server, while the third file carries its password
  // and asks nothing.
  const TCase Cases[] = {
      {"kept in the keyring", "127.0.0.1,alice,,,", "from keyring", {"Lookup 127.0.0.1 alice"}},
      {"an empty password, as ever", "127.0.0.1,bob,,,", "", {"Lookup 127.0.0.1 bob"}},
      {"kept in the file", "127.0.0.1,alice,in-file,,", "in-file", {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteFileBytes(File, EncryptText(C.Text, SettingsKeyStart));
    auto Keyring = std::make_shared<TMemoryKeyring>();
    Keyring->Entries[{"127.0.0.1", "alice"}] = "from keyring";
    const std::string User = C.Text.substr(10, C.Text.find(',', 10) - 10);
    // The server expects exactly that user and password, then an empty list and QUIT, so a wrong
    // password breaks the transcript.
    TScriptedPop3Server Server(Join({Opening(User, C.Password), List({}), Quit()}));
    TRun R = RunCommand({"--clean", "--settings", File}, Server.Port(), nullptr, nullptr, Keyring);
    ExpectTranscriptKept(Server);
    EXPECT_EQ(0, R.Exit) << R.Err;
    EXPECT_EQ(C.Calls, Keyring->Calls);
  }
}

// A keyring that cannot give the password ends the run before any connection: exit 2, and why.
TEST(CommandLine, CleanWithAKeyringThatCannotGiveThePasswordExitsTwo) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  // No password in the file, so the run must turn to the keyring.
  SaveSettings(File, {"mail.example.com", "alice", "", ""});
  struct TCase {
    TKeyringStatus Answer;
    std::string Line;
  };
  const TCase Cases[] = {
      {TKeyringStatus::NotReachable, "veltrane: no usable settings: the password is kept in the "
                                     "desktop keyring, which cannot be reached"},
      {TKeyringStatus::Locked, "veltrane: no usable settings: the password is kept in the desktop "
                               "keyring, which is locked"},
      {TKeyringStatus::Failed, "veltrane: no usable settings: the desktop keyring could not be "
                               "asked for the password: The keyring refused."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Line);
    auto Keyring = std::make_shared<TMemoryKeyring>();
    // The entry exists, so only the forced status, not a missing entry, can stop the run.
    Keyring->Entries[{"mail.example.com", "alice"}] = "unreachable";
    Keyring->AnswerEverything(C.Answer);
    TFixedResolver Resolver;
    // Started turns true only if OnCommandsReady runs; it stays false, showing the keyring is
    // asked and fails before the commands are prepared.
    bool Started = false;
    TRun R = RunCommand(
        {"--clean", "--settings", File}, 0, [&Started](TCommands&) { Started = true; }, nullptr,
        Keyring);
    EXPECT_EQ(2, R.Exit);
    EXPECT_EQ("", R.Out);
    EXPECT_EQ(Lines{C.Line}, SplitLines(R.Err));
    EXPECT_FALSE(Started);
    EXPECT_EQ(Lines{}, Resolver.Asked());
    // Exactly one lookup is made, with no retry.
    EXPECT_EQ(Lines{"Lookup mail.example.com alice"}, Keyring->Calls);
  }
}

// Fixture with a mail-server instance and a settings file; Settings is initialised from Dir, which
// is declared before it and so constructed first.
class CommandLineDovecot : public ::testing::Test {
protected:
  TDovecot Dovecot;
  TTempDir Dir;
  std::string Settings = Dir.File("login.inf");

  void SetUp() override { SaveSettings(Settings, {"127.0.0.1", "alice", "secret", ""}); }
};

TEST_F(CommandLineDovecot, CleanDeletesTheWormMailsAndPrintsTheirRows) {
  // Messages are numbered in the order added: 1 is the worm mail, 2 ordinary, 3 a second worm mail
  // with a tab in the name and an encoded subject, 4 the subject of 1 at only 2000 bytes.
  Dovecot.AddMessage({"From: \"Worm\" <w@example.test>", "Subject: Re: Details",
                      "Date: Tue, 2 Sep 2003 08:00:00 +0000"},
                     100000);
  const std::string Ordinary =
      Dovecot.AddMessage({"From: bob@example.test", "Subject: Meeting notes"}, 100500);
  Dovecot.AddMessage({"From: \"Tab\tbed\" <t@example.test>", "Subject: =?iso-8859-1?Q?Thank_you!?=",
                      "Date: Wed, 3 Sep 2003 08:00:00 +0000"},
                     95000);
  const std::string Small = Dovecot.AddMessage({"Subject: Re: Details"}, 2000);
  Dovecot.Start();

  TRun R = RunCommand({"--clean", "--settings", Settings}, Dovecot.Port());
  EXPECT_EQ(0, R.Exit) << R.Err;
  // Each row is number, sender's display name, decoded subject, date as year-month-day and size,
  // tab-separated; the tab in "Tab\tbed" becomes a space so the columns stay intact, and the small
  // message 4 is not listed.
  EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000",
                   "3\tTab bed\tThank you!\t2003-09-03\t95000"}),
            SplitLines(R.Out));
  const Lines Err = SplitLines(R.Err);
  ASSERT_GE(Err.size(), 3u);
  // Progress and the final status go to standard error, leaving standard output for rows only.
  EXPECT_EQ("Connecting.", Err.front());
  EXPECT_EQ("Detected viruses were removed from server.", Err.back());
  EXPECT_EQ((std::vector<std::string>{Ordinary, Small}), Dovecot.MessageFiles());

  // A second run finds nothing left and still succeeds.
  TRun Again = RunCommand({"--clean", "--settings", Settings}, Dovecot.Port());
  EXPECT_EQ(0, Again.Exit) << Again.Err;
  EXPECT_EQ("", Again.Out);
  // The second-to-last error line reports that nothing was found; the last one is not checked
  // here.
  EXPECT_EQ("No virused email found.", SplitLines(Again.Err).at(SplitLines(Again.Err).size() - 2));
  EXPECT_EQ((std::vector<std::string>{Ordinary, Small}), Dovecot.MessageFiles());
}

// The plain --clean signs in with SCRAM-SHA-256 where the server offers it, over POP3 and over
// IMAP, as Dovecot's log says; the status says nothing about the mechanism.
TEST_F(CommandLineDovecot, CleanSignsInWithScramSha256WhenOffered) {
  // The same worm headers are added before each run, since the POP3 run deletes the first copy.
  const Lines Worm = {"From: \"Worm\" <w@example.test>", "Subject: Re: Details",
                      "Date: Tue, 2 Sep 2003 08:00:00 +0000"};
  Dovecot.AddMessage(Worm, 100000);
  Dovecot.EnableImap();
  Dovecot.OfferScram();
  Dovecot.Start();
  // The first run uses POP3 on the fixture's default port; its status lines must not name the
  // mechanism.
  TRun Pop3 = RunCommand({"--clean", "--settings", Settings}, Dovecot.Port());
  EXPECT_EQ(0, Pop3.Exit) << Pop3.Err;
  EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000"}), SplitLines(Pop3.Out));
  const Lines Err = SplitLines(Pop3.Err);
  EXPECT_NE(Err.end(), std::find(Err.begin(), Err.end(), "Login successful.")) << Pop3.Err;
  EXPECT_EQ(std::string::npos, Pop3.Err.find("SCRAM")) << Pop3.Err;

  Dovecot.AddMessage(Worm, 100000);
  const std::string ImapSettings = Dir.File("imap.inf");
  // IMAP settings with the IMAP port go to a second file, and RunCommand gets no port, so the
  // file's port is used.
  TMailSettings Imap{"127.0.0.1", "alice", "secret", ""};
  Imap.Protocol = TMailProtocol::Imap;
  Imap.Port = Dovecot.ImapPort();
  SaveSettings(ImapSettings, Imap);
  TRun Again = RunCommand({"--clean", "--settings", ImapSettings});
  EXPECT_EQ(0, Again.Exit) << Again.Err;
  EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000"}), SplitLines(Again.Out));
  EXPECT_EQ(std::vector<std::string>{}, Dovecot.MessageFiles());
  // Waits for two recorded sign-ins and expects SCRAM-SHA-256 for both, the POP3 one and the IMAP
  // one; the server log is printed on failure.
  EXPECT_EQ((Lines{"SCRAM-SHA-256", "SCRAM-SHA-256"}), Dovecot.WaitForLoginMethods(2))
      << Dovecot.Log();
}

// A dry run is the same run with the same rows, but the Maildir keeps every byte.
TEST_F(CommandLineDovecot, DryRunListsTheWormMailsAndDeletesNothing) {
  Dovecot.AddMessage({"From: \"Worm\" <w@example.test>", "Subject: Re: Details",
                      "Date: Tue, 2 Sep 2003 08:00:00 +0000"},
                     100000);
  Dovecot.AddMessage({"From: bob@example.test", "Subject: Meeting notes"}, 100500);
  Dovecot.Start();
  // Records each message file's content before the run; equal maps afterwards show no file was
  // changed, removed or added.
  std::map<std::string, std::string> Before;
  for (const auto& File : Dovecot.MessageFiles())
    Before[File] = Dovecot.MessageText(File);

  TRun R = RunCommand({"--clean", "--dry-run", "--settings", Settings}, Dovecot.Port());
  EXPECT_EQ(0, R.Exit) << R.Err;
  EXPECT_EQ((Lines{"1\tWorm\tRe: Details\t2003-09-02\t100000"}), SplitLines(R.Out));
  const Lines Err = SplitLines(R.Err);
  ASSERT_GE(Err.size(), 2u);
  // The first error line announces the dry run; the last counts the one message that would have
  // been deleted.
  EXPECT_EQ("veltrane: dry run: the recognised emails are listed, nothing is deleted", Err.front());
  EXPECT_EQ("Dry run: 1 recognised emails would have been deleted. No emails were deleted.",
            Err.back());
  std::map<std::string, std::string> After;
  for (const auto& File : Dovecot.MessageFiles())
    After[File] = Dovecot.MessageText(File);
  EXPECT_EQ(Before, After);
}

// An error inside the run ends it with exit 1 and the error's text; nothing is committed.
TEST(CommandLine, ErrorInTheRunExitsOneWithoutQuit) {
  TTempDir Dir;
  SaveSettings(Dir.File("login.inf"), {"127.0.0.1", "alice", "secret", ""});
  // The script ends right after the first TOP with ExpectClosed, so the client must close without
  // UIDL, DELE or QUIT once the error is raised.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100000", "2 100000"}),
                                   Top(1, {"Subject: Re: Details"}),
                                   {ExpectClosed()}}));
  TRun R = RunCommand(
      {"--clean", "--settings", Dir.File("login.inf")}, Server.Port(), [](TCommands& Commands) {
        // Formatting the first recognised message's date throws, and the exception's text becomes
        // the final error line after "veltrane: ".
        Commands.FormatDate = [](double) -> std::string { throw Exception("Invalid date"); };
      });
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ(1, R.Exit);
  EXPECT_EQ("veltrane: Invalid date", SplitLines(R.Err).back());
  // No row is printed, since the row for message 1 needs its date.
  EXPECT_EQ("", R.Out);
}

// A run that ends without the server's confirmation exits with 1; the last line says why.
TEST(CommandLine, RunsThatDoNotCompleteExitOne) {
  TTempDir Dir;
  SaveSettings(Dir.File("login.inf"), {"127.0.0.1", "alice", "secret", ""});
  struct Case {
    const char* Name;
    std::vector<TStep> Script;
    std::string LastLine;
  };
  // In the first two cases the server refuses the sign-in or the greeting; in the last two the run
  // fails after the list, by a dropped connection or a refused QUIT, and "@failed" marks that only
  // the form of the final error is checked.
  const Case Cases[] = {
      {"login refused",
       Join({Greeted(),
             {C("USER alice"), S("+OK"), C("PASS secret"), S("-ERR wrong"), C("QUIT"), S("+OK bye"),
              ExpectClosed()}}),
       "Login failure. Settings need to be revised."},
      {"greeting refused",
       {S("-ERR busy"), ExpectClosed()},
       "Not connected. The server turned the connection away."},
      {"connection dropped after the list",
       Join({Opening("alice", "secret"), List({"1 100000"}), {C("TOP 1 0"), CloseConnection()}}),
       "@failed"},
      {"QUIT refused",
       Join({Opening("alice", "secret"),
             List({"1 500"}),
             {C("QUIT"), S("-ERR no"), ExpectClosed()}}),
       "@failed"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScriptedPop3Server Server(C.Script);
    TRun R = RunCommand({"--clean", "--settings", Dir.File("login.inf")}, Server.Port());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
    EXPECT_EQ(1, R.Exit);
    EXPECT_EQ("", R.Out);
    const Lines Err = SplitLines(R.Err);
    ASSERT_FALSE(Err.empty());
    if (C.LastLine == "@failed") {
      // The error of a failed run, naming it and saying that nothing was deleted.
      EXPECT_EQ(0u, Err.back().rfind("veltrane: The cleaning run", 0)) << Err.back();
      EXPECT_NE(std::string::npos, Err.back().find("deleted")) << Err.back();
    } else {
      EXPECT_EQ(C.LastLine, Err.back());
    }
    // None of these runs may report "Done.".
    EXPECT_EQ(Err.end(), std::find(Err.begin(), Err.end(), "Done."));
  }
}

// The rows are part of the run: when the output cannot take them, the run stops before the
// recognised message is marked, and nothing is committed.
TEST(CommandLine, OutputThatTakesNoRowsFailsTheRunWithoutQuit) {
  TTempDir Dir;
  SaveSettings(Dir.File("login.inf"), {"127.0.0.1", "alice", "secret", ""});
  // UIDL is in the script, so the run gets as far as marking message 1; the row write fails first,
  // so no DELE or QUIT follows and the server only sees the connection close.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                   List({"1 100000", "2 100000"}),
                                   Top(1, {"Subject: Re: Details"}),
                                   UidlList({"1 u1", "2 u2"}),
                                   {ExpectClosed()}}));
  TFailingOutput Full;
  // Passing Full sends standard output to the failing buffer, so every row write fails at its
  // first character.
  TRun R =
      RunCommand({"--clean", "--settings", Dir.File("login.inf")}, Server.Port(), nullptr, &Full);
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ(1, R.Exit);
  const Lines Err = SplitLines(R.Err);
  // Two errors are expected: the output error with the system's text, and the final line saying
  // the run stopped and nothing was deleted.
  EXPECT_NE(Err.end(), std::find(Err.begin(), Err.end(),
                                 "veltrane: the standard output cannot take the list of "
                                 "recognised emails: No space left on device"))
      << R.Err;
  EXPECT_EQ("veltrane: The cleaning run stopped: the list of recognised emails could not be "
            "written out. No emails were deleted.",
            Err.back());
}

// SIGINT or SIGTERM in the middle of a run cancels it: the connection closes without QUIT and
// the exit code is 130. The run is a child process, so that the signal is a real one.
TEST(CommandLine, InterruptCancelsWithoutQuit) {
  for (int Signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(Signal));
    TTempDir Dir;
    SaveSettings(Dir.File("login.inf"), {"127.0.0.1", "alice", "secret", ""});
    // The script stops after TOP 1 0 and waits for the close, giving the run a point at which it
    // is waiting for a reply.
    TScriptedPop3Server Server(Join({Opening("alice", "secret"),
                                     List({"1 100000", "2 100000"}),
                                     {C("TOP 1 0"), ExpectClosed()}}),
                               15000);
    const std::string ErrFile = Dir.File("err"), OutFile = Dir.File("out");
    // Forking gives the command line a process of its own, so a real signal can be sent to it
    // without reaching the test process.
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      TCommandLine Line(Lines{"--clean", "--settings", Dir.File("login.inf")});
      const int Port = Server.Port();
      // Only the port and a time-out of 2 are set; the settings come from the file named by
      // --settings.
      Line.OnCommandsReady = [Port](TCommands& Commands) {
        Commands.EditSettings([&](TMailSettings& S) { S.Port = Port; });
        // A short time-out bounds the wait even where a cancel takes effect only between
        // messages.
        Commands.SetTimeOut(2);
      };
      std::ostringstream Out, Err;
      const int Exit = Line.Run(Out, Err);
      // The child's streams live only in its memory, so they are written to files for the parent
      // to read.
      WriteFileBytes(OutFile, Out.str());
      WriteFileBytes(ErrFile, Err.str());
      // _exit ends the child at once with Run's code, so it never goes on into the parent's part
      // of the test or runs exit handlers.
      _exit(Exit);
    }
    // The signal comes while the run waits for the first header.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms, for at most 10 seconds, until the server has received TOP 1 0, then waits
    // 100 ms more so the run is waiting for the header when the signal comes.
    while (Server.Received().find("TOP 1 0\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(Child, Signal);
    int Status = 0;
    ASSERT_EQ(Child, waitpid(Child, &Status, 0));
    // WIFEXITED must hold: the signal was handled and the child exited with 130 rather than being
    // killed by it.
    ASSERT_TRUE(WIFEXITED(Status)) << Status;
    EXPECT_EQ(130, WEXITSTATUS(Status));
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
    // The commands end at TOP 1 0: no UIDL, DELE or QUIT after the interrupt.
    EXPECT_EQ((Lines{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0"}),
              Server.Commands());
    EXPECT_EQ("", ReadFileBytes(OutFile));
    const Lines Err = SplitLines(ReadFileBytes(ErrFile));
    EXPECT_NE(Err.end(),
              std::find(Err.begin(), Err.end(), "Operation was canceled. No emails were deleted."));
  }
}

TEST(CommandLine, DisinfectExitsZeroOnlyForACleanComputer) {
  struct Case {
    const char* Name;
    Lines Files;
    int Exit;
    std::string Notice;
  };
  const Case Cases[] = {
      {"clean", {}, 0, "Tarvo.F viruses were not detected in your computer."},
      {"cleaned",
       {"winppr32.exe", "winsst32.dat"},
       0,
       "W32.Tarvo.F worm was detected and successfully removed from your system."},
      {"still infected",
       {"winsst32.exe"},
       1,
       "WARNING!!! W32.Tarvo.F worm was detected in your system.  Please run an updated "
       "antivirus tool to disinfect it."},
  };
  // The pointer from getenv may be overwritten by setenv, so the old value is copied into Old
  // before any change and restored at the end.
  const char* Saved = std::getenv("WINEPREFIX");
  const std::string Old = Saved ? Saved : "";
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case gets a fresh prefix holding only its listed files.
    TTestPrefix Prefix;
    for (const std::string& F : C.Files)
      Prefix.PutFile(F);
    setenv("WINEPREFIX", Prefix.Path().c_str(), 1);
    TRun R = RunCommand({"--disinfect"});
    // Exit 0 for the clean and cleaned cases, 1 for the still infected one; the notice goes to
    // standard error alone.
    EXPECT_EQ(C.Exit, R.Exit);
    EXPECT_EQ(Lines{C.Notice}, SplitLines(R.Err));
    EXPECT_EQ("", R.Out);
  }
  // No prefix at the path: nothing was examined, so there is no clean bill.
  TTempDir Empty;
  setenv("WINEPREFIX", Empty.File("missing").c_str(), 1);
  TRun R = RunCommand({"--disinfect"});
  // Exit 2, as for unusable settings under --clean, marks that nothing was tried.
  EXPECT_EQ(2, R.Exit);
  EXPECT_EQ((Lines{"No Wine prefix was found at " + Empty.File("missing") +
                   ", so the computer was not examined. Set WINEPREFIX to the prefix where "
                   "Windows programs are installed."}),
            SplitLines(R.Err));
  // Restores WINEPREFIX as found: set back to the old value, or removed if it was unset.
  if (Saved)
    setenv("WINEPREFIX", Old.c_str(), 1);
  else
    unsetenv("WINEPREFIX");
}

} // namespace
