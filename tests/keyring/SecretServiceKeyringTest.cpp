// Each suite here needs its own kind of session bus, which ctest provides through
// RunOnPrivateBus.sh (see tests/CMakeLists.txt); a suite run without it fails at once.
#include "settings/SecretServiceKeyring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Declared at file scope, outside the unnamed namespace, so googletest can find this printer for
// TKeyringStatus and show status names in failed checks instead of raw values.
void PrintTo(TKeyringStatus Status, std::ostream* Out);

namespace {

using namespace std::chrono_literals;

// An unset variable reads as "", so every suite's SetUp assertion fails at once when the test is
// run outside the ctest wrapper.
std::string SetupOfThisRun() {
  const char* Setup = std::getenv("VELTRANE_KEYRING_SETUP");
  return Setup != nullptr ? Setup : "";
}

// A user's tool run with Arguments, stopped after 10 s; its standard output and exit status.
struct TToolRun {
  // Only standard output is captured; commands that need standard error run under sh with 2>&1.
  std::string Output;
  // Stays -1 when the pipe cannot be made or the child did not exit normally; 127 means the exec
  // itself failed.
  int Status = -1;
};

// Prefixes the command with "timeout 10" and runs it in a forked child whose standard output is
// the pipe's write end. The parent reads everything until end of file, then reaps the child. The
// argv pointers point into Arguments, which outlive the child's exec.
TToolRun RunTool(const std::vector<std::string>& Arguments) {
  // The const_cast is only to fit execvp's char* array; execvp does not modify the strings.
  std::vector<char*> Argv{const_cast<char*>("timeout"), const_cast<char*>("10")};
  for (const std::string& A : Arguments)
    Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  int Pipe[2];
  // With O_CLOEXEC both pipe ends close in the child at exec; the copy dup2 puts on standard
  // output does not carry the flag, so only that one survives.
  if (pipe2(Pipe, O_CLOEXEC) != 0)
    return {};
  const pid_t Pid = fork();
  if (Pid == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    execvp(Argv[0], Argv.data());
    // _exit skips the atexit handlers and stream flushes that the child inherited from the test
    // process.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see end of file.
  close(Pipe[1]);
  TToolRun Run;
  char Buffer[4096];
  // End of file comes only once every holder of the write end has closed it, including tools
  // started by sh. Reading before waitpid keeps a child that fills the pipe from blocking forever.
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
    Run.Output.append(Buffer, static_cast<std::size_t>(Got));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // A child ended by a signal is reported as -1.
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

const char* StatusName(TKeyringStatus Status) {
  switch (Status) {
  case TKeyringStatus::Ok:
    return "Ok";
  case TKeyringStatus::NotFound:
    return "NotFound";
  case TKeyringStatus::NotReachable:
    return "NotReachable";
  case TKeyringStatus::Locked:
    return "Locked";
  case TKeyringStatus::Failed:
    return "Failed";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}

// Failure text such as "NotFound: " followed by the keyring's message.
std::string Describe(const TKeyringResult& R) {
  return std::string(StatusName(R.Status)) + ": " + R.Message;
}

// Tests here share the keyring on one private bus, so each test undoes what it stored.
class SecretServiceKeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A failed assertion in SetUp ends the test before its body runs.
    ASSERT_EQ("keyring", SetupOfThisRun()) << "run through ctest (RunOnPrivateBus.sh keyring)";
  }
  void TearDown() override {
    // Results are ignored; a pair recorded twice simply yields NotFound on its second removal.
    for (const auto& [Item, Account] : Stored)
      Keyring.Remove(Item, Account);
  }

  void StoreOk(const std::string& Item, const std::string& Account, const std::string& Password) {
    // Recorded before Store, so TearDown still tries the removal when the store or the assertions
    // below fail.
    Stored.push_back({Item, Account});
    const TKeyringResult R = Keyring.Store(Item, Account, Password);
    ASSERT_EQ(TKeyringStatus::Ok, R.Status) << Describe(R);
    // A successful store carries no message.
    EXPECT_EQ("", R.Message);
  }

  TSecretServiceKeyring Keyring;
  std::vector<std::pair<std::string, std::string>> Stored;
};

TEST_F(SecretServiceKeyringTest, StoresLooksUpReplacesAndRemoves) {
  const std::string Item = "pop3s://mail.example.com:995";
  TKeyringResult R = Keyring.Lookup(Item, "alice");
  EXPECT_EQ(TKeyringStatus::NotFound, R.Status) << Describe(R);
  // NotFound still explains itself in Message.
  EXPECT_FALSE(R.Message.empty());

  StoreOk(Item, "alice", "correct horse");
  R = Keyring.Lookup(Item, "alice");
  ASSERT_EQ(TKeyringStatus::Ok, R.Status) << Describe(R);
  EXPECT_EQ("correct horse", R.Password);

  // Storing again under the same server and account must replace the password, not add an item.
  StoreOk(Item, "alice", "battery staple");
  R = Keyring.Lookup(Item, "alice");
  EXPECT_EQ(TKeyringStatus::Ok, R.Status) << Describe(R);
  EXPECT_EQ("battery staple", R.Password);
  // Counts the "secret = " lines that secret-tool prints for matching items. "1\n" proves the
  // replace left a single item. The item is passed as $0 so the shell never parses it.
  EXPECT_EQ("1\n", RunTool({"sh", "-c",
                            "secret-tool search --all server \"$0\" user alice 2>&1 | "
                            "grep -c '^secret = '",
                            Item})
                       .Output);

  R = Keyring.Remove(Item, "alice");
  EXPECT_EQ(TKeyringStatus::Ok, R.Status) << Describe(R);
  R = Keyring.Lookup(Item, "alice");
  EXPECT_EQ(TKeyringStatus::NotFound, R.Status) << Describe(R);
  EXPECT_EQ("", R.Password);
  // A second removal reports NotFound rather than Ok.
  R = Keyring.Remove(Item, "alice");
  EXPECT_EQ(TKeyringStatus::NotFound, R.Status) << Describe(R);
}

// Every server and account keeps its own password, however alike their names.
TEST_F(SecretServiceKeyringTest, ServersAndAccountsAreKeptApart) {
  const std::pair<std::string, std::string> Keys[] = {
      {"mail.example.com", "alice"},
      {"pop3s://mail.example.com:995", "alice"},
      {"starttls://mail.example.com:110", "alice"},
      {"mail.example.com:2110", "alice"},
      {"mail.example.com", "Alice"},
      {"MAIL.EXAMPLE.COM", "alice"},
      {"mail.example.com", "alice "},
      {"mail.example.com", ""},
      {"", "alice"},
      {"mail.example.com", "j\xc3\xb6rg@example.com"},
  };
  for (std::size_t I = 0; I < std::size(Keys); ++I)
    StoreOk(Keys[I].first, Keys[I].second, "password " + std::to_string(I));
  for (std::size_t I = 0; I < std::size(Keys); ++I) {
    const TKeyringResult R = Keyring.Lookup(Keys[I].first, Keys[I].second);
    EXPECT_EQ(TKeyringStatus::Ok, R.Status) << Keys[I].first << " / " << Keys[I].second;
    EXPECT_EQ("password " + std::to_string(I), R.Password)
        << Keys[I].first << " / " << Keys[I].second;
  }
  // An account never stored is NotFound, even though its server has items.
  EXPECT_EQ(TKeyringStatus::NotFound, Keyring.Lookup("mail.example.com", "bob").Status);
  EXPECT_EQ(TKeyringStatus::Ok, Keyring.Remove("mail.example.com", "alice").Status);
  EXPECT_EQ(TKeyringStatus::NotFound, Keyring.Lookup("mail.example.com", "alice").Status);
  // Removing key 0 must leave its closest neighbour, key 1, untouched.
  EXPECT_EQ("password 1", Keyring.Lookup("pop3s://mail.example.com:995", "alice").Password);
}

TEST_F(SecretServiceKeyringTest, PasswordsComeBackByteForByte) {
  std::string AllBytes;
  // Bytes 1 to 255; the zero byte is covered separately by the three-byte string below, built with
  // an explicit length because a literal would end at the zero.
  for (int I = 1; I < 256; ++I)
    AllBytes += char(I);
  // Includes the empty password, which must come back as Ok with an empty value, not as NotFound.
  const std::string Passwords[] = {
      "",
      " ",
      "p\xc3\xa4sswort \xe2\x82\xac",
      "\xe9t\xe9 latin-1",
      std::string("a\0b", 3),
      AllBytes,
      std::string(8192, 'x'),
  };
  for (const std::string& Password : Passwords) {
    // The same key is reused, so each store replaces the last one. Stored gains seven identical
    // pairs, and all but the first removal in TearDown return NotFound.
    StoreOk("mail.example.com", "bytes", Password);
    const TKeyringResult R = Keyring.Lookup("mail.example.com", "bytes");
    EXPECT_EQ(TKeyringStatus::Ok, R.Status) << Describe(R);
    EXPECT_EQ(Password, R.Password) << "size " << Password.size();
  }
}

// The user's own tools see what the program keeps, under its schema and with its label.
TEST_F(SecretServiceKeyringTest, SecretToolFindsTheItem) {
  StoreOk("pop3s://mail.example.com:995", "alice", "correct horse");
  TToolRun Run =
      RunTool({"secret-tool", "lookup", "server", "pop3s://mail.example.com:995", "user", "alice"});
  // secret-tool prints the secret with no trailing newline, so the output must equal the password
  // exactly.
  EXPECT_EQ(0, Run.Status);
  EXPECT_EQ("correct horse", Run.Output);

  Run = RunTool({"sh", "-c", "secret-tool search --all server \"$0\" user alice 2>&1",
                 "pop3s://mail.example.com:995"});
  EXPECT_NE(std::string::npos, Run.Output.find("label = QZ Veltrane: alice on mail.example.com\n"))
      << Run.Output;
  EXPECT_NE(std::string::npos, Run.Output.find("schema = example.qzveltrane.Veltrane\n"))
      << Run.Output;

  // The server attribute holds the whole item string, so a lookup by the bare host finds nothing.
  Run = RunTool({"secret-tool", "lookup", "server", "mail.example.com", "user", "alice"});
  EXPECT_EQ("", Run.Output);

  // What the user stores by hand under the same attributes, the program does not take for its
  // own: the schema is part of the search.
  Run = RunTool({"sh", "-c",
                 "printf %s by-hand | secret-tool store --label=x server other.example.com user "
                 "alice"});
  EXPECT_EQ(0, Run.Status);
  EXPECT_EQ(TKeyringStatus::NotFound, Keyring.Lookup("other.example.com", "alice").Status);
  // This item is not in Stored, so the test removes it itself.
  RunTool({"secret-tool", "clear", "server", "other.example.com", "user", "alice"});
}

TEST_F(SecretServiceKeyringTest, LabelsNameTheAccountAndTheHost) {
  // The host is taken from the item with scheme and port dropped; an empty item leaves an empty
  // host after "on ".
  const std::pair<std::pair<std::string, std::string>, std::string> Cases[] = {
      {{"mail.example.com", "alice"}, "QZ Veltrane: alice on mail.example.com"},
      {{"pop3s://mail.example.com:995", "alice"}, "QZ Veltrane: alice on mail.example.com"},
      {{"starttls://mail.example.com:2110", "bob"}, "QZ Veltrane: bob on mail.example.com"},
      {{"", "alice"}, "QZ Veltrane: alice on "},
  };
  for (const auto& [Key, Label] : Cases)
    EXPECT_EQ(Label, TSecretServiceKeyring::ItemLabel(Key.first, Key.second));
}

TEST_F(SecretServiceKeyringTest, NamesThatAreNotTextAreRefused) {
  // The two strings with explicit lengths keep their zero byte and what follows it.
  const std::pair<std::string, std::string> Keys[] = {
      {"mail.example.com", "\xe9t\xe9"},
      {"mail.example.com\xff", "alice"},
      {std::string("mail.example.com\0evil", 21), "alice"},
      {"mail.example.com", std::string("alice\0", 6)},
  };
  for (const auto& [Item, Account] : Keys) {
    // Each of the three calls must refuse these names.
    EXPECT_EQ(TKeyringStatus::Failed, Keyring.Store(Item, Account, "pw").Status);
    EXPECT_EQ(TKeyringStatus::Failed, Keyring.Lookup(Item, Account).Status);
    EXPECT_EQ(TKeyringStatus::Failed, Keyring.Remove(Item, Account).Status);
  }
  // A name cut at its zero byte must not reach the item of the shorter name.
  StoreOk("mail.example.com", "alice", "kept");
  EXPECT_EQ(TKeyringStatus::Failed,
            Keyring.Remove(std::string("mail.example.com\0evil", 21), "alice").Status);
  EXPECT_EQ("kept", Keyring.Lookup("mail.example.com", "alice").Password);
}

// Locking needs a keyring of its own: unlocking again would take a prompt.
class LockedKeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ("keyring", SetupOfThisRun()) << "run through ctest (RunOnPrivateBus.sh keyring)";
  }
  // The 2 s timeout equals the time bound below. Calls that waited for a prompt until the timeout
  // would break the bound, so Locked must come back without waiting.
  TSecretServiceKeyring Keyring{2s};
};

