/*
 * Tests TMessageIdentity, which keys a message as "UIDL <id>" when the server gives a UIDL
 * listing, or otherwise as an "HDR " fingerprint of the header held in a TMailMessage. It also
 * locates a key's message number in a session. TIdentityRig connects, logs in and reads the
 * listing in its constructor, so each script must begin with the opening and LIST. Take loads a
 * header into the Message that Identity reads, so it must come before Key with Fetched true.
 */
#include "app/MessageIdentity.h"
#include "fixtures/Pop3Transcript.h"
#include "mail/MailMessage.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <gtest/gtest.h>

using namespace Pop3Script;

namespace {

const std::vector<std::string> Header = {"From: Eve <eve@example.test>", "Subject: Re: Details",
                                         "Date: Tue, 2 Sep 2003 08:00:00 +0000",
                                         "Message-ID: <1@example.test>"};

struct TIdentityRig {
  TPollEventQueue Queue;
  // Declared after Queue, so the queue is built first.
  TPop3Session Session{Queue};
  TMailMessage Message;
  // Declared after Message, which it is built from.
  TMessageIdentity Identity{Message};

  explicit TIdentityRig(const TScriptedPop3Server& Server) {
    TMailboxAccount Account;
    Account.Host = "127.0.0.1";
    Account.Port = Server.Port();
    Account.User = "alice";
    Account.Password = "secret";
    Account.TimeOutSeconds = 5;
    Session.SetAccount(Account);
    // Failures here are recorded but do not stop the constructor; the later checks then fail.
    EXPECT_TRUE(Session.Connect());
    EXPECT_TRUE(Session.Login());
    EXPECT_TRUE(Session.ReadListing());
  }

  // Reads the header of message Number into the model.
  bool Take(int Number) {
    std::string Header;
    if (!Session.TakeHeader(Number, Header))
      return false;
    // Reset first, so no field of an earlier header survives. On a refused TOP the model is left
    // as it was.
    Message.Reset();
    Message.SetHeaderText(Header);
    return true;
  }
  std::string Key(int Number, bool Fetched) { return Identity.Key(Session, Number, Fetched); }
  bool StillSame(int Number, const std::string& Key) {
    // True only when Locate finds the key at exactly this number.
    return Identity.Locate(Session, Key, Number) == Number;
  }
};

// Every key and check of a session comes from its one UIDL listing.
TEST(MessageIdentity, UniqueIdWhenTheServerGivesOne) {
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100", "2 200"}), UidlList({"1 abc", "2 other"})}));
  TIdentityRig Rig(Server);
  const std::string Key = Rig.Key(1, false);
  EXPECT_EQ("UIDL abc", Key);
  EXPECT_FALSE(Rig.StillSame(2, Key));
  EXPECT_TRUE(Rig.StillSame(1, Key));
  EXPECT_EQ("", Server.FailureReport());
  // A single UIDL, though Key and both checks use it.
  EXPECT_EQ((std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "UIDL"}),
            Server.Commands());
}

// Without UIDL the key is a fingerprint of the header; the server is asked only once, and the
// same message in another session gives the same key.
TEST(MessageIdentity, HeaderFingerprintWithoutUidl) {
  // Both sizes are 100, so only the headers can tell the messages apart. With SecondHeader false,
  // message 2 returns an empty header.
  auto Session = [](bool SecondHeader) {
    return Join({Opening("alice", "secret"), List({"1 100", "2 100"}), Top(1, Header),
                 UidlListRefused(), Top(2, SecondHeader ? Header : std::vector<std::string>{})});
  };
  std::string Key1, Key2;
  {
    TScriptedPop3Server Server(Session(false));
    TIdentityRig Rig(Server);
    ASSERT_TRUE(Rig.Take(1));
    Key1 = Rig.Key(1, true);
    ASSERT_TRUE(Rig.Take(2));
    Key2 = Rig.Key(2, true);
    // Fetched false with UIDL refused leaves nothing to build a key from.
    EXPECT_EQ("", Rig.Key(2, false)) << "no header, no UIDL: no key";
    EXPECT_EQ("", Server.FailureReport());
    EXPECT_EQ((std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST",
                                        "TOP 1 0", "UIDL", "TOP 2 0"}),
              Server.Commands());
  }
  EXPECT_EQ(0u, Key1.rfind("HDR ", 0));
  EXPECT_NE(Key1, Key2);

  // No UIDL step: a header key is checked by TOP alone. Each TOP is scripted once, and the later
  // checks must send no further TOP.
  TScriptedPop3Server Server(
      Join({Opening("alice", "secret"), List({"1 100", "2 100"}), Top(2, Header), Top(1, Header)}));
  TIdentityRig Rig(Server);
  EXPECT_TRUE(Rig.StillSame(2, Key1)) << "same header and size under another number";
  EXPECT_FALSE(Rig.StillSame(1, Key2));
  EXPECT_FALSE(Rig.StillSame(3, Key1)) << "beyond the listing: nothing is asked";
  EXPECT_FALSE(Rig.StillSame(1, "")) << "an empty key matches nothing";
  EXPECT_FALSE(Rig.StillSame(1, "XYZ 1"));
  EXPECT_EQ("", Server.FailureReport());
}

// A listing that is no UIDL listing ends the session; it must not be taken for "no UIDL here".
TEST(MessageIdentity, MalformedUidlListingKillsTheSession) {
  TScriptedPop3Server Server(Join(
      {Opening("alice", "secret"), List({"1 100"}), {C("UIDL"), SChunk("+OK\r\nabc\r\n.\r\n")}}));
  TIdentityRig Rig(Server);
  EXPECT_EQ("", Rig.Key(1, false));
  EXPECT_FALSE(Rig.Session.Alive());
  // Lost, not a refusal, so the session is over rather than marked as having no UIDL.
  EXPECT_EQ(TSessionFailure::TKind::Lost, Rig.Session.Failure().Kind);
}

} // namespace
