#include "fixtures/FixedResolver.h"
#include "fixtures/Pop3Transcript.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "fixtures/TestCertificates.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>

using namespace Pop3Script;
using Lines = std::vector<std::string>;
using TKind = TSessionFailure::TKind;

namespace {

// Sessions to mail.test, which the substituted resolver places on 127.0.0.1.
class Pop3Tls : public ::testing::Test {
protected:
  // Supplies certificate and key files by kind ("good", "expired", "self-signed"), which Tls hands
  // to the scripted server's handshake.
  TTestCertificates Certs;
  // The account names a host rather than an address, so each connection goes through this lookup,
  // and the certificate is checked against mail.test.
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};
  // Must stay declared before Session: members are built in declaration order, and Session is
  // constructed with a reference to Queue.
  TPollEventQueue Queue;
  TPop3Session Session{Queue};

  // TimeOut defaults to 5 seconds; the stalled-handshake test passes 1 so its wait ends after
  // about a second.
  void Aim(const TScriptedPop3Server& Server, TConnectionSecurity Security, int TimeOut = 5) {
    TMailboxAccount A;
    A.Host = "mail.test";
    A.Port = Server.Port();
    A.Security = Security;
    A.User = "alice";
    A.Password = "secret";
    A.TimeOutSeconds = TimeOut;
    Session.SetAccount(A);
  }
  // Kind picks which certificate pair the server presents; "good" is the one the client accepts.
  TStep Tls(const std::string& Kind = "good") {
    return StartTls(Certs.CertFile(Kind), Certs.KeyFile(Kind));
  }
  // CAPA without SASL, USER and PASS, and a CAPA after the sign-in that the server refuses.
  static std::vector<TStep> Login() {
    // Placed right after the handshake, so every expected Commands list for a successful case ends
    // with "USER alice", "PASS secret", "CAPA".
    return Join({Capa({"TOP", "USER"}),
                 {C("USER alice"), S("+OK"), C("PASS secret"), S("+OK logged in")},
                 CapaRefused()});
  }
};

// One row per negotiation outcome, played against a fresh server while reusing the fixture's
// session.
struct TTlsCase {
  const char* Name;
  TConnectionSecurity Security;
  std::vector<TStep> Script;
  // Expected at once from Connect, Secured, TransportOpen and Login, so a failed negotiation must
  // leave all four false.
  bool Connected;
  TKind Kind;
  std::string Reason;
  // Every command line the server received, in order; empty when the handshake fails before any
  // command.
  Lines Commands;
  // What the server side saw go wrong: a handshake the client broke off.
  std::string ServerFailure;
};

// What the server receives, and what the session says, for each way the negotiation can go.
// A credential goes out only after the certificate was verified for mail.test; every refused
// connection is closed by the client at once.
TEST_F(Pop3Tls, CredentialsLeaveOnlyOverAVerifiedConnection) {
  // In the "forgotten" row, the capabilities before TLS list SASL PLAIN, but the CAPA after TLS
  // does not, so the client still signs in with USER and PASS. The step numbers in ServerFailure
  // count from 1 through the joined script and point at the Tls step.
  const TTlsCase Cases[] = {
      {"implicit TLS",
       TConnectionSecurity::ImplicitTls,
       Join({{Tls(), S("+OK ready")}, Login(), {ExpectClosed()}}),
       true,
       TKind::None,
       "",
       {"CAPA", "USER alice", "PASS secret", "CAPA"},
       ""},
      {"implicit TLS, expired certificate",
       TConnectionSecurity::ImplicitTls,
       {Tls("expired"), S("+OK ready")},
       false,
       TKind::NotSecured,
       "The certificate of mail.test has expired",
       {},
       "step 1: TLS handshake failed\n"},
      {"STLS",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")},
             Capa({"TOP", "USER", "STLS"}),
             {C("STLS"), S("+OK Begin TLS negotiation"), Tls()},
             Login(),
             {ExpectClosed()}}),
       true,
       TKind::None,
       "",
       {"CAPA", "STLS", "CAPA", "USER alice", "PASS secret", "CAPA"},
       ""},
      {"STLS, the capabilities from before TLS are forgotten",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")},
             Capa({"TOP", "USER", "STLS", "SASL PLAIN"}),
             {C("STLS"), S("+OK Begin TLS negotiation"), Tls()},
             Login(),
             {ExpectClosed()}}),
       true,
       TKind::None,
       "",
       {"CAPA", "STLS", "CAPA", "USER alice", "PASS secret", "CAPA"},
       ""},
      {"STLS not offered",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")}, Capa({"TOP", "USER"}), {ExpectClosed()}}),
       false,
       TKind::NotSecured,
       "mail.test does not offer STARTTLS",
       {"CAPA"},
       ""},
      {"CAPA refused",
       TConnectionSecurity::StartTls,
       {S("+OK ready"), C("CAPA"), S("-ERR unknown command"), ExpectClosed()},
       false,
       TKind::NotSecured,
       "mail.test does not offer STARTTLS (it lists no capabilities)",
       {"CAPA"},
       ""},
      {"STLS refused",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("-ERR not now"), ExpectClosed()}}),
       false,
       TKind::NotSecured,
       "mail.test refused STARTTLS",
       {"CAPA", "STLS"},
       ""},
      {"STLS, certificate from an unknown issuer",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("+OK go"), Tls("self-signed")}}),
       false,
       TKind::NotSecured,
       "The certificate of mail.test is not from a trusted issuer",
       {"CAPA", "STLS"},
       "step 6: TLS handshake failed\n"},
      {"STLS, plain bytes smuggled after the go-ahead",
       TConnectionSecurity::StartTls,
       Join({{S("+OK ready")},
             Capa({"STLS"}),
             {C("STLS"), SChunk("+OK go\r\n+OK injected\r\n"), ExpectClosed()}}),
       false,
       TKind::NotSecured,
       "the server sent data that no command asked for",
       {"CAPA", "STLS"},
       ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script, 2000);
    Aim(Server, Case.Security);
    // A session whose Connect failed is also expected to refuse Login, so no credentials go out.
    EXPECT_EQ(Case.Connected, Session.Connect());
    EXPECT_EQ(Case.Kind, Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Session.Failure().Reason);
    EXPECT_EQ(Case.Connected, Session.Secured());
    EXPECT_EQ(Case.Connected, Session.TransportOpen());
    EXPECT_EQ(Case.Connected, Session.Login());
    // Closing the transport lets the server's ExpectClosed step finish, which WaitDone then sees.
    Session.Abandon();
    EXPECT_TRUE(Server.WaitDone(3000)) << "the server did not play its whole script";
    EXPECT_EQ(Case.ServerFailure, Server.FailureReport());
    EXPECT_EQ(Case.Commands, Server.Commands());
  }
}

