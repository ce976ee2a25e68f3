#include "fixtures/FixedResolver.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "fixtures/TestCertificates.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>

using namespace Pop3Script;
using Lines = std::vector<std::string>;

namespace {

std::vector<TStep> Join(std::initializer_list<std::vector<TStep>> Pieces) {
  std::vector<TStep> All;
  for (const auto& Piece : Pieces)
    All.insert(All.end(), Piece.begin(), Piece.end());
  return All;
}

// Sessions to mail.test, which the substituted resolver places on 127.0.0.1.
class Pop3Tls : public ::testing::Test {
protected:
  TTestCertificates Certs;
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};
  TPollEventQueue Queue;
  TPop3Session Session{Queue};

  void SetUp() override {
    Session.Host = "mail.test";
    Session.UserName = "alice";
    Session.Password = "secret";
    Session.SetTimeOut(5);
  }

  TStep Tls(const std::string& Kind = "good") {
    return StartTls(Certs.CertFile(Kind), Certs.KeyFile(Kind));
  }
  std::vector<TStep> Capa(const Lines& Caps) {
    std::vector<TStep> Steps{C("CAPA"), S("+OK Capability list follows")};
    for (const auto& Cap : Caps)
      Steps.push_back(S(Cap));
    Steps.push_back(S("."));
    return Steps;
  }
  static std::vector<TStep> Login() {
    return {C("USER alice"),           S("+OK"),  C("PASS secret"), S("+OK logged in"), C("CAPA"),
            S("-ERR unknown command"), C("LIST"), S("+OK"),         S("1 100"),         S(".")};
  }
};

struct TTlsCase {
  const char* Name;
  TPop3Session::TSecurity Security;
  std::vector<TStep> Script;
  bool Connected;
  std::string SecurityFailure;
  Lines Commands;
};

// What the server receives, and what the session says, for each way the negotiation can go.
// A credential goes out only after the certificate was verified for mail.test.
TEST_F(Pop3Tls, CredentialsLeaveOnlyOverAVerifiedConnection) {
  const TTlsCase Cases[] = {
      {"implicit TLS",
       TPop3Session::scImplicitTls,
       Join({{Tls(), S("+OK ready")}, Login()}),
       true,
       "",
       {"USER alice", "PASS secret", "CAPA", "LIST"}},
      {"implicit TLS, expired certificate",
       TPop3Session::scImplicitTls,
       {Tls("expired"), S("+OK ready")},
       false,
       "The certificate of mail.test has expired",
       {}},
      {"STLS",
       TPop3Session::scStartTls,
       Join({{S("+OK ready")},
             Capa({"TOP", "USER", "STLS"}),
             {C("STLS"), S("+OK Begin TLS negotiation"), Tls()},
             Login()}),
       true,
       "",
       {"CAPA", "STLS", "USER alice", "PASS secret", "CAPA", "LIST"}},
      {"STLS not offered",
       TPop3Session::scStartTls,
       Join({{S("+OK ready")}, Capa({"TOP", "USER"}), {ExpectClosed()}}),
       false,
       "mail.test does not offer STARTTLS",
       {"CAPA"}},
      {"CAPA refused",
       TPop3Session::scStartTls,
       {S("+OK ready"), C("CAPA"), S("-ERR unknown command"), ExpectClosed()},
       false,
       "mail.test does not offer STARTTLS (it lists no capabilities)",
       {"CAPA"}},
      {"STLS refused",
       TPop3Session::scStartTls,
       Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("-ERR not now"), ExpectClosed()}}),
       false,
       "mail.test refused STARTTLS",
       {"CAPA", "STLS"}},
      {"STLS, certificate from an unknown issuer",
       TPop3Session::scStartTls,
       Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("+OK go"), Tls("self-signed")}}),
       false,
       "The certificate of mail.test is not from a trusted issuer",
       {"CAPA", "STLS"}},
      {"STLS, plain bytes smuggled after the go-ahead",
       TPop3Session::scStartTls,
       Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), SChunk("+OK go\r\n+OK injected\r\n")}}),
       false,
       "",
       {"CAPA", "STLS"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script, 2000);
    Session.Port = Server.Port();
    Session.Security = Case.Security;
    EXPECT_EQ(Case.Connected, Session.Connect());
    EXPECT_EQ(Case.SecurityFailure, Session.SecurityFailureText());
    EXPECT_EQ(Case.Connected, Session.Secured());
    EXPECT_EQ(Case.Connected, Session.Login());
    Session.Abort();
    Server.WaitDone(3000);
    EXPECT_EQ(Case.Commands, Server.Commands());
    if (!Case.Connected) {
      EXPECT_FALSE(Session.Conversation().ClientSocket->Active());
    }
  }
}

// Servers close right after "+OK" to QUIT; the close must not undo the confirmed QUIT.
TEST_F(Pop3Tls, QuitIsConfirmedWhenTheServerClosesAtOnce) {
  for (int Round = 0; Round < 10; ++Round) {
    SCOPED_TRACE(Round);
    TScriptedPop3Server Server(
        Join({{Tls(), S("+OK ready")}, Login(), {C("QUIT"), S("+OK bye"), CloseConnection()}}));
    Session.Port = Server.Port();
    Session.Security = TPop3Session::scImplicitTls;
    ASSERT_TRUE(Session.Connect());
    ASSERT_TRUE(Session.Login());
    EXPECT_TRUE(Session.Quit()) << Session.FailureText();
    EXPECT_EQ("", Session.FailureText());
  }
}

TEST_F(Pop3Tls, HandshakeThatStallsTimesOutWithoutSpinning) {
  for (auto Security : {TPop3Session::scImplicitTls, TPop3Session::scStartTls}) {
    SCOPED_TRACE(Security);
    std::vector<TStep> Script;
    if (Security == TPop3Session::scStartTls)
      Script = Join({{S("+OK ready")}, Capa({"STLS"}), {C("STLS"), S("+OK go")}});
    // The start of a server hello, then silence.
    Script.push_back(SChunk(std::string("\x16\x03\x03\x00\x7a\x02", 6)));
    Script.push_back(Pause(4000));
    TScriptedPop3Server Server(Script);
    Session.Port = Server.Port();
    Session.Security = Security;
    Session.SetTimeOut(1);
    double Cpu = ThreadCpuSeconds();
    auto Start = Clock::now();
    EXPECT_FALSE(Session.Connect());
    EXPECT_GE(ElapsedMs(Start), 900);
    EXPECT_LT(ElapsedMs(Start), 2500);
    EXPECT_LT(ThreadCpuSeconds() - Cpu, 0.2) << "the wait must sleep, not spin";
    EXPECT_EQ("", Session.SecurityFailureText());
    EXPECT_EQ(Security == TPop3Session::scImplicitTls
                  ? "the server did not answer the greeting in time"
                  : "the server did not answer the secure handshake in time",
              Session.FailureText());
    EXPECT_FALSE(Session.Conversation().ClientSocket->Active());
    Session.Abort();
  }
}

} // namespace