TEST_F(LockedKeyringTest, ALockedCollectionIsReportedAsLockedWithoutAPrompt) {
  // The store comes first, so an item exists in the collection before it is locked.
  ASSERT_EQ(TKeyringStatus::Ok, Keyring.Store("mail.example.com", "alice", "pw").Status);
  // The Secret Service's own Lock method (secret-tool lock crashes in this libsecret).
  const TToolRun Lock =
      RunTool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
               "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
               "['/org/freedesktop/secrets/collection/login']"});
  ASSERT_EQ(0, Lock.Status);
  // Lock returns the objects it locked; the collection's path in the output shows it really is
  // locked now.
  ASSERT_NE(std::string::npos, Lock.Output.find("/org/freedesktop/secrets/collection/login"))
      << Lock.Output;

  // The bound covers four calls together.
  const auto Began = std::chrono::steady_clock::now();
  TKeyringResult R = Keyring.Lookup("mail.example.com", "alice");
  EXPECT_EQ(TKeyringStatus::Locked, R.Status) << Describe(R);
  EXPECT_EQ("", R.Password);
  EXPECT_FALSE(R.Message.empty());
  R = Keyring.Store("mail.example.com", "alice", "new");
  EXPECT_EQ(TKeyringStatus::Locked, R.Status) << Describe(R);
  R = Keyring.Store("mail.example.com", "bob", "new");
  EXPECT_EQ(TKeyringStatus::Locked, R.Status) << Describe(R);
  R = Keyring.Remove("mail.example.com", "alice");
  EXPECT_EQ(TKeyringStatus::Locked, R.Status) << Describe(R);
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 2s);
  // Nothing the program asks for is found while locked, and nothing unknown is Locked.
  EXPECT_EQ(TKeyringStatus::NotFound, Keyring.Lookup("other.example.com", "alice").Status);
}

