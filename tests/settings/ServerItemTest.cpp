/*
 * Tests the conversion between a server item (the first comma-separated value of the settings
 * file) and the host, protocol, security and port of TMailSettings. Round trips go through
 * SaveSettings and LoadSettingsFile on a real temporary file, and DecryptText with
 * SettingsKeyStart recovers the stored text so it can be compared exactly. The other tests call
 * ParseServerItem, ComposeServerItem, CheckServerSettings and IsLoopbackHost directly. Every
 * table-driven loop wraps its body in SCOPED_TRACE so that a failure names the item that caused
 * it. Refused input is checked against a prefilled account to prove that nothing in it was
 * overwritten.
 */
#include "settings/ServerItem.h"

#include "fixtures/TempDir.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Sec = TMailSecurity;
using Proto = TMailProtocol;
using Field = TServerField;

// Fixes the account name, password and filter text, so that only the server part differs between
// cases. The protocol defaults to POP3 because most cases use it.
TMailSettings Account(const std::string& Host, Sec Security, int Port,
                      Proto Protocol = Proto::Pop3) {
  TMailSettings S;
  S.Host = Host;
  S.User = "alice";
  S.Password = "secret";
  S.FilterText = "lottery winner";
  S.Security = Security;
  S.Port = Port;
  S.Protocol = Protocol;
  return S;
}

// Pairs the settings to save with the exact decrypted text that SaveSettings must produce for
// them.
struct TRoundTripCase {
  TMailSettings Saved;
  std::string StoredText;
};

// Each choice is written into the host item and read back whole; the other items read as
// before, and POP3 items are written exactly as earlier versions wrote them.
TEST(ServerItem, EveryChoiceRoundTripsThroughTheFile) {
  // The table shows the default-port rule on writing. POP3 with no security at port 110 is written
  // as the bare host, and port 2110 adds ":2110". A secured or IMAP choice always carries its
  // scheme and an explicit port, even 995 for pop3s. IPv6 hosts are bracketed so the port colon
  // cannot be mistaken for part of the address.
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
      {Account("mail.example.com", Sec::SslTls, 993, Proto::Imap),
       "imaps://mail.example.com:993,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::StartTls, 143, Proto::Imap),
       "imap+starttls://mail.example.com:143,alice,secret,lottery winner,"},
      {Account("mail.example.com", Sec::None, 143, Proto::Imap),
       "imap://mail.example.com:143,alice,secret,lottery winner,"},
      {Account("::1", Sec::None, 110), "[::1],alice,secret,lottery winner,"},
      {Account("::1", Sec::None, 2110), "[::1]:2110,alice,secret,lottery winner,"},
      {Account("2001:db8::7", Sec::SslTls, 995),
       "pop3s://[2001:db8::7]:995,alice,secret,lottery winner,"},
      {Account("2001:db8::7", Sec::StartTls, 1143, Proto::Imap),
       "imap+starttls://[2001:db8::7]:1143,alice,secret,lottery winner,"},
      {Account("mail_01.corp.", Sec::None, 110), "mail_01.corp.,alice,secret,lottery winner,"},
  };
  // One file serves all cases, and each SaveSettings overwrites the previous one.
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.StoredText);
    SaveSettings(File, Case.Saved);
    // Checking the stored text, and not only the round trip, catches a format change that would
    // still load in this program but differ from what earlier versions wrote.
    EXPECT_EQ(Case.StoredText, DecryptText(ReadFileBytes(File), SettingsKeyStart));
    TMailSettings Loaded;
    const TSettingsLoad Load = LoadSettingsFile(File, Loaded);
    // ASSERT ends this case when the load did not succeed, and streams Load.Reason into the
    // failure. Comparing fields of unloaded settings would only add noise.
    ASSERT_EQ(TSettingsLoadStatus::Loaded, Load.Status) << Load.Reason;
    EXPECT_EQ(Case.Saved.Host, Loaded.Host);
    EXPECT_EQ(Case.Saved.User, Loaded.User);
    EXPECT_EQ(Case.Saved.Password, Loaded.Password);
    EXPECT_EQ(Case.Saved.FilterText, Loaded.FilterText);
    EXPECT_EQ(Case.Saved.Protocol, Loaded.Protocol);
    EXPECT_EQ(Case.Saved.Security, Loaded.Security);
    EXPECT_EQ(Case.Saved.Port, Loaded.Port);
  }
}

