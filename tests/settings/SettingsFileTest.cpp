/*
 * Tests the settings file. SaveSettings encrypts a comma-separated text of host item, account
 * name, password and filter text into the file. LoadSettingsFile reads it back and reports a
 * status and a reason, which SettingsLoadMessage turns into a message for the user. The fixture
 * gives each test a fresh login.inf in a temporary directory, plus helpers that write or read the
 * plain text through EncryptText and DecryptText with SettingsKeyStart, so cases can be stated as
 * text. The tests cover quoting, hand-written and older files, unreadable files, random bytes, the
 * 1 MiB limit, refusal to save what would not load, failed writes and where the file name comes
 * from.
 */
#include "settings/SettingsFile.h"

#include "fixtures/TempDir.h"
#include "fixtures/Unprivileged.h"
#include "platform/Exception.h"
#include "platform/ExecutablePath.h"
#include "settings/EncryptIt.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>

// Found by argument lookup: TMailSettings lives in the global namespace.
static std::ostream& operator<<(std::ostream& Out, const TMailSettings& S) {
  // Every field is printed, the password included, so a failing EXPECT_EQ on settings shows both
  // sides in full; the enums are printed as ints.
  return Out << "{" << S.Host << "|" << S.User << "|" << S.Password << "|" << S.FilterText << "|"
             << static_cast<int>(S.Security) << "|" << S.Port << "|" << static_cast<int>(S.Protocol)
             << "}";
}

// Compares all seven fields, which lets EXPECT_EQ take whole settings.
static bool operator==(const TMailSettings& A, const TMailSettings& B) {
  return A.Host == B.Host && A.User == B.User && A.Password == B.Password &&
         A.FilterText == B.FilterText && A.Security == B.Security && A.Port == B.Port &&
         A.Protocol == B.Protocol;
}

namespace {

class SettingsFileTest : public testing::Test {
protected:
  TTempDir Dir;
  // File can be initialised from Dir only because Dir is declared first, and members are
  // initialised in declaration order.
  const std::string File = Dir.File("login.inf");

  void WriteText(const std::string& Text) {
    WriteFileBytes(File, EncryptText(Text, SettingsKeyStart));
  }
  std::string ReadText() { return DecryptText(ReadFileBytes(File), SettingsKeyStart); }
};

// Loaded differs from Saved where loading normalises a value.
struct RoundTrip {
  TMailSettings Saved;
  std::string StoredText;
  TMailSettings Loaded;
};

TEST_F(SettingsFileTest, SaveWritesTheTextAndLoadReadsItBack) {
  // The braced settings fill host, account name, password and filter text in that order, and the
  // rest keep their defaults. Worked quoting: a value with a space or a comma is quoted, and inner
  // quotes are doubled, so "quoted" becomes """quoted""". A quote inside "in\"side" is written as
  // it is. In the filter, "\n", "\r" and "\x7f" each become one space, giving "one two  three",
  // which then reads back single-spaced.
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
      {{"h", "\"quoted\"", "x\ty", ""},
       "h,\"\"\"quoted\"\"\",\"x\ty\",,",
       {"h", "\"quoted\"", "x\ty", ""}},
      // Control characters in the filter text are stored as the spaces they read back as.
      {{"h", "u", "p", "one\ntwo\r\x7fthree"},
       "h,u,p,one two  three,",
       {"h", "u", "p", "one two three"}},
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
    // Each case overwrites the file of the previous case.
    SaveSettings(File, C.Saved);
    EXPECT_EQ(C.StoredText, ReadText());
    TMailSettings Loaded;
    ASSERT_TRUE(LoadSettings(File, Loaded));
    EXPECT_EQ(C.Loaded, Loaded);
  }
}