// The session bus going away (the user's session ending) is a keyring out of reach, not the
// end of the program. Needs a bus of its own, as it stops it.
TEST(LostBusKeyringTest, ABusThatGoesAwayIsNotReachableAndTheProgramGoesOn) {
  ASSERT_EQ("keyring", SetupOfThisRun()) << "run through ctest (RunOnPrivateBus.sh keyring)";
  TSecretServiceKeyring Keyring(2s);
  ASSERT_EQ(TKeyringStatus::Ok, Keyring.Store("mail.example.com", "alice", "pw").Status);
  // Asks the bus daemon for the process id behind its own well-known name.
  const TToolRun Daemon =
      RunTool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method",
               "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.DBus"});
  // gdbus prints the reply as "(uint32 N,)". The 8 skips "(uint32 ", and stoi stops at the comma.
  const auto Open = Daemon.Output.find("(uint32 ");
  ASSERT_NE(std::string::npos, Open) << Daemon.Output;
  const pid_t BusPid = std::stoi(Daemon.Output.substr(Open + 8));
  // Guards kill against pid 0, which would signal the test's own process group, and pid 1.
  ASSERT_GT(BusPid, 1);
  ASSERT_EQ(0, kill(BusPid, SIGTERM));
  // Gives the daemon time to exit before the keyring is used again.
  std::this_thread::sleep_for(300ms);

  const auto Began = std::chrono::steady_clock::now();
  TKeyringResult R = Keyring.Lookup("mail.example.com", "alice");
  EXPECT_EQ(TKeyringStatus::NotReachable, R.Status) << Describe(R);
  R = Keyring.Store("mail.example.com", "alice", "pw");
  EXPECT_EQ(TKeyringStatus::NotReachable, R.Status) << Describe(R);
  // Both calls must fail fast, well before the 2 s timeout would matter.
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 2s);
  std::this_thread::sleep_for(300ms);
}

