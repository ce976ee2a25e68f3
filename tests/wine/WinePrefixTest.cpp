/*
 * Tests how a Wine prefix directory is found and how Windows paths, file names and file times map
 * onto the host. Environment variables are set for a single scope by TEnvGuard, which also
 * re-reads the time zone so that local-time conversions follow TZ. The tests cover the Windows
 * directory buffer rules, case-blind name lookup in a directory, drive letters resolved through
 * the prefix's dosdevices links, and the DOS date range checked on local last-write times.
 */
#include "wine/WinePrefix.h"
#include "fixtures/PrefixFixture.h"
#include "wine/WinFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

namespace {

// An environment variable for the duration of a test (unset when Value is null).
class TEnvGuard {
public:
  // Saves any old value before changing the variable, so the destructor can put it back or unset
  // it again.
  TEnvGuard(const char* Name, const char* Value) : FName(Name) {
    if (const char* Old = getenv(Name))
      FOld = Old, FHadOld = true;
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
    // tzset makes a change to TZ reach later local-time conversions.
    tzset();
  }
  ~TEnvGuard() {
    if (FHadOld)
      setenv(FName.c_str(), FOld.c_str(), 1);
    else
      unsetenv(FName.c_str());
    tzset();
  }
  // Copies are deleted so that only one object ever restores the variable.
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;

private:
  std::string FName;
  std::string FOld;
  bool FHadOld = false;
};

TEST(WinePrefixTest, PrefixFromTheEnvironment) {
  {
    // The inner scope restores WINEPREFIX before the fallback below is tested; the trailing slash
    // is dropped from the result.
    TEnvGuard Prefix("WINEPREFIX", "/srv/wine/bottle/");
    EXPECT_EQ("/srv/wine/bottle", WinePrefixDirectory());
  }
  // An empty WINEPREFIX counts as unset, so the prefix falls back to HOME plus "/.wine".
  TEnvGuard Prefix("WINEPREFIX", "");
  TEnvGuard Home("HOME", "/home/tester");
  EXPECT_EQ("/home/tester/.wine", WinePrefixDirectory());
}

TEST(WinePrefixTest, WindowsDirectoryAndItsBuffer) {
  char Buffer[32];
  std::memset(Buffer, 'x', sizeof Buffer);
  // "/p/drive_c/windows" has 18 characters; a 19-byte buffer holds it with its terminating zero,
  // and the call returns the length without the zero.
  EXPECT_EQ(18u, GetWindowsDirectoryA("/p", Buffer, 19));
  EXPECT_STREQ("/p/drive_c/windows", Buffer);
  std::memset(Buffer, 'x', sizeof Buffer);
  // One byte short: the call returns the size needed, 19, and leaves the buffer untouched.
  EXPECT_EQ(19u, GetWindowsDirectoryA("/p", Buffer, 18));
  EXPECT_EQ('x', Buffer[0]);
  // Backslashes become slashes.
  EXPECT_EQ("/p/drive_c/windows/winppr32.exe",
            WindowsPathToHost("/p/drive_c/windows\\winppr32.exe"));
}

// A file's last-write time counts in local time when it is tested against the DOS range.
TEST(WinePrefixTest, DosRangeOfTheLocalLastWriteTime) {
  TTempDir Dir("files");
  std::string File = Dir.File("winppr32.exe");
  WriteFileBytes(File, "MZ");
  struct TCase {
    time_t Modified;
    const char* Zone;
    bool InRange;
  } Cases[] = {
      {315531000, "UTC0", false},  // 1979-12-31 23:30 UTC
      {315531000, "CET-1", true},  // 1980-01-01 00:30 local
      {4354826400, "UTC0", false}, // 2108-01-01 02:00 UTC
      {4354826400, "EST5", true},  // 2107-12-31 21:00 local
      {0, "UTC0", false},          {1700000000, "UTC0", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Modified) + " " + Case.Zone);
    TEnvGuard Zone("TZ", Case.Zone);
    // Sets both the access time and the modification time to the case's instant.
    timespec Times[2] = {{Case.Modified, 0}, {Case.Modified, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, File.c_str(), Times, 0));
    WIN32_FIND_DATAA Data;
    // The directory path is joined with a Windows backslash, as a caller would pass it.
    HANDLE Found = FindFirstFileA(Dir.Path() + "\\winppr32.exe", &Data);
    ASSERT_NE(INVALID_HANDLE_VALUE, Found);
    EXPECT_TRUE(FindClose(Found));
    EXPECT_STREQ("winppr32.exe", Data.cFileName);
    FILETIME Local;
    WORD Date = 0, Time = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(&Data.ftLastWriteTime, &Local));
    EXPECT_EQ(Case.InRange, FileTimeToDosDateTime(&Local, &Date, &Time) == TRUE);
  }
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(Dir.Path() + "\\absent.exe", nullptr));
}

