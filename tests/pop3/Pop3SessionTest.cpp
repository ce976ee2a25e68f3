#include "pop3/Pop3Session.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "mail/MailMessage.h"
#include "net/TcpSocket.h"
#include "platform/Exception.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace Pop3Script;

namespace {

// The usual opening: greeting, USER, PASS.
std::vector<TStep> Greeting() {
  return {S("+OK POP3 ready")};
}
// Logged in on a server that does not know CAPA: one command at a time.
std::vector<TStep> UserPass() {
  return {C("USER alice"),    S("+OK"),  C("PASS secret"),
          S("+OK logged in"), C("CAPA"), S("-ERR unknown command")};
}
std::vector<TStep> List(const std::vector<std::string>& Lines) {
  std::vector<TStep> Steps{C("LIST"), S("+OK")};
  for (const auto& L : Lines)
    Steps.push_back(S(L));
  Steps.push_back(S("."));
  return Steps;
}
std::vector<TStep> Steps(std::initializer_list<TStep> L) {
  return L;
}
std::vector<TStep> Join(std::initializer_list<std::vector<TStep>> Pieces) {
  std::vector<TStep> All;
  for (const auto& P : Pieces)
    All.insert(All.end(), P.begin(), P.end());
  return All;
}

// A session on the headless queue aimed at a scripted server.
struct TSessionRig {
  TPollEventQueue Queue;
  TPop3Session Session{Queue};
  TMailMessage Message;

  explicit TSessionRig(const TScriptedPop3Server& Server, int TimeOut = 5) {
    Session.Host = "127.0.0.1";
    Session.Port = Server.Port();
    Session.UserName = "alice";
    Session.Password = "secret";
    Session.SetTimeOut(TimeOut);
    Session.MailMessage = &Message;
  }
  bool Active() { return Session.Conversation().ClientSocket->Active(); }
  // Lets events run for a while without any exchange armed.
  void PumpFor(int Milliseconds) {
    auto Start = Clock::now();
    while (ElapsedMs(Start) < Milliseconds)
      Queue.WaitForEvents(Milliseconds - static_cast<int>(ElapsedMs(Start)));
  }
};

struct TGreetingCase {
  const char* Name;
  std::vector<TStep> Script;
  bool Connected;
  bool Active;
};

// The greeting is one whole line, however it is cut into pieces; a line that is no status at
// all means the peer is not a POP3 server in step with us, and the connection is dropped.
TEST(Pop3SessionConnect, JudgesTheWholeGreetingLine) {
  const TGreetingCase Cases[] = {
      {"whole", {S("+OK POP3 ready")}, true, true},
      {"only the status word", {S("+OK")}, true, true},
      {"split +O / K", {SChunk("+O"), Pause(150), SChunk("K ready\r\n")}, true, true},
      {"split inside CR LF", {SChunk("+OK ready\r"), Pause(150), SChunk("\n")}, true, true},
      {"refused", {S("-ERR busy")}, false, true},
      {"lower case", {S("+ok ready")}, false, false},
      {"leading blank", {S(" +OK ready")}, false, false},
      {"status word run on", {S("+OKAY")}, false, false},
      {"two lines at once", {SChunk("+OK ready\r\n+OK again\r\n")}, false, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script);
    TSessionRig Rig(Server);
    EXPECT_EQ(Case.Connected, Rig.Session.Connect());
    Rig.PumpFor(100);
    EXPECT_EQ(Case.Connected && Case.Active, Rig.Session.Connected());
    EXPECT_EQ(Case.Active, Rig.Active());
    EXPECT_EQ(Case.Active, Rig.Session.InStep());
    EXPECT_FALSE(Rig.Session.LoggedIn());
    EXPECT_EQ(-1, Rig.Session.MessageCount());
  }
}

TEST(Pop3SessionConnect, RefusedGreetingKeepsTheConnectionUntilAbort) {
  TScriptedPop3Server Server({S("-ERR go away"), ExpectClosed()});
  TSessionRig Rig(Server);
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Connect()) << "transport still active";
  EXPECT_FALSE(Rig.Session.Quit()) << "not connected";
  EXPECT_FALSE(Rig.Session.Login());
  Rig.Session.Abort();
  EXPECT_FALSE(Rig.Active());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("", Server.Received()) << "nothing is sent: no QUIT";
}

