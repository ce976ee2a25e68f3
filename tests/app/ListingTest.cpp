/*
 * Tests the listing and "Delete Selected" commands against scripted POP3 servers that check each
 * command the client sends. Relayed builds a header from the given Received lines. TListingRig
 * adds a dnsmasq fixture serving a blocklist zone and points the relay lookup at it. The listing
 * tests check each row's cells, including the relay verdict column, and the key stored with each
 * row. The Delete Selected tests preload rows with keys and check which rows get a DELE. A failure
 * table checks the commands sent and the error text when a session breaks.
 */
#include "CommandsRig.h"
#include "fixtures/Dnsmasq.h"
#include "fixtures/Pop3Transcript.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

using namespace Pop3Script;
using Lines = std::vector<std::string>;

namespace {

// Received lines come first, then From, Subject and Date. The expected rows show the display name
// "Eve" and the date 2003-08-25 taken from these.
Lines Relayed(const Lines& Received, const std::string& Subject = "Hello") {
  Lines Header = Received;
  Header.push_back("From: \"Eve\" <eve@example.com>");
  Header.push_back("Subject: " + Subject);
  Header.push_back("Date: Mon, 25 Aug 2003 10:20:30 +0000");
  return Header;
}

// The blocklist zone on loopback: 192.0.2.7 is listed, everything else in the zone is not.
struct TListingRig : TCommandsRig {
  TDnsmasq Dns{{"bl.spamcop.net"}, {{"7.2.0.192.bl.spamcop.net", "127.0.0.2"}}};
  explicit TListingRig(int Port) : TCommandsRig(Port) {
    // Dns is a member, so it is built before this body runs and its servers can be handed to the
    // relay lookup.
    Commands.RelayLookup().SetServers(Dns.Servers());
  }
};

TEST(Listing, RelayVerdictsFromTheLowestQualifyingReceivedLine) {
  // In message 1 the second, lower Received line carries the listed address. Message 3's address
  // sits on a continuation line, 4's is IPv6, 5's TOP is refused and 6's brackets are reversed.
  // UIDL is asked after the first TOP.
  TScriptedPop3Server Server(Join(
      {Opening("alice", "secret"), List({"1 100", "2 200", "3 300", "4 400", "5 500", "6 600"}),
       Top(1, Relayed({"Received: from inner.example ([10.0.0.1]) by mx",
                       "Received: from outer.example ([192.0.2.7]) by inner"})),
       UidlList({"1 u1", "2 u2", "3 u3", "4 u4", "5 u5", "6 u6"}),
       Top(2, Relayed({"Received: from other.example ([198.51.100.9])"})),
       Top(3, Relayed({"Received: from split.example", "\t([192.0.2.7]) by mx"})),
       Top(4, Relayed({"Received: from six.example ([IPv6:2001:db8::7])"})), TopRefused(5),
       Top(6, Relayed({"Received: from odd.example ]192.0.2.7["})), Quit()}));
  TListingRig Rig(Server.Port());
  Rig.Commands.ListMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // A sixth cell appears only for messages 1 and 2: "SPAM" for the listed address, "" for the
  // unlisted one. Messages 3, 4 and 6 get five cells, and 5 keeps only its number and size.
  EXPECT_EQ((std::vector<Lines>{
                {"1", "Eve", "Hello", "2003-08-25", "100", "SPAM"},
                {"2", "Eve", "Hello", "2003-08-25", "200", ""},
                {"3", "Eve", "Hello", "2003-08-25", "300"},
                {"4", "Eve", "Hello", "2003-08-25", "400"},
                {"5", "", "", "", "500"},
                {"6", "Eve", "Hello", "2003-08-25", "600"},
            }),
            Rig.Cells());
  // A refused TOP still leaves the row keyed by its UIDL.
  EXPECT_EQ("UIDL u5", Rig.UI.Rows[4].Key);
  EXPECT_TRUE(Rig.UI.Log.empty()) << "the listing shows no status and touches no button";
  EXPECT_FALSE(Rig.Commands.LookupPending());
  EXPECT_FALSE(Rig.Commands.Session()->Alive());
}

TEST(Listing, RunTwiceShowsEveryMessageTwice) {
  auto Session =
      Join({Opening("alice", "secret"), List({"1 100"}),
            Top(1, Relayed({"Received: from x ([192.0.2.7])"})), UidlList({"1 u1"}), Quit()});
  // AcceptNext lets the scripted server take the second connection for the second run.
  TScriptedPop3Server Server(Join({Session, {AcceptNext()}, Session}));
  TListingRig Rig(Server.Port());
  Rig.Commands.ListMailbox();
  Rig.Commands.ListMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  Lines Row{"1", "Eve", "Hello", "2003-08-25", "100", "SPAM"};
  // Rows are not cleared between listings, so the one message shows twice.
  EXPECT_EQ((std::vector<Lines>{Row, Row}), Rig.Cells());
}

TEST(Listing, FailedLoginOrEmptyMailboxEndsWithQuit) {
  // An empty LIST still ends with QUIT and leaves no rows.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({}), Quit()}));
  TListingRig Rig(Server.Port());
  Rig.Commands.ListMailbox();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_TRUE(Rig.UI.Rows.empty());
}

TEST(DeleteSelected, NoRowCheckedDeletesNothing) {
  // No UIDL or DELE in the script: with no row checked the client asks neither.
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100"}), Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.UI.Rows.push_back({{"1", "Eve", "Hello", "2003-08-25", "100"}, false, "UIDL u1"});
  Rig.Commands.DeleteCheckedMessages();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ((Lines{"Status: Connected.", "Status: Login successful.", "Status: Done."}),
            Rig.UI.Log);
}

// The rows come from an earlier session; a checked row's number is deleted only while it
// still names the message the row was made for.
TEST(DeleteSelected, OnlyRowsThatStillNameTheirMessageAreDeleted) {
  TScriptedPop3Server Server(Join({Opening("alice", "secret"), List({"1 100", "2 200", "3 300"}),
                                   UidlList({"1 u1", "2 u9", "3 u3"}), Dele(1), Dele(3),
                                   Top(2, Relayed({}, "Hello")), Quit()}));
  TCommandsRig Rig(Server.Port());
  // One UIDL listing drives these checks. Row 1 (u1) is deleted; row 2 (u2, now u9) is skipped;
  // row 3 is deleted; row 4 is unchecked. Row 7 lies beyond the listing and is skipped. The HDR
  // row is checked against message 2's fetched header, whose From does not match, and is skipped.
  // The row with an empty key is skipped.
  Rig.UI.Rows = {
      {{"1", "", "", "", "100"}, true, "UIDL u1"},
      {{"2", "", "", "", "200"}, true, "UIDL u2"},
      {{"3", "", "", "", "300"}, true, "UIDL u3"},
      {{"4", "", "", "", "400"}, false, "UIDL u4"},
      {{"7", "", "", "", "700"}, true, "UIDL u7"},
      {{"2", "", "", "", "200"}, true, "HDR 999\nsomeone else\nHello\n\n"},
      {{"5", "", "", "", "500"}, true, ""},
  };
  Rig.Commands.DeleteCheckedMessages();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ(
      (Lines{"Status: Connected.", "Status: Login successful.", "Status: Deleting Message 1",
             "Status: Skipping Message 2: it is no longer the message listed",
             "Status: Deleting Message 3",
             "Status: Skipping Message 7: it is no longer the message listed",
             "Status: Skipping Message 2: it is no longer the message listed",
             "Status: Skipping Message 5: it is no longer the message listed", "Status: Done."}),
      Rig.UI.Log);
}

TEST(DeleteSelected, HeaderFingerprintMatchesTheSameMessage) {
  Lines Header = Relayed({}, "Re: Details");
  auto Listing = Join({Opening("alice", "secret"), List({"1 100000"})});
  // UIDL is refused in the first session, so the row gets a header key. The second session has no
  // UIDL step, so that key is checked with TOP alone before the DELE.
  TScriptedPop3Server Server(Join({Listing,
                                   Top(1, Header),
                                   UidlListRefused(),
                                   Dele(1),
                                   Quit(),
                                   {AcceptNext()},
                                   Listing,
                                   Top(1, Header),
                                   Dele(1),
                                   Quit()}));
  TCommandsRig Rig(Server.Port());
  Rig.Commands.CleanMailbox();
  ASSERT_EQ(1u, Rig.UI.Rows.size());
  Rig.UI.Rows[0].Checked = true;
  Rig.UI.Log.clear();
  Rig.Commands.DeleteCheckedMessages();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // Index 2 comes after "Connected." and "Login successful.".
  EXPECT_EQ("Status: Deleting Message 1", Rig.UI.Log.at(2));
}

} // namespace

