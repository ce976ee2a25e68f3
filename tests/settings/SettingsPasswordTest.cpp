/*
 * Tests TSettingsPassword, which keeps the account password either in the settings file (with the
 * file's password item) or in a desktop keyring (leaving that item empty). TMemoryKeyring stands
 * in for the keyring. It is keyed by the host item as the file writes it and the account name,
 * answers each operation with a configurable status, and records each Lookup, Store and Remove as
 * a line in Calls; the tests compare Calls exactly to pin down which calls happen and in what
 * order. A TSettingsPassword is first given the settings through Read, which may fill in the
 * password from the keyring. Save then writes the file and stores, moves or removes the keyring
 * entry, going on from what it last saved.
 */
#include "settings/SettingsPassword.h"

#include "fixtures/TempDir.h"
#include "platform/Exception.h"
#include "settings/EncryptIt.h"
#include "settings/MemoryKeyring.h"
#include "settings/SettingsFile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Turns a place into text, so EXPECT_STREQ prints a readable name on failure.
const char* PlaceName(TPasswordPlace Place) {
  return Place == TPasswordPlace::Keyring ? "Keyring" : "File";
}

class SettingsPasswordTest : public testing::Test {
protected:
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  // The keyring shared by a test unless a case makes its own.
  TMemoryKeyring Keyring;

  void WriteText(const std::string& Text) {
    WriteFileBytes(File, EncryptText(Text, SettingsKeyStart));
  }
  std::string ReadText() { return DecryptText(ReadFileBytes(File), SettingsKeyStart); }

  // Reads the file as the dialog does, through Password.
  TMailSettings ReadFile(TSettingsPassword& Password, TPasswordRead* Read = nullptr) {
    TMailSettings Settings;
    const TSettingsLoadStatus Status = LoadSettingsFile(File, Settings).Status;
    EXPECT_TRUE(Status == TSettingsLoadStatus::Loaded || Status == TSettingsLoadStatus::NoHost);
    const TPasswordRead Result = Password.Read(Settings, true);
    if (Read != nullptr)
      *Read = Result;
    return Settings;
  }
};

// What an empty password item comes to, for each answer of the keyring; the entry is looked up
// under the host item as the file writes it and the account name.
TEST_F(SettingsPasswordTest, AnEmptyPasswordItemIsLookedUpInTheKeyring) {
  // An empty Answer leaves the keyring working normally.
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Answer; // "" none: the keyring works
    std::string Password;
    TPasswordPlace Place;
    std::string Problem;
  };
  // The composed item for POP3S at port 995 and the account name, joined by one space as the call
  // log records them.
  const std::string Key = "pop3s://mail.example.com:995 alice";
  // The entry exists only under the pop3s item, so the bare host item in "not found" misses it and
  // the password stays in the file with no problem. Locked keeps the keyring as the place although
  // the password is empty. NotReachable and Failed fall back to the file, and Failed appends the
  // keyring's own message.
  const TCase Cases[] = {
      {"found", "pop3s://mail.example.com:995,alice,,,", "", "from keyring",
       TPasswordPlace::Keyring, ""},
      {"not found", "mail.example.com,alice,,,", "", "", TPasswordPlace::File, ""},
      {"not reachable", "pop3s://mail.example.com:995,alice,,,", "NotReachable", "",
       TPasswordPlace::File,
       "the password is kept in the desktop keyring, which cannot be reached"},
      {"locked", "pop3s://mail.example.com:995,alice,,,", "Locked", "", TPasswordPlace::Keyring,
       "the password is kept in the desktop keyring, which is locked"},
      {"failed", "pop3s://mail.example.com:995,alice,,,", "Failed", "", TPasswordPlace::File,
       "the desktop keyring could not be asked for the password: The keyring refused."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // This local keyring shadows the fixture's, so each case starts with its own entries and an
    // empty log; the fixture's keyring is used again after the loop.
    TMemoryKeyring Keyring;
    Keyring.Entries[{"pop3s://mail.example.com:995", "alice"}] = "from keyring";
    if (C.Answer == "NotReachable")
      Keyring.AnswerEverything(TKeyringStatus::NotReachable);
    else if (C.Answer == "Locked")
      Keyring.AnswerEverything(TKeyringStatus::Locked);
    else if (C.Answer == "Failed")
      Keyring.AnswerEverything(TKeyringStatus::Failed);
    WriteText(C.Text);
    TSettingsPassword Password(Keyring);
    TPasswordRead Read;
    const TMailSettings Settings = ReadFile(Password, &Read);
    EXPECT_EQ(C.Password, Settings.Password);
    EXPECT_STREQ(PlaceName(C.Place), PlaceName(Read.Place));
    EXPECT_STREQ(PlaceName(C.Place), PlaceName(Read.Suggested));
    EXPECT_TRUE(Read.KeyringAsked);
    // The found password goes into the settings; the keyring part of the result never holds it.
    EXPECT_EQ("", Read.Keyring.Password);
    EXPECT_EQ(C.Problem, TSettingsPassword::ReadProblem(Read));
    ASSERT_EQ(1u, Keyring.Calls.size());
    // rfind with position 0 tests whether the single call begins with "Lookup ".
    EXPECT_EQ(0u, Keyring.Calls[0].rfind("Lookup ", 0));
  }
  Keyring.Entries[{"pop3s://mail.example.com:995", "alice"}] = "x";
  // A file written by hand names the same server in its own way; the entry goes by the form the
  // program writes.
  WriteText("POP3S://mail.example.com,alice,,,");
  TSettingsPassword Password(Keyring);
  EXPECT_EQ("x", ReadFile(Password).Password);
  EXPECT_EQ(Lines{"Lookup " + Key}, Keyring.Calls);
}

