/*
 * Tests the session's SASL sign-in against a scripted server. Each script gives a greeting with
 * its capabilities, then the expected client lines and server answers, then either LOGOUT or a
 * closed connection. The tests cover SCRAM with and without SASL-IR, servers that fail to prove
 * they know the password, refused exchanges, a challenge that is not base64, and a password SCRAM
 * cannot carry. Each test checks Login's result, the failure kind and reason, whether the session
 * stays alive, and whether Commit sends LOGOUT. The server's report confirms that its script was
 * followed.
 */
#include "fixtures/ImapTranscript.h"
#include "fixtures/SaslServer.h"
#include "fixtures/ScriptedPop3Server.h"
#include "imap/ImapSession.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Pop3Script;
using namespace ImapScript;
using TKind = TSessionFailure::TKind;

namespace {

// The exact reason expected whenever the server fails to prove it knows the password.
const std::string Unproven = "the server could not prove that it knows the password";
// The capability text handed to ScramAuthenticate for after a successful exchange.
const std::string AfterLogin = "IMAP4rev1 MOVE";

// Queue is declared before Session, so it is built first and is ready when Session{Queue} takes
// it.
struct TRig {
  TPollEventQueue Queue;
  TImapSession Session{Queue};

  // The default password "secret" matches the one each TSaslServer is given in these tests.
  explicit TRig(const TScriptedPop3Server& Server, const std::string& Password = "secret") {
    TMailboxAccount A;
    A.Host = "127.0.0.1";
    A.Port = Server.Port();
    A.User = "alice";
    A.Password = Password;
    A.TimeOutSeconds = 5;
    Session.SetAccount(A);
  }
};

// Builds a server reply that ignores the client's line and always sends Line with CRLF.
std::function<std::string(const std::string&)> Answer(const std::string& Line) {
  return [Line](const std::string&) { return Line + "\r\n"; };
}

// A continuation carrying the raw SCRAM text in base64, as the server would send it.
std::string ChallengeLine(const std::string& Text) {
  return "+ " + TSaslServer::Base64(Text);
}

// The whole SCRAM exchange against GNU SASL's server, with the initial response on the command
// line where SASL-IR allows it and after the empty continuation where not; SCRAM is taken over
// PLAIN and LOGIN, and the password never crosses the wire.
TEST(ImapSasl, ScramSignsInWithOrWithoutSaslIr) {
  struct TCase {
    std::string Capabilities;
    std::string Chosen;
    bool SaslIr;
  };
  // The third row offers SCRAM-SHA-256-PLUS and SCRAM-SHA-1 with LOGINDISABLED, and SCRAM-SHA-1 is
  // expected.
  const TCase Cases[] = {
      {"IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=SCRAM-SHA-1 AUTH=SCRAM-SHA-256", "SCRAM-SHA-256", true},
      {"IMAP4rev1 AUTH=PLAIN AUTH=SCRAM-SHA-256", "SCRAM-SHA-256", false},
      {"IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256-PLUS AUTH=SCRAM-SHA-1 LOGINDISABLED", "SCRAM-SHA-1",
       true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Capabilities);
    TSaslServer Sasl(Case.Chosen, "alice", "secret");
    TScriptedPop3Server Server({Greeting(Case.Capabilities),
                                ScramAuthenticate("A1", Sasl, Case.Chosen, Case.SaslIr, AfterLogin),
                                Logout("A2")});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(TKind::None, Rig.Session.Failure().Kind);
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
    // The password text never appears in anything the server received.
    EXPECT_EQ(std::string::npos, Server.Received().find("secret"));
  }
}

// A server that has not shown that it knows the password may be anyone: the connection is
// closed at once and nothing more is sent, LOGIN least of all.
TEST(ImapSasl, ServerThatCannotProveItselfEndsTheSession) {
  struct TCase {
    const char* Name;
    std::function<std::vector<TStep>(TSaslServer&)> Exchange;
  };
  const std::string Command = "A1 AUTHENTICATE SCRAM-SHA-256 ";
  // In the last case the client is expected to answer the challenge with "*", and the server then
  // sends OK anyway.
  const TCase Cases[] = {
      {"wrong server signature",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Command),
                                   SaslChallenge(Sasl, "", WrongSignature)};
       }},
      {"OK in place of the server-final message",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Command),
                                   CAnswer("", Answer("A1 OK Logged in"))};
       }},
      {"OK at once",
       [&](TSaslServer&) {
         return std::vector<TStep>{CAnswer(Command, Answer("A1 OK Logged in"))};
       }},
      {"OK to the cancel",
       [&](TSaslServer&) {
         return std::vector<TStep>{CAnswer(Command, Answer(ChallengeLine("r=x,s=c2FsdA==,i=0"))),
                                   C("*"), S("A1 OK Logged in")};
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server({Greeting("IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=SCRAM-SHA-256"),
                                Case.Exchange(Sasl),
                                {ExpectClosed()}});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    // A server that did not prove itself counts as a lost connection, not a refusal.
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_EQ(Unproven, Rig.Session.Failure().Reason);
    EXPECT_FALSE(Rig.Session.Alive());
    EXPECT_FALSE(Rig.Session.ReadListing());
    // Commit fails, and the script confirms that no LOGOUT was sent.
    EXPECT_FALSE(Rig.Session.Commit()) << "no LOGOUT to an impostor";
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// NO during the exchange is a refused login: the connection stays in step and the session ends
// with LOGOUT. A challenge the client cannot take is answered "*".
TEST(ImapSasl, RefusedExchangeIsARefusedLogin) {
  struct TCase {
    const char* Name;
    bool SaslIr;
    std::function<std::vector<TStep>(TSaslServer&)> Exchange;
    std::string Reason;
  };
  const std::string Command = "A1 AUTHENTICATE SCRAM-SHA-256";
  // Each Reason is matched exactly. In the third case the reason comes from the e= value, although
  // the client cancels with "*" and the server answers BAD.
  const TCase Cases[] = {
      {"refused at once", true,
       [&](TSaslServer&) {
         return std::vector<TStep>{
             CAnswer(Command + " ", Answer("A1 NO [AUTHENTICATIONFAILED] no"))};
       },
       "the server refused the sign-in (AUTHENTICATE SCRAM-SHA-256): no"},
      {"proof refused", false,
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{C(Command), S("+ "), SaslChallenge(Sasl, ""),
                                   CAnswer("", Answer("A1 NO [AUTHENTICATIONFAILED] failed"))};
       },
       "the server refused the sign-in (AUTHENTICATE SCRAM-SHA-256): failed"},
      {"server-final with an error", true,
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Command + " "),
                                   CAnswer("", Answer(ChallengeLine("e=unknown-user"))), C("*"),
                                   S("A1 BAD cancelled")};
       },
       "the server refused the sign-in: unknown-user"},
      {"a challenge before the initial response", false,
       [&](TSaslServer&) {
         // Without SASL-IR the command goes out alone, and a real challenge arrives where an empty
         // "+ " was expected, so the client cancels.
         return std::vector<TStep>{C(Command), S(ChallengeLine("r=x,s=c2FsdA==,i=4096")), C("*"),
                                   S("A1 BAD cancelled")};
       },
       "the server sent a challenge where SCRAM-SHA-256 begins with the client"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server(
        {Greeting(std::string("IMAP4rev1 AUTH=SCRAM-SHA-256") + (Case.SaslIr ? " SASL-IR" : "")),
         Case.Exchange(Sasl), Logout("A2")});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Rig.Session.Failure().Reason);
    EXPECT_TRUE(Rig.Session.Alive());
    // A refused session is still in step, so Commit sends LOGOUT and succeeds.
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// A challenge that is not base64 puts the connection out of step.
TEST(ImapSasl, ChallengeThatIsNoBase64EndsTheSession) {
  TScriptedPop3Server Server(
      {Greeting("IMAP4rev1 SASL-IR AUTH=SCRAM-SHA-256"),
       {CAnswer("A1 AUTHENTICATE SCRAM-SHA-256 ", Answer("+ go ahead")), ExpectClosed()}});
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
  EXPECT_EQ("the server's answer to AUTHENTICATE SCRAM-SHA-256 did not fit the command (a "
            "challenge that is not base64)",
            Rig.Session.Failure().Reason);
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
}

// A password that SCRAM cannot carry (not UTF-8) goes out no weaker way, LOGIN included.
TEST(ImapSasl, NoWeakerWayWhenScramCannotCarryThePassword) {
  TScriptedPop3Server Server({Greeting("IMAP4rev1 AUTH=PLAIN AUTH=SCRAM-SHA-256"), Logout("A1")});
  // The literal is split after \xff so that the hex escape does not also take the c that follows.
  TRig Rig(Server, "s\xff"
                   "cret");
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  EXPECT_NE(std::string::npos, Rig.Session.Failure().Reason.find("SCRAM-SHA-256"))
      << Rig.Session.Failure().Reason;
  EXPECT_TRUE(Rig.Session.Commit());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // LOGOUT is the only command sent and carries the first tag, so no AUTHENTICATE or LOGIN went
  // out.
  EXPECT_EQ(std::vector<std::string>{"A1 LOGOUT"}, Server.Commands());
}

} // namespace