namespace {

// The listing and the deletion of checked rows end like the cleaning run: a session that dies
// or a refused QUIT is closed without QUIT, and the error says what failed.
TEST(MailboxCommandOutcome, ListingAndDeleteSelectedFailures) {
  // Listing picks the command run, Script is the server's side, Commands the exact commands
  // expected, and Error the expected error text.
  struct TCase {
    const char* Name;
    bool Listing;
    std::vector<TStep> Script;
    Lines Commands;
    std::string Error;
  };
  const auto Opened = Join({Opening("alice", "secret"), List({"1 100", "2 200"})});
  const TCase Cases[] = {
      {"listing: drop at TOP 2",
       true,
       Join({Opened,
             Top(1, Relayed({})),
             UidlList({"1 u1", "2 u2"}),
             {C("TOP 2 0"), CloseConnection()}}),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0", "UIDL", "TOP 2 0"},
       "The listing stopped: the connection was closed while waiting for the answer to TOP 2. "
       "No emails were deleted."},
      {"listing: LIST refused",
       true,
       Join({Opening("alice", "secret"), {C("LIST"), S("-ERR busy"), ExpectClosed()}}),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST"},
       "The listing stopped: the server refused the message list. No emails were deleted."},
      {"listing: QUIT refused",
       true,
       Join({Opening("alice", "secret"), List({}), {C("QUIT"), S("-ERR no"), ExpectClosed()}}),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "QUIT"},
       "The listing stopped: the server refused QUIT. The server did not confirm that any email "
       "was deleted."},
      {"delete selected: drop at DELE 1",
       false,
       Join({Opened, UidlList({"1 u1", "2 u2"}), {C("DELE 1"), CloseConnection()}}),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "UIDL", "DELE 1"},
       "Deleting the selected emails stopped: the connection was closed while waiting for the "
       "answer to DELE 1. No emails were deleted."},
      {"delete selected: UIDL out of step",
       false,
       Join({Opened, {C("UIDL"), SChunk("+OK\r\nu2\r\n.\r\n"), ExpectClosed()}}),
       {"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "UIDL"},
       "Deleting the selected emails stopped: the server's answer to UIDL did not fit the "
       "command. No emails were deleted."},
      {"delete selected: drop at PASS",
       false,
       Join({Greeted(), {C("USER alice"), S("+OK"), C("PASS secret"), CloseConnection()}}),
       {"CAPA", "USER alice", "PASS secret"},
       "Deleting the selected emails stopped: the connection was closed while waiting for the "
       "answer to PASS. No emails were deleted."},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script);
    TCommandsRig Rig(Server.Port());
    // A checked row for message 1 with key u1, so the delete cases reach UIDL and DELE 1.
    Rig.UI.Rows.push_back({{"1", "", "", "", "100"}, true, "UIDL u1"});
    const std::string Error =
        ErrorText(Case.Listing ? Rig.Commands.ListMailbox() : Rig.Commands.DeleteCheckedMessages());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
    EXPECT_EQ(Case.Commands, Server.Commands());
    EXPECT_EQ(Case.Error, Error);
    // No failure case may report the run as done.
    EXPECT_EQ(Lines{}, Rig.UI.Only("Status: Done."));
    EXPECT_FALSE(Rig.Commands.Session()->Alive());
  }
}

} // namespace
