/*
 * Checks the file helpers against a real temporary directory. ReadWholeFile accepts only regular
 * files, also through a symlink, and leaves its output empty on failure. ReplaceFileAtomically and
 * OverwriteFileInPlace refuse anything but a regular file and leave no extra directory entries.
 * The fixture clears the umask for each test and restores it afterwards, so the modes observed are
 * the ones the helpers set. Under TReplaceMode, OwnerOnly always ends at 0600, while KeepExisting
 * keeps an existing file's mode and uses 0600 for a new one.
 */
#include "platform/Files.h"

#include "fixtures/TempDir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

using namespace std::string_literals;

// Lists the directory's names without "." and "..", so tests can show that nothing was added or
// left behind.
std::set<std::string> Entries(const std::string& Directory) {
  std::set<std::string> Names;
  if (DIR* D = opendir(Directory.c_str())) {
    while (dirent* E = readdir(D))
      if (std::string(E->d_name) != "." && std::string(E->d_name) != "..")
        Names.insert(E->d_name);
    closedir(D);
  }
  return Names;
}

mode_t ModeOf(const std::string& Path) {
  struct stat Info;
  EXPECT_EQ(0, stat(Path.c_str(), &Info)) << Path;
  // Keeps the permission and special bits and drops the file type.
  return Info.st_mode & 07777;
}

// A permissive umask shows whether the helper sets the mode itself.
class FilesTest : public ::testing::Test {
protected:
  // umask(0) returns the previous mask, which TearDown puts back.
  void SetUp() override { FOldMask = umask(0); }
  void TearDown() override { umask(FOldMask); }

  TTempDir Dir{"files"};
  mode_t FOldMask = 0;
};

