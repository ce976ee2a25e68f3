/*
 * Tests the registry hive text editor and the registry calls built on it. A hive is loaded from
 * text or from a file, values are deleted by key and name, and the result is compared byte for
 * byte with the expected text. The RegistryTest fixture then checks the Reg* calls, which map a
 * root key to the prefix's hive file and write each deletion straight back to that file. The last
 * test checks that damaged lines are kept unchanged and never hide the value that follows them.
 */
#include "wine/RegistryHive.h"
#include "fixtures/PrefixFixture.h"
#include "wine/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One value spread over three physical lines joined by a trailing backslash, so deleting BigBin
// must remove all three lines and nothing more.
const std::string BigBinLines =
    "\"BigBin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
    "  61,62,63,64,65,66,67,68,69,6a,6b,6c,6d,6e,6f,70,71,72,73,74,75,76,77\n";
// Both the name and the data hold escaped quotes, so a reader that ended the name or the string at
// the first quote would split this line in the wrong place.
const std::string QuoteLine = "\"Quote\\\"Name\"=\"say \\\"hi\\\" \\xfc \\x20ac\"\n";
// The data ends in an escaped backslash just before the closing quote; a reader that took that
// last backslash as escaping the quote would run on into the "Next" line.
const std::string PathLine = "\"Path\"=\"C:\\\\dir\\\\\"\n";
// The @ line is the key's default value, which the tests delete by passing an empty name.
const std::string DefaultLine = "@=\"default\"\n";
// The name is written with a \x00fc escape and must match a requested name given as the byte 0xfc
// followed by "ber".
const std::string UmlautLine = "\"\\x00fcber\"=\"umlaut\"\n";

// A hive whose every value line is known, in sections that share value names.
const std::string Sample = HiveHeader + "#arch=win32\n\n" + RunSection(NativeRun, true) +
                           "[Software\\\\WormTest] 1797079100\n" + BigBinLines + QuoteLine +
                           PathLine + "\"Next\"=\"after the path\"\n" + DefaultLine + UmlautLine +
                           TrayXLine + "\n[Software\\\\WormTest\\\\Sub] 1797079101\n" + TrayXLine;

// Removes the first copy of Lines found at or after offset After and returns the rest. A missing
// copy is a non-fatal failure and leaves Text unchanged, so a wrong expectation shows up in the
// report instead of stopping the test.
std::string Without(std::string Text, const std::string& Lines, std::size_t After = 0) {
  std::size_t At = Text.find(Lines, After);
  EXPECT_NE(std::string::npos, At) << Lines;
  if (At != std::string::npos)
    Text.erase(At, Lines.size());
  return Text;
}

// One deletion: the key and value name passed in, how many values DeleteValue should report, and
// the full hive text expected afterwards.
struct TDeleteCase {
  const char* Title;
  std::string Key;
  std::string Name;
  int Removed;
  std::string Expected;
};

TEST(RegistryHiveTest, DeletesExactlyTheLinesOfTheNamedValue) {
  // Sample has TrayX in the Run section before this key, so the expected text for the WormTest
  // case searches from here and removes the later copy.
  std::size_t WormTest = Sample.find("[Software\\\\WormTest]");
  const TDeleteCase Cases[] = {
      {"multi-line hex value", "Software\\WormTest", "BigBin", 1, Without(Sample, BigBinLines)},
      {"names without regard to case", "SOFTWARE\\wormtest", "bigBIN", 1,
       Without(Sample, BigBinLines)},
      {"escaped quote in the name", "Software\\WormTest", "Quote\"Name", 1,
       Without(Sample, QuoteLine)},
      {"string ending in an escaped backslash", "Software\\WormTest", "Path", 1,
       Without(Sample, PathLine)},
      {"default value", "Software\\WormTest", "", 1, Without(Sample, DefaultLine)},
      {"escaped code point in the name", "Software\\WormTest",
       "\xfc"
       "ber",
       1, Without(Sample, UmlautLine)},
      {"trailing backslash on the key", "Software\\WormTest\\", "Next", 1,
       Without(Sample, "\"Next\"=\"after the path\"\n")},
      {"only the named key, not its subkey", "Software\\WormTest", "TrayX", 1,
       Without(Sample, TrayXLine, WormTest)},
      {"only the named key, not its parent", "Software\\WormTest\\Sub", "TrayX", 1,
       Without(Sample, TrayXLine, Sample.find("[Software\\\\WormTest\\\\Sub]"))},
      {"missing value", "Software\\WormTest", "Absent", 0, Sample},
      {"missing key", "Software\\Absent", "TrayX", 0, Sample},
      {"a name is not a prefix", "Software\\WormTest", "Big", 0, Sample},
  };
  // Each case loads a fresh hive from Sample, so no deletion affects the next case.
  for (const TDeleteCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    TRegistryHive Hive;
    ASSERT_TRUE(Hive.Load(Sample));
    // DeleteValue returns the number of values it removed, 0 when the key or the name does not
    // match.
    EXPECT_EQ(Case.Removed, Hive.DeleteValue(Case.Key, Case.Name));
    EXPECT_EQ(Case.Expected, Hive.Bytes());
  }
}

