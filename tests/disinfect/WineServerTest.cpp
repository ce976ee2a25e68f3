/*
 * Tests TWineServer and the way TDisinfection chooses how to remove TrayX from a prefix whose
 * hives hold it in three Run keys. A test makes a server look alive by holding one of its lock
 * files with TLockHolder, whose options act as the server's command line and so set its linger
 * time. A fake wine on PATH writes its calls to a log, which shows whether the deletions went
 * through "wine reg" or the hives were edited in place. An event queue lets timers run, and
 * release the lock, while the run waits.
 */
#include "wine/WineServer.h"
#include "disinfect/Disinfection.h"
#include "fixtures/PrefixFixture.h"
#include "fixtures/ProcessFixture.h"
#include "fixtures/WineServerFixture.h"
#include "platform/PollEventQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

namespace {

// Lowercase hex with no prefix, e.g. 2049 gives "801".
std::string Hex(unsigned long long Value) {
  std::ostringstream Text;
  Text << std::hex << Value;
  return Text.str();
}

// The server directory name comes from the prefix directory's device and inode in hex, e.g. device
// 0x801 and inode 0x1a2 give server-801-1a2.
std::string ServerName(const std::string& Prefix) {
  struct stat Info;
  EXPECT_EQ(0, stat(Prefix.c_str(), &Info));
  return "server-" + Hex(Info.st_dev) + "-" + Hex(Info.st_ino);
}

// The log text the test expects for one call: the WINEPREFIX it ran with, then each argument on
// its own line, closed by "--".
std::string RegDeleteCall(const std::string& Prefix, const std::string& Key) {
  return "WINEPREFIX=" + Prefix + "\nreg\ndelete\n" + Key + "\n/v\nTrayX\n/f\n--\n";
}

const std::string MachineRun =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class WineServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFileBytes(Prefix.SystemHive(), SystemHive);
    WriteFileBytes(Prefix.UserHive(), UserHive);
    Prefix.PutFile("winppr32.exe");
    Prefix.PutFile("winsst32.dat");
  }
  TTestPrefix Prefix;
  TTempDir Bin{"bin"};
  TTempDir NoProcesses{"proc"};
  // The machine hive carries both the native and the Wow6432Node Run keys and the user hive only
  // the native one, which makes three TrayX values in all.
  const std::string SystemHive =
      HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, true) + RunSection(Wow64Run, true);
  const std::string UserHive = HiveHeader + RunSection(NativeRun, true);
};

// The prefix's own lock lives under /tmp/.wine-<uid>; a name in the prefix's wineserver file adds
// a second lock under /tmp/<name>.
TEST_F(WineServerTest, LockFilesOfThePrefix) {
  std::string Own =
      "/tmp/.wine-" + std::to_string(getuid()) + "/" + ServerName(Prefix.Path()) + "/lock";
  EXPECT_EQ(std::vector<std::string>{Own}, TWineServer(Prefix.Path()).LockFiles());
  WriteFileBytes(Prefix.Path() + "/wineserver", "wine-debian\n");
  EXPECT_EQ(
      (std::vector<std::string>{Own, "/tmp/wine-debian/" + ServerName(Prefix.Path()) + "/lock"}),
      TWineServer(Prefix.Path()).LockFiles());
  // A name with a slash, a dot-dot or nothing in it is ignored, so only the prefix's own lock
  // remains.
  for (const char* Hostile : {"../etc", "a/b", "..", ""}) {
    WriteFileBytes(Prefix.Path() + "/wineserver", Hostile);
    EXPECT_EQ(std::vector<std::string>{Own}, TWineServer(Prefix.Path()).LockFiles()) << Hostile;
  }
  // A FIFO in the file's place names nothing and must not hold the program up.
  unlink((Prefix.Path() + "/wineserver").c_str());
  ASSERT_EQ(0, mkfifo((Prefix.Path() + "/wineserver").c_str(), 0600));
  EXPECT_EQ(std::vector<std::string>{Own}, TWineServer(Prefix.Path()).LockFiles());
  // A prefix that cannot be stat'ed yields no lock files at all.
  EXPECT_TRUE(TWineServer(Prefix.Path() + "/missing").LockFiles().empty());
}

TEST_F(WineServerTest, RunningWhileALockFileIsHeld) {
  TWineServer Server(Prefix.Path());
  EXPECT_FALSE(Server.Running());
  // A name unique to this test process, so the second lock path is not shared with anything else.
  WriteFileBytes(Prefix.Path() + "/wineserver", "veltrane-test-" + std::to_string(getpid()));
  // Holding any one of the lock files counts as running, and releasing it counts as not running.
  for (const std::string& LockFile : Server.LockFiles()) {
    SCOPED_TRACE(LockFile);
    TLockHolder Holder(LockFile);
    EXPECT_TRUE(Server.Running());
    Holder.Release();
    EXPECT_FALSE(Server.Running());
  }
}

