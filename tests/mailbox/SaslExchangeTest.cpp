/*
 * Checks TSaslExchange, the client side of a SASL exchange carried as base64 lines, against an
 * in-process gsasl server for SCRAM and against hand-made challenges. Each exchange is started
 * with Start and told by SetInitialResponseSent whether its first message went with the command.
 * It is then fed one challenge per Answer, whose TAnswer says whether to respond, cancel or reject
 * the line. The SCRAM tests run to the server-final message and vary only what the client is then
 * shown, while the table test covers challenges no client can go on from.
 */
#include "mailbox/SaslExchange.h"
#include "fixtures/SaslServer.h"

#include <gsasl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TAnswer = TSaslExchange::TAnswer;

// One parameter row: Mechanism drives the client and Name the server fixture, so the two must name
// the same mechanism.
struct TScramRun {
  TSaslMechanism Mechanism;
  std::string Name;
  // Whether the command carried the initial response; otherwise it answers an empty challenge.
  bool InitialWithCommand;
};

// gtest prints parameters through this, so each run is named by its mechanism and by how the first
// message went.
void PrintTo(const TScramRun& Run, std::ostream* Out) {
  *Out << Run.Name << (Run.InitialWithCommand ? " with the command" : " after an empty challenge");
}

// SCRAM on base64 lines against the in-process server, up to its server-final message.
class SaslExchangeScramTest : public ::testing::TestWithParam<TScramRun> {
protected:
  // Leaves ServerFinal holding the server's last message, not yet shown to the client, so each
  // test chooses what the client answers.
  void RunToServerFinal() {
    ASSERT_TRUE(Exchange.Start(GetParam().Mechanism, "alice", "correct horse"))
        << Exchange.FailureText();
    Exchange.SetInitialResponseSent(GetParam().InitialWithCommand);
    const std::string Initial = Exchange.InitialResponseArgument();
    // Without the command, the server's empty challenge must draw out the very client-first
    // message that InitialResponseArgument gave.
    if (!GetParam().InitialWithCommand) {
      ASSERT_EQ(TAnswer::Respond, Exchange.Answer(""));
      EXPECT_EQ(Initial, Exchange.EncodedResponse());
    }
    int Rc = 0;
    // The server works on raw bytes and the client on base64 lines, so every message is converted
    // on its way across.
    const std::string ServerFirst = Server.Step(TSaslServer::FromBase64(Initial), Rc);
    ASSERT_EQ(GSASL_NEEDS_MORE, Rc);
    ASSERT_EQ(TAnswer::Respond, Exchange.Answer(TSaslServer::Base64(ServerFirst)))
        << Exchange.FailureText();
    // The client has sent its proof but has not yet checked the server's, so a server success
    // cannot be believed yet.
    EXPECT_FALSE(Exchange.AcceptsServerSuccess());
    ServerFinal = Server.Step(TSaslServer::FromBase64(Exchange.EncodedResponse()), Rc);
    ASSERT_EQ(GSASL_OK, Rc);
  }

  TSaslServer Server{GetParam().Name, "alice", "correct horse"};
  TSaslExchange Exchange;
  std::string ServerFinal;
};

TEST_P(SaslExchangeScramTest, AVerifiedServerFinalIsAnsweredEmptyAndSuccessBelieved) {
  RunToServerFinal();
  ASSERT_EQ(TAnswer::Respond, Exchange.Answer(TSaslServer::Base64(ServerFinal)))
      << Exchange.FailureText();
  EXPECT_EQ("", Exchange.EncodedResponse());
  EXPECT_TRUE(Exchange.AcceptsServerSuccess());
}

TEST_P(SaslExchangeScramTest, AWrongSignatureLeavesTheServerUnproven) {
  RunToServerFinal();
  EXPECT_EQ(TAnswer::NotVerified,
            Exchange.Answer(TSaslServer::Base64(Pop3Script::WrongSignature(ServerFinal))));
  EXPECT_FALSE(Exchange.AcceptsServerSuccess());
}