TEST(RegistryHiveTest, RemovesEveryCopyOfAValueInDuplicatedSections) {
  // The same Run section twice over; deleting TrayX from that key must clear it from both copies.
  std::string Text = HiveHeader + RunSection(NativeRun, true) + RunSection(NativeRun, true);
  TRegistryHive Hive;
  ASSERT_TRUE(Hive.Load(Text));
  EXPECT_EQ(2, Hive.DeleteValue("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "TrayX"));
  // Building the expected sections with false instead of true gives exactly the text left once
  // TrayX is deleted.
  EXPECT_EQ(HiveHeader + RunSection(NativeRun, false) + RunSection(NativeRun, false), Hive.Bytes());
}

// The continued hex value reaches the end of the text with no final newline; all its lines still
// go, and the key line before them stays.
TEST(RegistryHiveTest, ValueContinuedUpToTheLastLineWithoutNewline) {
  std::string Text = HiveHeader + "[A]\n\"V\"=hex:01,\\\n  02,\\\n  03";
  TRegistryHive Hive;
  ASSERT_TRUE(Hive.Load(Text));
  EXPECT_EQ(1, Hive.DeleteValue("A", "V"));
  EXPECT_EQ(HiveHeader + "[A]\n", Hive.Bytes());
}

// HasKey ignores case and a trailing backslash, matches whole path parts only ("Software\\Micro"
// fails), and counts a key as present when any section lies below it; the empty path is always
// present.
TEST(RegistryHiveTest, KeysExistWhenTheFileHasThemOrKeysBelowThem) {
  TRegistryHive Hive;
  ASSERT_TRUE(Hive.Load(Sample));
  const std::pair<std::string, bool> Cases[] = {
      {"Software\\Microsoft\\Windows\\CurrentVersion\\Run", true},
      {"software\\microsoft\\windows\\currentversion\\run\\", true},
      {"Software\\Microsoft", true},
      {"Software", true},
      {"", true},
      {"Software\\Micro", false},
      {"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", false},
      {"Software\\WormTest\\Sub\\Deeper", false},
  };
  for (const auto& [Key, Exists] : Cases)
    EXPECT_EQ(Exists, Hive.HasKey(Key)) << Key;
}

TEST(RegistryHiveTest, RecognisesTheFormatAndTheArchitecture) {
  TRegistryHive Hive;
  // A header other than the one HiveHeader gives is rejected, and the failed load leaves no keys
  // behind.
  EXPECT_FALSE(Hive.Load("REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n"));
  EXPECT_FALSE(Hive.HasKey("Software"));
  EXPECT_FALSE(Hive.Load(""));
  ASSERT_TRUE(Hive.Load(Sample));
  EXPECT_FALSE(Hive.Is64Bit());
  // The #arch=win64 marker decides Is64Bit; Sample's win32 marker and a missing marker both give
  // false.
  ASSERT_TRUE(Hive.Load(HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, true)));
  EXPECT_TRUE(Hive.Is64Bit());
  // The marker counts only in the preamble, before the first key.
  ASSERT_TRUE(Hive.Load(HiveHeader + RunSection(NativeRun, true) + "#arch=win64\n"));
  EXPECT_FALSE(Hive.Is64Bit());
}

// Saving through a symlink must write into the target file, keep the link a link and keep the
// target's permission bits.
TEST(RegistryHiveTest, FileRoundTripKeepsBytesModeAndLink) {
  TTempDir Dir("hive");
  std::string File = Dir.File("system.reg");
  WriteFileBytes(File, Sample);
  // A mode unlike the usual default, so the later check can tell whether the save kept it.
  ASSERT_EQ(0, chmod(File.c_str(), 0640));
  std::string Link = Dir.File("link.reg");
  ASSERT_EQ(0, symlink(File.c_str(), Link.c_str()));

  TRegistryHive Hive;
  ASSERT_TRUE(Hive.LoadFromFile(Link));
  ASSERT_TRUE(Hive.SaveToFile(Link));
  EXPECT_EQ(Sample, ReadFileBytes(File));
  struct stat Info;
  // lstat looks at the link itself; if saving had replaced it with a regular file, S_ISLNK would
  // be false.
  ASSERT_EQ(0, lstat(Link.c_str(), &Info));
  EXPECT_TRUE(S_ISLNK(Info.st_mode));
  ASSERT_EQ(0, stat(File.c_str(), &Info));
  EXPECT_EQ(0640u, Info.st_mode & 07777);

  ASSERT_EQ(1, Hive.DeleteValue("Software\\WormTest", "BigBin"));
  // The second save goes to the target path directly and writes the edited text.
  ASSERT_TRUE(Hive.SaveToFile(File));
  EXPECT_EQ(Without(Sample, BigBinLines), ReadFileBytes(File));
  EXPECT_FALSE(TRegistryHive().LoadFromFile(Dir.File("absent.reg")));
}

// The registry calls over the hive files of a prefix.
class RegistryTest : public ::testing::Test {
protected:
  // Opens with the reserved argument set to 0.
  LONG Open(HKEY Root, const std::string& SubKey, REGSAM Desired, HKEY* Key) {
    return Registry.RegOpenKeyExA(Root, SubKey, 0, Desired, Key);
  }
  // Prefix is declared before Registry because Registry is built from Prefix.Path(), and members
  // are constructed in the order they are declared.
  TTestPrefix Prefix;
  TRegistry Registry{Prefix.Path()};
};

// A trailing backslash is accepted, but a leading one gives ERROR_BAD_PATHNAME; closing the same
// handle a second time fails.
TEST_F(RegistryTest, OpensOnlyExistingKeysGivenWithoutLeadingBackslash) {
  WriteFileBytes(Prefix.SystemHive(), Sample);
  HKEY Key = 0;
  EXPECT_EQ(0, Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\",
                    KEY_ALL_ACCESS, &Key));
  EXPECT_EQ(0, Registry.RegCloseKey(Key));
  EXPECT_NE(0, Registry.RegCloseKey(Key));
  EXPECT_EQ(LONG(ERROR_BAD_PATHNAME),
            Open(HKEY_LOCAL_MACHINE, "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\",
                 KEY_ALL_ACCESS, &Key));
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, "Software\\Absent", KEY_ALL_ACCESS, &Key));
  // HKEY_CURRENT_USER is user.reg, which this prefix does not have.
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND), Open(HKEY_CURRENT_USER, "Software", KEY_ALL_ACCESS, &Key));
  // A handle that no open returned is refused before any hive is read.
  EXPECT_EQ(LONG(ERROR_INVALID_HANDLE), Registry.RegDeleteValueA(0x1234, "TrayX"));
}

