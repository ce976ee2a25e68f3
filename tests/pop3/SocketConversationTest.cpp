#include "pop3/SocketConversation.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Pop3Script;
using TConv = TSocketConversation;
using TKind = TConv::TReplyKind;
using TAnswer = TConv::TCommand::TState;

namespace {

// A conversation connected to a scripted server, greeting read.
struct TConversationRig {
  TPollEventQueue Queue;
  TObject Owner;
  TConv Conv{Queue, &Owner};

  explicit TConversationRig(const TScriptedPop3Server& Server) {
    Conv.TimeOut = 5;
    Conv.ClientSocket->SetAddress("127.0.0.1");
    Conv.ClientSocket->SetPort(Server.Port());
    auto Greeting = TConv::Command("", TKind::SingleLine, "the greeting");
    Conv.Send(Greeting);
    Conv.ClientSocket->SetActive(true);
    EXPECT_TRUE(Conv.Wait(Greeting));
    EXPECT_EQ(TConv::TState::Idle, Conv.State());
  }
  TConv::TCommandPtr Send(const std::string& Text, TKind Kind = TKind::SingleLine) {
    auto Command = TConv::Command(Text, Kind, Text);
    Conv.Send(Command);
    return Command;
  }
};

// Replies are taken in command order from one stream: the bytes after one reply's end are the
// next reply's, kept for it whatever the segmentation.
TEST(SocketConversation, BytesAfterAReplyBelongToTheNextCommand) {
  TScriptedPop3Server Server({S("+OK hi"), C("NOOP"), C("TOP 1 0"),
                              SChunk("+OK first\r\n+OK\r\nA: 1\r\n..b\r\n"), Pause(50),
                              SChunk(".\r\n")});
  TConversationRig Rig(Server);
  auto Noop = Rig.Send("NOOP");
  auto Top = Rig.Send("TOP 1 0", TKind::MultiLine);
  EXPECT_TRUE(Rig.Conv.Wait(Top));
  EXPECT_EQ(TAnswer::Answered, Noop->State);
  EXPECT_EQ("+OK first", Noop->StatusLine);
  EXPECT_TRUE(Top->Ok);
  EXPECT_EQ("+OK", Top->StatusLine);
  EXPECT_EQ((std::vector<std::string>{"A: 1", ".b"}), Top->Lines);
  EXPECT_EQ(TConv::TState::Idle, Rig.Conv.State());
  EXPECT_EQ(TConv::TFailure::fNone, Rig.Conv.Failure());
  EXPECT_EQ("", Server.FailureReport());
}

// A refusal ends even a multi-line reply at its status line; the connection stays in step.
TEST(SocketConversation, RefusedMultiLineReplyIsOneLine) {
  TScriptedPop3Server Server({S("+OK hi"), C("LIST"), S("-ERR busy"), C("NOOP"), S("+OK")});
  TConversationRig Rig(Server);
  auto List = Rig.Send("LIST", TKind::MultiLine);
  EXPECT_TRUE(Rig.Conv.Wait(List));
  EXPECT_FALSE(List->Ok);
  EXPECT_EQ("-ERR busy", List->StatusLine);
  auto Noop = Rig.Send("NOOP");
  EXPECT_TRUE(Rig.Conv.Wait(Noop));
  EXPECT_TRUE(Noop->Ok);
  EXPECT_EQ(TConv::TFailure::fNone, Rig.Conv.Failure());
  EXPECT_EQ("", Server.FailureReport());
}

// A SASL step takes a challenge ("+" alone or "+ " and text) as its reply beside "+OK" and
// "-ERR", and its line goes out even when empty; anywhere else a challenge is out of step.
TEST(SocketConversation, SaslStepTakesAChallengeAndSendsEmptyLines) {
  TScriptedPop3Server Server({S("+OK hi"), C("AUTH X"), S("+"), C(""), S("+ dGV4dA=="), C("a"),
                              S("+OK done"), C("b"), S("-ERR no"), C("NOOP"), S("+ more"),
                              ExpectClosed()});
  TConversationRig Rig(Server);
  const TConv::TCommandPtr Steps[] = {Rig.Send("AUTH X", TKind::SaslStep),
                                      Rig.Send("", TKind::SaslStep), Rig.Send("a", TKind::SaslStep),
                                      Rig.Send("b", TKind::SaslStep)};
  for (const auto& Step : Steps)
    EXPECT_TRUE(Rig.Conv.Wait(Step));
  EXPECT_TRUE(Steps[0]->Challenge);
  EXPECT_EQ("+", Steps[0]->StatusLine);
  EXPECT_TRUE(Steps[1]->Challenge);
  EXPECT_EQ("+ dGV4dA==", Steps[1]->StatusLine);
  EXPECT_FALSE(Steps[2]->Challenge);
  EXPECT_TRUE(Steps[2]->Ok);
  EXPECT_FALSE(Steps[3]->Challenge);
  EXPECT_FALSE(Steps[3]->Ok);
  auto Noop = Rig.Send("NOOP");
  EXPECT_FALSE(Rig.Conv.Wait(Noop));
  EXPECT_EQ(TConv::TFailure::fOutOfStep, Rig.Conv.Failure());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
}

// Once failed, the conversation stays failed: later commands are dropped unsent.
TEST(SocketConversation, FailedConversationSendsNothingMore) {
  TScriptedPop3Server Server({S("+OK hi"), C("NOOP"), S("garbage"), ExpectClosed()});
  TConversationRig Rig(Server);
  auto Noop = Rig.Send("NOOP");
  EXPECT_FALSE(Rig.Conv.Wait(Noop));
  EXPECT_EQ(TAnswer::Dropped, Noop->State);
  EXPECT_EQ(TConv::TState::Failed, Rig.Conv.State());
  EXPECT_EQ(TConv::TFailure::fOutOfStep, Rig.Conv.Failure());
  EXPECT_EQ("NOOP", Rig.Conv.FailedCommand());
  auto Quit = Rig.Send("QUIT");
  EXPECT_FALSE(Rig.Conv.Wait(Quit));
  EXPECT_EQ(TAnswer::Dropped, Quit->State);
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("NOOP\r\n", Server.Received());
}

// Bytes that came while nothing was asked and were not read yet are found before the next
// command goes out: they would pass for its reply.
TEST(SocketConversation, StrayBytesAreFoundBeforeTheNextCommandGoesOut) {
  TScriptedPop3Server Server({S("+OK hi"), Pause(100), S("+OK stray"), ExpectClosed()});
  TConversationRig Rig(Server);
  // No events are handled meanwhile, so only the check before sending can see them.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto Noop = Rig.Send("NOOP");
  EXPECT_FALSE(Rig.Conv.Wait(Noop));
  EXPECT_EQ(TConv::TFailure::fOutOfStep, Rig.Conv.Failure());
  EXPECT_EQ("", Rig.Conv.FailedCommand()) << "no command was waiting for them";
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("", Server.Received());
}

// After a confirmed QUIT the server's close ends the conversation in good order, and so does
// silence for the close wait; a byte instead means the replies were out of step.
TEST(SocketConversation, ServerCloseAfterQuit) {
  struct TCase {
    const char* Name;
    std::vector<TStep> Script;
    bool Answered;
    TConv::TState State;
    TConv::TFailure Failure;
  };
  const TCase Cases[] = {
      {"closes",
       {S("+OK bye"), CloseConnection()},
       true,
       TConv::TState::Closed,
       TConv::TFailure::fNone},
      {"closes with the answer",
       {SChunk("+OK bye\r\n"), CloseConnection()},
       true,
       TConv::TState::Closed,
       TConv::TFailure::fNone},
      {"stays silent",
       {S("+OK bye"), ExpectClosed()},
       true,
       TConv::TState::Closed,
       TConv::TFailure::fNone},
      {"sends a line",
       {S("+OK bye"), Pause(50), S("-ERR late"), ExpectClosed()},
       false,
       TConv::TState::Failed,
       TConv::TFailure::fOutOfStep},
      {"sends part of a line",
       {S("+OK bye"), Pause(50), SChunk("-"), ExpectClosed()},
       false,
       TConv::TState::Failed,
       TConv::TFailure::fOutOfStep},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStep> Script{S("+OK hi"), C("QUIT")};
    Script.insert(Script.end(), Case.Script.begin(), Case.Script.end());
    TScriptedPop3Server Server(Script);
    TConversationRig Rig(Server);
    auto Quit = Rig.Send("QUIT");
    ASSERT_TRUE(Rig.Conv.Wait(Quit));
    auto Close = TConv::Command("", TKind::ServerClose, "the close after QUIT");
    Close->CloseWaitMs = 500;
    Rig.Conv.Send(Close);
    auto Start = Clock::now();
    EXPECT_EQ(Case.Answered, Rig.Conv.Wait(Close));
    EXPECT_LT(ElapsedMs(Start), 1500);
    EXPECT_EQ(Case.State, Rig.Conv.State());
    EXPECT_EQ(Case.Failure, Rig.Conv.Failure());
    EXPECT_FALSE(Rig.Conv.ClientSocket->Active());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// Replies read ahead of the consumer are bounded together: a server answering a pipeline window
// with huge headers, each under the cap, cannot make the client hold them all. A reply the
// owner let go of no longer counts.
TEST(SocketConversation, RepliesReadAheadAreBoundedTogether) {
  const std::string Line = "Received: flood\r\n";
  // Whole lines, three quarters of the cap each: either fits alone, both together do not.
  const std::size_t Part = TConv::MaxReplySize / Line.size() * 3 / 4 * Line.size();
  for (bool Held : {true, false}) {
    SCOPED_TRACE(Held ? "first reply held" : "first reply let go");
    // The second reply follows only once the client has sent NOOP after the first one's wait,
    // so that its holder has decided before a byte of the second is read, however fast the
    // bytes come and however slowly the machine takes them.
    TScriptedPop3Server Server({S("+OK hi"), C("TOP 1 0"), C("TOP 2 0"), SChunk("+OK\r\n"),
                                SendBulk(Line, Part), SChunk(".\r\n"), C("NOOP"), SChunk("+OK\r\n"),
                                SendBulk(Line, Part), SChunk(".\r\n+OK\r\n")},
                               60000);
    TConversationRig Rig(Server);
    // Room for a loaded machine: the cap, not the clock, must end the held case.
    Rig.Conv.TimeOut = 60;
    auto Top1 = Rig.Send("TOP 1 0", TKind::MultiLine);
    auto Top2 = Rig.Send("TOP 2 0", TKind::MultiLine);
    ASSERT_TRUE(Rig.Conv.Wait(Top1));
    if (!Held)
      Top1.reset();
    auto Noop = Rig.Send("NOOP");
    EXPECT_EQ(!Held, Rig.Conv.Wait(Top2));
    if (Held) {
      EXPECT_EQ(TConv::TFailure::fTooLong, Rig.Conv.Failure());
      EXPECT_EQ("TOP 2 0", Rig.Conv.FailedCommand());
      EXPECT_EQ(TAnswer::Dropped, Top1->State) << "replies of a dropped connection are not kept";
      EXPECT_TRUE(Top1->Lines.empty());
    } else {
      EXPECT_EQ(TConv::TFailure::fNone, Rig.Conv.Failure());
      EXPECT_EQ(Part / Line.size(), Top2->Lines.size());
      EXPECT_TRUE(Rig.Conv.Wait(Noop));
    }
    ASSERT_TRUE(Server.WaitDone(60000));
  }
}

} // namespace
