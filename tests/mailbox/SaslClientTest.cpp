/*
 * Tests the SASL client: choosing a mechanism from the names a server offers, full SCRAM exchanges
 * with SHA-1 and SHA-256 against an in-process server whose result codes come from GNU SASL, the
 * PLAIN initial response, refusal of input that cannot be sent, and the strict base64 helpers.
 * Each exchange drives Start and then Step. The tests check the client's State, its failure text,
 * and whether it will accept a server's success report.
 */
#include "mailbox/SaslClient.h"
#include "fixtures/SaslServer.h"

#include <gsasl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(ChooseSaslMechanismTest, TakesTheStrongestBothSidesHave) {
  struct TCase {
    Names Offered;
    TSaslMechanism Expected;
  };
  // The preference is SCRAM-SHA-256, then SCRAM-SHA-1, then PLAIN. Names match regardless of case
  // but otherwise exactly, so blanks, -PLUS variants and near misses are ignored.
  const TCase Cases[] = {
      {{"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"}, TSaslMechanism::ScramSha256},
      {{"SCRAM-SHA-256", "PLAIN"}, TSaslMechanism::ScramSha256},
      {{"PLAIN", "SCRAM-SHA-1"}, TSaslMechanism::ScramSha1},
      {{"LOGIN", "PLAIN"}, TSaslMechanism::Plain},
      {{"scram-sha-256"}, TSaslMechanism::ScramSha256},
      {{"Plain"}, TSaslMechanism::Plain},
      {{"SCRAM-SHA-256-PLUS", "LOGIN"}, TSaslMechanism::None},
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1"}, TSaslMechanism::ScramSha1},
      {{"CRAM-MD5", "DIGEST-MD5", "GSSAPI", "XOAUTH2"}, TSaslMechanism::None},
      {{" PLAIN", "PLAIN ", "SCRAM-SHA-2", "SCRAM-SHA-2566"}, TSaslMechanism::None},
      {{""}, TSaslMechanism::None},
      {{}, TSaslMechanism::None},
  };
  for (const TCase& C : Cases) {
    std::string Shown;
    // Brackets make empty and blank names visible in failure output.
    for (const std::string& Name : C.Offered)
      Shown += "[" + Name + "]";
    EXPECT_EQ(C.Expected, ChooseSaslMechanism(C.Offered)) << Shown;
  }
}

TEST(SaslMechanismNameTest, NamesAreTheRegisteredOnes) {
  EXPECT_EQ("SCRAM-SHA-256", SaslMechanismName(TSaslMechanism::ScramSha256));
  EXPECT_EQ("SCRAM-SHA-1", SaslMechanismName(TSaslMechanism::ScramSha1));
  EXPECT_EQ("PLAIN", SaslMechanismName(TSaslMechanism::Plain));
  EXPECT_EQ("", SaslMechanismName(TSaslMechanism::None));
}

struct TScramMechanism {
  TSaslMechanism Mechanism;
  std::string Name;
};

// Lets gtest print a parameter by its mechanism name in failure messages.
void PrintTo(const TScramMechanism& Mechanism, std::ostream* Out) {
  *Out << Mechanism.Name;
}

// A SCRAM exchange between a fresh client and the in-process server, up to the server-final
// message, which each test hands to the client in its own way.
class ScramExchangeTest : public ::testing::TestWithParam<TScramMechanism> {
protected:
  // The server knows "alice" with ServerPassword, the client signs in with ClientPassword;
  // ServerRc is the server's verdict on the client's proof.
  void RunToServerFinal(const std::string& ServerPassword, const std::string& ClientPassword) {
    RunToServerFirst(ServerPassword, ClientPassword);
    std::string ClientFinal;
    ASSERT_EQ(TSaslClient::srSendResponse, Client->Step(ServerFirst, ClientFinal))
        << Client->FailureText();
    // The client-final message starts with the channel-binding attribute for the no-binding
    // header, followed by the combined nonce.
    EXPECT_EQ("c=biws,r=", ClientFinal.substr(0, 9));
    // The client accepts no success report until it has checked the server's signature.
    EXPECT_FALSE(Client->AcceptsServerSuccess());
    EXPECT_EQ(TSaslClient::TState::AwaitingServerFinal, Client->State());
    // The server's verdict lands in ServerRc.
    ServerFinal = Server->Step(ClientFinal, ServerRc);
  }