TEST_F(SettingsFileTest, SavingTheLoadedValuesAgainChangesNothing) {
  // The first load normalises these values; after that, saving and loading again must change
  // neither the settings nor the stored bytes.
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

using Status = TSettingsLoadStatus;

// Expected is compared only when Result is not Damaged. Reason must match exactly, and an empty
// reason is expected for Loaded.
struct LoadCase {
  std::string Text;
  Status Result;
  TMailSettings Expected;
  std::string Reason;
};

TEST_F(SettingsFileTest, LoadsFilesNotWrittenByThisProgram) {
  // Worked splitting: an unquoted space ends a value, so "h,u,pass word,," gives the password
  // "pass", and "word" falls into the filter. An unterminated quote runs to the end of the text. A
  // tab inside quotes is kept, while a bare tab before the filter is treated as space. A control
  // character anywhere else makes the file Damaged. A bad host item leaves Host empty but still
  // reads the other items.
  const LoadCase Cases[] = {
      {"a,b,c,,", Status::Loaded, {"a", "b", "c", ""}, ""},
      {"a,b,c", Status::Loaded, {"a", "b", "c", ""}, ""},
      {"h,u,p,  one  two , three ,", Status::Loaded, {"h", "u", "p", "one two three"}, ""},
      // Written unquoted by an older writer: the password is cut at its space.
      {"h,u,pass word,,", Status::Loaded, {"h", "u", "pass", "word"}, ""},
      {"h,u,pass,word,x,", Status::Loaded, {"h", "u", "pass", "word x"}, ""},
      {" h , u , p ", Status::Loaded, {"h", "u", "p", ""}, ""},
      {"h,u,\"unterminated, rest", Status::Loaded, {"h", "u", "unterminated, rest", ""}, ""},
      {"h,u,\"p\tw\",\tf", Status::Loaded, {"h", "u", "p\tw", "f"}, ""},
      // A zero byte ends the text, as it always did; what follows does not count.
      {std::string("h,u,p,f\0\x01\x02garbage", 17), Status::Loaded, {"h", "u", "p", "f"}, ""},
      {",,c,d,", Status::NoHost, {"", "", "c", "d"}, "names no host"},
      {"a,b", Status::Damaged, {}, "lacks the password"},
      {"a,b,", Status::Damaged, {}, "lacks the password"},
      {"only", Status::Damaged, {}, "lacks the account name and password"},
      {"", Status::Damaged, {}, "is empty"},
      {"   ", Status::Damaged, {}, "is empty"},
      {std::string("a,b\0,c,d", 8), Status::Damaged, {}, "lacks the password"},
      {"h,u,p\r\n", Status::Damaged, {}, "contains control characters"},
      {"h,u,\"p\x01\",", Status::Damaged, {}, "contains control characters"},
      {"h,u,p,\x7f", Status::Damaged, {}, "contains control characters"},
      // The host item is the one at fault; the other items are still read.
      {"mail.test:70000,u,p,f",
       Status::BadHostItem,
       {"", "u", "p", "f"},
       "the port 70000 is not between 1 and 65535"},
      {"pop4://x,u,p",
       Status::BadHostItem,
       {"", "u", "p", ""},
       "unknown connection type \"pop4\"; known are pop3s, starttls, imaps, imap+starttls and "
       "imap"},
      {"\"my mail\",u,p",
       Status::BadHostItem,
       {"", "u", "p", ""},
       "the host \"my mail\" contains a space"},
      {"::1,u,p",
       Status::BadHostItem,
       {"", "u", "p", ""},
       "an IPv6 address must be written in brackets, as [::1]"},
  };
  for (const LoadCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    WriteText(C.Text);
    // The prefill shows that a Damaged load writes nothing into the settings, while every other
    // status sets all four strings.
    TMailSettings Loaded{"untouched", "untouched", "untouched", "untouched"};
    const TSettingsLoad Load = LoadSettingsFile(File, Loaded);
    EXPECT_EQ(C.Result, Load.Status);
    EXPECT_EQ(C.Reason, Load.Reason);
    if (C.Result == Status::Damaged)
      EXPECT_EQ((TMailSettings{"untouched", "untouched", "untouched", "untouched"}), Loaded);
    else
      EXPECT_EQ(C.Expected, Loaded);
    // The simple form says whether the settings were read with a usable host or none.
    TMailSettings Simple;
    // LoadSettings returns true only for Loaded or NoHost.
    EXPECT_EQ(C.Result == Status::Loaded || C.Result == Status::NoHost, LoadSettings(File, Simple));
  }
}

TEST_F(SettingsFileTest, WhyNothingCouldBeReadIsToldApart) {
  TMailSettings Loaded;
  TSettingsLoad Load = LoadSettingsFile(File, Loaded);
  EXPECT_EQ(Status::Missing, Load.Status);
  EXPECT_EQ("does not exist", Load.Reason);
  // A path under a file that does not exist is also Missing rather than Unreadable.
  EXPECT_EQ(Status::Missing, LoadSettingsFile(File + "/login.inf", Loaded).Status);

  // A FIFO in the file's place must not block the load.
  ASSERT_EQ(0, mkfifo(File.c_str(), 0600));
  Load = LoadSettingsFile(File, Loaded);
  EXPECT_EQ(Status::Unreadable, Load.Status);
  EXPECT_EQ("is not a regular file", Load.Reason);
  // The FIFO is removed so the same name can be reused for the directory case.
  unlink(File.c_str());

  ASSERT_EQ(0, mkdir(File.c_str(), 0700));
  Load = LoadSettingsFile(File, Loaded);
  EXPECT_EQ(Status::Unreadable, Load.Status);
  EXPECT_EQ("is a directory", Load.Reason);
  rmdir(File.c_str());

  // Permissions count only for an ordinary account.
  SaveSettings(File, {"h", "u", "p", ""});
  GiveToUnprivileged(Dir.Path());
  // Mode 0 stops reading only for a non-root account, which is why the load runs through
  // RunUnprivileged.
  ASSERT_EQ(0, chmod(File.c_str(), 0));
  const std::string Seen = RunUnprivileged([&] {
    TMailSettings S;
    const TSettingsLoad L = LoadSettingsFile(File, S);
    // The status number and reason are joined into one string, so a single comparison covers both.
    return std::to_string(static_cast<int>(L.Status)) + " " + L.Reason;
  });
  EXPECT_EQ(std::to_string(static_cast<int>(Status::Unreadable)) + " Permission denied", Seen);
}

TEST_F(SettingsFileTest, MessagesNameTheFileAndWhatToDo) {
  // Each TSettingsLoad gives status, reason and field. Missing and Damaged advise saving again
  // from the Settings menu, BadHostItem advises correcting the host there, NoHost gives no advice,
  // and Loaded gives an empty message.
  const std::pair<TSettingsLoad, std::string> Cases[] = {
      {{Status::Loaded, "", TServerField::Host}, ""},
      {{Status::Missing, "does not exist", TServerField::Host},
       "/x/login.inf does not exist; save the account settings from the window's Settings menu"},
      {{Status::Unreadable, "is a directory", TServerField::Host},
       "/x/login.inf is a directory, not the settings file"},
      {{Status::Unreadable, "Permission denied", TServerField::Host},
       "/x/login.inf cannot be read: Permission denied"},
      {{Status::Damaged, "contains control characters", TServerField::Host},
       "/x/login.inf is damaged (it contains control characters); save the account settings "
       "again from the window's Settings menu"},
      {{Status::BadHostItem, "the port 0 is not between 1 and 65535", TServerField::Port},
       "the host in /x/login.inf is not usable: the port 0 is not between 1 and 65535; correct "
       "it in the window's Settings menu"},
      {{Status::NoHost, "names no host", TServerField::Host}, "/x/login.inf names no host"},
  };
  for (const auto& [Load, Message] : Cases)
    EXPECT_EQ(Message, SettingsLoadMessage("/x/login.inf", Load));
}

// No version of the program wrote such a file, and random bytes almost never look like one;
// there is no checksum, so this rests on the content alone.
TEST_F(SettingsFileTest, RandomBytesAreDamagedNotSettings) {
  // A fixed seed makes every run use the same bytes.
  std::mt19937 Random(42);
  // 16 << 20 is 16 MiB, well past the size limit, while 1 and 7 bytes are too short for three
  // items.
  for (size_t Size : {size_t(1), size_t(7), size_t(4096), size_t(16) << 20}) {
    std::string Bytes(Size, '\0');
    for (char& C : Bytes)
      C = static_cast<char>(Random());
    WriteFileBytes(File, Bytes);
    TMailSettings Loaded;
    const TSettingsLoad Load = LoadSettingsFile(File, Loaded);
    EXPECT_NE(Status::Loaded, Load.Status) << Size;
    EXPECT_NE(Status::NoHost, Load.Status) << Size;
  }
  // The 3000 short files are written raw, not encrypted, so the text the load decrypts is random.
  // The host must always come back empty.
  for (int Round = 0; Round < 3000; ++Round) {
    std::string Bytes(1 + Random() % 200, '\0');
    for (char& C : Bytes)
      C = static_cast<char>(Random());
    WriteFileBytes(File, Bytes);
    TMailSettings Loaded;
    const TSettingsLoad Load = LoadSettingsFile(File, Loaded);
    // Random text can give a bad host item but must never give a usable one, nor the empty first
    // item that means NoHost.
    ASSERT_TRUE(Load.Status == Status::Damaged || Load.Status == Status::BadHostItem)
        << "round " << Round << ": " << static_cast<int>(Load.Status);
    EXPECT_TRUE(Loaded.Host.empty());
  }
  // A large text of many items: three values and a long filter.
  std::string Big = "h,u,p";
  for (int I = 0; I < 200000; ++I)
    Big += ",w";
  WriteText(Big);
  TMailSettings Loaded;
  ASSERT_TRUE(LoadSettings(File, Loaded));
  EXPECT_EQ(200000u * 2 - 1, Loaded.FilterText.size());
  // Beyond 1 MiB a file is no settings file, however well formed.
  while (Big.size() <= (1u << 20))
    Big += ",w";
  WriteText(Big);
  const TSettingsLoad Load = LoadSettingsFile(File, Loaded);
  EXPECT_EQ(Status::Damaged, Load.Status);
  EXPECT_EQ("is far too large for a settings file", Load.Reason);
}

// What would not load back is not written, and the file there stays as it was.
TEST_F(SettingsFileTest, SettingsThatWouldNotLoadAreNotSaved) {
  // Each setting would fail to load back, and the reason is shown after a fixed prefix. A
  // bracketed IPv6 host is refused here, because the settings take the bare form and the brackets
  // belong to the item.
  const std::pair<TMailSettings, std::string> Cases[] = {
      {{"my mail", "u", "p", ""}, "the host \"my mail\" contains a space"},
      {{"[::1]", "u", "p", ""}, "\"[::1]\" is not an IPv6 address"},
      {{"h", "line\nbreak", "p", ""}, "the account name contains a control character"},
      {{"h", "u", "p\x7f", ""}, "the password contains a control character"},
      {{"h", "u", "p", "", TMailSecurity::SslTls, 0}, "the port 0 is not between 1 and 65535"},
  };
  SaveSettings(File, {"old.example.com", "alice", "secret", ""});
  // The original bytes, which each refused save must leave unchanged.
  const std::string Before = ReadFileBytes(File);
  for (const auto& [Settings, Reason] : Cases) {
    SCOPED_TRACE(Reason);
    try {
      SaveSettings(File, Settings);
      ADD_FAILURE() << "saved";
    } catch (const Exception& E) {
      EXPECT_EQ("The settings were not saved: " + Reason, E.Message());
    }
    EXPECT_EQ(Before, ReadFileBytes(File));
  }
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileWhole) {
  SaveSettings(File, {"old.example.com", "alice", "secret", ""});
  const std::string Before = ReadFileBytes(File);

  // A file size limit makes the write fail part way through; root cannot be stopped by
  // permissions.
  struct rlimit Old;
  // The soft file-size limit is cut to 16 bytes, less than the new encrypted text needs. SIGXFSZ
  // is ignored so that passing the limit makes the write return an error instead of ending the
  // process. Both are restored before any EXPECT, so later tests run unaffected.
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
    // A failed write reports the same message as a missing directory.
    EXPECT_EQ("Cannot create file " + File, E.Message());
  }
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);

  EXPECT_TRUE(Raised);
  // The old bytes must be intact even though the write failed part way, and they must still load.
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
  // Two directory levels are missing, and the save must not create them.
  const std::string Missing = Dir.File("no/such/login.inf");
  try {
    SaveSettings(Missing, {"h", "u", "p", ""});
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ("Cannot create file " + Missing, E.Message());
  }
}