// With a server held and wine on PATH, the deletions go through wine reg, one call per key:
// machine native, machine Wow6432Node, then user.
TEST_F(WineServerTest, RunningServerGetsTheDeletionsThroughWineReg) {
  std::string Log = Bin.File("calls");
  FakeWine(Bin, Log, "exit 0");
  TPathGuard Path(Bin.Path());
  TLockHolder Holder(TWineServer(Prefix.Path()).LockFiles()[0]);

  TDisinfection Run(nullptr, Prefix.Path(), std::make_shared<TToolHelp>(NoProcesses.Path()));
  EXPECT_TRUE(Run.KillWorms(Prefix.Windows()));
  EXPECT_EQ(
      RegDeleteCall(Prefix.Path(), MachineRun) +
          RegDeleteCall(Prefix.Path(), "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft"
                                       "\\Windows\\CurrentVersion\\Run") +
          RegDeleteCall(Prefix.Path(),
                        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
      ReadFileBytes(Log));
  // The server writes the hives; the run leaves them alone.
  EXPECT_EQ(SystemHive, ReadFileBytes(Prefix.SystemHive()));
  EXPECT_EQ(UserHive, ReadFileBytes(Prefix.UserHive()));
}

TEST_F(WineServerTest, RunningServerWithoutWineLeavesTheHivesAlone) {
  // Bin holds no wine here, so reg cannot be called, yet the worm's file still goes and KillWorms
  // still succeeds.
  TPathGuard Path(Bin.Path());
  TLockHolder Holder(TWineServer(Prefix.Path()).LockFiles()[0]);
  TDisinfection Run(nullptr, Prefix.Path(), std::make_shared<TToolHelp>(NoProcesses.Path()));
  EXPECT_TRUE(Run.KillWorms(Prefix.Windows()));
  EXPECT_FALSE(Prefix.Has("winppr32.exe"));
  EXPECT_EQ(SystemHive, ReadFileBytes(Prefix.SystemHive()));
  EXPECT_EQ(UserHive, ReadFileBytes(Prefix.UserHive()));
}

TEST_F(WineServerTest, RegDeleteReportsWinesAnswerAndStopsAHungCommand) {
  std::string Log = Bin.File("calls");
  TPathGuard Path(Bin.Path());
  TWineServer Server(Prefix.Path());
  // Each answer maps to the result: no wine gives false, exit 0 gives true, exit 1 gives false.
  EXPECT_FALSE(Server.RegDelete(MachineRun, "TrayX")) << "no wine installed";
  FakeWine(Bin, Log, "exit 0");
  EXPECT_TRUE(Server.RegDelete(MachineRun, "TrayX"));
  FakeWine(Bin, Log, "exit 1");
  EXPECT_FALSE(Server.RegDelete(MachineRun, "TrayX"));
  FakeWine(Bin, Log, "exec /bin/sleep 30");
  auto Start = std::chrono::steady_clock::now();
  // With a 200 ms limit, a hung wine must be cut off after at least 200 ms and well before its 30
  // s sleep ends.
  EXPECT_FALSE(Server.RegDelete(MachineRun, "TrayX", 200));
  auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Took, std::chrono::milliseconds(200));
  EXPECT_LT(Took, std::chrono::seconds(5));
}

TEST_F(WineServerTest, LingerTimeFromTheServersCommandLine) {
  // -1 means both "no server" and "a server that never leaves by itself"; no -p gives 3, and an
  // unreadable number such as -pX also gives -1.
  EXPECT_EQ(-1, TWineServer(Prefix.Path()).LingerSeconds()) << "no server";
  struct TCase {
    std::vector<std::string> Options;
    int Linger;
  } Cases[] = {
      {{}, 3},
      {{"-p"}, -1},
      {{"-p0"}, 0},
      {{"-p7"}, 7},
      {{"--persistent"}, -1},
      {{"--persistent=12"}, 12},
      {{"-f", "-p2"}, 2},
      {{"-pX"}, -1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Case.Options));
    TLockHolder Holder(TWineServer(Prefix.Path()).LockFiles()[0], Case.Options);
    EXPECT_EQ(Case.Linger, TWineServer(Prefix.Path()).LingerSeconds());
  }
}

