#include "settings/ServerItem.h"

#include "fixtures/TempDir.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"

#include <gtest/gtest.h>

namespace {

using Sec = TMailSecurity;

TMailSettings Account(const std::string& Host, Sec Security, int Port) {
  TMailSettings S;
  S.Host = Host;
  S.User = "alice";
  S.Password = "secret";
  S.FilterText = "lottery winner";
  S.Security = Security;
  S.Port = Port;
  return S;
}

struct TRoundTripCase {
  TMailSettings Saved;
  std::string StoredText;
};

// Each choice is written into the host item and read back whole; the other items read as
// before.
TEST(ServerItem, EveryChoiceRoundTripsThroughTheFile) {
  const TRoundTripCase Cases[] = {
      {Account("mail.example.com", Sec::None, 110),
       "mail.example.com,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::None, 2110),
       "mail.example.com:2110,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::SslTls, 995),
       "pop3s://mail.example.com:995,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::SslTls, 110),
       "pop3s://mail.example.com:110,alice,secret,lottery winner,"},
      {Account("10.0.0.1", Sec::StartTls, 110),
       "starttls://10.0.0.1:110,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::StartTls, 65535),
       "starttls://mail.example.com:65535,alice,secret,lottery winner,"},
      {Account("my mail", Sec::SslTls, 995),
       "\"pop3s://my mail:995\",alice,secret,lottery winner,"},
      {Account("", Sec::SslTls, 995), ",alice,secret,lottery winner,"},
  };
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.StoredText);
    SaveSettings(File, Case.Saved);
    EXPECT_EQ(Case.StoredText, DecryptText(ReadFileBytes(File), SettingsKeyStart));
    TMailSettings Loaded;
    ASSERT_TRUE(LoadSettings(File, Loaded));
    EXPECT_EQ(Case.Saved.Host, Loaded.Host);
    EXPECT_EQ(Case.Saved.User, Loaded.User);
    EXPECT_EQ(Case.Saved.Password, Loaded.Password);
    EXPECT_EQ(Case.Saved.FilterText, Loaded.FilterText);
    // An empty host is no account: it reads back as the plain default.
    EXPECT_EQ(Case.Saved.Host.empty() ? Sec::None : Case.Saved.Security, Loaded.Security);
    EXPECT_EQ(Case.Saved.Host.empty() ? 110 : Case.Saved.Port, Loaded.Port);
  }
}

struct TLoadCase {
  std::string Text;
  std::string Host;
  Sec Security;
  int Port;
};

// Files written before the choice existed, and host items written by hand.
TEST(ServerItem, OldAndHandWrittenFilesRead) {
  const TLoadCase Cases[] = {
      {"mail.example.com,alice,secret,", "mail.example.com", Sec::None, 110},
      {"mail.example.com,alice,secret", "mail.example.com", Sec::None, 110},
      {"10.1.2.3,alice,secret,lottery winner,", "10.1.2.3", Sec::None, 110},
      {"POP3S://Mail.Test,alice,secret,", "Mail.Test", Sec::SslTls, 995},
      {"StartTLS://mail.test,alice,secret,", "mail.test", Sec::StartTls, 110},
      {"\"pop3s://mail.test:1995\",alice,secret,", "mail.test", Sec::SslTls, 1995},
      {"mail.test:0,alice,secret,", "mail.test:0", Sec::None, 110},
      {"mail.test:65536,alice,secret,", "mail.test:65536", Sec::None, 110},
      {"pop3s://mail.test:pop,alice,secret,", "mail.test:pop", Sec::SslTls, 995},
      {"mail.test:,alice,secret,", "mail.test:", Sec::None, 110},
      {"pop3://mail.test,alice,secret,", "pop3://mail.test", Sec::None, 110},
  };
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    WriteFileBytes(File, EncryptText(Case.Text, SettingsKeyStart));
    TMailSettings Loaded;
    ASSERT_TRUE(LoadSettings(File, Loaded));
    EXPECT_EQ(Case.Host, Loaded.Host);
    EXPECT_EQ(Case.Security, Loaded.Security);
    EXPECT_EQ(Case.Port, Loaded.Port);
    EXPECT_EQ("alice", Loaded.User);
    EXPECT_EQ("secret", Loaded.Password);
  }
}

TEST(ServerItem, OnlyThisMachineCountsAsLoopback) {
  const std::pair<const char*, bool> Cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"128.0.0.1", false},
      {"mail.example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"", false},
  };
  for (const auto& [Host, Loopback] : Cases)
    EXPECT_EQ(Loopback, IsLoopbackHost(Host)) << Host;
}

} // namespace