// A file that has its password, as every file did before the keyring, never reaches the keyring;
// nor does one whose names the keyring could not have held.
TEST_F(SettingsPasswordTest, APasswordInTheFileOrANameThatIsNotTextLeavesTheKeyringAlone) {
  // Every operation would fail, so an empty ReadProblem also shows that no call was made.
  Keyring.AnswerEverything(TKeyringStatus::NotReachable);
  for (const std::string Text : {"mail.example.com,alice,s3cret,,", "mail.example.com,j\xf6rg,,,",
                                 "mail.example.com,\xff,,Re: x,"}) {
    SCOPED_TRACE(Text);
    WriteText(Text);
    TSettingsPassword Password(Keyring);
    TPasswordRead Read;
    ReadFile(Password, &Read);
    EXPECT_FALSE(Read.KeyringAsked);
    EXPECT_EQ(TPasswordPlace::File, Read.Place);
    EXPECT_EQ("", TSettingsPassword::ReadProblem(Read));
    TMailSettings Loaded;
    // LoadSettingsWithPassword must give the same password as the plain load and must not touch
    // the keyring either.
    ASSERT_TRUE(LoadSettingsWithPassword(File, Keyring, Loaded));
    TMailSettings Plain;
    ASSERT_TRUE(LoadSettings(File, Plain));
    EXPECT_EQ(Plain.Password, Loaded.Password);
  }
  EXPECT_EQ(Lines{}, Keyring.Calls);
}

TEST_F(SettingsPasswordTest, NewSettingsSuggestTheKeyringWhenItAnswers) {
  struct TCase {
    TKeyringStatus Answer;
    TPasswordPlace Suggested;
  };
  const TCase Cases[] = {
      {TKeyringStatus::NotFound, TPasswordPlace::Keyring},
      {TKeyringStatus::Ok, TPasswordPlace::Keyring},
      {TKeyringStatus::Locked, TPasswordPlace::Keyring},
      {TKeyringStatus::Failed, TPasswordPlace::Keyring},
      {TKeyringStatus::NotReachable, TPasswordPlace::File},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Answer));
    TMemoryKeyring Keyring;
    // An entry under empty names shows that a new-settings Read looks up but never takes a
    // password from the answer.
    Keyring.Entries[{"", ""}] = "someone's";
    // Only Lookup gets the failing status. NotFound is made by emptying the entries, and only
    // NotReachable makes the file the suggested place.
    if (C.Answer != TKeyringStatus::Ok && C.Answer != TKeyringStatus::NotFound)
      Keyring.Answers["Lookup"] = C.Answer;
    if (C.Answer == TKeyringStatus::NotFound)
      Keyring.Entries.clear();
    TSettingsPassword Password(Keyring);
    TMailSettings New;
    const TPasswordRead Read = Password.Read(New, false);
    EXPECT_STREQ(PlaceName(C.Suggested), PlaceName(Read.Suggested));
    EXPECT_EQ(TPasswordPlace::File, Read.Place);
    EXPECT_EQ("", New.Password);
    EXPECT_EQ("", Read.Keyring.Password);
    // Two spaces: the lookup uses an empty host item and an empty account name.
    EXPECT_EQ(Lines{"Lookup  "}, Keyring.Calls);
  }
}