// An empty host drops protocol, security and port from the item, so the item is empty. On load the
// status is NoHost, the account name is still read, and the server fields come back as POP3, no
// security and port 110.
TEST(ServerItem, AnEmptyHostIsStoredAsNoAccount) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  SaveSettings(File, Account("", Sec::SslTls, 993, Proto::Imap));
  EXPECT_EQ(",alice,secret,lottery winner,", DecryptText(ReadFileBytes(File), SettingsKeyStart));
  TMailSettings Loaded;
  EXPECT_EQ(TSettingsLoadStatus::NoHost, LoadSettingsFile(File, Loaded).Status);
  EXPECT_EQ("alice", Loaded.User);
  EXPECT_EQ(Proto::Pop3, Loaded.Protocol);
  EXPECT_EQ(Sec::None, Loaded.Security);
  EXPECT_EQ(110, Loaded.Port);
}

// An item text and the host, protocol, security and port that ParseServerItem must give for it.
struct TReadCase {
  std::string Item;
  std::string Host;
  Proto Protocol;
  Sec Security;
  int Port;
};

// Items written by earlier versions and by hand.
TEST(ServerItem, KnownFormsRead) {
  const TReadCase Cases[] = {
      {"mail.example.com", "mail.example.com", Proto::Pop3, Sec::None, 110},
      {"10.1.2.3", "10.1.2.3", Proto::Pop3, Sec::None, 110},
      {"127.0.0.1:65535", "127.0.0.1", Proto::Pop3, Sec::None, 65535},
      {"mail.test:1", "mail.test", Proto::Pop3, Sec::None, 1},
      {"mail.test:0995", "mail.test", Proto::Pop3, Sec::None, 995},
      {"POP3S://Mail.Test", "Mail.Test", Proto::Pop3, Sec::SslTls, 995},
      {"pop3s://mail.test:1995", "mail.test", Proto::Pop3, Sec::SslTls, 1995},
      {"StartTLS://mail.test", "mail.test", Proto::Pop3, Sec::StartTls, 110},
      {"pop3://mail.test", "mail.test", Proto::Pop3, Sec::None, 110},
      {"IMAPS://mail.test", "mail.test", Proto::Imap, Sec::SslTls, 993},
      {"Imap+StartTLS://mail.test", "mail.test", Proto::Imap, Sec::StartTls, 143},
      {"imap://mail.test", "mail.test", Proto::Imap, Sec::None, 143},
      {"imap://mail.test:1143", "mail.test", Proto::Imap, Sec::None, 1143},
      {"[::1]", "::1", Proto::Pop3, Sec::None, 110},
      {"[::1]:2110", "::1", Proto::Pop3, Sec::None, 2110},
      {"pop3s://[2001:db8::7]:995", "2001:db8::7", Proto::Pop3, Sec::SslTls, 995},
      {"imaps://[::ffff:127.0.0.1]", "::ffff:127.0.0.1", Proto::Imap, Sec::SslTls, 993},
      {"mail.test.", "mail.test.", Proto::Pop3, Sec::None, 110},
      {"mail_01.corp", "mail_01.corp", Proto::Pop3, Sec::None, 110},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", Proto::Pop3, Sec::None, 110},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test", Proto::Pop3, Sec::None, 110},
      // 253 octets in all, and the same with the final dot.
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       Proto::Pop3, Sec::None, 110},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd') + ".",
       std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd') + ".",
       Proto::Pop3, Sec::None, 110},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Item);
    TMailSettings Read;
    TServerItemError Error;
    // ParseServerItem returns false and fills Error on failure. The reason is streamed so that an
    // unexpected refusal explains itself.
    ASSERT_TRUE(ParseServerItem(Case.Item, Read, Error)) << Error.Reason;
    EXPECT_EQ(Case.Host, Read.Host);
    EXPECT_EQ(Case.Protocol, Read.Protocol);
    EXPECT_EQ(Case.Security, Read.Security);
    EXPECT_EQ(Case.Port, Read.Port);
  }
}

// An item that must be refused, the field the error must point at, and the exact reason text.
struct TRefusedCase {
  std::string Item;
  Field Part;
  std::string Reason;
};