// The three calls of a keyring that cannot be reached; each must say so, and soon.
void ExpectUnreachable(TPasswordKeyring& Keyring, std::chrono::milliseconds Within,
                       const std::string& Where) {
  const auto Began = std::chrono::steady_clock::now();
  TKeyringResult R = Keyring.Lookup("mail.example.com", "alice");
  EXPECT_EQ(TKeyringStatus::NotReachable, R.Status) << Where << ": " << Describe(R);
  EXPECT_FALSE(R.Message.empty()) << Where;
  R = Keyring.Store("mail.example.com", "alice", "pw");
  EXPECT_EQ(TKeyringStatus::NotReachable, R.Status) << Where << ": " << Describe(R);
  R = Keyring.Remove("mail.example.com", "alice");
  EXPECT_EQ(TKeyringStatus::NotReachable, R.Status) << Where << ": " << Describe(R);
  EXPECT_LT(std::chrono::steady_clock::now() - Began, Within) << Where;
}

// Runs in a process of its own that never reached a bus (the session bus, once reached, would
// be kept for the rest of the process).
TEST(KeyringWithoutBusTest, NoBusIsNotReachableAtOnce) {
  ASSERT_EQ("no-bus", SetupOfThisRun()) << "run through ctest";
  // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
  char EmptyDir[] = "/tmp/veltrane-runtime-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(EmptyDir));
  const std::string Empty = EmptyDir;
  struct TCase {
    const char* Address; // nullptr: unset
    const char* RuntimeDir;
  };
  // Addresses that are missing, unparseable or empty, and an unset address with a runtime
  // directory that is missing or empty.
  const TCase Cases[] = {
      {"unix:path=/nonexistent/veltrane/bus", "/nonexistent"},
      {"garbage", "/nonexistent"},
      {"", "/nonexistent"},
      {nullptr, "/nonexistent"},
      {nullptr, Empty.c_str()},
  };
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (const TCase& C : Cases) {
    if (C.Address != nullptr)
      setenv("DBUS_SESSION_BUS_ADDRESS", C.Address, 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Every case sets the runtime directory again, so no case inherits the previous one's.
    setenv("XDG_RUNTIME_DIR", C.RuntimeDir, 1);
    // The 10 s timeout against a 2 s bound means an absent bus must be reported at once, not after
    // waiting.
    TSecretServiceKeyring Keyring(10s);
    ExpectUnreachable(Keyring, 2s,
                      std::string(C.Address ? C.Address : "(unset)") + ", " + C.RuntimeDir);
  }
  // rmdir succeeds only because nothing was created in the directory.
  rmdir(EmptyDir);
}

TEST(KeyringWithoutServiceTest, ABusWithoutSecretServiceIsNotReachableAtOnce) {
  ASSERT_EQ("no-service", SetupOfThisRun()) << "run through ctest";
  // As above, the 10 s timeout against a 2 s bound requires an immediate answer.
  TSecretServiceKeyring Keyring(10s);
  ExpectUnreachable(Keyring, 2s, "no Secret Service");
}

TEST(StuckKeyringTest, AServiceThatNeverAnswersIsGivenUpAfterTheTimeout) {
  ASSERT_EQ("stuck-service", SetupOfThisRun()) << "run through ctest";
  // Each of the three calls must wait out the 500 ms timeout, so together they take at least 1500
  // ms and less than 5 s.
  TSecretServiceKeyring Keyring(500ms);
  const auto Began = std::chrono::steady_clock::now();
  ExpectUnreachable(Keyring, 5s, "stuck Secret Service");
  EXPECT_GE(std::chrono::steady_clock::now() - Began, 3 * 500ms);
  // A fourth lookup, which also waits out the timeout, must mention "within" in its message.
  EXPECT_NE(std::string::npos, Keyring.Lookup("mail.example.com", "alice").Message.find("within"));
}

} // namespace

// Writes only the name, for example "Locked".
void PrintTo(TKeyringStatus Status, std::ostream* Out) {
  *Out << StatusName(Status);
}