TEST_F(SettingsPasswordTest, KeptInTheKeyringTheFileHasAnEmptyPasswordItem) {
  TSettingsPassword Password(Keyring);
  TMailSettings New;
  // Read comes before Save and records the one lookup in the log.
  Password.Read(New, false);
  TMailSettings Settings{"mail.example.com", "alice", "s3cret, with comma", "Re: x"};
  Settings.Security = TMailSecurity::SslTls;
  Settings.Port = 995;
  const TPasswordSave Saved = Password.Save(File, Settings, TPasswordPlace::Keyring);
  EXPECT_TRUE(Saved.Saved);
  EXPECT_EQ(TKeyringStatus::Ok, Saved.Keyring.Status);
  EXPECT_EQ("pop3s://mail.example.com:995,alice,,Re: x,", ReadText());
  EXPECT_EQ((Lines{"Lookup  ", "Store pop3s://mail.example.com:995 alice s3cret, with comma"}),
            Keyring.Calls);

  TMailSettings Loaded;
  ASSERT_TRUE(LoadSettingsWithPassword(File, Keyring, Loaded));
  EXPECT_EQ("s3cret, with comma", Loaded.Password);
  EXPECT_EQ("Re: x", Loaded.FilterText);
}

// The entry follows the settings: moved to the file it goes; a new server or account gets a new
// one, stored before the old one is removed.
TEST_F(SettingsPasswordTest, MovingAndRenamingRemoveTheEntryNoLongerWanted) {
  Keyring.Entries[{"mail.example.com", "alice"}] = "old";
  // Reading fills the password "old" from the keyring, which a later Store carries over.
  WriteText("mail.example.com,alice,,,");
  {
    TSettingsPassword Password(Keyring);
    TMailSettings Settings = ReadFile(Password);
    Settings.User = "bob";
    // A changed account name stores the password under the new key first and only then removes the
    // old one, so a failed store would leave the old entry in place.
    ASSERT_TRUE(Password.Save(File, Settings, TPasswordPlace::Keyring).Saved);
    EXPECT_EQ((Lines{"Lookup mail.example.com alice", "Store mail.example.com bob old",
                     "Remove mail.example.com alice"}),
              Keyring.Calls);
    EXPECT_EQ("mail.example.com,bob,,,", ReadText());

    // The same object goes on from what it saved.
    Keyring.Calls.clear();
    Settings.Host = "other.example.com";
    Settings.Password = "new";
    // No lookup this time: the object uses the key from its own last save and removes it after
    // storing under the new host.
    ASSERT_TRUE(Password.Save(File, Settings, TPasswordPlace::Keyring).Saved);
    EXPECT_EQ((Lines{"Store other.example.com bob new", "Remove mail.example.com bob"}),
              Keyring.Calls);
  }
  EXPECT_EQ((std::map<TMemoryKeyring::TKey, std::string>{{{"other.example.com", "bob"}, "new"}}),
            Keyring.Entries);

  Keyring.Calls.clear();
  TSettingsPassword Password(Keyring);
  TMailSettings Settings = ReadFile(Password);
  EXPECT_EQ("new", Settings.Password);
  // Moving to the file writes the password into the file and removes the entry that Read found.
  ASSERT_TRUE(Password.Save(File, Settings, TPasswordPlace::File).Saved);
  EXPECT_EQ((Lines{"Lookup other.example.com bob", "Remove other.example.com bob"}), Keyring.Calls);
  EXPECT_EQ("other.example.com,bob,new,,", ReadText());
  EXPECT_TRUE(Keyring.Entries.empty());

  // Saved again into the file, nothing is left to remove.
  Keyring.Calls.clear();
  // No entry is known any more, so nothing is asked of the keyring.
  ASSERT_TRUE(Password.Save(File, Settings, TPasswordPlace::File).Saved);
  EXPECT_EQ(Lines{}, Keyring.Calls);
}

