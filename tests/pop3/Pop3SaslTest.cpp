#include "fixtures/Pop3Transcript.h"
#include "fixtures/SaslServer.h"
#include "fixtures/ScriptedPop3Server.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Pop3Script;
using TKind = TSessionFailure::TKind;
using Lines = std::vector<std::string>;

namespace {

const std::string Unproven = "the server could not prove that it knows the password";

// The greeting and a CAPA before the sign-in that offers these SASL mechanisms.
std::vector<TStep> GreetedWithSasl(const std::string& Mechanisms) {
  return Join({{S("+OK POP3 ready")}, Capa({"TOP", "UIDL", "USER", "SASL " + Mechanisms})});
}

// The challenge Text, as the server sends it: "+ " and base64.
TStep Challenge(const std::string& Text) {
  return S("+ " + TSaslServer::Base64(Text));
}

struct TRig {
  TPollEventQueue Queue;
  TPop3Session Session{Queue};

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

// The lines the client sent, with the AUTH line and the SASL responses cut to what every run
// shares (the nonces differ): "AUTH SCRAM-SHA-256 ...", "(response)", "" for the empty one.
Lines Shape(const Lines& Commands) {
  Lines Out;
  bool InAuth = false;
  for (const std::string& Line : Commands) {
    if (Line.rfind("AUTH ", 0) == 0) {
      Out.push_back(Line.substr(0, Line.find(' ', 5)) + " ...");
      InAuth = true;
      continue;
    }
    if (Line == "CAPA" || Line == "QUIT")
      InAuth = false;
    Out.push_back(InAuth && !Line.empty() && Line != "*" ? "(response)" : Line);
  }
  return Out;
}

// The whole SCRAM exchange against GNU SASL's server, which checks the client's proof; the
// strongest mechanism offered is taken, the password never crosses the wire, and the session
// goes on as after USER and PASS.
TEST(Pop3Sasl, ScramSignsInWithTheStrongestMechanismOffered) {
  struct TCase {
    std::string Offered;
    std::string Chosen;
  };
  const TCase Cases[] = {
      {"PLAIN SCRAM-SHA-1 SCRAM-SHA-256", "SCRAM-SHA-256"},
      {"SCRAM-SHA-256-PLUS scram-sha-256 LOGIN", "SCRAM-SHA-256"},
      {"PLAIN SCRAM-SHA-1 CRAM-MD5", "SCRAM-SHA-1"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Offered);
    TSaslServer Sasl(Case.Chosen, "alice", "secret");
    TScriptedPop3Server Server({GreetedWithSasl(Case.Offered), ScramAuth(Sasl, Case.Chosen),
                                Capa({"TOP", "UIDL", "PIPELINING"}), List({"1 100"}), Quit()});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(TKind::None, Rig.Session.Failure().Kind);
    EXPECT_TRUE(Rig.Session.Pipelining()) << "the CAPA after the sign-in counts";
    EXPECT_TRUE(Rig.Session.ReadListing());
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    ExpectTranscriptKept(Server);
    EXPECT_EQ(
        (Lines{"CAPA", "AUTH " + Case.Chosen + " ...", "(response)", "", "CAPA", "LIST", "QUIT"}),
        Shape(Server.Commands()));
    EXPECT_EQ(std::string::npos, Server.Received().find("secret"));
  }
}

// PLAIN, where it is the best on offer, goes with its initial response on the AUTH line.
TEST(Pop3Sasl, PlainGoesOnTheAuthLine) {
  TScriptedPop3Server Server({GreetedWithSasl("LOGIN PLAIN"),
                              {C("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), S("+OK logged in")},
                              CapaRefused(),
                              Quit()});
  TRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
  EXPECT_TRUE(Rig.Session.Commit());
  ExpectTranscriptKept(Server);
}

// An initial response that would make the AUTH line longer than servers must take (255 octets
// with CR LF) answers the server's first, empty challenge instead.
TEST(Pop3Sasl, LongInitialResponseWaitsForTheEmptyChallenge) {
  const std::string User(200, 'u');
  {
    TSaslServer Sasl("SCRAM-SHA-256", User, "secret");
    TScriptedPop3Server Server({GreetedWithSasl("SCRAM-SHA-256"),
                                {C("AUTH SCRAM-SHA-256"), S("+ ")},
                                {SaslChallenge(Sasl, ""), SaslChallenge(Sasl, ""), C(""), S("+OK")},
                                CapaRefused(),
                                Quit()});
    TRig Rig(Server);
    TMailboxAccount A;
    A.Host = "127.0.0.1";
    A.Port = Server.Port();
    A.User = User;
    A.Password = "secret";
    Rig.Session.SetAccount(A);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
    EXPECT_TRUE(Rig.Session.Commit());
    ExpectTranscriptKept(Server);
  }
  {
    // A challenge in place of the empty one: SCRAM begins with the client, so it is cancelled.
    TScriptedPop3Server Server(
        {GreetedWithSasl("SCRAM-SHA-256"),
         {C("AUTH SCRAM-SHA-256"), Challenge("r=x,s=c2FsdA==,i=4096"), C("*"), S("-ERR cancelled")},
         Quit()});
    TRig Rig(Server);
    TMailboxAccount A;
    A.Host = "127.0.0.1";
    A.Port = Server.Port();
    A.User = User;
    A.Password = "secret";
    Rig.Session.SetAccount(A);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
    EXPECT_EQ("the server sent a challenge where SCRAM-SHA-256 begins with the client",
              Rig.Session.Failure().Reason);
    EXPECT_TRUE(Rig.Session.Commit());
    ExpectTranscriptKept(Server);
  }
  // The longest PLAIN line for alice still fits (251 octets and CR LF); one password byte more
  // does not.
  const std::string Fits(173, 'p'), TooLong(174, 'p');
  auto Plain = [](const std::string& Password) {
    return TSaslServer::Base64(std::string("\0alice\0", 7) + Password);
  };
  ASSERT_EQ(251u, ("AUTH PLAIN " + Plain(Fits)).size());
  const std::pair<std::string, std::vector<TStep>> Cases[] = {
      {Fits, {C("AUTH PLAIN " + Plain(Fits)), S("+OK")}},
      {TooLong, {C("AUTH PLAIN"), S("+"), C(Plain(TooLong)), S("+OK")}},
  };
  for (const auto& [Password, Steps] : Cases) {
    SCOPED_TRACE(Password.size());
    TScriptedPop3Server Server({GreetedWithSasl("PLAIN"), Steps, CapaRefused(), Quit()});
    TRig Rig(Server, Password);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
    EXPECT_TRUE(Rig.Session.Commit());
    ExpectTranscriptKept(Server);
  }
}

// Without a mechanism that fits (no SASL line, none known, CAPA refused) the client signs in
// with USER and PASS as before.
TEST(Pop3Sasl, UserAndPassWhenNoMechanismFits) {
  const std::vector<TStep> Capabilities[] = {
      Capa({"TOP", "UIDL", "USER"}),
      Capa({"USER", "SASL CRAM-MD5 GSSAPI SCRAM-SHA-256-PLUS"}),
      Capa({"USER", "SASL"}),
      CapaRefused(),
  };
  for (const auto& Offered : Capabilities) {
    SCOPED_TRACE(VisibleBytes(Offered.back().Bytes));
    TScriptedPop3Server Server({{S("+OK POP3 ready")},
                                Offered,
                                {C("USER alice"), S("+OK"), C("PASS secret"), S("+OK")},
                                CapaRefused(),
                                Quit()});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login()) << Rig.Session.Failure().Reason;
    EXPECT_TRUE(Rig.Session.Commit());
    ExpectTranscriptKept(Server);
  }
}

// A server that has not shown that it knows the password (a wrong server signature, success
// before its server-final message, success after the client gave up) may be anyone: the
// connection is closed at once, nothing more is sent, PASS least of all.
TEST(Pop3Sasl, ServerThatCannotProveItselfEndsTheSession) {
  struct TCase {
    const char* Name;
    std::function<std::vector<TStep>(TSaslServer&)> Exchange;
    Lines Commands;
  };
  const std::string Auth = "AUTH SCRAM-SHA-256 ";
  auto Answer = [](const std::string& Line) {
    return [Line](const std::string&) { return Line + "\r\n"; };
  };
  const TCase Cases[] = {
      {"wrong server signature",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Auth),
                                   SaslChallenge(Sasl, "", WrongSignature)};
       },
       {"CAPA", "AUTH SCRAM-SHA-256 ...", "(response)"}},
      {"+OK in place of the server-final message",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Auth), CAnswer("", Answer("+OK welcome"))};
       },
       {"CAPA", "AUTH SCRAM-SHA-256 ...", "(response)"}},
      {"+OK at once",
       [&](TSaslServer&) { return std::vector<TStep>{CAnswer(Auth, Answer("+OK welcome"))}; },
       {"CAPA", "AUTH SCRAM-SHA-256 ..."}},
      {"+OK to the cancel",
       [&](TSaslServer&) {
         return std::vector<TStep>{
             CAnswer(Auth, Answer("+ " + TSaslServer::Base64("r=x,s=c2FsdA==,i=0"))), C("*"),
             S("+OK welcome")};
       },
       {"CAPA", "AUTH SCRAM-SHA-256 ...", "*"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server(
        {GreetedWithSasl("PLAIN SCRAM-SHA-256"), Case.Exchange(Sasl), {ExpectClosed()}});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_EQ(Unproven, Rig.Session.Failure().Reason);
    EXPECT_FALSE(Rig.Session.Alive());
    EXPECT_FALSE(Rig.Session.TransportOpen());
    EXPECT_FALSE(Rig.Session.ReadListing());
    EXPECT_FALSE(Rig.Session.Commit()) << "no QUIT on a connection to an impostor";
    ExpectTranscriptKept(Server);
    EXPECT_EQ(Case.Commands, Shape(Server.Commands()));
  }
}