TEST_F(RegistryTest, DeletesValuesInTheHiveFile) {
  WriteFileBytes(Prefix.SystemHive(), Sample);
  HKEY Key = 0, Sub = 0;
  ASSERT_EQ(0, Open(HKEY_LOCAL_MACHINE, "Software\\WormTest", KEY_ALL_ACCESS, &Key));
  // Opening is relative to an opened key, and the subkey name ignores case and may end in a
  // backslash.
  ASSERT_EQ(0, Registry.RegOpenKeyExA(Key, "sub\\", 0, KEY_ALL_ACCESS, &Sub));
  EXPECT_EQ(0, Registry.RegDeleteValueA(Key, "Quote\"Name"));
  // A second deletion of the same value finds nothing and reports ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND), Registry.RegDeleteValueA(Key, "Quote\"Name"));
  EXPECT_EQ(0, Registry.RegDeleteValueA(Sub, "trayx"));
  // The Sub section is found in the text with QuoteLine already removed, because that removal
  // moved it earlier; searching Sample would give a stale offset.
  std::string Expected = Without(Without(Sample, QuoteLine), TrayXLine,
                                 Without(Sample, QuoteLine).find("[Software\\\\WormTest\\\\Sub]"));
  // The file is read back without closing either key, so each deletion must already be saved.
  EXPECT_EQ(Expected, ReadFileBytes(Prefix.SystemHive()));
}