TEST_F(SettingsPasswordTest, AKeyringThatDoesNotTakeThePasswordSavesNothing) {
  for (TKeyringStatus Answer :
       {TKeyringStatus::NotReachable, TKeyringStatus::Locked, TKeyringStatus::Failed}) {
    SCOPED_TRACE(static_cast<int>(Answer));
    TMemoryKeyring Keyring;
    Keyring.Entries[{"mail.example.com", "alice"}] = "kept";
    WriteText("mail.example.com,alice,,,");
    const std::string Before = ReadFileBytes(File);
    TSettingsPassword Password(Keyring);
    TMailSettings Settings = ReadFile(Password);
    // Only Store fails; the lookup in ReadFile succeeded.
    Keyring.Answers["Store"] = Answer;
    Keyring.Calls.clear();
    // Both the unchanged host and a new one fail in the same way. The file is not written, no
    // Remove is tried and the old entry keeps its password.
    for (const std::string Host : {"mail.example.com", "new.example.com"}) {
      Settings.Host = Host;
      Settings.Password = "changed";
      const TPasswordSave Saved = Password.Save(File, Settings, TPasswordPlace::Keyring);
      EXPECT_FALSE(Saved.Saved);
      EXPECT_EQ(Answer, Saved.Keyring.Status);
      EXPECT_FALSE(Saved.Keyring.Message.empty());
    }
    EXPECT_EQ(Before, ReadFileBytes(File));
    EXPECT_EQ(
        (Lines{"Store mail.example.com alice changed", "Store new.example.com alice changed"}),
        Keyring.Calls);
    EXPECT_EQ("kept", (Keyring.Entries[{"mail.example.com", "alice"}]));
  }
}

// With the keyring locked, the password cannot be read, but the rest of the settings can still
// be changed while the password is left alone; typing a new one needs the keyring.
TEST_F(SettingsPasswordTest, ALockedEntryLeftAloneIsNotStoredAgain) {
  Keyring.Entries[{"mail.example.com", "alice"}] = "kept";
  // With every call locked, the lookup fails and the password is left unread and empty.
  Keyring.AnswerEverything(TKeyringStatus::Locked);
  WriteText("mail.example.com,alice,,,");
  TSettingsPassword Password(Keyring);
  TMailSettings Settings = ReadFile(Password);
  ASSERT_EQ("", Settings.Password);
  Keyring.Calls.clear();
  Settings.FilterText = "Re: new";
  // An unread, unchanged password leaves the existing entry alone: no keyring call is made, and
  // the file is rewritten with the new filter and an empty password item.
  TPasswordSave Saved = Password.Save(File, Settings, TPasswordPlace::Keyring);
  EXPECT_TRUE(Saved.Saved);
  EXPECT_EQ(Lines{}, Keyring.Calls);
  EXPECT_EQ("mail.example.com,alice,,Re: new,", ReadText());
  // Still unread, the password is still left alone the next time.
  ASSERT_TRUE(Password.Save(File, Settings, TPasswordPlace::Keyring).Saved);
  EXPECT_EQ(Lines{}, Keyring.Calls);

  // A typed password must be stored; the locked Store stops the whole save, and the file keeps its
  // previous text.
  Settings.Password = "typed";
  Saved = Password.Save(File, Settings, TPasswordPlace::Keyring);
  EXPECT_FALSE(Saved.Saved);
  EXPECT_EQ(TKeyringStatus::Locked, Saved.Keyring.Status);
  EXPECT_EQ(Lines{"Store mail.example.com alice typed"}, Keyring.Calls);
  EXPECT_EQ("mail.example.com,alice,,Re: new,", ReadText());
}