  void RunToServerFirst(const std::string& ServerPassword, const std::string& ClientPassword) {
    Server = std::make_unique<TSaslServer>(GetParam().Name, "alice", ServerPassword);
    Client = std::make_unique<TSaslClient>();
    std::string ClientFirst;
    ASSERT_TRUE(Client->Start(GetParam().Mechanism, "alice", ClientPassword, ClientFirst))
        << Client->FailureText();
    // The client-first message holds the GS2 header "n,," for no channel binding, the user name
    // and the client nonce. The nonce is kept so tests can build messages that extend it.
    ASSERT_EQ("n,,n=alice,r=", ClientFirst.substr(0, 13));
    ClientNonce = ClientFirst.substr(13);
    EXPECT_FALSE(Client->AcceptsServerSuccess());
    int Rc = 0;
    ServerFirst = Server->Step(ClientFirst, Rc);
    // The server needs more after the first message, so ServerFirst is a challenge.
    ASSERT_EQ(GSASL_NEEDS_MORE, Rc);
  }

  std::unique_ptr<TSaslServer> Server;
  std::unique_ptr<TSaslClient> Client;
  std::string ClientNonce;
  std::string ServerFirst;
  std::string ServerFinal;
  // Set by RunToServerFinal; 0 until then.
  int ServerRc = 0;
};

TEST_P(ScramExchangeTest, TheRightPasswordSignsInAndTheServerIsVerified) {
  RunToServerFinal("correct horse", "correct horse");
  ASSERT_EQ(GSASL_OK, ServerRc);
  EXPECT_EQ("v=", ServerFinal.substr(0, 2));
  std::string Response = "not cleared";
  EXPECT_EQ(TSaslClient::srDone, Client->Step(ServerFinal, Response)) << Client->FailureText();
  // Response is cleared on success, since nothing more is sent.
  EXPECT_EQ("", Response);
  EXPECT_TRUE(Client->AcceptsServerSuccess());
  EXPECT_EQ(TSaslClient::TState::Verified, Client->State());
  // A client serves one exchange, so a further Step fails and acceptance of success is withdrawn.
  EXPECT_EQ(TSaslClient::srFailed, Client->Step(ServerFinal, Response));
  EXPECT_FALSE(Client->AcceptsServerSuccess());
}

TEST_P(ScramExchangeTest, PasswordsAndNamesBeyondAsciiSignIn) {
  Server = std::make_unique<TSaslServer>(GetParam().Name, "j\xc3\xb6rg,=x", "p\xc3\xa4sswort");
  Client = std::make_unique<TSaslClient>();
  std::string Message;
  ASSERT_TRUE(Client->Start(GetParam().Mechanism, "j\xc3\xb6rg,=x", "p\xc3\xa4sswort", Message));
  // In the SCRAM user name ',' is sent as "=2C" and '=' as "=3D", while non-ASCII UTF-8 bytes pass
  // as they are.
  const std::string Expected = "n,,n=j\xc3\xb6rg=2C=3Dx,r=";
  EXPECT_EQ(Expected, Message.substr(0, Expected.size()));
  int Rc = 0;
  Message = Server->Step(Message, Rc);
  ASSERT_EQ(GSASL_NEEDS_MORE, Rc);
  ASSERT_EQ(TSaslClient::srSendResponse, Client->Step(Message, Message));
  Message = Server->Step(Message, Rc);
  ASSERT_EQ(GSASL_OK, Rc);
  EXPECT_EQ(TSaslClient::srDone, Client->Step(Message, Message)) << Client->FailureText();
}