// Names looked up as Windows does: the exact name first, else one that differs only in the
// case of ASCII letters, always the same one when several do.
TEST(WinePrefixTest, NamesFoundWithoutRegardToCase) {
  TTempDir Dir("names");
  // The last name has non-ASCII bytes, so the lookups below can test that only ASCII letters are
  // folded.
  for (const char* Name : {"WinPpr32.EXE", "WINPPR32.EXE", "data.dat", "Data.DAT", "\xe9t\xe9.txt"})
    WriteFileBytes(Dir.File(Name), "x");
  struct TCase {
    const char* Wanted;
    const char* Found;
  } Cases[] = {
      {"winppr32.exe", "WINPPR32.EXE"}, // two candidates: the first in byte order
      {"Data.DAT", "Data.DAT"},         // the exact name wins
      {"DATA.dat", "Data.DAT"},
      {"\xc9T\xc9.TXT", ""}, // only ASCII letters have a case
      {"winppr32.ex", ""},
      {".", ""},
      {"..", ""},
      {"a/winppr32.exe", ""},
      {"", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Found, FindNameCaseBlind(Dir.Path(), Case.Wanted)) << Case.Wanted;
  // WindowsFileToHost looks up the last part of the name without regard to case; when no file
  // matches, it keeps the name as given.
  EXPECT_EQ(Dir.Path() + "/WINPPR32.EXE", WindowsFileToHost(Dir.Path() + "\\winPPR32.exe"));
  EXPECT_EQ(Dir.Path() + "/absent.exe", WindowsFileToHost(Dir.Path() + "\\absent.exe"));
}

TEST(WinePrefixTest, WindowsPathsThroughThePrefixsDrives) {
  TTestPrefix Prefix;
  ASSERT_EQ(0, mkdir((Prefix.Path() + "/dosdevices").c_str(), 0755));
  // Drive C: is a relative link into the prefix's drive_c, and found paths keep the link in them.
  ASSERT_EQ(0, symlink("../drive_c", (Prefix.Path() + "/dosdevices/c:").c_str()));
  Prefix.PutFile("WinPpr32.exe");
  // A doubled backslash is accepted. A missing folder, an unknown drive, a drive-relative path, a
  // path with no drive, a bare name and a ".." part each give an empty result.
  const std::string Found = Prefix.Path() + "/dosdevices/c:/windows/WinPpr32.exe";
  struct TCase {
    const char* Path;
    std::string Host;
  } Cases[] = {
      {"C:\\windows\\winppr32.exe", Found},
      {"c:\\WINDOWS\\\\WINPPR32.EXE", Found},
      {"C:\\windows\\missing\\winppr32.exe", ""},
      {"D:\\windows\\winppr32.exe", ""}, // no such drive
      {"C:windows\\winppr32.exe", ""},   // relative to a drive's current directory
      {"\\windows\\winppr32.exe", ""},
      {"winppr32.exe", ""},
      {"C:\\windows\\..\\windows\\winppr32.exe", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Host, WindowsPathInPrefix(Prefix.Path(), Case.Path)) << Case.Path;
}

} // namespace