// The test programs run from a subdirectory of the build tree, where CMake keeps no
// CMakeCache.txt: they count as installed, and the configuration directory is made for them.
TEST(SettingsFileNameTest, AnInstalledProgramMakesItsPrivateConfigurationDirectory) {
  // The directory is joined directly to file names, so it must end with a separator.
  const std::string ExeDirectory = ExecutableDirectory();
  struct stat St;
  ASSERT_NE(0, stat((ExeDirectory + "CMakeCache.txt").c_str(), &St)) << ExeDirectory;
  // With no login.inf beside the executable either, the name has to come from the configuration
  // directory.
  ASSERT_NE(0, lstat((ExeDirectory + "login.inf").c_str(), &St)) << ExeDirectory;
  TTempDir Dir;
  // The value is copied into Old before setenv, because setenv may invalidate the pointer getenv
  // returned. The variable is restored before any EXPECT, so other tests see the original
  // environment.
  const char* Saved = std::getenv("XDG_CONFIG_HOME");
  const std::string Old = Saved ? Saved : "";
  // Neither level of "new/config" exists yet, so SettingsFileName has to create the directories
  // itself.
  const std::string Config = Dir.File("new/config");
  setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
  const std::string Name = SettingsFileName();
  if (Saved)
    setenv("XDG_CONFIG_HOME", Old.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Config + "/veltrane/login.inf", Name);
  ASSERT_EQ(0, stat((Config + "/veltrane").c_str(), &St));
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  // Masking with 07777 keeps only the permission bits, which must be exactly 0700.
  EXPECT_EQ(0700u, St.st_mode & 07777);
  EXPECT_NE(0, stat(Name.c_str(), &St)) << "the file itself is made only when saved";
}

} // namespace