// A refusal during the exchange is a refused login like a refused PASS: the connection stays
// in step and the session ends with QUIT. A challenge the client cannot take is answered "*".
TEST(Pop3Sasl, RefusedExchangeIsARefusedLogin) {
  struct TCase {
    const char* Name;
    std::string Offered;
    std::function<std::vector<TStep>(TSaslServer&)> Exchange;
    std::string Reason;
  };
  const std::string Auth = "AUTH SCRAM-SHA-256 ";
  const TCase Cases[] = {
      {"AUTH refused at once", "SCRAM-SHA-256",
       [&](TSaslServer&) {
         return std::vector<TStep>{
             CAnswer(Auth, [](const std::string&) { return "-ERR [AUTH] no such mechanism\r\n"; })};
       },
       "the server refused the sign-in (AUTH SCRAM-SHA-256)"},
      {"proof refused", "SCRAM-SHA-256",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Auth), CAnswer("", [](const std::string&) {
                                     return "-ERR [AUTH] Authentication failed\r\n";
                                   })};
       },
       "the server refused the sign-in (AUTH SCRAM-SHA-256)"},
      {"server-final with an error", "SCRAM-SHA-256",
       [&](TSaslServer& Sasl) {
         return std::vector<TStep>{SaslChallenge(Sasl, Auth),
                                   CAnswer("",
                                           [](const std::string&) {
                                             return "+ " + TSaslServer::Base64("e=invalid-proof") +
                                                    "\r\n";
                                           }),
                                   C("*"), S("-ERR cancelled")};
       },
       "the server refused the sign-in: invalid-proof"},
      {"no usable iteration count", "SCRAM-SHA-256",
       [&](TSaslServer&) {
         return std::vector<TStep>{
             CAnswer(Auth,
                     [](const std::string&) {
                       return "+ " + TSaslServer::Base64("r=x,s=c2FsdA==,i=0") + "\r\n";
                     }),
             C("*"), S("-ERR cancelled")};
       },
       "the server's SCRAM challenge has no usable iteration count"},
      {"PLAIN refused", "PLAIN",
       [&](TSaslServer&) {
         return std::vector<TStep>{C("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), S("-ERR [AUTH] no")};
       },
       "the server refused the sign-in (AUTH PLAIN)"},
      {"a challenge to PLAIN", "PLAIN",
       [&](TSaslServer&) {
         return std::vector<TStep>{C("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), Challenge("more?"), C("*"),
                                   S("-ERR cancelled")};
       },
       "the server sent a challenge where PLAIN expects none"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSaslServer Sasl("SCRAM-SHA-256", "alice", "secret");
    TScriptedPop3Server Server({GreetedWithSasl(Case.Offered), Case.Exchange(Sasl), Quit()});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Rig.Session.Failure().Reason);
    EXPECT_TRUE(Rig.Session.Alive());
    EXPECT_FALSE(Rig.Session.ReadListing()) << "not signed in";
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    ExpectTranscriptKept(Server);
  }
}

// A password that SCRAM cannot carry (not UTF-8) is not sent some weaker way instead: the login
// is refused before anything of it goes out.
TEST(Pop3Sasl, NoWeakerWayWhenScramCannotCarryThePassword) {
  TScriptedPop3Server Server({GreetedWithSasl("PLAIN SCRAM-SHA-256"), Quit()});
  TRig Rig(Server, "s\xff"
                   "cret");
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  EXPECT_NE(std::string::npos, Rig.Session.Failure().Reason.find("SCRAM-SHA-256"))
      << Rig.Session.Failure().Reason;
  EXPECT_TRUE(Rig.Session.Commit());
  ExpectTranscriptKept(Server);
  EXPECT_EQ((Lines{"CAPA", "QUIT"}), Server.Commands());
}

// A challenge that is not base64, or a reply that is neither a challenge nor a status, puts the
// connection out of step.
TEST(Pop3Sasl, ChallengeThatIsNoBase64EndsTheSession) {
  const std::string Replies[] = {"+ not base64!", "+OKAY", "* what"};
  for (const std::string& Reply : Replies) {
    SCOPED_TRACE(Reply);
    TScriptedPop3Server Server(
        {GreetedWithSasl("SCRAM-SHA-1"),
         {CAnswer("AUTH SCRAM-SHA-1 ", [Reply](const std::string&) { return Reply + "\r\n"; }),
          ExpectClosed()}});
    TRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_EQ("the server's answer to AUTH SCRAM-SHA-1 did not fit the command",
              Rig.Session.Failure().Reason);
    EXPECT_EQ("AUTH SCRAM-SHA-1", Rig.Session.Failure().InFlight);
    EXPECT_FALSE(Rig.Session.TransportOpen());
    ExpectTranscriptKept(Server);
  }
}

} // namespace
