/*
 * Tests TDisinfection::KillApp together with the snapshot, process and handle functions it relies
 * on. Children run copies of a sleeping program under chosen names, and each test checks which of
 * them died by SIGKILL and which still run. Matching uses the image name only, ignores letter
 * case, and for a Wine loader takes the Windows program named on its command line. Other tests
 * hand TToolHelp a made-up process directory to check entry names, error codes and library
 * release. Further tests check that OpenProcess refuses this process, init and zero, and that a
 * handle stays bound to its process.
 */
#include "disinfect/Disinfection.h"
#include "fixtures/ProcessFixture.h"
#include "platform/Exception.h"
#include "wine/Handles.h"
#include "wine/Processes.h"
#include "wine/ToolHelp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace {

// Processes started by these tests. Names that a test expects to survive are used by no test
// that kills, since the tests of this suite may run side by side.
class KillAppTest : public ::testing::Test {
protected:
  // Copies the sleeping program into the temporary directory under Name and returns the new path.
  std::string Copy(const std::string& Name) { return CopySleep(Programs.File(Name)); }
  TTempDir Programs{"programs"};
  std::vector<std::string> Notices;
  // No ToolHelp is given, so KillApp walks the real process list.
  TDisinfection Run{[this](const std::string& Text) { Notices.push_back(Text); }, "/nonexistent"};
};

TEST_F(KillAppTest, TerminatesEveryProcessWithTheImageNameOnly) {
  TChild First(Copy("winppr32.exe"), "winppr32.exe");
  // Same file, different argv[0]: the match goes by the image, so this child dies too.
  TChild Second(Programs.File("winppr32.exe"), "second");
  // A Wine loader running the worm: its image is the Windows program it runs.
  TChild UnderWine(Copy("wine64-preloader"), "C:\\windows\\winppr32.exe");
  TChild Prefixed(Copy("xwinppr32.exe"), "xwinppr32.exe");
  TChild Suffixed(Copy("winppr32.exe.bak"), "winppr32.exe.bak");
  // A loader running a different Windows program must survive.
  TChild OtherUnderWine(Programs.File("wine64-preloader"), "C:\\windows\\xwinppr32.exe");

  EXPECT_TRUE(Run.KillApp("winppr32.exe"));
  EXPECT_TRUE(First.KilledBySigkill());
  EXPECT_TRUE(Second.KilledBySigkill());
  EXPECT_TRUE(UnderWine.KilledBySigkill());
  EXPECT_TRUE(Prefixed.Running());
  EXPECT_TRUE(Suffixed.Running());
  EXPECT_TRUE(OtherUnderWine.Running());
  // A successful walk adds no notice.
  EXPECT_TRUE(Notices.empty());
}

TEST_F(KillAppTest, ComparesNamesWithoutRegardToCase) {
  TChild Upper(Copy("WINPPR32.EXE"), "WINPPR32.EXE");
  TChild Mixed(Copy("WinPpr32.Exe"), "WinPpr32.Exe");
  EXPECT_TRUE(Run.KillApp("winppr32.exe"));
  EXPECT_TRUE(Upper.KilledBySigkill());
  EXPECT_TRUE(Mixed.KilledBySigkill());
}

TEST_F(KillAppTest, NameWithADirectoryPartMatchesNothing) {
  TChild Target(Copy("vtdirpart.exe"), "vtdirpart.exe");
  // A Windows path, a host path and a name without its extension each match nothing; only the
  // exact base name kills.
  EXPECT_TRUE(Run.KillApp("C:\\windows\\vtdirpart.exe"));
  EXPECT_TRUE(Run.KillApp(Programs.File("vtdirpart.exe")));
  EXPECT_TRUE(Run.KillApp("vtdirpart"));
  EXPECT_TRUE(Target.Running());
  EXPECT_TRUE(Run.KillApp("vtdirpart.exe"));
  EXPECT_TRUE(Target.KilledBySigkill());
}

TEST_F(KillAppTest, NoMatchingProcessIsStillASuccess) {
  EXPECT_TRUE(Run.KillApp("no-such-program-vt.exe"));
  EXPECT_TRUE(Notices.empty());
}

