/*
 * Checks where the settings file is placed and how it is saved when an ordinary user does the
 * work. The placement test builds bin, cfg and home directories under a fresh temporary directory
 * for each case, hands the tree to the unprivileged user and compares SettingsFileIn's answer with
 * an expected path. The save tests require SaveSettings either to replace the file fully with mode
 * 0600 or to throw "Cannot create file <path>" with the old bytes and mode untouched. In every
 * case nothing but login.inf may be left in the directory.
 */
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"

#include "fixtures/TempDir.h"
#include "fixtures/Unprivileged.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Sorted so that the comparison with an expected list does not depend on directory iteration
// order.
std::vector<std::string> Names(const std::string& Directory) {
  std::vector<std::string> Out;
  for (const auto& Entry : std::filesystem::directory_iterator(Directory))
    Out.push_back(Entry.path().filename().string());
  std::sort(Out.begin(), Out.end());
  return Out;
}

// Masks to the permission, setuid, setgid and sticky bits; a failed stat gives 0, so a missing
// file reads as mode 0.
unsigned Mode(const std::string& Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0 ? St.st_mode & 07777 : 0;
}

TEST(SettingsPlaceTest, BesideTheExecutableOnlyForAPortableCopyOrTheBuildTree) {
  struct Case {
    const char* Name;
    bool ExeDirWritable;
    const char* FileBeside; // what stands at <exe>/login.inf, or null
    bool BuildTree;         // a CMakeCache.txt beside the executable
    const char* Xdg;        // "<cfg>" stands for an absolute directory made by the test
    const char* Expected;
  };
  // The link case shows that an entry named login.inf beside the executable counts even when its
  // target does not exist. The last three cases show that an empty or relative XDG value falls
  // back to home.
  const Case Cases[] = {
      {"build tree", true, nullptr, true, nullptr, "<exe>/login.inf"},
      {"build tree wins over XDG", true, nullptr, true, "<cfg>", "<exe>/login.inf"},
      {"portable copy in a writable directory", true, "file", false, "<cfg>", "<exe>/login.inf"},
      {"portable copy in a read-only directory", false, "file", false, "<cfg>", "<exe>/login.inf"},
      {"portable copy as a dangling link", false, "link", false, "<cfg>", "<exe>/login.inf"},
      {"user prefix: writable bin, XDG set", true, nullptr, false, "<cfg>",
       "<cfg>/veltrane/login.inf"},
      {"user prefix: writable bin, XDG unset", true, nullptr, false, nullptr,
       "<home>/.config/veltrane/login.inf"},
      {"read-only directory, XDG set", false, nullptr, false, "<cfg>", "<cfg>/veltrane/login.inf"},
      {"read-only directory, XDG set with slash", false, nullptr, false, "<cfg>/",
       "<cfg>/veltrane/login.inf"},
      {"read-only directory, XDG unset", false, nullptr, false, nullptr,
       "<home>/.config/veltrane/login.inf"},
      {"read-only directory, XDG empty", false, nullptr, false, "",
       "<home>/.config/veltrane/login.inf"},
      {"read-only directory, XDG relative", false, nullptr, false, "cfg",
       "<home>/.config/veltrane/login.inf"},
  };
  // Every case starts from its own temporary directory, so files from one case cannot decide
  // another.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir("veltrane-place");
    const std::string Exe = Dir.File("bin"), Cfg = Dir.File("cfg"), Home = Dir.File("home");
    for (const std::string& D : {Exe, Cfg, Home})
      ASSERT_EQ(0, mkdir(D.c_str(), 0755));
    if (C.FileBeside && std::string(C.FileBeside) == "file")
      WriteFileBytes(Exe + "/login.inf", "x");
    if (C.FileBeside && std::string(C.FileBeside) == "link") {
      ASSERT_EQ(0, symlink("/nonexistent/login.inf", (Exe + "/login.inf").c_str()));
    }
    if (C.BuildTree)
      WriteFileBytes(Exe + "/CMakeCache.txt", "# build tree\n");
    // The call runs as an ordinary user, for whom mode 0555 on bin really forbids creating files.
    // The directory's mode is set after the handover.
    GiveToUnprivileged(Dir.Path());
    ASSERT_EQ(0, chmod(Exe.c_str(), C.ExeDirWritable ? 0755 : 0555));

    // Replaces only a token at the start of the text. For example, "<cfg>/veltrane/login.inf"
    // becomes Cfg followed by "/veltrane/login.inf". After one replacement the text starts with a
    // real path, so the later tokens cannot match.
    auto Expand = [&](std::string S) {
      for (auto [Token, Value] :
           {std::pair<std::string, std::string>{"<exe>", Exe}, {"<cfg>", Cfg}, {"<home>", Home}})
        if (S.compare(0, Token.size(), Token) == 0)
          S = Value + S.substr(Token.size());
      return S;
    };
    // A null Xdg means the variable is unset and is passed as nullptr. "" stays an empty but
    // non-null string, so empty and unset are tested apart. "cfg" has no token and reaches the
    // call as a relative path.
    const std::string Xdg = C.Xdg ? Expand(C.Xdg) : std::string();
    const std::string Got = RunUnprivileged(
        [&] { return SettingsFileIn(Exe + "/", C.Xdg ? Xdg.c_str() : nullptr, Home.c_str()); });
    EXPECT_EQ(Expand(C.Expected), Got);
  }
}