TEST(Pop3SessionConnect, SecondConnectWhileConnectedFails) {
  TScriptedPop3Server Server({S("+OK ready")});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_TRUE(Rig.Session.Connected());
  EXPECT_EQ(1, Server.Connections());
}

TEST(Pop3SessionConnect, EmptyHostFailsWithoutTouchingTheNetwork) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  TFixedResolver Resolver;
  EXPECT_FALSE(Session.Connect());
  EXPECT_TRUE(Resolver.Asked().empty());
  EXPECT_FALSE(Session.Conversation().ClientSocket->Active());
  EXPECT_EQ(-1, Session.Conversation().ClientSocket->Socket()->Handle());
}

TEST(Pop3SessionConnect, RefusedConnectionFailsAndALaterConnectOpensANewSocket) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  Session.Host = "127.0.0.1";
  Session.Port = FreeLoopbackPort();
  Session.SetTimeOut(5);
  auto Start = Clock::now();
  EXPECT_FALSE(Session.Connect());
  EXPECT_LT(ElapsedMs(Start), 2000) << "a refusal ends the wait at once";
  EXPECT_FALSE(Session.Conversation().ClientSocket->Active());

  TScriptedPop3Server Server({S("+OK ready")});
  Session.Port = Server.Port();
  EXPECT_TRUE(Session.Connect());
}

// Host names go through the resolver; dotted numbers (a single number too) are addresses.
TEST(Pop3SessionConnect, HostIsResolvedOnlyWhenItIsNotADottedNumber) {
  struct TCase {
    const char* Host;
    bool Resolved;
  };
  const TCase Cases[] = {
      {"pop.example.test", true}, {"127.0.0.1.", true}, {"127..0.1", true},
      {"2130706433", false},      {"127.0.0.1", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Host);
    TScriptedPop3Server Server({S("+OK ready")});
    TSessionRig Rig(Server);
    TFixedResolver Resolver({{Case.Host, {"127.0.0.1"}}});
    Rig.Session.Host = Case.Host;
    EXPECT_TRUE(Rig.Session.Connect());
    EXPECT_EQ(Case.Resolved ? std::vector<std::string>{Case.Host} : std::vector<std::string>{},
              Resolver.Asked());
  }
}

TEST(Pop3SessionConnect, UnresolvableHostFailsTheConnectAndLeavesTheSessionIdle) {
  TScriptedPop3Server Server({S("+OK ready")});
  TSessionRig Rig(Server);
  TFixedResolver Resolver({{"pop.example.test", {"127.0.0.1"}}});
  Rig.Session.Host = "no-such-host.example.test";
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_LT(ElapsedMs(Start), 2000) << "host not found ends the wait at once";
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_FALSE(Rig.Active());
  EXPECT_NE(TSocketConversation::TExchangeState::InFlight, Rig.Session.Conversation().State());

  Rig.Session.Host = "pop.example.test";
  EXPECT_TRUE(Rig.Session.Connect());
  EXPECT_EQ(1, Server.Connections());
}

TEST(Pop3SessionTranscript, LoginListTopDeleQuit) {
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), List({"1 120", "2 200"}),
       Steps({C("TOP 2 0"), S("+OK"), S("Subject: hello"), S("From: Bob <bob@example.test>"), S(""),
              S("."), C("DELE 2"), S("+OK marked"), C("QUIT"), S("+OK bye"), ExpectClosed()})});
  TSessionRig Rig(Server);
  std::vector<std::pair<int, int>> Progress;
  Rig.Session.SetOnProgress([&](TObject* Sender, int Total, int Current) {
    EXPECT_EQ(&Rig.Session, Sender);
    Progress.emplace_back(Total, Current);
  });
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  EXPECT_TRUE(Rig.Session.LoggedIn());
  EXPECT_EQ(2, Rig.Session.MessageCount());
  EXPECT_EQ((std::vector<int>{0, 120, 200}), Rig.Session.MessageSizes());
  EXPECT_EQ(200, Rig.Session.MessageSize(2));
  EXPECT_EQ(0, Rig.Session.MessageSize(3));
  EXPECT_EQ(0, Rig.Session.MessageSize(-1));

  ASSERT_TRUE(Rig.Session.RetrieveHeader(2, 0));
  EXPECT_EQ("Subject: hello\r\nFrom: Bob <bob@example.test>\r\n\r\n", Rig.Session.HeaderText());
  EXPECT_EQ((std::vector<std::string>{"Subject: hello", "From: Bob <bob@example.test>", ""}),
            Rig.Message.Header());
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(200, Progress.back().first);
  EXPECT_EQ(static_cast<int>(Rig.Session.Conversation().ReplyBytes()), Progress.back().second);

  EXPECT_TRUE(Rig.Session.DeleteMessage(2));
  EXPECT_EQ(2, Rig.Session.MessageCount()) << "DELE changes no numbers";
  EXPECT_TRUE(Rig.Session.Quit());
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_FALSE(Rig.Session.LoggedIn());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
  EXPECT_TRUE(Rig.Session.MessageSizes().empty());
  EXPECT_FALSE(Rig.Active());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ((std::vector<std::string>{"USER alice", "PASS secret", "CAPA", "LIST", "TOP 2 0",
                                      "DELE 2", "QUIT"}),
            Server.Commands());
}

