#include "disinfect/Disinfection.h"
#include "fixtures/PrefixFixture.h"
#include "fixtures/ProcessFixture.h"
#include "platform/Exception.h"
#include "wine/WineServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

// The three possible reports; every Disinfect call in these tests is expected to add exactly one
// of them.
const std::string CleanNotice = "Tarvo.F viruses were not detected in your computer.";
const std::string RemovedNotice =
    "W32.Tarvo.F worm was detected and successfully removed from your system.";
// The line break is "\n\r" in that order, and the comparison is byte for byte.
const std::string WarningNotice = "WARNING!!! W32.Tarvo.F worm was detected in your system.\n\r"
                                  "Please run an updated antivirus tool to disinfect it.";

// Per the cases below: the worm file alone gives a warning even when it is deleted, and the
// removed notice needs both it and the data file gone.
const std::string Worm = "winppr32.exe";
// A loader found without the worm still counts as infection (a warning, hives cleaned), yet no
// case expects this file to be deleted.
const std::string Loader = "winsst32.exe";
// Deleted only after the worm file is; when the worm file stays, this file is left untouched.
const std::string Data = "winsst32.dat";

// Machine hive with a Run section for both the native and the Wow64 view. With false it is exactly
// what a cleaned file must contain, so tests compare whole files rather than search for the value.
std::string SystemHive(bool WithTrayX) {
  return HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, WithTrayX) +
         RunSection(Wow64Run, WithTrayX) + OtherSections;
}

// User hive under a fixed user key, with only the native Run section; UserHive(false) is its
// cleaned form.
std::string UserHive(bool WithTrayX) {
  return "WINE REGISTRY Version 2\n;; All keys relative to "
         "REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
         "\n#arch=win64\n\n" +
         RunSection(NativeRun, WithTrayX) + OtherSections;
}

// The immutable attribute: a file that even root cannot remove, nor replace by rename.
class TImmutable {
public:
  // Tries to set the flag at once and remembers whether that worked, so a caller can skip the test
  // when the file system or its privileges refuse.
  explicit TImmutable(const std::string& Path) : FPath(Path) { FSet = SetFlag(true); }
  // Clears the flag only if this object set it, so the file can be rewritten or removed
  // afterwards.
  ~TImmutable() {
    if (FSet)
      SetFlag(false);
  }
  // Not copyable, so exactly one object owns clearing the flag.
  TImmutable(const TImmutable&) = delete;
  TImmutable& operator=(const TImmutable&) = delete;
  bool Set() const { return FSet; }

private:
  // Reads the current inode flags and flips only the immutable bit, so other attributes stay. It
  // returns false if the open or either ioctl fails, and it always closes the descriptor.
  bool SetFlag(bool On) {
    int Fd = open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
      return false;
    int Flags = 0;
    bool Ok = ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
    Flags = On ? Flags | FS_IMMUTABLE_FL : Flags & ~FS_IMMUTABLE_FL;
    Ok = Ok && ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
    close(Fd);
    return Ok;
  }
  std::string FPath;
  bool FSet = false;
};

// Sets both access and modification time to Seconds. AT_SYMLINK_NOFOLLOW would act on a link
// itself, and the ASSERT returns from this helper only.
void SetModified(const std::string& Path, time_t Seconds) {
  timespec Times[2] = {{Seconds, 0}, {Seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Path.c_str(), Times, AT_SYMLINK_NOFOLLOW));
}