// The settings are saved as an ordinary user would save them: permissions count.
TEST(SettingsSaveTest, KeepsTheOldFileWholeAndHonoursReadOnly) {
  // DirMode and FileMode are applied after the handover. Saved says whether SaveSettings must
  // succeed.
  struct Case {
    const char* Name;
    unsigned DirMode;
    bool FileExists;
    unsigned FileMode;
    bool LimitFileSize;
    bool Saved;
  };
  const Case Cases[] = {
      {"writable directory and file", 0755, true, 0644, false, true},
      {"writable directory, no file", 0755, false, 0, false, true},
      {"file made read-only in a writable directory", 0755, true, 0400, false, false},
      {"writable file in a read-only directory", 0555, true, 0600, false, true},
      {"read-only directory, no file", 0555, false, 0, false, false},
      {"read-only file in a read-only directory", 0555, true, 0400, false, false},
      {"write fails part way in a read-only directory", 0555, true, 0600, true, false},
      {"write fails part way in a writable directory", 0755, true, 0600, true, false},
  };
  // The new password is longer than the old one, so the new content is longer than OldBytes.
  const std::string OldText = "old.example.com,alice,secret,,";
  const TMailSettings New{"new.example.com", "bob", "a much longer password", "filter"};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir("veltrane-save");
    const std::string Place = Dir.File("dir"), File = Place + "/login.inf";
    ASSERT_EQ(0, mkdir(Place.c_str(), 0755));
    // The old content is written in its encrypted on-disk form, so the failure cases can compare
    // raw bytes.
    const std::string OldBytes = EncryptText(OldText, SettingsKeyStart);
    if (C.FileExists)
      WriteFileBytes(File, OldBytes);
    GiveToUnprivileged(Dir.Path());
    if (C.FileExists) {
      ASSERT_EQ(0, chmod(File.c_str(), C.FileMode));
    }
    ASSERT_EQ(0, chmod(Place.c_str(), C.DirMode));

    const std::string Result = RunUnprivileged([&]() -> std::string {
      if (C.LimitFileSize) {
        // By default SIGXFSZ ends a process that writes past RLIMIT_FSIZE. Ignoring it makes the
        // write fail with an error instead. The limit lets only 4 bytes beyond the old length
        // through, so the longer new content is cut off part way.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit Small;
        getrlimit(RLIMIT_FSIZE, &Small);
        Small.rlim_cur = OldBytes.size() + 4;
        setrlimit(RLIMIT_FSIZE, &Small);
      }
      try {
        SaveSettings(File, New);
        return "saved";
      } catch (const Exception& E) {
        return E.Message();
      }
    });
    // Restores a usable directory for the checks below, whatever DirMode the case used.
    ASSERT_EQ(0, chmod(Place.c_str(), 0755));

    // On success the mode must end as 0600 even when it started as 0644, as in the first case.
    if (C.Saved) {
      EXPECT_EQ("saved", Result);
      TMailSettings Loaded;
      ASSERT_TRUE(LoadSettings(File, Loaded));
      EXPECT_EQ(New.Host, Loaded.Host);
      EXPECT_EQ(New.Password, Loaded.Password);
      EXPECT_EQ(New.FilterText, Loaded.FilterText);
      EXPECT_EQ(0600u, Mode(File));
    } else {
      // On failure a file made 0400 must still be 0400 and hold exactly OldBytes.
      EXPECT_EQ("Cannot create file " + File, Result);
      if (C.FileExists) {
        EXPECT_EQ(OldBytes, ReadFileBytes(File));
        EXPECT_EQ(C.FileMode, Mode(File));
      }
    }
    // Nothing but login.inf is left behind.
    const std::vector<std::string> Expected = C.FileExists || C.Saved
                                                  ? std::vector<std::string>{"login.inf"}
                                                  : std::vector<std::string>{};
    EXPECT_EQ(Expected, Names(Place));
  }
}

// With the directory at 0555 no new file can be created there, so the save can only rewrite the
// existing file. The exact byte comparison proves the file was cut to the shorter length and no
// tail of the old text remains.
TEST(SettingsSaveTest, InPlaceWriteOfShorterContentLeavesNoTail) {
  TTempDir Dir("veltrane-save");
  const std::string Place = Dir.File("dir"), File = Place + "/login.inf";
  ASSERT_EQ(0, mkdir(Place.c_str(), 0755));
  WriteFileBytes(
      File, EncryptText("a.long.host.name.example.com,someone,secret,words,", SettingsKeyStart));
  GiveToUnprivileged(Dir.Path());
  ASSERT_EQ(0, chmod(Place.c_str(), 0555));
  const std::string Result = RunUnprivileged([&]() -> std::string {
    try {
      SaveSettings(File, {"h", "u", "p", ""});
      return "saved";
    } catch (const Exception& E) {
      return E.Message();
    }
  });
  ASSERT_EQ(0, chmod(Place.c_str(), 0755));
  EXPECT_EQ("saved", Result);
  EXPECT_EQ(EncryptText("h,u,p,,", SettingsKeyStart), ReadFileBytes(File));
}

} // namespace