TEST_P(ScramExchangeTest, AWrongPasswordIsRefusedByTheServer) {
  RunToServerFinal("correct horse", "battery staple");
  EXPECT_NE(GSASL_OK, ServerRc);
  EXPECT_NE(GSASL_NEEDS_MORE, ServerRc);
  std::string Response;
  // The server's error attribute ends the exchange, and its text appears in FailureText.
  EXPECT_EQ(TSaslClient::srFailed, Client->Step("e=invalid-proof", Response));
  EXPECT_NE(std::string::npos, Client->FailureText().find("invalid-proof"));
  EXPECT_FALSE(Client->AcceptsServerSuccess());
}

// The client checks the server's signature itself: any server-final message but the true one
// leaves the server unproven and the exchange over.
TEST_P(ScramExchangeTest, AServerFinalThatDoesNotVerifyIsReportedAsSuch) {
  // The changes flip one signature letter, cut or extend the signature, or rename the attribute,
  // also by case alone. Others send an empty, oversized or zero-filled value.
  const auto Tamperings = {
      +[](std::string V) { return V.replace(4, 1, V[4] == 'A' ? "B" : "A"); },
      +[](std::string V) { return V.erase(V.size() - 6, 4); },
      +[](std::string V) { return V + "AAAA"; },
      +[](std::string V) { return "x=" + V.substr(2); },
      +[](std::string V) { return "V=" + V.substr(2); },
      +[](std::string) { return std::string("v="); },
      +[](std::string) { return std::string("v=AAAA"); },
      +[](std::string) { return std::string(""); },
      +[](std::string) { return "v=" + std::string(4096, 'A'); },
      +[](std::string) { return std::string("v=\0\0\0\0", 6); },
  };
  for (auto Tamper : Tamperings) {
    // Each change gets a fresh exchange, since a client is finished after its first server-final
    // message.
    RunToServerFinal("correct horse", "correct horse");
    ASSERT_EQ(GSASL_OK, ServerRc);
    const std::string Message = Tamper(ServerFinal);
    std::string Response = "not cleared";
    EXPECT_EQ(TSaslClient::srServerNotVerified, Client->Step(Message, Response))
        << "server-final: " << Message;
    EXPECT_EQ("", Response);
    EXPECT_FALSE(Client->AcceptsServerSuccess());
    EXPECT_EQ(TSaslClient::TState::NotVerified, Client->State());
    // After a failed verification the client stays finished, and replaying the true message does
    // not rescue it.
    EXPECT_EQ(TSaslClient::srFailed, Client->Step(ServerFinal, Response));
    EXPECT_FALSE(Client->AcceptsServerSuccess());
  }
}

// Replaces "{N}" by Nonce and "{F}" by First in Pattern.
std::string Fill(std::string Pattern, const std::string& Nonce, const std::string& First) {
  // Every occurrence of each mark is replaced, searching again from the start after each
  // replacement.
  for (auto [Mark, Value] : {std::pair<std::string, std::string>{"{N}", Nonce}, {"{F}", First}})
    for (auto At = Pattern.find(Mark); At != std::string::npos; At = Pattern.find(Mark))
      Pattern.replace(At, Mark.size(), Value);
  return Pattern;
}

