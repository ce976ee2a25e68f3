#include "settings/SettingsFile.h"

#include "fixtures/TempDir.h"
#include "platform/Exception.h"
#include "settings/EncryptIt.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>

// Found by argument lookup: TMailSettings lives in the global namespace.
static std::ostream& operator<<(std::ostream& Out, const TMailSettings& S) {
  return Out << "{" << S.Host << "|" << S.User << "|" << S.Password << "|" << S.FilterText << "|"
             << static_cast<int>(S.Security) << "|" << S.Port << "}";
}

static bool operator==(const TMailSettings& A, const TMailSettings& B) {
  return A.Host == B.Host && A.User == B.User && A.Password == B.Password &&
         A.FilterText == B.FilterText && A.Security == B.Security && A.Port == B.Port;
}

namespace {

class SettingsFileTest : public testing::Test {
protected:
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");

  void WriteText(const std::string& Text) {
    WriteFileBytes(File, EncryptText(Text, SettingsKeyStart));
  }
  std::string ReadText() { return DecryptText(ReadFileBytes(File), SettingsKeyStart); }
};

struct RoundTrip {
  TMailSettings Saved;
  std::string StoredText;
  TMailSettings Loaded;
};

TEST_F(SettingsFileTest, SaveWritesTheTextAndLoadReadsItBack) {
  const RoundTrip Cases[] = {
      {{"pop.example.com", "alice", "s3cret", "Re: hello"},
       "pop.example.com,alice,s3cret,Re: hello,",
       {"pop.example.com", "alice", "s3cret", "Re: hello"}},
      {{"127.0.0.1", "bob", "pw", ""}, "127.0.0.1,bob,pw,,", {"127.0.0.1", "bob", "pw", ""}},
      {{"", "", "", ""}, ",,,,", {"", "", "", ""}},
      {{"host", "", "", ""}, "host,,,,", {"host", "", "", ""}},
      // Values that would not read back unquoted are quoted.
      {{"h", "u", "pass word", ""}, "h,u,\"pass word\",,", {"h", "u", "pass word", ""}},
      {{"h", "u", "a,b", ""}, "h,u,\"a,b\",,", {"h", "u", "a,b", ""}},
      {{" h ", "\"quoted\"", "x\ty", ""},
       "\" h \",\"\"\"quoted\"\"\",\"x\ty\",,",
       {" h ", "\"quoted\"", "x\ty", ""}},
      {{"h", "in\"side", "p", ""}, "h,in\"side,p,,", {"h", "in\"side", "p", ""}},
      // The filter text is stored as it is and read back as single-spaced words.
      {{"h", "u", "p", "one  two,three"},
       "h,u,p,one  two,three,",
       {"h", "u", "p", "one two three"}},
      {{"h", "u", "p", "  padded  "}, "h,u,p,  padded  ,", {"h", "u", "p", "padded"}},
      // A zero byte cannot be stored: the value ends there and the others stay intact.
      {{std::string("a\0b", 3), "u", std::string("p\0", 2), std::string("f\0g", 3)},
       "a,u,p,f,",
       {"a", "u", "p", "f"}},
  };
  for (const RoundTrip& C : Cases) {
    SCOPED_TRACE(C.StoredText);
    SaveSettings(File, C.Saved);
    EXPECT_EQ(C.StoredText, ReadText());
    TMailSettings Loaded;
    ASSERT_TRUE(LoadSettings(File, Loaded));
    EXPECT_EQ(C.Loaded, Loaded);
  }
}

TEST_F(SettingsFileTest, SavingTheLoadedValuesAgainChangesNothing) {
  SaveSettings(File, {"h", " u ", "p,w", "a  b, c"});
  TMailSettings First;
  ASSERT_TRUE(LoadSettings(File, First));
  SaveSettings(File, First);
  const std::string Stored = ReadText();
  TMailSettings Second;
  ASSERT_TRUE(LoadSettings(File, Second));
  SaveSettings(File, Second);
  EXPECT_EQ(First, Second);
  EXPECT_EQ(Stored, ReadText());
}

struct LoadCase {
  std::string Text;
  bool Ok;
  TMailSettings Expected;
};

TEST_F(SettingsFileTest, LoadsFilesNotWrittenByThisProgram) {
  const LoadCase Cases[] = {
      {"a,b,c,,", true, {"a", "b", "c", ""}},
      {"a,b,c", true, {"a", "b", "c", ""}},
      {",,c,d,", true, {"", "", "c", "d"}},
      {"h,u,p,  one  two , three ,", true, {"h", "u", "p", "one two three"}},
      // Written unquoted by an older writer: the password is cut at its space.
      {"h,u,pass word,,", true, {"h", "u", "pass", "word"}},
      {"h,u,pass,word,x,", true, {"h", "u", "pass", "word x"}},
      {" h , u , p ", true, {"h", "u", "p", ""}},
      {"h,u,\"unterminated, rest", true, {"h", "u", "unterminated, rest", ""}},
      {"a,b", false, {}},
      {"a,b,", false, {}},
      {"only", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {std::string("a,b\0,c,d", 8), false, {}},
  };
  for (const LoadCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    WriteText(C.Text);
    TMailSettings Loaded;
    EXPECT_EQ(C.Ok, LoadSettings(File, Loaded));
    if (C.Ok) {
      EXPECT_EQ(C.Expected, Loaded);
    }
  }
}

TEST_F(SettingsFileTest, MissingFileOrNonFileFailsQuietly) {
  TMailSettings Loaded;
  EXPECT_FALSE(LoadSettings(File, Loaded));
  ASSERT_EQ(0, mkfifo(File.c_str(), 0600));
  // A FIFO in the file's place must not block the load.
  EXPECT_FALSE(LoadSettings(File, Loaded));
  unlink(File.c_str());
  ASSERT_EQ(0, mkdir(File.c_str(), 0700));
  EXPECT_FALSE(LoadSettings(File, Loaded));
}

TEST_F(SettingsFileTest, AnyFileContentLoadsWithoutHarm) {
  std::mt19937 Random(42);
  for (size_t Size : {size_t(1), size_t(7), size_t(4096), size_t(16) << 20}) {
    std::string Bytes(Size, '\0');
    for (char& C : Bytes)
      C = static_cast<char>(Random());
    WriteFileBytes(File, Bytes);
    TMailSettings Loaded;
    LoadSettings(File, Loaded);
  }
  // A large text of many items: three values and a long filter.
  std::string Big = "h,u,p";
  for (int I = 0; I < 200000; ++I)
    Big += ",w";
  WriteText(Big);
  TMailSettings Loaded;
  ASSERT_TRUE(LoadSettings(File, Loaded));
  EXPECT_EQ(200000u * 2 - 1, Loaded.FilterText.size());
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileWhole) {
  SaveSettings(File, {"old.example.com", "alice", "secret", ""});
  const std::string Before = ReadFileBytes(File);

  // A file size limit makes the write fail part way through; root cannot be stopped by
  // permissions.
  struct rlimit Old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &Old));
  auto OldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Old;
  Small.rlim_cur = 16;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &Small));
  bool Raised = false;
  try {
    SaveSettings(File, {"new.example.com", "bob", "a much longer password", "x"});
  } catch (const Exception& E) {
    Raised = true;
    EXPECT_EQ("Cannot create file " + File, E.Message());
  }
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);

  EXPECT_TRUE(Raised);
  EXPECT_EQ(Before, ReadFileBytes(File));
  TMailSettings Loaded;
  ASSERT_TRUE(LoadSettings(File, Loaded));
  EXPECT_EQ("old.example.com", Loaded.Host);
  // Only login.inf is left in the directory.
  rmdir(Dir.Path().c_str());
  unlink(File.c_str());
  EXPECT_EQ(0, rmdir(Dir.Path().c_str())) << "a temporary file was left behind";
}

TEST_F(SettingsFileTest, SaveIntoMissingDirectoryRaises) {
  const std::string Missing = Dir.File("no/such/login.inf");
  try {
    SaveSettings(Missing, {"h", "u", "p", ""});
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ("Cannot create file " + Missing, E.Message());
  }
}

TEST(SettingsFileNameTest, IsLoginInfBesideTheExecutable) {
  const std::string Name = SettingsFileName();
  const std::string Suffix = "/login.inf";
  ASSERT_GT(Name.size(), Suffix.size());
  EXPECT_EQ(Suffix, Name.substr(Name.size() - Suffix.size()));
  const std::string Dir = Name.substr(0, Name.size() - Suffix.size() + 1);
  struct stat St;
  EXPECT_EQ(0, stat((Dir + "test_settings").c_str(), &St)) << Dir;
}

} // namespace