// A missing process root yields no snapshot and a notice, while an empty root yields no first
// entry and no notice. Both return false, and both free the library.
TEST_F(KillAppTest, ProcessListThatCannotBeRead) {
  TTempDir Empty("proc");
  struct TCase {
    const char* Title;
    std::string ProcRoot;
    std::vector<std::string> Notices;
  } Cases[] = {
      {"no process file system: no snapshot", Empty.File("missing"), {" no Snapshot"}},
      {"no entry in the snapshot", Empty.Path(), {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    auto ToolHelp = std::make_shared<TToolHelp>(Case.ProcRoot);
    std::vector<std::string> Shown;
    TDisinfection Walk([&](const std::string& Text) { Shown.push_back(Text); }, "/nonexistent",
                       ToolHelp);
    EXPECT_FALSE(Walk.KillApp("winppr32.exe"));
    EXPECT_EQ(Case.Notices, Shown);
    // Load count back to zero: the library was released on each failure path.
    EXPECT_EQ(0, ToolHelp->LoadCount());
  }
}

// The exception is raised only after the library has been freed.
TEST_F(KillAppTest, MissingSnapshotEntryPointRaisesAfterReleasingTheLibrary) {
  auto ToolHelp = std::make_shared<TToolHelp>();
  ToolHelp->RemoveExport("CreateToolhelp32Snapshot");
  TDisinfection Walk(nullptr, "/nonexistent", ToolHelp);
  try {
    Walk.KillApp("winppr32.exe");
    ADD_FAILURE() << "no error raised";
  } catch (const Exception& Error) {
    EXPECT_EQ("Process address for CreateToolhelp32Snapshot not found. . . Window Sys Error is\n"
              "127",
              Error.Message());
  }
  EXPECT_EQ(0, ToolHelp->LoadCount());
}

// The snapshot over a made-up process file system: what each entry's executable field holds.
TEST(ToolHelpTest, ImageNamesOfNativeAndWineProcesses) {
  TTempDir Proc("proc");
  // Builds <root>/<Pid> with an exe link, omitted when Exe is empty, and a NUL-separated cmdline.
  auto Process = [&](const std::string& Pid, const std::string& Exe, const std::string& Cmdline) {
    std::string Dir = Proc.File(Pid);
    ASSERT_EQ(0, mkdir(Dir.c_str(), 0755));
    if (!Exe.empty()) {
      ASSERT_EQ(0, symlink(Exe.c_str(), (Dir + "/exe").c_str()));
    }
    WriteFileBytes(Dir + "/cmdline", Cmdline);
  };
  std::string Long(300, 'w');
  Process("100", "/usr/lib/wine/wine64-preloader",
          std::string("C:\\windows\\winppr32.exe\0-s\0", 27));
  Process("101", "/usr/bin/wine", std::string("Z:\\tmp\\App.exe\0", 15));
  Process("102", "/usr/bin/sleep",
          std::string("sleep\0"
                      "5\0",
                      8));
  // No exe link: the expected name is the base name of the first argument.
  Process("103", "", std::string("/opt/tools/kworker-helper\0x\0", 28));
  // A deleted executable: the expected name drops the " (deleted)" suffix and the directory.
  Process("104", Proc.File("gone.exe") + " (deleted)", std::string("gone\0", 5));
  // 300 characters: the expected name is cut to MAX_PATH - 1 characters.
  Process("105", "/usr/bin/" + Long, Long + std::string("\0", 1));
  Process("106", "/usr/lib/wine/wineserver", std::string("/usr/lib/wine/wineserver\0", 25));
  // Non-numeric directories are expected to produce no entry.
  Process("self", "/usr/bin/sleep", "");
  Process("0x1", "/usr/bin/sleep", "");

  TToolHelp ToolHelp(Proc.Path());
  HMODULE Library = ToolHelp.LoadLibraryA("kernel32.dll");
  ASSERT_NE(0, Library);
  auto Create =
      ToolHelp.GetProcAddress<TCreateToolhelp32Snapshot>(Library, "CreateToolhelp32Snapshot");
  auto First = ToolHelp.GetProcAddress<TProcess32Walk>(Library, "Process32First");
  auto Next = ToolHelp.GetProcAddress<TProcess32Walk>(Library, "Process32Next");
  ASSERT_TRUE(Create && First && Next);
  HANDLE Snapshot = Create(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, Snapshot);

  PROCESSENTRY32 Entry{};
  // A dwSize other than sizeof Entry is refused with ERROR_BAD_LENGTH.
  Entry.dwSize = 295;
  EXPECT_FALSE(First(Snapshot, &Entry));
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());
  Entry.dwSize = sizeof Entry;
  std::map<DWORD, std::string> Names;
  for (bool More = First(Snapshot, &Entry); More; More = Next(Snapshot, &Entry))
    Names[Entry.th32ProcessID] = Entry.szExeFile;
  // Running out of entries sets ERROR_NO_MORE_FILES.
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  EXPECT_EQ((std::map<DWORD, std::string>{{100, "C:\\windows\\winppr32.exe"},
                                          {101, "Z:\\tmp\\App.exe"},
                                          {102, "sleep"},
                                          {103, "kworker-helper"},
                                          {104, "gone.exe"},
                                          {105, Long.substr(0, MAX_PATH - 1)},
                                          {106, "wineserver"}}),
            Names);
  EXPECT_TRUE(CloseHandle(Snapshot));
  // A closed snapshot handle can no longer be walked.
  EXPECT_FALSE(First(Snapshot, &Entry));
  EXPECT_TRUE(ToolHelp.FreeLibrary(Library));
  // Only kernel32.dll is served; any other name yields no module.
  EXPECT_EQ(0, ToolHelp.LoadLibraryA("user32.dll"));
}

// OpenProcess hands out no handle for the test process itself, for init (pid 1) or for pid 0.
TEST(ProcessesTest, NeverHandsOutThisProcessOrInit) {
  EXPECT_EQ(0, OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(getpid())));
  EXPECT_EQ(0, OpenProcess(PROCESS_ALL_ACCESS, FALSE, 1));
  EXPECT_EQ(0, OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0));
}

// The handle kills the child once; after the child is reaped, the handle fails rather than act on
// whatever process may now hold that identifier.
TEST(ProcessesTest, HandleStaysBoundToTheProcessItWasOpenedFor) {
  TTempDir Programs("programs");
  TChild Child(CopySleep(Programs.File("vtbound.exe")), "vtbound.exe");
  HANDLE Process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(Child.Pid()));
  ASSERT_NE(0, Process);
  EXPECT_TRUE(TerminateProcess(Process, 1));
  EXPECT_TRUE(Child.KilledBySigkill());
  // Reaped: the identifier may now name another process, but the handle does not follow it.
  EXPECT_FALSE(TerminateProcess(Process, 1));
  EXPECT_TRUE(CloseHandle(Process));
}

} // namespace