// On a 64-bit prefix, KEY_WOW64_32KEY on HKEY_LOCAL_MACHINE selects the Wow64 copy of the Run key.
// A prefix with no win64 marker, or a key under HKEY_CURRENT_USER, has only one view, so the flag
// changes nothing there.
TEST_F(RegistryTest, ThirtyTwoBitViewOfMachineSoftwareOnA64BitPrefix) {
  std::string Win64 =
      HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, true) + RunSection(Wow64Run, true);
  const std::string RunPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\";
  struct TCase {
    const char* Title;
    std::string Hive;
    HKEY Root;
    REGSAM Desired;
    std::string Expected;
  } Cases[] = {
      {"native view", Win64, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS,
       HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, false) + RunSection(Wow64Run, true)},
      {"32-bit view", Win64, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
       HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, true) + RunSection(Wow64Run, false)},
      {"32-bit prefix has one view",
       HiveHeader + RunSection(NativeRun, true) + RunSection(Wow64Run, true), HKEY_LOCAL_MACHINE,
       KEY_ALL_ACCESS | KEY_WOW64_32KEY,
       HiveHeader + RunSection(NativeRun, false) + RunSection(Wow64Run, true)},
      {"user keys have one view", Win64, HKEY_CURRENT_USER, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
       HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, false) + RunSection(Wow64Run, true)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    // Machine keys live in the system hive and user keys in the user hive.
    std::string File = Case.Root == HKEY_LOCAL_MACHINE ? Prefix.SystemHive() : Prefix.UserHive();
    WriteFileBytes(File, Case.Hive);
    HKEY Key = 0;
    ASSERT_EQ(0, Open(Case.Root, RunPath, Case.Desired, &Key));
    EXPECT_EQ(0, Registry.RegDeleteValueA(Key, "TrayX"));
    Registry.RegCloseKey(Key);
    EXPECT_EQ(Case.Expected, ReadFileBytes(File));
    // Removing the file lets each case start from its own hive only.
    unlink(File.c_str());
  }
  // No 32-bit Run key on a 64-bit prefix: the 32-bit view has no such key to open.
  WriteFileBytes(Prefix.SystemHive(), HiveHeader + "#arch=win64\n\n" + RunSection(NativeRun, true));
  HKEY Key = 0;
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND),
            Open(HKEY_LOCAL_MACHINE, RunPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &Key));
}

} // namespace

namespace {

// A damaged file is edited no less carefully: what cannot be read as a value is kept as it is.
// Values after a key line that cannot be read belong to no key that can be named.
TEST(RegistryHiveTest, DamagedLinesAreKeptAndNeverSwallowTheNextValue) {
  const std::string Keep = "\"Keep\"=\"1\"\n";
  struct TCase {
    const char* Title;
    std::string Damaged;
    // Most damage leaves TrayX deletable; only the cases that set 0 expect it to be out of reach.
    int TrayXRemoved = 1;
  } Cases[] = {
      {"unterminated key name", "[Software\\\\Broken\n", 0},
      {"unterminated value name", "\"Broken=\"x\"\n"},
      {"escape at the end of a name", "\"Broken\\"},
      {"value without data", "\"Broken\"\n"},
      {"unterminated string data", "\"Broken\"=\"abc\\\n"},
      {"hex escape without digits", "\"\\x\"=\"x\"\n"},
      {"binary zero", std::string("\"Br\0ken\"=hex:00\n", 15)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Title);
    // The damaged line sits just before TrayX, so a reader that ran past the damage would swallow
    // TrayX and remove or keep the wrong lines.
    std::string Text = HiveHeader + "[Software\\\\Test]\n" + Case.Damaged + "\n" + TrayXLine + Keep;
    TRegistryHive Hive;
    ASSERT_TRUE(Hive.Load(Text));
    // Deleting a missing value must give back the loaded text unchanged byte for byte, damage
    // included.
    EXPECT_EQ(0, Hive.DeleteValue("Software\\Test", "Absent"));
    EXPECT_EQ(Text, Hive.Bytes());
    EXPECT_EQ(Case.TrayXRemoved, Hive.DeleteValue("Software\\Test", "TrayX"));
    EXPECT_EQ(Case.TrayXRemoved != 0 ? Without(Text, TrayXLine) : Text, Hive.Bytes());
  }
}

} // namespace