TEST(Pop3SessionTranscript, OperationsBeforeLoginFail) {
  TScriptedPop3Server Server({S("+OK POP3 ready"), ExpectClosed()});
  TSessionRig Rig(Server);
  EXPECT_FALSE(Rig.Session.Login()) << "not connected yet";
  EXPECT_FALSE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_FALSE(Rig.Session.DeleteMessage(1));
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_FALSE(Rig.Session.DeleteMessage(1));
  std::string Id;
  EXPECT_FALSE(Rig.Session.UniqueId(1, Id));
  Rig.Session.Abort();
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("", Server.Received());
}

// One refused command each; the session's state afterwards tells what a refusal leaves.
struct TRefusalCase {
  const char* Name;
  std::vector<TStep> Script;
  std::function<bool(TPop3Session&)> Operation;
  bool Result;
  bool ConnectedAfter;
  bool LoggedInAfter;
  int CountAfter;
};

TEST(Pop3SessionTranscript, RefusedCommands) {
  auto LoginOp = [](TPop3Session& S) { return S.Login(); };
  auto LoggedIn = [](std::function<bool(TPop3Session&)> Op) {
    return [Op](TPop3Session& S) { return S.Login() && Op(S); };
  };
  const TRefusalCase Cases[] = {
      {"USER", Steps({C("USER alice"), S("-ERR no such user")}), LoginOp, false, true, false, -1},
      {"PASS", Steps({C("USER alice"), S("+OK"), C("PASS secret"), S("-ERR wrong password")}),
       LoginOp, false, true, false, -1},
      {"LIST", Join({UserPass(), Steps({C("LIST"), S("-ERR busy")})}), LoginOp, true, true, true,
       -1},
      {"TOP", Join({UserPass(), List({"1 100"}), Steps({C("TOP 1 0"), S("-ERR no such message")})}),
       LoggedIn([](TPop3Session& S) { return S.RetrieveHeader(1, 0); }), false, true, true, 1},
      {"DELE", Join({UserPass(), List({}), Steps({C("DELE 1"), S("-ERR no such message")})}),
       LoggedIn([](TPop3Session& S) { return S.DeleteMessage(1); }), false, true, true, 0},
      {"QUIT", Join({UserPass(), List({}), Steps({C("QUIT"), S("-ERR not now")})}),
       LoggedIn([](TPop3Session& S) { return S.Quit(); }), false, true, true, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStep> Script = Greeting();
    Script.insert(Script.end(), Case.Script.begin(), Case.Script.end());
    Script.push_back(ExpectClosed());
    TScriptedPop3Server Server(Script);
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    auto Start = Clock::now();
    EXPECT_EQ(Case.Result, Case.Operation(Rig.Session));
    EXPECT_LT(ElapsedMs(Start), 3000) << "a -ERR line ends the wait without the time-out";
    EXPECT_EQ(Case.ConnectedAfter, Rig.Session.Connected());
    EXPECT_EQ(Case.LoggedInAfter, Rig.Session.LoggedIn());
    EXPECT_EQ(Case.CountAfter, Rig.Session.MessageCount());
    EXPECT_TRUE(Rig.Active());
    Rig.Session.Abort();
    EXPECT_FALSE(Rig.Active());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

TEST(Pop3SessionTranscript, FailedTopKeepsThePreviousHeaderInTheModel) {
  TScriptedPop3Server Server({Greeting(), UserPass(), List({"1 10", "2 20"}),
                              Steps({C("TOP 1 0"), S("+OK"), S("Subject: one"), S(""), S("."),
                                     C("TOP 2 0"), S("-ERR gone")})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  ASSERT_TRUE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_FALSE(Rig.Session.RetrieveHeader(2, 0));
  EXPECT_EQ("", Rig.Session.HeaderText());
  EXPECT_EQ((std::vector<std::string>{"Subject: one", ""}), Rig.Message.Header());
  EXPECT_TRUE(Rig.Session.LoggedIn());
}

struct TChunkedTopCase {
  const char* Name;
  std::vector<std::string> Chunks;
  bool Ok;
  std::string HeaderText;
  bool InStep = true;
};

// TOP replies that arrive in pieces. Only the first line of a reply is its status; a body line
// that looks like one is mail content.
TEST(Pop3SessionTranscript, TopReplyInChunks) {
  const TChunkedTopCase Cases[] = {
      {"terminator split after the dot",
       {"+OK\r\nSubject: a\r\n\r\n.", "\r\n"},
       true,
       "Subject: a\r\n\r\n"},
      {"terminator split inside CR LF",
       {"+OK\r\nSubject: a\r\n\r\n.\r", "\n"},
       true,
       "Subject: a\r\n\r\n"},
      {"terminator split before the dot",
       {"+OK\r\nA: 1\r\n", "\r\n", ".\r\n"},
       true,
       "A: 1\r\n\r\n"},
      {"-ERR line mid-body",
       {"+OK\r\nSubject: a\r\n", "-ERR-Code: 1\r\n", "\r\n.\r\n"},
       true,
       "Subject: a\r\n-ERR-Code: 1\r\n\r\n"},
      {"-ERR piece without CR LF",
       {"+OK\r\nA: 1\r\n", "-ERR x", "\r\n\r\n.\r\n"},
       true,
       "A: 1\r\n-ERR x\r\n\r\n"},
      {"dot-stuffing undone",
       {"+OK\r\n..hidden: x\r\nSubject: a\r\n\r\n.\r\n"},
       true,
       ".hidden: x\r\nSubject: a\r\n\r\n"},
      {"lone dot with more bytes behind it",
       {"+OK\r\nSubject: a\r\n.\r\nSubject: b\r\n\r\n.\r\n"},
       false,
       "",
       false},
      {"lone LF stays inside the line",
       {"+OK\r\nA: 1\nB: 2\r\n\r\n.\r\n"},
       true,
       "A: 1\nB: 2\r\n\r\n"},
      {"refused", {"-ERR no such message\r\n"}, false, ""},
      {"status line ended by LF alone", {"+OK\nA: 1\r\n\r\n.\r\n"}, false, "", false},
      {"no status at all", {"Subject: a\r\n\r\n.\r\n"}, false, "", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStep> Script = Greeting();
    for (const auto& Step : UserPass())
      Script.push_back(Step);
    for (const auto& Step : List({"1 50"}))
      Script.push_back(Step);
    Script.push_back(C("TOP 1 0"));
    for (std::size_t I = 0; I < Case.Chunks.size(); ++I) {
      if (I > 0)
        Script.push_back(Pause(150));
      Script.push_back(SChunk(Case.Chunks[I]));
    }
    TScriptedPop3Server Server(Script);
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    ASSERT_TRUE(Rig.Session.Login());
    auto Start = Clock::now();
    EXPECT_EQ(Case.Ok, Rig.Session.RetrieveHeader(1, 0));
    EXPECT_LT(ElapsedMs(Start), 3000);
    EXPECT_EQ(Case.HeaderText, Rig.Session.HeaderText());
    EXPECT_EQ(Case.InStep, Rig.Session.LoggedIn());
    EXPECT_EQ(Case.InStep, Rig.Session.InStep());
    EXPECT_EQ(Case.InStep, Rig.Active());
    EXPECT_EQ("", Server.FailureReport());
  }
}

TEST(Pop3SessionTranscript, NulInAHeaderDoesNotEndIt) {
  const std::string Top = std::string("+OK\r\nSubject: a") + '\0' + "b\r\nFrom: c\r\n\r\n.\r\n";
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), List({"1 50"}), Steps({C("TOP 1 0"), SChunk(Top)})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  ASSERT_TRUE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_EQ(std::string("Subject: a") + '\0' + "b\r\nFrom: c\r\n\r\n", Rig.Session.HeaderText());
  EXPECT_EQ((std::vector<std::string>{std::string("Subject: a") + '\0' + "b", "From: c", ""}),
            Rig.Message.Header());
}

struct TListCase {
  const char* Name;
  std::string Reply; // after "LIST" CR LF
  int Count;
  std::vector<int> Sizes;
};

// Lines that do not read as "number size" are skipped without disturbing the others, and the
// count is the highest number listed, so no message can hide behind a bad or short line.
TEST(Pop3SessionListing, ParsesTheSizeTable) {
  const TListCase Cases[] = {
      {"empty mailbox", "+OK\r\n.\r\n", 0, {}},
      {"two messages", "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n", 2, {0, 120, 200}},
      {"status figure ignored", "+OK 5 messages\r\n1 100\r\n.\r\n", 1, {0, 100}},
      {"gap", "+OK\r\n1 120\r\n3 300\r\n.\r\n", 3, {0, 120, 0, 300}},
      {"more text after the size", "+OK\r\n1 120 extra\r\n2 200\r\n.\r\n", 2, {0, 120, 200}},
      {"shorter last number", "+OK\r\n3 300\r\n1 100\r\n.\r\n", 3, {0, 100, 0, 300}},
      {"leading blank", "+OK\r\n 1 120\r\n.\r\n", 1, {0, 120}},
      {"hexadecimal size", "+OK\r\n1 $78\r\n.\r\n", 1, {0, 120}},
      {"lone LF inside a line", "+OK\r\n1 120\n2 200\r\n.\r\n", 0, {}},
      {"last line without a size", "+OK\r\n1 100\r\n2\r\n.\r\n", 1, {0, 100}},
      {"last number does not convert", "+OK\r\n1 100\r\nx 5\r\n.\r\n", 1, {0, 100}},
      {"earlier number does not convert", "+OK\r\nx 5\r\n2 200\r\n.\r\n", 2, {0, 0, 200}},
      {"negative number", "+OK\r\n1 100\r\n-3 5\r\n2 200\r\n.\r\n", 2, {0, 100, 200}},
      {"negative size", "+OK\r\n1 -100\r\n2 200\r\n.\r\n", 2, {0, 0, 200}},
      {"number out of range", "+OK\r\n1 5\r\n99999999 1\r\n.\r\n", 1, {0, 5}},
      {"dot-stuffed line", "+OK\r\n..\r\n1 5\r\n.\r\n", 1, {0, 5}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server({Greeting(), UserPass(), Steps({C("LIST"), SChunk(Case.Reply)})});
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_TRUE(Rig.Session.Login());
    EXPECT_TRUE(Rig.Session.ListingRead());
    EXPECT_EQ(Case.Sizes, Rig.Session.MessageSizes());
    EXPECT_EQ(Case.Count, Rig.Session.MessageCount());
    EXPECT_TRUE(Rig.Session.InStep());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// A missed deadline puts the replies in doubt: the connection is dropped, never reused.
TEST(Pop3SessionWait, SilenceEndsInTheTimeOutAndDropsTheConnection) {
  TScriptedPop3Server Server({Greeting(), UserPass(), Steps({C("LIST"), ExpectClosed()})});
  TSessionRig Rig(Server, 1);
  ASSERT_TRUE(Rig.Session.Connect());
  auto Start = Clock::now();
  double Cpu0 = ThreadCpuSeconds();
  EXPECT_FALSE(Rig.Session.Login()) << "the session died with its connection";
  EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.25) << "the wait blocks instead of spinning";
  long long Ms = ElapsedMs(Start);
  EXPECT_GE(Ms, 900);
  EXPECT_LT(Ms, 3000);
  EXPECT_FALSE(Rig.Session.ListingRead());
  EXPECT_FALSE(Rig.Active());
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_FALSE(Rig.Session.InStep());
  EXPECT_EQ("the server did not answer LIST in time", Rig.Session.FailureText());
  EXPECT_FALSE(Rig.Session.Quit());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
}

TEST(Pop3SessionWait, SilentGreetingTimesOut) {
  TScriptedPop3Server Server({Pause(3000)});
  TSessionRig Rig(Server, 1);
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_GE(ElapsedMs(Start), 900);
  EXPECT_LT(ElapsedMs(Start), 2500);
  EXPECT_FALSE(Rig.Active());
  EXPECT_EQ("the server did not answer the greeting in time", Rig.Session.FailureText());
}

// The deadline runs from the command to the reply's end: a server that drips its reply does
// not win more time with each piece. A late reply that comes after the deadline is never read
// as the answer to a later command.
TEST(Pop3SessionWait, OneDeadlinePerExchange) {
  TScriptedPop3Server Server(
      {Greeting(), UserPass(),
       Steps({C("LIST"), SChunk("+OK\r\n"), Pause(400), SChunk("1 10\r\n"), Pause(400),
              SChunk("2 10\r\n"), Pause(400), SChunk(".\r\n"), ExpectClosed()})});
  TSessionRig Rig(Server, 1);
  ASSERT_TRUE(Rig.Session.Connect());
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_LT(ElapsedMs(Start), 1150);
  EXPECT_FALSE(Rig.Session.ListingRead());
  EXPECT_FALSE(Rig.Active());
  ASSERT_TRUE(Server.WaitDone());
}

TEST(Pop3SessionWait, ReplyInPiecesWithinTheDeadlineIsRead) {
  TScriptedPop3Server Server({Greeting(), UserPass(),
                              Steps({C("LIST"), SChunk("+OK\r\n1 1"), Pause(200), SChunk("0\r\n."),
                                     Pause(200), SChunk("\r\n")})});
  TSessionRig Rig(Server, 2);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_TRUE(Rig.Session.Login());
  EXPECT_EQ((std::vector<int>{0, 10}), Rig.Session.MessageSizes());
  EXPECT_TRUE(Rig.Session.InStep());
}

TEST(Pop3SessionWait, TimeOutZeroWaitsWithoutLimit) {
  TScriptedPop3Server Server(
      {Pause(1500), S("+OK late"), C("USER alice"), Pause(1200), CloseConnection()});
  TSessionRig Rig(Server, 0);
  EXPECT_TRUE(Rig.Session.Connect());
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Login()) << "only the close ends this wait";
  EXPECT_GE(ElapsedMs(Start), 1100);
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_EQ("the connection was closed while waiting for the answer to USER",
            Rig.Session.FailureText());
}

TEST(Pop3SessionWait, CloseMidExchangeResetsTheSession) {
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), List({"1 100", "2 200"}),
       Steps({C("TOP 1 0"), SChunk("+OK\r\nSubject: a\r\n"), Pause(100), CloseConnection()})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_LT(ElapsedMs(Start), 3000);
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_FALSE(Rig.Session.LoggedIn());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
  EXPECT_TRUE(Rig.Session.MessageSizes().empty());
  EXPECT_FALSE(Rig.Active());
  EXPECT_FALSE(Rig.Session.Quit());
  EXPECT_EQ("the connection was closed while waiting for the answer to TOP 1",
            Rig.Session.FailureText());
}

TEST(Pop3SessionWait, CloseDuringListMakesLoginFalse) {
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), Steps({C("LIST"), SChunk("+OK\r\n1 10\r\n"), CloseConnection()})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
}

// Bytes that no command asked for can only be a reply out of step: the next command must not
// take them for its own answer.
TEST(Pop3SessionWait, DataArrivingWhileIdleDropsTheConnection) {
  TScriptedPop3Server Server(
      {Greeting(), Steps({Pause(100), S("+OK unsolicited"), ExpectClosed()})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  Rig.PumpFor(500);
  EXPECT_FALSE(Rig.Active());
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_EQ("the server sent data that no command asked for", Rig.Session.FailureText());
  EXPECT_FALSE(Rig.Session.Login());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("", Server.Received());
}

TEST(Pop3SessionWait, ReplyBeyondTheCapFailsAndClosesWithoutQuit) {
  const std::size_t Cap = TSocketConversation::MaxReplySize;
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), List({"1 100"}),
       Steps({C("TOP 1 0"), SChunk("+OK\r\n"), SendBulk("Received: flood\r\n", 2 * Cap)})},
      20000);
  TSessionRig Rig(Server, 20);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  EXPECT_FALSE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_FALSE(Rig.Active());
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
  EXPECT_EQ("the server's answer to TOP 1 was too long", Rig.Session.FailureText());
  ASSERT_TRUE(Server.WaitDone(20000));
  EXPECT_TRUE(Server.PeerClosedDuringBulk());
  EXPECT_EQ((std::vector<std::string>{"USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0"}),
            Server.Commands());
}

TEST(Pop3SessionWait, AbortDuringAWaitEndsItAtOnce) {
  TScriptedPop3Server Server(
      {Greeting(), UserPass(), List({"1 100"}), Steps({C("DELE 1"), Pause(3000)})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  Rig.Queue.StartTimer(200, [&] { Rig.Session.Abort(); });
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.DeleteMessage(1));
  EXPECT_LT(ElapsedMs(Start), 1000);
  EXPECT_FALSE(Rig.Active());
  EXPECT_EQ("", Rig.Session.FailureText()) << "an abort is no failure of the server";
}

// A command larger than the socket takes at once goes out in pieces from the write events,
// while the queue keeps running.
TEST(Pop3SessionWait, PartialSendsAreCompletedFromTheQueue) {
  const std::string User(8u << 20, 'u');
  TScriptedPop3Server Server({Greeting(), Steps({C("USER " + User), S("-ERR no")})}, 20000);
  TSessionRig Rig(Server, 20);
  Rig.Session.UserName = User;
  ASSERT_TRUE(Rig.Session.Connect());
  int Ticks = 0;
  std::function<void()> Tick = [&] {
    ++Ticks;
    Rig.Queue.StartTimer(5, Tick);
  };
  Rig.Queue.StartTimer(5, Tick);
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_TRUE(Rig.Session.InStep());
  EXPECT_TRUE(Rig.Active());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_GT(Ticks, 0) << "timers ran while the command was being sent";
}

// One UIDL listing per session answers every id; a listing line that is not "number id" is no
// answer to UIDL and ends the session.
TEST(Pop3SessionUniqueId, OneListingPerSessionAnswersEveryId) {
  struct TCase {
    const char* Reply;
    bool Ok;
    const char* Id;
    bool InStep;
    // The id of message 1, asked afterwards.
    const char* FirstId;
  };
  const TCase Cases[] = {
      {"+OK\r\n1 first\r\n2 abc123\r\n.\r\n", true, "abc123", true, "first"},
      {"+OK\r\n 1  first \r\n2   abc123  \r\n9 beyond\r\n.\r\n", true, "abc123", true, "first"},
      {"-ERR not supported\r\n", false, "", true, ""},
      {"+OK\r\n1 first\r\n.\r\n", false, "", true, "first"},
      {"+OK\r\n1 first\r\n2\r\n.\r\n", false, "", false, ""},
      {"+OK\r\nx abc123\r\n.\r\n", false, "", false, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Reply);
    TScriptedPop3Server Server(
        {Greeting(), UserPass(), List({"1 1", "2 2"}), Steps({C("UIDL"), SChunk(Case.Reply)})});
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    ASSERT_TRUE(Rig.Session.Login());
    std::string Id;
    EXPECT_EQ(Case.Ok, Rig.Session.UniqueId(2, Id));
    EXPECT_EQ(Case.Id, Id);
    EXPECT_EQ(Case.InStep, Rig.Session.LoggedIn());
    EXPECT_EQ(Case.InStep, Rig.Active());
    if (Case.InStep) {
      // Asked again from what was read: no second UIDL.
      std::string First;
      EXPECT_EQ(*Case.FirstId != 0, Rig.Session.UniqueId(1, First));
      EXPECT_EQ(Case.FirstId, First);
      EXPECT_FALSE(Rig.Session.UniqueId(9, Id)) << "beyond the listing";
    } else {
      EXPECT_EQ("the server's answer to UIDL did not fit the command", Rig.Session.FailureText());
    }
    const std::vector<std::string> Commands = Server.Commands();
    EXPECT_EQ(1, std::count(Commands.begin(), Commands.end(), "UIDL"));
    EXPECT_EQ("", Server.FailureReport());
  }
}

TEST(Pop3SessionTranscript, AbortAfterDeleteSendsNoQuit) {
  TScriptedPop3Server Server({Greeting(), UserPass(), List({"1 100"}),
                              Steps({C("DELE 1"), S("+OK marked"), ExpectClosed()})});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  ASSERT_TRUE(Rig.Session.DeleteMessage(1));
  Rig.Session.Abort();
  EXPECT_FALSE(Rig.Session.Connected());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
  EXPECT_TRUE(Rig.Session.MessageSizes().empty());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
  // A new session can follow on the same object.
}

// A planned run of headers on a pipelining server: at most a window of TOPs is in flight, each
// reply taken sends the next one, and a header asked out of the planned order reads and drops
// the replies already on their way instead of taking one of them for it.
TEST(Pop3SessionPipeline, WindowRefillAndAnOutOfOrderRequest) {
  const int Window = static_cast<int>(TPop3Session::PipelineWindow);
  const int Count = Window + 2;
  auto TopReply = [](int N) {
    return "+OK\r\nSubject: message " + std::to_string(N) + "\r\n\r\n.\r\n";
  };
  std::vector<std::string> Listing;
  std::vector<int> Numbers;
  for (int N = 1; N <= Count; ++N) {
    Listing.push_back(std::to_string(N) + " 100");
    Numbers.push_back(N);
  }
  std::vector<TStep> Script{S("+OK POP3 ready"),
                            C("USER alice"),
                            S("+OK"),
                            C("PASS secret"),
                            S("+OK logged in"),
                            C("CAPA"),
                            SChunk("+OK\r\nTOP\r\nPIPELINING\r\n.\r\n")};
  for (const TStep& Step : List(Listing))
    Script.push_back(Step);
  for (int N = 1; N <= Window; ++N)
    Script.push_back(C("TOP " + std::to_string(N) + " 0"));
  Script.push_back(Quiet(150));
  Script.push_back(SChunk(TopReply(1)));
  Script.push_back(C("TOP " + std::to_string(Window + 1) + " 0"));
  std::string Rest;
  for (int N = 2; N <= Window + 1; ++N)
    Rest += TopReply(N);
  Script.push_back(SChunk(Rest));
  Script.push_back(C("TOP 5 0"));
  Script.push_back(SChunk("+OK\r\nSubject: five again\r\n\r\n.\r\n"));
  Script.push_back(C("QUIT"));
  Script.push_back(S("+OK bye"));
  TScriptedPop3Server Server(Script);
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  ASSERT_TRUE(Rig.Session.Pipelining());
  Rig.Session.PlanHeaders(Numbers, 0);
  ASSERT_TRUE(Rig.Session.RetrieveHeader(1, 0));
  EXPECT_EQ("message 1", Rig.Message.GetSubject());
  ASSERT_TRUE(Rig.Session.RetrieveHeader(5, 0));
  EXPECT_EQ("five again", Rig.Message.GetSubject());
  EXPECT_TRUE(Rig.Session.Quit());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
}

// Without PIPELINING in CAPA, or with pipelining not allowed, a plan sends nothing ahead.
TEST(Pop3SessionPipeline, NoPlanWithoutPipelining) {
  struct TCase {
    const char* Capabilities;
    bool Allow;
  };
  const TCase Cases[] = {{"+OK\r\nTOP\r\nUIDL\r\n.\r\n", true},
                         {"+OK\r\nPIPELINING\r\n.\r\n", false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Capabilities);
    TScriptedPop3Server Server(
        {Greeting(),
         Steps({C("USER alice"), S("+OK"), C("PASS secret"), S("+OK"), C("CAPA"),
                SChunk(Case.Capabilities)}),
         List({"1 100", "2 100"}),
         Steps({C("TOP 1 0"), Quiet(150), SChunk("+OK\r\nSubject: one\r\n\r\n.\r\n")})});
    TSessionRig Rig(Server);
    Rig.Session.AllowPipelining = Case.Allow;
    ASSERT_TRUE(Rig.Session.Connect());
    ASSERT_TRUE(Rig.Session.Login());
    EXPECT_FALSE(Rig.Session.Pipelining());
    Rig.Session.PlanHeaders({1, 2}, 0);
    ASSERT_TRUE(Rig.Session.RetrieveHeader(1, 0));
    EXPECT_EQ("one", Rig.Message.GetSubject());
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.FailureReport());
  }
}

} // namespace