// Moved to the file, the password is saved even when the keyring cannot let go of its copy;
// the caller hears why the copy stays.
TEST_F(SettingsPasswordTest, AnEntryThatCannotBeRemovedIsReportedAfterTheSave) {
  Keyring.Entries[{"mail.example.com", "alice"}] = "kept";
  WriteText("mail.example.com,alice,,,");
  TSettingsPassword Password(Keyring);
  TMailSettings Settings = ReadFile(Password);
  // Only Remove fails. The file save still goes ahead with the password read earlier, and the
  // result carries the keyring's status and message.
  Keyring.Answers["Remove"] = TKeyringStatus::Locked;
  const TPasswordSave Saved = Password.Save(File, Settings, TPasswordPlace::File);
  EXPECT_TRUE(Saved.Saved);
  EXPECT_EQ(TKeyringStatus::Locked, Saved.Keyring.Status);
  EXPECT_EQ("The keyring is locked.", Saved.Keyring.Message);
  EXPECT_EQ("mail.example.com,alice,kept,,", ReadText());
}

// Settings the file would refuse reach neither the file nor the keyring; a file that cannot be
// written leaves the keyring as it was.
TEST_F(SettingsPasswordTest, AFailedSaveLeavesFileAndKeyringAsTheyWere) {
  Keyring.Entries[{"mail.example.com", "alice"}] = "kept";
  WriteText("mail.example.com,alice,,,");
  TSettingsPassword Password(Keyring);
  TMailSettings Settings = ReadFile(Password);
  Keyring.Calls.clear();
  const std::string Before = ReadFileBytes(File);
  // For either place, a control character in the password or port 0 throws before any keyring
  // call.
  for (TPasswordPlace Place : {TPasswordPlace::Keyring, TPasswordPlace::File}) {
    TMailSettings Bad = Settings;
    Bad.Password = "line\nbreak";
    EXPECT_THROW(Password.Save(File, Bad, Place), Exception);
    Bad = Settings;
    Bad.Port = 0;
    EXPECT_THROW(Password.Save(File, Bad, Place), Exception);
  }
  EXPECT_EQ(Lines{}, Keyring.Calls);
  EXPECT_EQ(Before, ReadFileBytes(File));

  // The directory is missing, so writing the file throws.
  const std::string Nowhere = Dir.File("missing/login.inf");
  TMailSettings Changed = Settings;
  Changed.Password = "changed";
  EXPECT_THROW(Password.Save(Nowhere, Changed, TPasswordPlace::Keyring), Exception);
  // The entry keeps its old password, a new account name gets no entry, and saving to the file
  // place removes nothing.
  EXPECT_EQ("kept", (Keyring.Entries[{"mail.example.com", "alice"}]));
  Changed.User = "bob";
  EXPECT_THROW(Password.Save(Nowhere, Changed, TPasswordPlace::Keyring), Exception);
  EXPECT_EQ(0u, (Keyring.Entries.count({"mail.example.com", "bob"})));
  EXPECT_THROW(Password.Save(Nowhere, Changed, TPasswordPlace::File), Exception);
  EXPECT_EQ((std::map<TMemoryKeyring::TKey, std::string>{{{"mail.example.com", "alice"}, "kept"}}),
            Keyring.Entries);
  EXPECT_EQ(Before, ReadFileBytes(File));
}

TEST_F(SettingsPasswordTest, LoadingWithoutAUsableFileAsksNoKeyring) {
  // The prefilled settings show what a failed load leaves. A missing file and an unusable host
  // item both give false without any keyring call, and the password keeps its value.
  TMailSettings Settings{"keep.example.com", "me", "mine", ""};
  EXPECT_FALSE(LoadSettingsWithPassword(File, Keyring, Settings));
  WriteText("pop4://x,alice,,");
  EXPECT_FALSE(LoadSettingsWithPassword(File, Keyring, Settings));
  EXPECT_EQ("mine", Settings.Password);
  EXPECT_EQ(Lines{}, Keyring.Calls);
}

} // namespace