// Nothing that is not one of the known forms is handed on as a host name: each is refused with
// the part at fault and a reason the user can act on, and the settings stay as they were.
TEST(ServerItem, EverythingElseIsRefusedWithAReason) {
  // Known is appended to every unknown-scheme reason, so the user sees the accepted list.
  const std::string Known = "; known are pop3s, starttls, imaps, imap+starttls and imap";
  const std::string Brackets = "an IPv6 address must be written in brackets, as [::1]";
  // Worked limits: a port too long to show is cut to its first 20 digits plus "...". A sign, a
  // space, hex or a trailing "/" make a port "not a number" rather than out of range. Any
  // unbracketed host with a second colon, such as "mail.test:110:1", gets the bracket advice. The
  // 64-d name is 61+1+63+1+63+1+64 = 254 characters, one over the limit. The last case has 50 x's
  // and shows only 40 followed by "...".
  const TRefusedCase Cases[] = {
      {"host:0", Field::Port, "the port 0 is not between 1 and 65535"},
      {"host:70000", Field::Port, "the port 70000 is not between 1 and 65535"},
      {"host:65536", Field::Port, "the port 65536 is not between 1 and 65535"},
      {"host:123456789012345678901234567890", Field::Port,
       "the port 12345678901234567890... is not between 1 and 65535"},
      {"host:+5", Field::Port, "the port \"+5\" is not a number"},
      {"host:-1", Field::Port, "the port \"-1\" is not a number"},
      {"host: 5", Field::Port, "the port \" 5\" is not a number"},
      {"host:0x6e", Field::Port, "the port \"0x6e\" is not a number"},
      {"host:", Field::Port, "the port is missing after \":\""},
      {"pop3s://mail.test:pop", Field::Port, "the port \"pop\" is not a number"},
      {"pop3s://mail.test:995/", Field::Port, "the port \"995/\" is not a number"},
      {"[::1]:", Field::Port, "the port is missing after \":\""},
      {"[::1]:99999", Field::Port, "the port 99999 is not between 1 and 65535"},
      {"pop4://x", Field::Connection, "unknown connection type \"pop4\"" + Known},
      {"imapx://x:143", Field::Connection, "unknown connection type \"imapx\"" + Known},
      {"http://mail.test", Field::Connection, "unknown connection type \"http\"" + Known},
      {"://mail.test", Field::Connection, "the connection type before \"://\" is missing"},
      {"::1", Field::Host, Brackets},
      {"2001:db8::7", Field::Host, Brackets},
      {"pop3s://::1:995", Field::Host, Brackets},
      {"mail.test:110:1", Field::Host, Brackets},
      {"[::1", Field::Host, "the IPv6 address has no closing \"]\""},
      {"[mail.test]:110", Field::Host, "\"[mail.test]\" is not an IPv6 address"},
      {"[127.0.0.1]", Field::Host, "\"[127.0.0.1]\" is not an IPv6 address"},
      {"[fe80::1%eth0]", Field::Host, "\"[fe80::1%eth0]\" is not an IPv6 address"},
      {"[]", Field::Host, "\"[]\" is not an IPv6 address"},
      {"[::1]x", Field::Host, "unexpected text \"x\" after the IPv6 address"},
      {"pop3s://", Field::Host, "the host is missing"},
      {":110", Field::Host, "the host is missing"},
      {"my mail", Field::Host, "the host \"my mail\" contains a space"},
      {" mail.test", Field::Host, "the host \" mail.test\" contains a space"},
      {"mail\ttest", Field::Host, "the host \"mail\\x09test\" contains a control character"},
      {"mail\x7ftest", Field::Host, "the host \"mail\\x7Ftest\" contains a control character"},
      {"m\xc3\xa9l.test", Field::Host,
       "the host \"m\\xC3\\xA9l.test\" contains a non-ASCII character; write an international "
       "name in its xn-- form"},
      {"alice@mail.test", Field::Host,
       "the host \"alice@mail.test\" contains \"@\", which no host name has"},
      {"mail.test/", Field::Host, "the host \"mail.test/\" contains \"/\", which no host name has"},
      {"-mail.test", Field::Host,
       "a part of the host name \"-mail.test\" begins or ends with a hyphen"},
      {"mail-.test", Field::Host,
       "a part of the host name \"mail-.test\" begins or ends with a hyphen"},
      {"mail..test", Field::Host, "the host name \"mail..test\" has an empty part between dots"},
      {".mail.test", Field::Host, "the host name \".mail.test\" has an empty part between dots"},
      {".", Field::Host, "the host name \".\" has an empty part between dots"},
      {std::string(64, 'a') + ".test", Field::Host,
       "a part of the host name is longer than 63 characters"},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(64, 'd'),
       Field::Host, "the host name is longer than 253 characters"},
      {"1.2.3.256", Field::Host,
       "\"1.2.3.256\" is not an IPv4 address: write four numbers from 0 to 255 with dots"},
      {"127.1", Field::Host,
       "\"127.1\" is not an IPv4 address: write four numbers from 0 to 255 with dots"},
      {"010.0.0.1", Field::Host,
       "\"010.0.0.1\" is not an IPv4 address: write four numbers from 0 to 255 with dots"},
      // A long item is cut in the message.
      {std::string(50, 'x') + " y", Field::Host,
       "the host \"" + std::string(40, 'x') + "...\" contains a space"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Item);
    // A distinct prefilled account lets the test see that a refused item changes none of host,
    // protocol, security or port.
    TMailSettings Read = Account("kept.example.com", Sec::StartTls, 2110, Proto::Imap);
    TServerItemError Error;
    EXPECT_FALSE(ParseServerItem(Case.Item, Read, Error));
    EXPECT_EQ(Case.Part, Error.Field);
    EXPECT_EQ(Case.Reason, Error.Reason);
    EXPECT_EQ("kept.example.com", Read.Host);
    EXPECT_EQ(Proto::Imap, Read.Protocol);
    EXPECT_EQ(Sec::StartTls, Read.Security);
    EXPECT_EQ(2110, Read.Port);
  }
}