TEST_F(FilesTest, ReadsRegularFilesWholeAndRefusesEverythingElse) {
  // Larger than one read, with zero bytes inside.
  std::string Big;
  // I % 251 cycles through 251 values including 0, so zero bytes appear all through the content.
  for (int I = 0; I < 200000; ++I)
    Big += static_cast<char>(I % 251);
  WriteFileBytes(Dir.File("big"), Big);
  WriteFileBytes(Dir.File("empty"), "");
  ASSERT_EQ(0, mkfifo(Dir.File("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(Dir.File("dir").c_str(), 0700));
  ASSERT_EQ(0, symlink(Dir.File("big").c_str(), Dir.File("link").c_str()));

  struct TCase {
    std::string Path;
    bool Ok;
    std::string Bytes;
  };
  const TCase Cases[] = {
      {Dir.File("big"), true, Big},
      {Dir.File("empty"), true, ""},
      {Dir.File("link"), true, Big},
      {Dir.File("absent"), false, ""},
      // A FIFO without a writer would block a plain open and read.
      {Dir.File("fifo"), false, ""},
      {Dir.File("dir"), false, ""},
      {"/dev/zero", false, ""},
  };
  for (const TCase& C : Cases) {
    // Starting from non-empty text shows the helper replaces the output, and leaves it empty on
    // failure.
    std::string Bytes = "left over";
    EXPECT_EQ(C.Ok, ReadWholeFile(C.Path, Bytes)) << C.Path;
    EXPECT_EQ(C.Bytes, Bytes) << C.Path;
  }
}

TEST_F(FilesTest, ReadsProcessFilesThatReportNoSize) {
  std::string Bytes;
  // Files under /proc report a size of 0 even though they have content, so the reader must read to
  // the end instead of relying on the size.
  ASSERT_TRUE(ReadWholeFile("/proc/self/cmdline", Bytes));
  EXPECT_NE(std::string::npos, Bytes.find("test_platform"));
}

TEST_F(FilesTest, ReplacesWithTheModeEachRuleAsksFor) {
  struct TCase {
    TReplaceMode Mode;
    bool Exists;
    mode_t Before;
    mode_t After;
  };
  const TCase Cases[] = {
      {TReplaceMode::OwnerOnly, false, 0, 0600},
      {TReplaceMode::OwnerOnly, true, 0644, 0600},
      {TReplaceMode::KeepExisting, false, 0, 0600},
      {TReplaceMode::KeepExisting, true, 0640, 0640},
      {TReplaceMode::KeepExisting, true, 0444, 0444},
  };
  for (const TCase& C : Cases) {
    const std::string File = Dir.File("file");
    // Each case starts from nothing; unlink simply fails when the file is absent.
    unlink(File.c_str());
    if (C.Exists) {
      WriteFileBytes(File, "old contents that are longer");
      ASSERT_EQ(0, chmod(File.c_str(), C.Before));
    }
    // The content holds a zero byte, so it must be written by its length and not as a C string.
    ASSERT_TRUE(ReplaceFileAtomically(File, "new\0bytes"s, C.Mode)) << C.Before;
    EXPECT_EQ("new\0bytes"s, ReadFileBytes(File));
    EXPECT_EQ(C.After, ModeOf(File)) << std::oct << C.Before;
    // Only "file" remains, so the replace left no other entry behind.
    EXPECT_EQ(std::set<std::string>{"file"}, Entries(Dir.Path()));
  }
}

TEST_F(FilesTest, LinkIsFollowedOnlyWhenKeepingTheExistingFile) {
  const std::string File = Dir.File("target");
  const std::string Link = Dir.File("link");
  WriteFileBytes(File, "old");
  ASSERT_EQ(0, chmod(File.c_str(), 0640));
  ASSERT_EQ(0, symlink(File.c_str(), Link.c_str()));

  // KeepExisting writes through the link: the link stays, and the target gets the content and
  // keeps 0640.
  ASSERT_TRUE(ReplaceFileAtomically(Link, "kept", TReplaceMode::KeepExisting));
  struct stat Info;
  ASSERT_EQ(0, lstat(Link.c_str(), &Info));
  EXPECT_TRUE(S_ISLNK(Info.st_mode));
  EXPECT_EQ("kept", ReadFileBytes(File));
  EXPECT_EQ(0640u, ModeOf(File));

  // OwnerOnly replaces the link itself with a regular 0600 file and leaves the old target
  // untouched.
  ASSERT_TRUE(ReplaceFileAtomically(Link, "own", TReplaceMode::OwnerOnly));
  ASSERT_EQ(0, lstat(Link.c_str(), &Info));
  EXPECT_TRUE(S_ISREG(Info.st_mode));
  EXPECT_EQ(0600u, Info.st_mode & 07777);
  EXPECT_EQ("own", ReadFileBytes(Link));
  EXPECT_EQ("kept", ReadFileBytes(File));
}

TEST_F(FilesTest, NothingButARegularFileIsReplaced) {
  ASSERT_EQ(0, mkfifo(Dir.File("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(Dir.File("dir").c_str(), 0700));
  ASSERT_EQ(0, symlink(Dir.File("fifo").c_str(), Dir.File("to-fifo").c_str()));
  const std::set<std::string> Before = Entries(Dir.Path());
  for (const char* Name : {"fifo", "dir", "to-fifo", "no/such/dir/file"})
    for (TReplaceMode Mode : {TReplaceMode::OwnerOnly, TReplaceMode::KeepExisting}) {
      // OwnerOnly would replace this link, so it is not one of the refusals.
      if (Mode == TReplaceMode::OwnerOnly && std::string(Name) == "to-fifo")
        continue; // the link itself is what this rule replaces
      EXPECT_FALSE(ReplaceFileAtomically(Dir.File(Name), "x", Mode)) << Name;
    }
  // Every refusal leaves the directory exactly as it was, with no stray files.
  EXPECT_EQ(Before, Entries(Dir.Path()));
  struct stat Info;
  ASSERT_EQ(0, lstat(Dir.File("fifo").c_str(), &Info));
  EXPECT_TRUE(S_ISFIFO(Info.st_mode));
}

TEST_F(FilesTest, OverwritesInPlaceAndKeepsTheFileWholeOnFailure) {
  const std::string File = Dir.File("file");
  const std::string Twin = Dir.File("twin");
  WriteFileBytes(File, "old content, longer than the new");
  ASSERT_EQ(0, chmod(File.c_str(), 0640));
  // A second name of the same file sees what an in-place write puts there.
  ASSERT_EQ(0, link(File.c_str(), Twin.c_str()));

  // The hard link sees the new content, so the same file was written in place rather than replaced
  // under the name.
  ASSERT_TRUE(OverwriteFileInPlace(File, "short", TReplaceMode::KeepExisting));
  EXPECT_EQ("short", ReadFileBytes(Twin));
  EXPECT_EQ(0640u, ModeOf(File));
  const std::string Long(100000, 'x');
  ASSERT_TRUE(OverwriteFileInPlace(File, Long, TReplaceMode::OwnerOnly));
  EXPECT_EQ(Long, ReadFileBytes(Twin));
  EXPECT_EQ(0600u, ModeOf(File));
  EXPECT_EQ((std::set<std::string>{"file", "twin"}), Entries(Dir.Path()));

  // No room for the new content: the old one stays as it was.
  struct rlimit Old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &Old));
  // Ignoring SIGXFSZ turns going over the size limit into a failed write instead of ending the
  // process.
  auto OldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Old;
  // The 200000-byte limit is above the 100000 bytes already there but below the 300000 to be
  // written.
  Small.rlim_cur = 200000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &Small));
  const bool Written =
      OverwriteFileInPlace(File, std::string(300000, 'y'), TReplaceMode::OwnerOnly);
  // The limit and handler are restored before any check, so a failing expectation cannot leave
  // them changed.
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);
  EXPECT_FALSE(Written);
  // All 100000 x's remain after the failed overwrite.
  EXPECT_EQ(Long, ReadFileBytes(File));

  ASSERT_EQ(0, mkfifo(Dir.File("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(Dir.File("dir").c_str(), 0700));
  for (const char* Name : {"absent", "fifo", "dir"})
    EXPECT_FALSE(OverwriteFileInPlace(Dir.File(Name), "x", TReplaceMode::OwnerOnly)) << Name;
}

TEST(BaseName, IsWhatFollowsTheLastSlash) {
  const std::pair<std::string, std::string> Cases[] = {
      {"/usr/bin/wine64", "wine64"},
      {"winppr32.exe", "winppr32.exe"},
      {"/dir/", ""},
      {"", ""},
      {"C:\\windows\\winppr32.exe", "C:\\windows\\winppr32.exe"},
  };
  // Only '/' separates parts: a trailing slash gives an empty name, and a backslash path comes
  // back whole.
  for (const auto& [Path, Name] : Cases)
    EXPECT_EQ(Name, BaseName(Path)) << Path;
}

} // namespace