// Fixture for tests that share one prefix: SetUp writes both hives with the start-up value, and
// Run reports into Notices.
class DisinfectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFileBytes(Prefix.SystemHive(), SystemHive(true));
    WriteFileBytes(Prefix.UserHive(), UserHive(true));
  }
  // Which of the three worm names exist in the shared prefix, as a set so order does not matter.
  std::set<std::string> Left() const {
    std::set<std::string> Names;
    for (const std::string& Name : {Worm, Loader, Data})
      if (Prefix.Has(Name))
        Names.insert(Name);
    return Names;
  }
  // Cleaned true expects both hives without the value; false expects both byte-identical to what
  // SetUp wrote.
  void ExpectHives(bool Cleaned) {
    EXPECT_EQ(SystemHive(!Cleaned), ReadFileBytes(Prefix.SystemHive()));
    EXPECT_EQ(UserHive(!Cleaned), ReadFileBytes(Prefix.UserHive()));
  }

  // Declared before Run, so its path exists when Run is built from it.
  TTestPrefix Prefix;
  // An empty process list: these runs stop no process of this computer.
  TTempDir NoProcesses{"proc"};
  // Shared by runs so that the process walk sees only the empty directory; tests also remove an
  // export from it and read its load count.
  std::shared_ptr<TToolHelp> ToolHelp = std::make_shared<TToolHelp>(NoProcesses.Path());
  std::vector<std::string> Notices;
  // Built last among the members, after Notices and Prefix, which its callback and path refer to.
  TDisinfection Run{[this](const std::string& Text) { Notices.push_back(Text); }, Prefix.Path(),
                    ToolHelp};
};

// One row of DetectsRemovesAndReports: Cleaned says whether both hives must lose the start-up
// value.
struct TRunCase {
  const char* Title;
  std::function<void(TTestPrefix&)> Setup;
  std::string Notice;
  std::set<std::string> Left;
  bool Cleaned;
};

// The data file with no worm file counts as clean, and the hives keep their value in that case.
TEST_F(DisinfectionTest, DetectsRemovesAndReports) {
  const TRunCase Cases[] = {
      {"no worm file, only its data file and start-up value",
       [](TTestPrefix& P) { P.PutFile(Data); },
       CleanNotice,
       {Data},
       false},
      {"only winsst32.exe",
       [](TTestPrefix& P) { P.PutFile(Loader), P.PutFile(Data); },
       WarningNotice,
       {Loader, Data},
       true},
      {"winppr32.exe without winsst32.dat",
       [](TTestPrefix& P) { P.PutFile(Worm); },
       WarningNotice,
       {},
       true},
      {"winppr32.exe and winsst32.dat deletable",
       [](TTestPrefix& P) { P.PutFile(Worm), P.PutFile(Loader), P.PutFile(Data); },
       RemovedNotice,
       {Loader},
       true},
      {"read-only winppr32.exe",
       [](TTestPrefix& P) {
         // Only the file's mode is read-only and the directory stays writable, yet the run keeps
         // the worm file and therefore the data file too.
         P.PutFile(Worm), P.PutFile(Data);
         chmod(P.WindowsFile(Worm).c_str(), 0444);
       },
       WarningNotice,
       {Worm, Data},
       true},
      {"a directory named winppr32.exe",
       [](TTestPrefix& P) {
         // A directory in the worm's place is not taken for the worm, so nothing is cleaned; the
         // file inside makes it non-empty.
         mkdir(P.WindowsFile(Worm).c_str(), 0755);
         WriteFileBytes(P.WindowsFile(Worm) + "/inside", "x");
         P.PutFile(Data);
       },
       CleanNotice,
       {Worm, Data},
       false},
      {"a directory named winppr32.exe beside winsst32.exe",
       [](TTestPrefix& P) {
         // Here the loader alone still triggers the warning, and the directory stays.
         mkdir(P.WindowsFile(Worm).c_str(), 0755);
         P.PutFile(Loader), P.PutFile(Data);
       },
       WarningNotice,
       {Worm, Loader, Data},
       true},
      {"winppr32.exe dated 1970",
       [](TTestPrefix& P) {
         P.PutFile(Worm), P.PutFile(Data);
         // Dated at the epoch: outside the accepted dates, so the file is ignored and kept.
         SetModified(P.WindowsFile(Worm), 0);
       },
       CleanNotice,
       {Worm, Data},
       false},
      {"winppr32.exe dated 2110",
       [](TTestPrefix& P) {
         P.PutFile(Worm), P.PutFile(Data);
         // Far in the future, per the case title: also outside the accepted dates.
         SetModified(P.WindowsFile(Worm), 4420000000);
       },
       CleanNotice,
       {Worm, Data},
       false},
      {"winppr32.exe dated 1980",
       [](TTestPrefix& P) {
         P.PutFile(Worm), P.PutFile(Data);
         // The date in the case title falls inside the accepted dates, so this file is removed.
         SetModified(P.WindowsFile(Worm), 328665600);
       },
       RemovedNotice,
       {},
       true},
  };
  // Each case gets its own prefix and run, so files and notices cannot carry over; ToolHelp is
  // reused because its process list stays empty.
  for (const TRunCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TTestPrefix CasePrefix;
    WriteFileBytes(CasePrefix.SystemHive(), SystemHive(true));
    WriteFileBytes(CasePrefix.UserHive(), UserHive(true));
    Case.Setup(CasePrefix);
    std::vector<std::string> CaseNotices;
    TDisinfection CaseRun([&](const std::string& Text) { CaseNotices.push_back(Text); },
                          CasePrefix.Path(), ToolHelp);
    CaseRun.Disinfect();
    // Exactly one notice per run.
    EXPECT_EQ(std::vector<std::string>{Case.Notice}, CaseNotices);
    std::set<std::string> Remaining;
    for (const std::string& Name : {Worm, Loader, Data})
      if (CasePrefix.Has(Name))
        Remaining.insert(Name);
    EXPECT_EQ(Case.Left, Remaining);
    // Whole-file comparison of the hive: only the start-up value may differ between the two forms.
    EXPECT_EQ(SystemHive(!Case.Cleaned), ReadFileBytes(CasePrefix.SystemHive()));
    EXPECT_EQ(UserHive(!Case.Cleaned), ReadFileBytes(CasePrefix.UserHive()));
  }
}