TEST_P(SaslExchangeScramTest, TheServersRefusalCancelsWithItsReason) {
  RunToServerFinal();
  EXPECT_EQ(TAnswer::Cancel, Exchange.Answer(TSaslServer::Base64("e=invalid-proof")));
  EXPECT_NE(std::string::npos, Exchange.CancelReason().find("invalid-proof"))
      << Exchange.CancelReason();
  EXPECT_FALSE(Exchange.AcceptsServerSuccess());
}

INSTANTIATE_TEST_SUITE_P(
    Scram, SaslExchangeScramTest,
    ::testing::Values(TScramRun{TSaslMechanism::ScramSha256, "SCRAM-SHA-256", true},
                      TScramRun{TSaslMechanism::ScramSha256, "SCRAM-SHA-256", false},
                      TScramRun{TSaslMechanism::ScramSha1, "SCRAM-SHA-1", true},
                      TScramRun{TSaslMechanism::ScramSha1, "SCRAM-SHA-1", false}));

// Challenges a client cannot go on from, each the last of a sequence whose earlier challenges
// are answered.
TEST(SaslExchangeTest, ChallengesThatEndTheExchange) {
  struct TCase {
    TSaslMechanism Mechanism;
    bool InitialWithCommand;
    std::vector<std::string> Challenges;
    TAnswer Last;
    std::string Reason;
  };
  // All challenges but the last are answered first. In the fifth row, for instance, the empty
  // challenge is answered with the SCRAM client-first message, and the next challenge, taken as
  // server-first, then cancels with a reason about the iteration count.
  const TCase Cases[] = {
      {TSaslMechanism::Plain, false, {"cmVhZHk="}, TAnswer::Cancel, "PLAIN begins with the client"},
      {TSaslMechanism::ScramSha256, false, {"AAAA"}, TAnswer::Cancel, "begins with the client"},
      {TSaslMechanism::Plain, true, {""}, TAnswer::Cancel, "PLAIN expects none"},
      {TSaslMechanism::Plain, false, {"", "cmVhZHk="}, TAnswer::Cancel, "PLAIN expects none"},
      {TSaslMechanism::ScramSha256, false, {"", "AAAA"}, TAnswer::Cancel, "iteration count"},
      {TSaslMechanism::ScramSha256, true, {"not base64!"}, TAnswer::NotBase64, ""},
      {TSaslMechanism::ScramSha256, false, {"cmVhZHk"}, TAnswer::NotBase64, ""},
      {TSaslMechanism::Plain, true, {"+"}, TAnswer::NotBase64, ""},
  };
  for (const TCase& C : Cases) {
    TSaslExchange Exchange;
    ASSERT_TRUE(Exchange.Start(C.Mechanism, "alice", "secret"));
    Exchange.SetInitialResponseSent(C.InitialWithCommand);
    const std::string Shown =
        SaslMechanismName(C.Mechanism) + " last challenge [" + C.Challenges.back() + "]";
    for (std::size_t N = 0; N + 1 < C.Challenges.size(); ++N)
      ASSERT_EQ(TAnswer::Respond, Exchange.Answer(C.Challenges[N])) << Shown;
    EXPECT_EQ(C.Last, Exchange.Answer(C.Challenges.back())) << Shown;
    if (C.Last == TAnswer::Cancel) {
      EXPECT_NE(std::string::npos, Exchange.CancelReason().find(C.Reason))
          << Shown << ": " << Exchange.CancelReason();
    }
  }
}

TEST(SaslExchangeTest, AStartTheMechanismRefusesSaysWhy) {
  TSaslExchange Exchange;
  EXPECT_FALSE(Exchange.Start(TSaslMechanism::None, "alice", "secret"));
  EXPECT_FALSE(Exchange.FailureText().empty());
  TSaslExchange ZeroByte;
  // Length 7 keeps the embedded NUL; built from the literal alone, the string would stop before
  // it.
  EXPECT_FALSE(ZeroByte.Start(TSaslMechanism::Plain, "alice", std::string("se\0cret", 7)));
  EXPECT_NE(std::string::npos, ZeroByte.FailureText().find("zero byte"));
}

} // namespace