// The check the settings dialog makes on what the user typed, before anything is saved.
TEST(ServerItem, CheckPointsAtTheFieldToCorrect) {
  // Part is compared only when Usable is false.
  struct Case {
    std::string Host;
    int Port;
    bool Usable;
    Field Part;
  };
  // Unlike the file item, the dialog takes a bare IPv6 address and refuses a bracketed one. The
  // port is checked as an int, so 0, 65536 and -110 all point at the Port field.
  const Case Cases[] = {
      {"mail.example.com", 995, true, Field::Host},
      {"::1", 2110, true, Field::Host},
      {"2001:db8::7", 1, true, Field::Host},
      {"192.0.2.1", 65535, true, Field::Host},
      {"", 110, false, Field::Host},
      {"[::1]", 110, false, Field::Host},
      {"::1::2", 110, false, Field::Host},
      {"my mail", 110, false, Field::Host},
      {"mail.example.com", 0, false, Field::Port},
      {"mail.example.com", 65536, false, Field::Port},
      {"mail.example.com", -110, false, Field::Port},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Host + " " + std::to_string(C.Port));
    TServerItemError Error;
    // Every case uses SslTls, so the composed item always carries a scheme and an explicit port.
    const bool Usable = CheckServerSettings(Account(C.Host, Sec::SslTls, C.Port), Error);
    EXPECT_EQ(C.Usable, Usable);
    if (!C.Usable) {
      EXPECT_EQ(C.Part, Error.Field);
      EXPECT_FALSE(Error.Reason.empty());
      continue;
    }
    // What passes the check reads back unchanged from the item it makes.
    TMailSettings Read;
    // Composing brackets "::1" as "[::1]", and parsing removes the brackets again. The host
    // therefore compares equal to what was typed.
    ASSERT_TRUE(
        ParseServerItem(ComposeServerItem(Account(C.Host, Sec::SslTls, C.Port)), Read, Error))
        << Error.Reason;
    EXPECT_EQ(C.Host, Read.Host);
    EXPECT_EQ(C.Port, Read.Port);
  }
}

TEST(ServerItem, OnlyThisMachineCountsAsLoopback) {
  const std::pair<const char*, bool> Cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"::2", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"[::1", false},
      {"mail.example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"", false},
  };
  // The host is streamed so that a failing row is identified.
  for (const auto& [Host, Loopback] : Cases)
    EXPECT_EQ(Loopback, IsLoopbackHost(Host)) << Host;
}

} // namespace