// The first run deletes both files, so the same object run again finds nothing and reports the
// clean notice.
TEST_F(DisinfectionTest, SecondRunAfterSuccessFindsNothing) {
  Prefix.PutFile(Worm);
  Prefix.PutFile(Data);
  Run.Disinfect();
  Run.Disinfect();
  EXPECT_EQ((std::vector<std::string>{RemovedNotice, CleanNotice}), Notices);
}

// The worm's name is a symlink: the link goes, and the target keeps its bytes, so removal must not
// follow links.
TEST_F(DisinfectionTest, RemovesALinkNamedLikeTheWormNotItsTarget) {
  std::string Target = Prefix.Path() + "/elsewhere.exe";
  WriteFileBytes(Target, "MZ");
  ASSERT_EQ(0, symlink(Target.c_str(), Prefix.WindowsFile(Worm).c_str()));
  Prefix.PutFile(Data);
  Run.Disinfect();
  EXPECT_EQ(std::vector<std::string>{RemovedNotice}, Notices);
  EXPECT_EQ(std::set<std::string>{}, Left());
  EXPECT_EQ("MZ", ReadFileBytes(Target));
}

// The immutable flag blocks deletion even for root; both cases report a warning and still clean
// the hives.
TEST_F(DisinfectionTest, FilesThatEvenRootCannotDelete) {
  struct TCase {
    const char* Title;
    std::string Locked;
    std::set<std::string> Left;
  } Cases[] = {
      {"winppr32.exe cannot be deleted: winsst32.dat is not touched", Worm, {Worm, Data}},
      {"winsst32.dat cannot be deleted", Data, {Data}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    // Cases share the fixture's prefix and Run, so notices and hives are reset by hand before
    // each.
    Notices.clear();
    WriteFileBytes(Prefix.SystemHive(), SystemHive(true));
    WriteFileBytes(Prefix.UserHive(), UserHive(true));
    Prefix.PutFile(Worm);
    Prefix.PutFile(Data);
    // Destroyed at the end of each pass, which clears the flag before the next case rewrites the
    // files.
    TImmutable Lock(Prefix.WindowsFile(Case.Locked));
    if (!Lock.Set())
      GTEST_SKIP() << "this file system cannot make a file immutable";
    Run.Disinfect();
    EXPECT_EQ(std::vector<std::string>{WarningNotice}, Notices);
    EXPECT_EQ(Case.Left, Left());
    ExpectHives(true);
  }
}

// Calls KillWorms directly: it must return true whether the hives lack the key, lack the value,
// are missing or are cut short.
TEST_F(DisinfectionTest, RegistryOutcomeNeverChangesTheResult) {
  const std::string NoRunKey = HiveHeader + "#arch=win64\n\n" + OtherSections;
  struct TCase {
    const char* Title;
    std::function<void(TTestPrefix&)> Setup;
    // (Existing comment already covers this field.)
    std::string ExpectedSystem; // empty: no file
    std::string ExpectedUser;
  } Cases[] = {
      {"machine hive without the Run key",
       [&](TTestPrefix& P) { WriteFileBytes(P.SystemHive(), NoRunKey); }, NoRunKey,
       UserHive(false)},
      {"no TrayX value anywhere",
       [](TTestPrefix& P) {
         WriteFileBytes(P.SystemHive(), SystemHive(false));
         WriteFileBytes(P.UserHive(), UserHive(false));
       },
       SystemHive(false), UserHive(false)},
      {"no hive files",
       [](TTestPrefix& P) { unlink(P.SystemHive().c_str()), unlink(P.UserHive().c_str()); }, "",
       ""},
      {"only the 32-bit machine value",
       [](TTestPrefix& P) {
         // A machine hive that ends after the Wow64 Run section holding the value. The expected
         // result is the standard cleaned hive cut where the WormTest section begins.
         WriteFileBytes(P.SystemHive(), HiveHeader + "#arch=win64\n\n" +
                                            RunSection(NativeRun, false) +
                                            RunSection(Wow64Run, true));
       },
       SystemHive(false).substr(0, SystemHive(false).find("[Software\\\\WormTest]")),
       UserHive(false)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TTestPrefix CasePrefix;
    WriteFileBytes(CasePrefix.SystemHive(), SystemHive(true));
    WriteFileBytes(CasePrefix.UserHive(), UserHive(true));
    Case.Setup(CasePrefix);
    CasePrefix.PutFile(Worm);
    CasePrefix.PutFile(Data);
    EXPECT_TRUE(
        TDisinfection(nullptr, CasePrefix.Path(), ToolHelp).KillWorms(CasePrefix.Windows()));
    struct stat Info;
    // An empty expectation means the file must still be absent: the run must not create a hive.
    if (Case.ExpectedSystem.empty())
      EXPECT_NE(0, stat(CasePrefix.SystemHive().c_str(), &Info));
    else
      EXPECT_EQ(Case.ExpectedSystem, ReadFileBytes(CasePrefix.SystemHive()));
    if (Case.ExpectedUser.empty())
      EXPECT_NE(0, stat(CasePrefix.UserHive().c_str(), &Info));
    else
      EXPECT_EQ(Case.ExpectedUser, ReadFileBytes(CasePrefix.UserHive()));
  }
}

// The machine hive is immutable, so it keeps its value, while the user hive is cleaned and the
// notice still says removed.
TEST_F(DisinfectionTest, RefusedMachineHiveStillReportsSuccess) {
  Prefix.PutFile(Worm);
  Prefix.PutFile(Data);
  TImmutable Lock(Prefix.SystemHive());
  if (!Lock.Set())
    GTEST_SKIP() << "this file system cannot make a file immutable";
  Run.Disinfect();
  EXPECT_EQ(std::vector<std::string>{RemovedNotice}, Notices);
  EXPECT_EQ(SystemHive(true), ReadFileBytes(Prefix.SystemHive()));
  EXPECT_EQ(UserHive(false), ReadFileBytes(Prefix.UserHive()));
}

// With CreateToolhelp32Snapshot missing, the run throws before touching any file, hive or notice.
TEST_F(DisinfectionTest, MissingSnapshotEntryPointStopsTheRunBeforeAnyRemoval) {
  Prefix.PutFile(Worm);
  Prefix.PutFile(Data);
  ToolHelp->RemoveExport("CreateToolhelp32Snapshot");
  try {
    Run.Disinfect();
    ADD_FAILURE() << "no error raised";
  } catch (const Exception& Error) {
    // Message text is compared verbatim, including the embedded newline.
    EXPECT_EQ("Process address for CreateToolhelp32Snapshot not found. . . Window Sys Error is\n"
              "127",
              Error.Message());
  }
  EXPECT_TRUE(Notices.empty());
  EXPECT_EQ((std::set<std::string>{Worm, Data}), Left());
  ExpectHives(false);
  // Zero loads outstanding: the library was freed even though the run threw.
  EXPECT_EQ(0, ToolHelp->LoadCount());
}

// Built without the empty process list, so the run walks real processes and must stop the child
// before deleting its file.
TEST_F(DisinfectionTest, StopsTheRunningWormBeforeDeletingIt) {
  // Puts a runnable program under the worm's name, so the child's image is winppr32.exe.
  CopySleep(Prefix.WindowsFile(Worm));
  Prefix.PutFile(Data);
  TChild Running(Prefix.WindowsFile(Worm), Worm);
  TDisinfection RealRun([this](const std::string& Text) { Notices.push_back(Text); },
                        Prefix.Path());
  RealRun.Disinfect();
  // The kill comes from the run, by SIGKILL, before the file is deleted.
  EXPECT_TRUE(Running.KilledBySigkill());
  EXPECT_EQ(std::vector<std::string>{RemovedNotice}, Notices);
  EXPECT_EQ(std::set<std::string>{}, Left());
  ExpectHives(true);
}

// Six levels of 50 letters each add 306 characters to the prefix path, well beyond MAX_PATH, and
// the run must still reach and remove both files.
TEST_F(DisinfectionTest, LongPrefixPathIsNotCutAtMaxPath) {
  std::string Deep = Prefix.Path();
  for (int Level = 0; Level < 6; ++Level) {
    // 'a' + Level gives distinct directory names, from a to f.
    Deep += "/" + std::string(50, 'a' + Level);
    ASSERT_EQ(0, mkdir(Deep.c_str(), 0755));
  }
  ASSERT_EQ(0, mkdir((Deep + "/drive_c").c_str(), 0755));
  ASSERT_EQ(0, mkdir((Deep + "/drive_c/windows").c_str(), 0755));
  WriteFileBytes(Deep + "/drive_c/windows/" + Worm, "MZ");
  WriteFileBytes(Deep + "/drive_c/windows/" + Data, "MZ");
  // This prefix has no hive files at all, and the run still reports removal.
  TDisinfection([this](const std::string& Text) { Notices.push_back(Text); }, Deep, ToolHelp)
      .Disinfect();
  EXPECT_EQ(std::vector<std::string>{RemovedNotice}, Notices);
}

// Names on disk in another letter case: Windows and Wine find them all the same.
TEST_F(DisinfectionTest, FindsAndRemovesFilesInAnyLetterCase) {
  struct TCase {
    const char* Title;
    std::vector<std::string> Files;
    std::string Notice;
    std::set<std::string> Left;
  } Cases[] = {
      {"upper-case worm", {"WINPPR32.EXE", "winsst32.dat"}, RemovedNotice, {}},
      {"mixed-case data file", {"winppr32.exe", "WinSst32.dat"}, RemovedNotice, {}},
      {"only an upper-case loader",
       {"WINSST32.EXE", "winsst32.dat"},
       WarningNotice,
       {"WINSST32.EXE", "winsst32.dat"}},
      {"names that merely look alike",
       {"winppr32.exe.bak", "xwinsst32.exe"},
       CleanNotice,
       {"winppr32.exe.bak", "xwinsst32.exe"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TTestPrefix CasePrefix;
    WriteFileBytes(CasePrefix.SystemHive(), SystemHive(true));
    WriteFileBytes(CasePrefix.UserHive(), UserHive(true));
    // Files are written under the case's own spelling, so Has below checks that exact spelling.
    for (const std::string& Name : Case.Files)
      CasePrefix.PutFile(Name);
    std::vector<std::string> CaseNotices;
    TDisinfection([&](const std::string& Text) { CaseNotices.push_back(Text); }, CasePrefix.Path(),
                  ToolHelp)
        .Disinfect();
    EXPECT_EQ(std::vector<std::string>{Case.Notice}, CaseNotices);
    std::set<std::string> Remaining;
    for (const std::string& Name : Case.Files)
      if (CasePrefix.Has(Name))
        Remaining.insert(Name);
    EXPECT_EQ(Case.Left, Remaining);
    // The hive is cleaned exactly when something counted as found, that is, when the notice is not
    // the clean one.
    EXPECT_EQ(SystemHive(Case.Notice == CleanNotice), ReadFileBytes(CasePrefix.SystemHive()));
  }
}

// A child that maps File into its memory and keeps it mapped until it is stopped; its own
// program is another one.
class TMapper {
public:
  // Forks a child that maps the file and writes 'y' (or 'n' on failure) down a pipe, then pauses.
  // The parent blocks on that byte, so the mapping exists before the test runs.
  explicit TMapper(const std::string& File) {
    int Ready[2];
    EXPECT_EQ(0, pipe(Ready));
    FPid = fork();
    if (FPid == 0) {
      int Fd = open(File.c_str(), O_RDONLY);
      // A one-byte private read-only map is enough to hold the file in use.
      void* Map = Fd < 0 ? MAP_FAILED : mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, Fd, 0);
      // Closing the descriptor leaves the mapping in place, so only the mapping keeps the file
      // busy.
      if (Fd >= 0)
        close(Fd);
      char Byte = Map == MAP_FAILED ? 'n' : 'y';
      // _exit skips the exit handlers and destructors copied from the test process.
      if (write(Ready[1], &Byte, 1) != 1)
        _exit(1);
      // Waits for the SIGKILL sent by the destructor.
      for (;;)
        pause();
    }
    // The parent closes its write end, so the read sees end-of-file if the child dies first.
    close(Ready[1]);
    char Byte = 'n';
    EXPECT_EQ(1, read(Ready[0], &Byte, 1));
    EXPECT_EQ('y', Byte);
    close(Ready[0]);
  }
  // Kills, then reaps the child so no zombie is left behind.
  ~TMapper() {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TMapper(const TMapper&) = delete;
  TMapper& operator=(const TMapper&) = delete;

private:
  pid_t FPid = -1;
};

// A worm that the termination missed keeps its file: Windows refuses to delete a file that a
// process runs, and the user must see the warning. The processes here run the worm's file through
// a second link, vtinuse.exe, so that no test that stops processes named winppr32.exe can stop
// them, and the snapshot is empty, as if the termination had missed them.
TEST_F(DisinfectionTest, FileInUseByAProcessThatWasNotStoppedIsKept) {
  // Holds the programs started outside any prefix.
  TTempDir Programs("programs");
  // Named like Wine's preloader, so the process walk reads its command line as a Windows path;
  // within this test it shadows the file-name constant Loader.
  std::string Loader = CopySleep(Programs.File("wine64-preloader"));
  // Gives a prefix the dosdevices/c: link to drive_c, through which C:\windows\... resolves to a
  // file under that prefix.
  auto WithDrive = [](TTestPrefix& P) {
    ASSERT_EQ(0, mkdir((P.Path() + "/dosdevices").c_str(), 0755));
    ASSERT_EQ(0, symlink("../drive_c", (P.Path() + "/dosdevices/c:").c_str()));
  };
  // A second prefix with its own vtinuse.exe: the same Windows path there is a different file.
  TTestPrefix Elsewhere;
  WithDrive(Elsewhere);
  CopySleep(Elsewhere.WindowsFile("vtinuse.exe"));
  struct TCase {
    const char* Title;
    std::function<std::unique_ptr<TChild>(TTestPrefix&)> Start;
    bool InUse;
  } Cases[] = {
      {"the worm's file runs natively",
       [](TTestPrefix& P) { return std::make_unique<TChild>(P.WindowsFile("vtinuse.exe"), "x"); },
       true},
      {"it runs under Wine in this prefix, named in another letter case",
       [&](TTestPrefix& P) {
         // WINEPREFIX names this case's prefix; the differing letter case must still resolve to
         // the hard link.
         return std::make_unique<TChild>(Loader, "C:\\WINDOWS\\VtInUse.EXE",
                                         std::vector<std::string>{"WINEPREFIX=" + P.Path()});
       },
       true},
      {"a Wine process whose environment names no prefix: the file's own is taken",
       [&](TTestPrefix&) {
         // No WINEPREFIX in the environment; per the case title, the run must still find the file
         // in use.
         return std::make_unique<TChild>(Loader, "C:\\windows\\vtinuse.exe",
                                         std::vector<std::string>{"PATH=/bin"});
       },
       true},
      {"the same Windows path in another prefix is another file",
       [&](TTestPrefix&) {
         // Resolves to Elsewhere's vtinuse.exe, a different inode, so the worm's file is not in
         // use.
         return std::make_unique<TChild>(
             Loader, "C:\\windows\\vtinuse.exe",
             std::vector<std::string>{"WINEPREFIX=" + Elsewhere.Path()});
       },
       false},
      {"a copy of the worm runs from elsewhere",
       [&](TTestPrefix&) {
         // An independent copy of the program, not a link to the worm's file.
         return std::make_unique<TChild>(CopySleep(Programs.File("vtinuse.exe")), "x");
       },
       false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TTestPrefix CasePrefix;
    WithDrive(CasePrefix);
    WriteFileBytes(CasePrefix.SystemHive(), SystemHive(true));
    WriteFileBytes(CasePrefix.UserHive(), UserHive(true));
    CopySleep(CasePrefix.WindowsFile(Worm));
    // A hard link shares the worm's inode, so a process running vtinuse.exe holds the worm's file
    // while its own name differs.
    ASSERT_EQ(0, link(CasePrefix.WindowsFile(Worm).c_str(),
                      CasePrefix.WindowsFile("vtinuse.exe").c_str()));
    CasePrefix.PutFile(Data);
    auto Process = Case.Start(CasePrefix);
    std::vector<std::string> CaseNotices;
    TDisinfection([&](const std::string& Text) { CaseNotices.push_back(Text); }, CasePrefix.Path(),
                  ToolHelp)
        .Disinfect();
    // The snapshot is empty, so the run stops nothing; the process must still be alive.
    EXPECT_TRUE(Process->Running());
    EXPECT_EQ(std::vector<std::string>{Case.InUse ? WarningNotice : RemovedNotice}, CaseNotices);
    // In use means the worm file stays, and with it the data file.
    EXPECT_EQ(Case.InUse, CasePrefix.Has(Worm));
    EXPECT_EQ(Case.InUse, CasePrefix.Has(Data));
    // The hives are cleaned in every case, whatever the files' outcome.
    EXPECT_EQ(SystemHive(false), ReadFileBytes(CasePrefix.SystemHive()));
  }
  {
    // A file mapped by a program that merely reads it also counts as in use.
    SCOPED_TRACE("the worm's file is mapped by another program");
    Prefix.PutFile(Worm);
    Prefix.PutFile(Data);
    TMapper Mapper(Prefix.WindowsFile(Worm));
    Run.Disinfect();
    EXPECT_EQ(std::vector<std::string>{WarningNotice}, Notices);
    EXPECT_EQ((std::set<std::string>{Worm, Data}), Left());
  }
}

} // namespace