// The registry method is chosen after the worm has been stopped. A server on its way out is
// waited for while the event queue runs (here: a timer lets it go), then the hives are edited
// directly; a server that stays gets the deletions through "reg" at once.
TEST_F(WineServerTest, ServerOnItsWayOutIsWaitedForWhileTheQueueRuns) {
  TTempDir Programs("programs");
  // A copy of sleep named like Wine's loader, started with the case's Windows path as its first
  // argument.
  std::string Loader = CopySleep(Programs.File("wine64-preloader"));
  const std::string Cleaned =
      HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, false) + RunSection(Wow64Run, false);
  struct TCase {
    const char* Title;
    std::vector<std::string> Options;
    std::string Program; // a Wine program left running in the prefix, if any
    bool ThroughReg;
  } Cases[] = {
      {"ends when its clients have gone", {"-p0"}, "", false},
      {"only Wine's own programs are left", {"-p0"}, "C:\\Windows\\System32\\services.exe", false},
      {"only Wine's desktop is left", {"-p0"}, "C:\\windows\\explorer.exe", false},
      {"stays for ever", {"-p"}, "", true},
      {"stays longer than is worth waiting for", {"-p60"}, "", true},
      {"another Windows program keeps it going", {"-p0"}, "C:\\users\\me\\notepad.exe", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    // Hives and files are written again each round because the previous round edited or removed
    // them.
    WriteFileBytes(Prefix.SystemHive(), SystemHive);
    WriteFileBytes(Prefix.UserHive(), UserHive);
    Prefix.PutFile("winppr32.exe");
    Prefix.PutFile("winsst32.dat");
    std::string Log = Bin.File("calls");
    // Removing the log means a round sees only its own calls; in the direct-edit rounds a missing
    // log proves reg was never called.
    unlink(Log.c_str());
    FakeWine(Bin, Log, "exit 0");
    TPathGuard Path(Bin.Path());
    std::unique_ptr<TChild> Program;
    if (!Case.Program.empty())
      Program = std::make_unique<TChild>(Loader, Case.Program,
                                         std::vector<std::string>{"WINEPREFIX=" + Prefix.Path()});
    // The options set the linger time: -p0 lets the server go, while -p and -p60 keep it too long
    // to wait for.
    TLockHolder Holder(TWineServer(Prefix.Path()).LockFiles()[0], Case.Options);
    TPollEventQueue Queue;
    bool Fired = false;
    // After 200 ms the lock is released, but only in the direct-edit rounds, so the server goes
    // while KillWorms waits in the queue; in the reg rounds the timer only sets Fired.
    Queue.StartTimer(200, [&] {
      Fired = true;
      if (!Case.ThroughReg)
        Holder.Release();
    });
    TDisinfection Run(nullptr, Prefix.Path(), std::make_shared<TToolHelp>(NoProcesses.Path()),
                      &Queue);
    auto Start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run.KillWorms(Prefix.Windows()));
    auto Took = std::chrono::steady_clock::now() - Start;
    struct stat Info;
    if (Case.ThroughReg) {
      EXPECT_EQ(RegDeleteCall(Prefix.Path(), MachineRun) +
                    RegDeleteCall(Prefix.Path(), "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\"
                                                 "Microsoft\\Windows\\CurrentVersion\\Run") +
                    RegDeleteCall(Prefix.Path(), "HKEY_CURRENT_USER\\Software\\Microsoft\\"
                                                 "Windows\\CurrentVersion\\Run"),
                ReadFileBytes(Log));
      EXPECT_EQ(SystemHive, ReadFileBytes(Prefix.SystemHive()));
    } else {
      EXPECT_TRUE(Fired);
      EXPECT_NE(0, stat(Log.c_str(), &Info)) << "reg was called";
      // The hives are edited directly, so every TrayX line is gone and every other byte is kept.
      EXPECT_EQ(Cleaned, ReadFileBytes(Prefix.SystemHive()));
      EXPECT_EQ(HiveHeader + RunSection(NativeRun, false), ReadFileBytes(Prefix.UserHive()));
    }
    // Ended by the server's going, or not waited at all: never by the bound of the wait.
    EXPECT_LT(Took, std::chrono::seconds(5));
  }
}

TEST_F(WineServerTest, RegDeleteRunsTheQueueWhileWineWorks) {
  std::string Log = Bin.File("calls");
  // Each wine call takes half a second before it succeeds.
  FakeWine(Bin, Log, "/bin/sleep 0.5; exit 0");
  TPathGuard Path(Bin.Path());
  TPollEventQueue Queue;
  int Ticks = 0;
  // Tick captures itself by reference, so each firing schedules the next one 50 ms later.
  std::function<void()> Tick = [&] {
    ++Ticks;
    Queue.StartTimer(50, Tick);
  };
  Queue.StartTimer(50, Tick);
  EXPECT_TRUE(TWineServer(Prefix.Path(), &Queue).RegDelete(MachineRun, "TrayX"));
  // At least three ticks during the half-second call show that RegDelete kept the queue running
  // instead of blocking on wine.
  EXPECT_GE(Ticks, 3);
  EXPECT_EQ(RegDeleteCall(Prefix.Path(), MachineRun), ReadFileBytes(Log));
}

} // namespace