// Servers close right after "+OK" to QUIT; the close confirms the QUIT instead of undoing it.
TEST_F(Pop3Tls, QuitIsConfirmedWhenTheServerClosesAtOnce) {
  for (int Round = 0; Round < 10; ++Round) {
    SCOPED_TRACE(Round);
    TScriptedPop3Server Server(
        Join({{Tls(), S("+OK ready")}, Login(), {C("QUIT"), S("+OK bye"), CloseConnection()}}));
    Aim(Server, TConnectionSecurity::ImplicitTls);
    ASSERT_TRUE(Session.Connect());
    ASSERT_TRUE(Session.Login());
    auto Start = Clock::now();
    // Commit sends QUIT; on failure the session's reason is shown with the assertion.
    EXPECT_TRUE(Session.Commit()) << Session.Failure().Reason;
    // Staying under 900 ms shows that the server's close, not a timeout, ended the wait for it.
    EXPECT_LT(ElapsedMs(Start), 900) << "the close ends the wait for it";
    EXPECT_EQ(TKind::None, Session.Failure().Kind);
    ExpectTranscriptKept(Server);
  }
}

TEST_F(Pop3Tls, HandshakeThatStallsTimesOutWithoutSpinning) {
  for (auto Security : {TConnectionSecurity::ImplicitTls, TConnectionSecurity::StartTls}) {
    // Implicit TLS starts the handshake at once; STLS first needs the greeting, CAPA and the
    // go-ahead.
    const bool Implicit = Security == TConnectionSecurity::ImplicitTls;
    SCOPED_TRACE(Implicit ? "implicit" : "STLS");
    std::vector<TStep> Script;
    if (!Implicit)
      Script = Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("+OK go")}});
    // The start of a server hello, then silence.
    Script.push_back(SChunk(std::string("\x16\x03\x03\x00\x7a\x02", 6)));
    // The pause outlasts the one-second timeout, so the client must give up on its own.
    Script.push_back(Pause(3000));
    TScriptedPop3Server Server(Script);
    Aim(Server, Security, 1);
    double Cpu = ThreadCpuSeconds();
    auto Start = Clock::now();
    EXPECT_FALSE(Session.Connect());
    // With TimeOut 1, the failure should come after about 900 ms and well before 2500 ms.
    EXPECT_GE(ElapsedMs(Start), 900);
    EXPECT_LT(ElapsedMs(Start), 2500);
    // Less than 0.2 s of CPU time for this thread over a wait of about a second.
    EXPECT_LT(ThreadCpuSeconds() - Cpu, 0.2) << "the wait must sleep, not spin";
    // A stalled implicit handshake counts as not connected; after STLS the connection exists but
    // is not secured.
    EXPECT_EQ(Implicit ? TKind::NotConnected : TKind::NotSecured, Session.Failure().Kind);
    EXPECT_EQ(Implicit ? "mail.test did not finish the secure handshake"
                       : "the server did not answer the secure handshake in time",
              Session.Failure().Reason);
    EXPECT_FALSE(Session.TransportOpen());
    // With implicit TLS the handshake comes before any command, so the server records none.
    EXPECT_EQ(Implicit ? Lines() : Lines({"CAPA", "STLS"}), Server.Commands());
  }
}

} // namespace
