#include "pop3/SocketConversation.h"
#include "fixtures/ScriptedPop3Server.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

using namespace Pop3Script;
using TConv = TSocketConversation;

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
    Conv.ExpectReply(1);
    Conv.ClientSocket->SetActive(true);
    Conv.WaitReply();
    EXPECT_EQ(TConv::TExchangeState::ReplyComplete, Conv.State());
  }
};

// Replies are taken in command order from one stream: the bytes after one reply's end are the
// next reply's, kept for it whatever the segmentation.
TEST(SocketConversation, BytesAfterAReplyBelongToTheNextExpectedOne) {
  TScriptedPop3Server Server({S("+OK hi"), C("NOOP"), C("TOP 1 0"),
                              SChunk("+OK first\r\n+OK\r\nA: 1\r\n..b\r\n"), Pause(50),
                              SChunk(".\r\n")});
  TConversationRig Rig(Server);
  Rig.Conv.Talk("NOOP\r\n", TConv::TReplyKind::SingleLine, 2);
  Rig.Conv.Talk("TOP 1 0\r\n", TConv::TReplyKind::MultiLine, 3);
  Rig.Conv.WaitReply();
  EXPECT_EQ(TConv::TExchangeState::ReplyComplete, Rig.Conv.State());
  EXPECT_EQ(TConv::TFailure::fNone, Rig.Conv.Failure());
  EXPECT_TRUE(Rig.Conv.Done());
  EXPECT_EQ("+OK", Rig.Conv.StatusLine());
  EXPECT_EQ((std::vector<std::string>{"A: 1", ".b"}), Rig.Conv.Lines());
  EXPECT_EQ("", Server.FailureReport());
}

// A refusal ends even a multi-line reply at its status line; the connection stays in step.
TEST(SocketConversation, RefusedMultiLineReplyIsOneLine) {
  TScriptedPop3Server Server({S("+OK hi"), C("LIST"), S("-ERR busy"), C("NOOP"), S("+OK")});
  TConversationRig Rig(Server);
  Rig.Conv.Talk("LIST\r\n", TConv::TReplyKind::MultiLine, 2);
  Rig.Conv.WaitReply();
  EXPECT_FALSE(Rig.Conv.Done());
  EXPECT_EQ("-ERR busy", Rig.Conv.StatusLine());
  Rig.Conv.Talk("NOOP\r\n", TConv::TReplyKind::SingleLine, 3);
  Rig.Conv.WaitReply();
  EXPECT_TRUE(Rig.Conv.Done());
  EXPECT_EQ(TConv::TFailure::fNone, Rig.Conv.Failure());
}

// Once failed, the conversation stays failed and sends nothing until a new connection.
TEST(SocketConversation, FailedConversationSendsNothingMore) {
  TScriptedPop3Server Server({S("+OK hi"), C("NOOP"), S("garbage"), ExpectClosed()});
  TConversationRig Rig(Server);
  Rig.Conv.Talk("NOOP\r\n", TConv::TReplyKind::SingleLine, 2);
  Rig.Conv.WaitReply();
  EXPECT_EQ(TConv::TExchangeState::Failed, Rig.Conv.State());
  EXPECT_EQ(TConv::TFailure::fOutOfStep, Rig.Conv.Failure());
  EXPECT_EQ(2, Rig.Conv.FailedTalk());
  Rig.Conv.Talk("QUIT\r\n", TConv::TReplyKind::SingleLine, 3);
  Rig.Conv.WaitReply();
  EXPECT_EQ(TConv::TExchangeState::Failed, Rig.Conv.State());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("NOOP\r\n", Server.Received());
}

// Replies read ahead of the consumer are bounded together: a server answering a pipeline window
// with huge headers, each under the cap, cannot make the client hold them all.
TEST(SocketConversation, RepliesReadAheadAreBoundedTogether) {
  const std::string Line = "Received: flood\r\n";
  // Whole lines, three quarters of the cap each: either fits alone, both together do not.
  const std::size_t Part = TConv::MaxReplySize / Line.size() * 3 / 4 * Line.size();
  TScriptedPop3Server Server({S("+OK hi"), C("TOP 1 0"), C("TOP 2 0"), SChunk("+OK\r\n"),
                              SendBulk(Line, Part), SChunk(".\r\n+OK\r\n"), SendBulk(Line, Part)},
                             20000);
  TConversationRig Rig(Server);
  Rig.Conv.TimeOut = 20;
  Rig.Conv.Send("TOP 1 0\r\n", TConv::TReplyKind::MultiLine, 2);
  Rig.Conv.Send("TOP 2 0\r\n", TConv::TReplyKind::MultiLine, 3);
  // The first reply is complete and left untaken while the second one streams in.
  Rig.Conv.WaitQueued();
  for (int Round = 0; Round < 100000 && Rig.Conv.State() != TConv::TExchangeState::Failed;
       ++Round) {
    Rig.Queue.PumpEvents();
    if (Rig.Conv.State() != TConv::TExchangeState::Failed)
      Rig.Queue.WaitForEvents(1000);
  }
  EXPECT_EQ(TConv::TExchangeState::Failed, Rig.Conv.State());
  EXPECT_EQ(TConv::TFailure::fTooLong, Rig.Conv.Failure());
  TConv::TReply Reply;
  EXPECT_FALSE(Rig.Conv.TakeReply(Reply)) << "replies of a dropped connection are not handed out";
  ASSERT_TRUE(Server.WaitDone(20000));
}

} // namespace