// A hostile server-first message ends the exchange at once, before any costly hashing. "{N}"
// stands for the client's nonce, "{F}" for the true server-first message.
TEST_P(ScramExchangeTest, AHostileServerFirstIsRefused) {
  // The patterns cover an empty or meaningless message, and iteration counts that are zero, too
  // large, negative, non-numeric or absent. They also cover a nonce that does not extend the
  // client's, an empty or non-base64 salt, a mandatory extension and a server error.
  const char* Patterns[] = {
      "",
      "hello",
      "r={N}x,s=c2FsdA==,i=0",
      "r={N}x,s=c2FsdA==,i=4294967297",
      "r={N}x,s=c2FsdA==,i=1000001",
      "r={N}x,s=c2FsdA==,i=-1",
      "r={N}x,s=c2FsdA==,i=4k",
      "r={N}x,s=c2FsdA==,i=",
      "r={N}x,s=c2FsdA==",
      "r=other,s=c2FsdA==,i=4096",
      "r={N}x,s=,i=4096",
      "r={N}x,s=!!!!,i=4096",
      "m=ext,{F}",
      "e=unknown-user",
  };
  for (const char* Pattern : Patterns) {
    RunToServerFirst("correct horse", "correct horse");
    const std::string Message = Fill(Pattern, ClientNonce, ServerFirst);
    const auto Began = std::chrono::steady_clock::now();
    std::string Response = "not cleared";
    EXPECT_EQ(TSaslClient::srFailed, Client->Step(Message, Response))
        << "server-first: " << Message;
    // The time limit catches a client that hashes with a huge iteration count before refusing.
    EXPECT_LT(std::chrono::steady_clock::now() - Began, std::chrono::seconds(2)) << Message;
    EXPECT_EQ("", Response);
    EXPECT_FALSE(Client->AcceptsServerSuccess());
    EXPECT_FALSE(Client->FailureText().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothHashes, ScramExchangeTest,
    ::testing::Values(TScramMechanism{TSaslMechanism::ScramSha256, "SCRAM-SHA-256"},
                      TScramMechanism{TSaslMechanism::ScramSha1, "SCRAM-SHA-1"}),
    [](const auto& Info) {
      // Test names get a short suffix per hash.
      return Info.param.Mechanism == TSaslMechanism::ScramSha256 ? "Sha256" : "Sha1";
    });

TEST(PlainExchangeTest, TheInitialResponseIsAuthzidUserPasswordWithZeroBytes) {
  TSaslClient Client;
  std::string Initial;
  ASSERT_TRUE(Client.Start(TSaslMechanism::Plain, "alice", "correct horse", Initial));
  // The 20 bytes are an empty authorization identity, a zero byte, "alice" (5 bytes), a zero byte
  // and the 13-byte password.
  EXPECT_EQ(std::string("\0alice\0correct horse", 20), Initial);
  EXPECT_EQ("AGFsaWNlAGNvcnJlY3QgaG9yc2U=", TSaslClient::EncodeBase64(Initial));
  // PLAIN has no server proof to check, so success is accepted right after Start.
  EXPECT_TRUE(Client.AcceptsServerSuccess());

  TSaslServer Server("PLAIN", "alice", "correct horse");
  int Rc = 0;
  Server.Step(Initial, Rc);
  EXPECT_EQ(GSASL_OK, Rc);
}

TEST(PlainExchangeTest, CredentialsGoOutAsTheirBytes) {
  const std::pair<std::string, std::string> Cases[] = {
      {"j\xf6rg", "p\xe4ss"},
      {"j\xc3\xb6rg@example.com", "p\xc3\xa4ss \xe2\x82\xac"},
      {"", ""},
      {"alice", ""},
  };
  for (const auto& [User, Password] : Cases) {
    TSaslClient Client;
    std::string Initial;
    ASSERT_TRUE(Client.Start(TSaslMechanism::Plain, User, Password, Initial))
        << Client.FailureText();
    // PLAIN sends user and password as given, with no check of their encoding, even when both are
    // empty.
    EXPECT_EQ(std::string(1, '\0') + User + std::string(1, '\0') + Password, Initial);
  }
}

TEST(PlainExchangeTest, AChallengeAfterTheInitialResponseEndsTheExchange) {
  TSaslClient Client;
  std::string Initial;
  ASSERT_TRUE(Client.Start(TSaslMechanism::Plain, "alice", "pw", Initial));
  std::string Response = "not cleared";
  // PLAIN expects no challenge after its initial response, so any challenge fails the exchange.
  EXPECT_EQ(TSaslClient::srFailed, Client.Step("more?", Response));
  EXPECT_EQ("", Response);
  EXPECT_FALSE(Client.AcceptsServerSuccess());
}

TEST(SaslStartTest, RefusesWhatCannotBeSent) {
  struct TCase {
    TSaslMechanism Mechanism;
    std::string User;
    std::string Password;
  };
  // Refused are: no mechanism, and zero bytes in a user name or password for either mechanism. For
  // SCRAM, names or passwords that are not valid UTF-8 or that contain the listed three-byte
  // sequence are refused too.
  const TCase Cases[] = {
      {TSaslMechanism::None, "alice", "pw"},
      {TSaslMechanism::Plain, std::string("al\0ice", 6), "pw"},
      {TSaslMechanism::Plain, "alice", std::string("p\0w", 3)},
      {TSaslMechanism::ScramSha256, "alice", std::string("p\0w", 3)},
      {TSaslMechanism::ScramSha1, std::string("\0", 1), "pw"},
      {TSaslMechanism::ScramSha256, "j\xf6rg", "pw"},
      {TSaslMechanism::ScramSha256, "alice", "p\xe4ss"},
      {TSaslMechanism::ScramSha1, "alice", "\xef\xbf\xbe"},
      {TSaslMechanism::ScramSha1, "\xef\xbf\xbe", "pw"},
  };
  for (const TCase& C : Cases) {
    TSaslClient Client;
    std::string Initial = "not cleared";
    EXPECT_FALSE(Client.Start(C.Mechanism, C.User, C.Password, Initial))
        << SaslMechanismName(C.Mechanism) << " " << C.User;
    EXPECT_EQ("", Initial);
    EXPECT_FALSE(Client.FailureText().empty());
    EXPECT_FALSE(Client.AcceptsServerSuccess());
    std::string Response;
    // A client whose Start failed refuses every later Step.
    EXPECT_EQ(TSaslClient::srFailed, Client.Step("r=x,s=c2FsdA==,i=4096", Response));
  }
}

TEST(SaslStartTest, AClientServesOneExchange) {
  TSaslClient Client;
  std::string Initial;
  ASSERT_TRUE(Client.Start(TSaslMechanism::Plain, "alice", "pw", Initial));
  // A second Start on the same client is refused and also withdraws acceptance of success.
  EXPECT_FALSE(Client.Start(TSaslMechanism::Plain, "bob", "pw", Initial));
  EXPECT_FALSE(Client.AcceptsServerSuccess());
}

TEST(SaslBase64Test, EncodesAndDecodesEveryByte) {
  std::string All;
  for (int I = 0; I < 256; ++I)
    All += char(I);
  const std::pair<std::string, std::string> Cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [Bytes, Text] : Cases) {
    EXPECT_EQ(Text, TSaslClient::EncodeBase64(Bytes));
    std::string Decoded = "not cleared";
    EXPECT_TRUE(TSaslClient::DecodeBase64(Text, Decoded)) << Text;
    EXPECT_EQ(Bytes, Decoded);
  }
  std::string Decoded;
  // All 256 byte values survive the round trip, zero and high bytes included.
  ASSERT_TRUE(TSaslClient::DecodeBase64(TSaslClient::EncodeBase64(All), Decoded));
  EXPECT_EQ(All, Decoded);
}

TEST(SaslBase64Test, RefusesWhatIsNotStrictBase64) {
  // Padding must bring the text to a multiple of four exactly and must end it. Blanks, line
  // breaks, the letters '-' and '_', other symbols and data after padding are refused, and the
  // output is cleared.
  for (std::string Text : {"=", "Zg", "Zg=", "Zg===", "====", "Z===", "Zm9v\r\n", " Zm9v", "Zm 9v",
                           "Zm9v*", "Zg==Zg==", "Z=g=", "Zm9-", "Zm9_"}) {
    std::string Decoded = "not cleared";
    EXPECT_FALSE(TSaslClient::DecodeBase64(Text, Decoded)) << Text;
    EXPECT_EQ("", Decoded) << Text;
  }
  std::string Decoded;
  // Trailing zero bytes count as text and are refused too.
  EXPECT_FALSE(TSaslClient::DecodeBase64(std::string("Zm9v\0\0\0\0", 8), Decoded));
}

TEST(SaslBase64Test, AnEmptyInitialResponseIsWrittenAsEquals) {
  // An empty response is written as a single '=' so that it is still sent as an argument; other
  // responses are plain base64.
  EXPECT_EQ("=", TSaslClient::InitialResponseArgument(""));
  EXPECT_EQ("AGEAYg==", TSaslClient::InitialResponseArgument(std::string("\0a\0b", 4)));
}

} // namespace
