#include "CommandsRig.h"
#include "fixtures/PrefixFixture.h"
#include "fixtures/WineServerFixture.h"
#include "wine/WineServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>

namespace {

// WINEPREFIX for the duration of a test: the window's disinfection works in the user's prefix.
class TPrefixGuard {
public:
  explicit TPrefixGuard(const std::string& Prefix) {
    if (const char* Old = getenv("WINEPREFIX"))
      FOld = Old, FHadOld = true;
    setenv("WINEPREFIX", Prefix.c_str(), 1);
  }
  ~TPrefixGuard() {
    if (FHadOld)
      setenv("WINEPREFIX", FOld.c_str(), 1);
    else
      unsetenv("WINEPREFIX");
  }
  TPrefixGuard(const TPrefixGuard&) = delete;
  TPrefixGuard& operator=(const TPrefixGuard&) = delete;

private:
  std::string FOld;
  bool FHadOld = false;
};

// While Wine's "reg" works for the disinfection, the window's queue keeps running: its timers
// fire, and a second click on the button meanwhile is ignored rather than starting a second run
// inside the first.
TEST(DisinfectCommandTest, WindowKeepsRunningWhileWineWorks) {
  TTestPrefix Prefix;
  WriteFileBytes(Prefix.SystemHive(), HiveHeader + RunSection(NativeRun, true));
  WriteFileBytes(Prefix.UserHive(), HiveHeader + RunSection(NativeRun, true));
  Prefix.PutFile("winppr32.exe");
  Prefix.PutFile("winsst32.dat");
  TTempDir Bin("bin");
  FakeWine(Bin, Bin.File("calls"), "/bin/sleep 0.3");
  TPathGuard Path(Bin.Path());
  TPrefixGuard Guard(Prefix.Path());
  // A server that stays: the values go through "reg".
  TLockHolder Server(TWineServer(Prefix.Path()).LockFiles()[0]);

  TCommandsRig Rig(0);
  int Ticks = 0;
  std::function<void()> Tick = [&] {
    if (++Ticks == 2)
      Rig.Commands.Disinfect();
    Rig.Queue.StartTimer(50, Tick);
  };
  Rig.Queue.StartTimer(50, Tick);
  Rig.Commands.Disinfect();

  EXPECT_GE(Ticks, 6) << "three reg calls of 0.3 s each";
  EXPECT_EQ(std::vector<std::string>{"Notice: W32.Tarvo.F worm was detected and successfully "
                                     "removed from your system."},
            Rig.UI.Only("Notice: "));
  EXPECT_FALSE(Prefix.Has("winppr32.exe"));
}

} // namespace
