/*
 * Builds a small Wine prefix for disinfection tests: hive texts in Wine's text format, and
 * TTestPrefix, which creates drive_c/windows in a temporary directory and places and checks files
 * there. A test writes the hives and the worm's files through TTestPrefix, runs the disinfection,
 * and then compares each hive with the same text built with WithTrayX false.
 */
#pragma once

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

// Hive texts in Wine's format. TrayX lines are kept apart so that a test can build the hive
// it expects after their removal.
inline const std::string HiveHeader = "WINE REGISTRY Version 2\n"
                                      ";; All keys relative to REGISTRY\\\\Machine\n"
                                      "\n";
inline const std::string TrayXLine = "\"TrayX\"=\"C:\\\\windows\\\\winppr32.exe\"\n";

// A section is the key line, a time line, Audio, TrayX only when WithTrayX, a Zeta dword and a
// blank line, so RunSection(K, true) with TrayXLine cut out equals RunSection(K, false) byte for
// byte.
inline std::string RunSection(const std::string& Key, bool WithTrayX) {
  return "[" + Key + "] 1797079092\n#time=1dd8a35a68ad1f4\n\"Audio\"=\"C:\\\\mixer.exe\"\n" +
         (WithTrayX ? TrayXLine : std::string()) + "\"Zeta\"=dword:00000001\n\n";
}

// Separators are doubled because a key name is written escaped inside the hive file.
inline const std::string NativeRun = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run";
inline const std::string Wow64Run =
    "Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run";

// Sections outside the Run keys that must come through untouched: a hex value continued over
// several lines, a name with an escaped quote, and a TrayX value that is not in a Run key.
inline const std::string OtherSections =
    "[Software\\\\WormTest] 1797079100\n"
    "\"BigBin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
    "  61,62,63,64,65,66,67,68,69,6a,6b,6c,6d,6e,6f,70,71,72,73,74,75,76,77\n"
    "\"Quote\\\"Name\"=\"say \\\"hi\\\" \\xfc \\x20ac\"\n"
    "\"TrayX\"=\"not the Run key\"\n";

// A Wine prefix made for one test: <dir>/drive_c/windows, system.reg and user.reg.
class TTestPrefix {
public:
  // drive_c is made first because mkdir does not create parents; a failure is recorded but does
  // not end the test.
  TTestPrefix() {
    EXPECT_EQ(0, mkdir((FDir.Path() + "/drive_c").c_str(), 0755));
    EXPECT_EQ(0, mkdir(Windows().c_str(), 0755));
  }
  const std::string& Path() const { return FDir.Path(); }
  std::string Windows() const { return FDir.Path() + "/drive_c/windows"; }
  std::string WindowsFile(const std::string& Name) const { return Windows() + "/" + Name; }
  std::string SystemHive() const { return FDir.File("system.reg"); }
  std::string UserHive() const { return FDir.File("user.reg"); }
  void PutFile(const std::string& Name) { WriteFileBytes(WindowsFile(Name), "MZ worm"); }
  // lstat counts a dangling symbolic link as present.
  bool Has(const std::string& Name) const {
    struct stat Info;
    return lstat(WindowsFile(Name).c_str(), &Info) == 0;
  }

private:
  TTempDir FDir{"prefix"};
};
