/*
 * Drives TPop3Session end to end against a scripted loopback POP3 server and judges each outcome
 * by three things: the session's Failure record, its Alive and TransportOpen flags, and the
 * commands the server logged. Each test builds a list of TStep items (server lines, expected
 * commands, chunks, pauses, close checks) and runs the session on a TPollEventQueue.
 * ExpectTranscriptKept then checks that the server saw its script followed. Calls go in the order
 * Connect, Login, ReadListing, then header, key and removal requests, and finally Commit or
 * Abandon; TSessionRig.Open walks the first three. Test groups cover connecting, single exchanges,
 * LIST parsing, deadlines and closes, UIDL keys, and pipelined TOP and DELE.
 */
#include "pop3/Pop3Session.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/Pop3Transcript.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "net/TcpSocket.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

using namespace Pop3Script;
using TKind = TSessionFailure::TKind;

namespace {

// Logged in on a server that does not know CAPA: USER and PASS, one command at a time, no
// UIDL known.
std::vector<TStep> LoggedInNoCapa() {
  // Join concatenates the step lists. CAPA goes out and is refused twice: once right after the
  // greeting and again after PASS. That matches the "CAPA, USER alice, PASS secret, CAPA" prefix
  // that the command checks below expect.
  return Join({{S("+OK POP3 ready")},
               CapaRefused(),
               {C("USER alice"), S("+OK"), C("PASS secret"), S("+OK logged in")},
               CapaRefused()});
}

// The host is given as a dotted address, so no resolver is consulted. TimeOut is in seconds, and 0
// means the session waits without a limit, as TimeOutZeroWaitsWithoutLimit shows.
TMailboxAccount Account(int Port, int TimeOut = 5) {
  TMailboxAccount A;
  A.Host = "127.0.0.1";
  A.Port = Port;
  A.User = "alice";
  A.Password = "secret";
  A.TimeOutSeconds = TimeOut;
  return A;
}

// A session on the headless queue aimed at a scripted server.
struct TSessionRig {
  // Session is built from Queue, and members are initialized in declaration order, so Queue must
  // stay declared above Session.
  TPollEventQueue Queue;
  TPop3Session Session{Queue};

  explicit TSessionRig(const TScriptedPop3Server& Server, int TimeOut = 5) {
    // The rig always aims at the scripted server's own port. Tests that need another host or user
    // call SetAccount again afterwards.
    Session.SetAccount(Account(Server.Port(), TimeOut));
  }
  // Connect, Login and ReadListing, each expected to succeed.
  void Open() {
    // An ASSERT inside this helper returns only from Open, not from the calling test, so the
    // caller carries on even after a failed step.
    ASSERT_TRUE(Session.Connect()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.Login()) << Session.Failure().Reason;
    ASSERT_TRUE(Session.ReadListing()) << Session.Failure().Reason;
  }
  // Lets events run for a while without any command queued.
  void PumpFor(int Milliseconds) {
    // Each pass waits only for the time still left. The loop therefore ends once Milliseconds have
    // passed, even when events wake it early: with 100 ms and an event after 30 ms, the next wait
    // asks for about 70.
    auto Start = Clock::now();
    while (ElapsedMs(Start) < Milliseconds)
      Queue.WaitForEvents(Milliseconds - static_cast<int>(ElapsedMs(Start)));
  }
  // The vector has MessageCount()+1 entries, because entry 0 stands for message 0, whose size
  // reads as 0. After a failed or missing listing, MessageCount is -1 and the vector stays empty.
  std::vector<std::int64_t> Sizes() const {
    std::vector<std::int64_t> All;
    // The bound is <=, so the highest listed message is included. A listing of "1 120" and "2 200"
    // gives {0, 120, 200}.
    for (int N = 0; N <= Session.MessageCount(); ++N)
      All.push_back(Session.MessageSize(N));
    return All;
  }
};

// The session is dead with this failure, its transport closed.
void ExpectLost(TPop3Session& Session, TKind Kind, const std::string& Reason,
                const std::string& InFlight) {
  // A lost session holds no listing, which shows as a MessageCount of -1 rather than 0.
  EXPECT_FALSE(Session.Alive());
  EXPECT_FALSE(Session.TransportOpen());
  EXPECT_EQ(Kind, Session.Failure().Kind);
  EXPECT_EQ(Reason, Session.Failure().Reason);
  EXPECT_EQ(InFlight, Session.Failure().InFlight);
  EXPECT_EQ(-1, Session.MessageCount());
}

// The greeting is one whole line, however it is cut into pieces; a refusal or a line that is no
// status at all ends the attempt, and the connection is closed at once.
TEST(Pop3SessionConnect, JudgesTheWholeGreetingLine) {
  // Connected says whether Connect should succeed. Reason is the exact failure text, and it is
  // empty on success.
  struct TCase {
    const char* Name;
    std::vector<TStep> Script;
    bool Connected;
    std::string Reason;
  };
  // Shared by every greeting whose first word is neither exactly "+OK" nor "-ERR". Lower case, a
  // leading blank and a run-on word like "+OKAY" all land here.
  const std::string NoFit = "the server's answer to the greeting did not fit the command";
  const TCase Cases[] = {
      {"whole", {S("+OK POP3 ready")}, true, ""},
      {"only the status word", {S("+OK")}, true, ""},
      {"split +O / K", {SChunk("+O"), Pause(150), SChunk("K ready\r\n")}, true, ""},
      {"split inside CR LF", {SChunk("+OK ready\r"), Pause(150), SChunk("\n")}, true, ""},
      {"refused", {S("-ERR busy")}, false, "the server turned the connection away"},
      {"lower case", {S("+ok ready")}, false, NoFit},
      {"leading blank", {S(" +OK ready")}, false, NoFit},
      {"status word run on", {S("+OKAY")}, false, NoFit},
      {"two lines at once",
       {SChunk("+OK ready\r\n+OK again\r\n")},
       false,
       "the server sent data that no command asked for"},
  };
  // Each case gets its own server and rig, so no state carries from one greeting to the next.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server(Case.Script);
    TSessionRig Rig(Server);
    // Connect returns once the greeting line is judged. PumpFor(100) then lets any bytes sent
    // behind it arrive, so the "two lines at once" case can be seen to kill the session.
    EXPECT_EQ(Case.Connected, Rig.Session.Connect());
    Rig.PumpFor(100);
    EXPECT_EQ(Case.Connected, Rig.Session.Alive());
    EXPECT_EQ(Case.Connected, Rig.Session.TransportOpen());
    // Every greeting problem, a refusal included, is reported as NotConnected rather than Refused.
    EXPECT_EQ(Case.Connected ? TKind::None : TKind::NotConnected, Rig.Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Rig.Session.Failure().Reason);
    EXPECT_EQ(-1, Rig.Session.MessageCount());
  }
}

// Nothing follows a refused greeting: no USER, and no QUIT either.
TEST(Pop3SessionConnect, RefusedGreetingClosesAtOnceAndSendsNothing) {
  // ExpectClosed makes the server check that the session closes the socket after the refusal
  // without sending anything first.
  TScriptedPop3Server Server({S("-ERR go away"), ExpectClosed()});
  TSessionRig Rig(Server);
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.TransportOpen());
  // Login and Commit both return false on a session whose Connect failed. An empty Received()
  // proves that neither one wrote a byte, QUIT included.
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_FALSE(Rig.Session.Commit());
  ExpectTranscriptKept(Server);
  EXPECT_EQ("", Server.Received());
}

// A transport that fails while opening (here the unspecified address, which must not reach
// this machine) is a failed Connect, never an exception.
TEST(Pop3SessionConnect, TransportFailingWhileOpeningIsNotConnected) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  // The port comes from FreeLoopbackPort, but the host is replaced. Only the wildcard address
  // decides this case.
  TMailboxAccount A = Account(FreeLoopbackPort());
  A.Host = "0.0.0.0";
  Session.SetAccount(A);
  // Connected starts true, so if Connect threw, EXPECT_NO_THROW would report it and the
  // EXPECT_FALSE below would fail too.
  bool Connected = true;
  EXPECT_NO_THROW(Connected = Session.Connect());
  EXPECT_FALSE(Connected);
  EXPECT_FALSE(Session.TransportOpen());
  EXPECT_EQ(TKind::NotConnected, Session.Failure().Kind);
  // Only a non-empty reason is required here; its exact text is not checked.
  EXPECT_FALSE(Session.Failure().Reason.empty());
}

TEST(Pop3SessionConnect, SecondConnectWhileConnectedFails) {
  TScriptedPop3Server Server({S("+OK ready")});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_TRUE(Rig.Session.Alive());
  // One connection on the server means the second Connect failed before opening a socket, and it
  // left the first one alive.
  EXPECT_EQ(1, Server.Connections());
}

TEST(Pop3SessionConnect, EmptyHostFailsWithoutTouchingTheNetwork) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  // Asked() lists every host name handed to the resolver. Without SetAccount the session has no
  // host, so nothing may be looked up.
  TFixedResolver Resolver;
  EXPECT_FALSE(Session.Connect());
  EXPECT_TRUE(Resolver.Asked().empty());
  EXPECT_FALSE(Session.TransportOpen());
  EXPECT_EQ(TKind::NotConnected, Session.Failure().Kind);
  EXPECT_EQ("no server was given", Session.Failure().Reason);
}

TEST(Pop3SessionConnect, RefusedConnectionFailsAndALaterConnectOpensANewSocket) {
  TPollEventQueue Queue;
  TPop3Session Session(Queue);
  // Nothing is expected to listen on this port; the test relies on the connection being refused
  // there.
  TMailboxAccount A = Account(FreeLoopbackPort());
  Session.SetAccount(A);
  auto Start = Clock::now();
  EXPECT_FALSE(Session.Connect());
  // The account's time-out is 5 s. Finishing under 2 s shows that the refusal itself ended the
  // wait.
  EXPECT_LT(ElapsedMs(Start), 2000) << "a refusal ends the wait at once";
  EXPECT_FALSE(Session.TransportOpen());
  EXPECT_EQ(TKind::NotConnected, Session.Failure().Kind);
  EXPECT_EQ("connection refused by 127.0.0.1 port " + std::to_string(A.Port),
            Session.Failure().Reason);

  // The same session object is pointed at a live server. A successful Connect resets
  // Failure().Kind to None.
  TScriptedPop3Server Server({S("+OK ready")});
  Session.SetAccount(Account(Server.Port()));
  EXPECT_TRUE(Session.Connect());
  EXPECT_EQ(TKind::None, Session.Failure().Kind);
}

// Host names go through the resolver; IPv4 and IPv6 addresses as typed connect directly.
TEST(Pop3SessionConnect, HostIsResolvedOnlyWhenItIsNotAnAddress) {
  struct TCase {
    const char* Host;
    bool Resolved;
  };
  // A trailing dot or an empty label makes a name that is not a plain address, so it goes to the
  // resolver. A bare decimal number and a dotted quad connect as typed, and Asked() stays empty
  // for them.
  const TCase Cases[] = {
      {"pop.example.test", true}, {"127.0.0.1.", true}, {"127..0.1", true},
      {"2130706433", false},      {"127.0.0.1", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Host);
    TScriptedPop3Server Server({S("+OK ready")});
    TSessionRig Rig(Server);
    TFixedResolver Resolver({{Case.Host, {"127.0.0.1"}}});
    TMailboxAccount A = Account(Server.Port());
    A.Host = Case.Host;
    Rig.Session.SetAccount(A);
    EXPECT_TRUE(Rig.Session.Connect()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(Case.Resolved ? std::vector<std::string>{Case.Host} : std::vector<std::string>{},
              Resolver.Asked());
  }
}

// A name that does not resolve fails as the look-up's own error, without throwing.
TEST(Pop3SessionConnect, UnresolvableHostFailsTheConnectAndLeavesTheSessionIdle) {
  TScriptedPop3Server Server({S("+OK ready")});
  TSessionRig Rig(Server);
  // The resolver knows only pop.example.test, so the other name finds no address and fails as
  // UnknownHost.
  TFixedResolver Resolver({{"pop.example.test", {"127.0.0.1"}}});
  TMailboxAccount A = Account(Server.Port());
  A.Host = "no-such-host.example.test";
  Rig.Session.SetAccount(A);
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_LT(ElapsedMs(Start), 2000) << "host not found ends the wait at once";
  EXPECT_FALSE(Rig.Session.Alive());
  EXPECT_FALSE(Rig.Session.TransportOpen());
  EXPECT_EQ(TKind::UnknownHost, Rig.Session.Failure().Kind);
  EXPECT_EQ("no address found for no-such-host.example.test", Rig.Session.Failure().Reason);

  // After the failed look-up, the same session connects by a name that resolves. Connections()
  // equal to 1 shows that the failed attempt never reached the server.
  A.Host = "pop.example.test";
  Rig.Session.SetAccount(A);
  EXPECT_TRUE(Rig.Session.Connect());
  EXPECT_EQ(1, Server.Connections());
}

TEST(Pop3SessionTranscript, LoginListTopDeleQuit) {
  // The reply is 56 bytes: 5 for the status line, 16 for Subject, 30 for From, 2 for the blank
  // line and 3 for the terminator. The header handed back is the reply without its status line and
  // its final ".\r\n".
  const std::string Reply = "+OK\r\nSubject: hello\r\nFrom: Bob <bob@example.test>\r\n\r\n.\r\n";
  TScriptedPop3Server Server(
      {LoggedInNoCapa(), List({"1 120", "2 200"}), {C("TOP 2 0"), SChunk(Reply)}, Dele(2), Quit()});
  TSessionRig Rig(Server);
  std::vector<std::pair<int, int>> Progress;
  // The progress callback gets the session as Sender, then a total and a current count. For a TOP,
  // the total is the message's size from LIST.
  Rig.Session.SetOnProgress([&](TObject* Sender, int Total, int Current) {
    EXPECT_EQ(&Rig.Session, Sender);
    Progress.emplace_back(Total, Current);
  });
  Rig.Open();
  EXPECT_EQ(2, Rig.Session.MessageCount());
  // Entry 0 is always 0. Numbers outside 1..MessageCount, such as 3 or -1, answer 0 instead of
  // failing.
  EXPECT_EQ((std::vector<std::int64_t>{0, 120, 200}), Rig.Sizes());
  EXPECT_EQ(0, Rig.Session.MessageSize(3));
  EXPECT_EQ(0, Rig.Session.MessageSize(-1));

  std::string Header;
  ASSERT_TRUE(Rig.Session.TakeHeader(2, Header));
  EXPECT_EQ("Subject: hello\r\nFrom: Bob <bob@example.test>\r\n\r\n", Header);
  ASSERT_FALSE(Progress.empty());
  // The last progress report pairs the size of message 2 from LIST with the bytes read of the
  // whole reply: (200, 56).
  EXPECT_EQ(std::make_pair(200, static_cast<int>(Reply.size())), Progress.back());

  Rig.Session.MarkForRemoval(2);
  EXPECT_EQ(2, Rig.Session.MessageCount()) << "DELE changes no numbers";
  EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
  // RemovedCount counts only removals whose DELE was accepted and whose QUIT was confirmed.
  EXPECT_EQ(1, Rig.Session.RemovedCount());
  EXPECT_TRUE(Rig.Session.TakeRefusedRemovals().empty());
  EXPECT_EQ(TKind::None, Rig.Session.Failure().Kind);
  // A successful Commit also ends the session. Transport, listing and Alive are all gone
  // afterwards.
  EXPECT_FALSE(Rig.Session.Alive());
  EXPECT_EQ(-1, Rig.Session.MessageCount());
  EXPECT_FALSE(Rig.Session.TransportOpen());
  ExpectTranscriptKept(Server);
  EXPECT_EQ((std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST",
                                      "TOP 2 0", "DELE 2", "QUIT"}),
            Server.Commands());
}

TEST(Pop3SessionTranscript, OperationsBeforeLoginFail) {
  TScriptedPop3Server Server({S("+OK POP3 ready"), ExpectClosed()});
  TSessionRig Rig(Server);
  std::string Text;
  // Before Connect, Login, TakeHeader and MarkForRemoval do nothing on the wire. MarkForRemoval
  // has no result to check; the empty Received() below is the proof.
  EXPECT_FALSE(Rig.Session.Login()) << "not connected yet";
  EXPECT_FALSE(Rig.Session.TakeHeader(1, Text));
  Rig.Session.MarkForRemoval(1);
  ASSERT_TRUE(Rig.Session.Connect());
  // Once connected but not logged in, the listing, header, removal and key requests all fail
  // without writing, and the session stays alive.
  EXPECT_FALSE(Rig.Session.ReadListing());
  EXPECT_FALSE(Rig.Session.TakeHeader(1, Text));
  Rig.Session.MarkForRemoval(1);
  EXPECT_FALSE(Rig.Session.MessageKey(1, Text));
  EXPECT_TRUE(Rig.Session.Alive());
  // Abandon closes the socket without sending QUIT, which is what ExpectClosed in the script waits
  // for.
  Rig.Session.Abandon();
  ExpectTranscriptKept(Server);
  EXPECT_EQ("", Server.Received());
}

// One refused command each: false (or a refused removal), the connection still in step.
TEST(Pop3SessionTranscript, RefusedCommands) {
  struct TCase {
    const char* Name;
    std::vector<TStep> Script;
    std::function<bool(TPop3Session&)> Operation;
    std::string Reason;
    // CountAfter is MessageCount after the case: -1 when no listing was read, otherwise the count
    // of the listing that was read.
    int CountAfter;
  };
  auto Login = [](TPop3Session& S) { return S.Login(); };
  // Listed wraps an operation so it runs only after Login and ReadListing succeed. The && chain
  // stops at the first false.
  auto Listed = [](std::function<bool(TPop3Session&)> Op) {
    return [Op](TPop3Session& S) { return S.Login() && S.ReadListing() && Op(S); };
  };
  const TCase Cases[] = {
      {"USER", Join({Greeted(), {C("USER alice"), S("-ERR no such user")}}), Login,
       "the server refused the user name", -1},
      {"PASS",
       Join({Greeted(), {C("USER alice"), S("+OK"), C("PASS secret"), S("-ERR wrong password")}}),
       Login, "the server refused the password", -1},
      {"LIST", Join({LoggedInNoCapa(), {C("LIST"), S("-ERR busy")}}),
       [](TPop3Session& S) { return S.Login() && S.ReadListing(); },
       "the server refused to list the messages", -1},
      {"TOP", Join({LoggedInNoCapa(), List({"1 100"}), TopRefused(1)}), Listed([](TPop3Session& S) {
         // Text is filled in beforehand to show that a refused TOP clears the output rather than
         // leaving old content in it.
         std::string Text = "stale";
         bool Ok = S.TakeHeader(1, Text);
         EXPECT_EQ("", Text);
         return Ok;
       }),
       "the server refused TOP 1", 1},
      {"DELE", Join({LoggedInNoCapa(), List({}), Dele(1, false)}), Listed([](TPop3Session& S) {
         S.MarkForRemoval(1);
         EXPECT_EQ(std::vector<int>{1}, S.TakeRefusedRemovals());
         EXPECT_TRUE(S.TakeRefusedRemovals().empty()) << "taken once";
         // Returns false only to satisfy the shared EXPECT_FALSE, since MarkForRemoval has no
         // result.
         return false;
       }),
       "", 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TStep> Script = Case.Script;
    // Every case ends by expecting the close that Abandon causes. Each failing operation must
    // therefore leave the connection usable up to that point.
    Script.push_back(ExpectClosed());
    TScriptedPop3Server Server(Script);
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    auto Start = Clock::now();
    EXPECT_FALSE(Case.Operation(Rig.Session));
    // The time-out is 5 s, so finishing under 3 s shows that the -ERR line itself ended the wait.
    EXPECT_LT(ElapsedMs(Start), 3000) << "a -ERR line ends the wait without the time-out";
    EXPECT_TRUE(Rig.Session.Alive());
    EXPECT_TRUE(Rig.Session.TransportOpen());
    // An empty expected reason stands for Kind None. Any other reason must come with Kind Refused.
    EXPECT_EQ(Case.Reason.empty() ? TKind::None : TKind::Refused, Rig.Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Rig.Session.Failure().Reason);
    EXPECT_EQ(Case.CountAfter, Rig.Session.MessageCount());
    Rig.Session.Abandon();
    EXPECT_FALSE(Rig.Session.TransportOpen());
    ExpectTranscriptKept(Server);
  }
}

// After a refused login the session still ends politely: QUIT goes out and removes nothing.
// A refused QUIT commits nothing, and says that QUIT went out.
TEST(Pop3SessionTranscript, QuitAfterARefusedLoginAndARefusedQuit) {
  {
    TScriptedPop3Server Server(
        {Greeted(),
         {C("USER alice"), S("+OK"), C("PASS secret"), S("-ERR wrong password")},
         Quit()});
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    EXPECT_FALSE(Rig.Session.Login());
    EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
    // Commit still sends QUIT after a refused PASS and returns true once QUIT is answered. Nothing
    // was marked, so nothing is removed.
    EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    ExpectTranscriptKept(Server);
    // Only one CAPA appears, because the one that follows a successful login never comes.
    EXPECT_EQ((std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "QUIT"}),
              Server.Commands());
  }
  {
    TScriptedPop3Server Server({LoggedInNoCapa(),
                                List({"1 10"}),
                                Dele(1),
                                {C("QUIT"), S("-ERR not now"), ExpectClosed()}});
    TSessionRig Rig(Server);
    Rig.Open();
    Rig.Session.MarkForRemoval(1);
    EXPECT_FALSE(Rig.Session.Commit());
    EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
    EXPECT_EQ("the server refused QUIT", Rig.Session.Failure().Reason);
    // CommitSent tells the caller that QUIT did reach the server, even though Commit failed and no
    // removal counts.
    EXPECT_TRUE(Rig.Session.Failure().CommitSent);
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    Rig.Session.Abandon();
    ExpectTranscriptKept(Server);
  }
}

// A line that passes for QUIT's answer: the server sends an unasked "+OK" just as QUIT goes
// out and answers QUIT itself with "-ERR". The session must not take that as a confirmation.
// Sent before QUIT, the stray line ends the session before QUIT can go out at all.
TEST(Pop3SessionTranscript, StrayLineBeforeQuitsAnswerIsNoConfirmation) {
  struct TCase {
    const char* Name;
    std::vector<TStep> Ending;
    std::vector<std::string> Commands;
    bool CommitSent;
    std::string Reason;
    std::string InFlight;
  };
  // Before is the command log up to DELE 1; WithQuit adds QUIT for the cases where QUIT does go
  // out.
  const std::vector<std::string> Before{"CAPA", "USER alice", "PASS secret",
                                        "CAPA", "LIST",       "DELE 1"};
  std::vector<std::string> WithQuit = Before;
  WithQuit.push_back("QUIT");
  // In the first two cases an "+OK" and then a "-ERR" answer QUIT, whether they arrive together or
  // 100 ms apart. Either way the extra line leaves the confirmation in doubt. In the third case a
  // second "+OK" follows DELE's reply, so the session dies before QUIT is sent and CommitSent
  // stays false.
  const TCase Cases[] = {
      {"as QUIT goes out",
       {C("DELE 1"), S("+OK marked"), C("QUIT"), SChunk("+OK\r\n-ERR not now\r\n"), ExpectClosed()},
       WithQuit,
       true,
       "the server's confirmation of QUIT is in doubt: more data followed its answer",
       "QUIT"},
      {"as QUIT goes out, its answer late",
       {C("DELE 1"), S("+OK marked"), C("QUIT"), S("+OK"), Pause(100), S("-ERR not now"),
        ExpectClosed()},
       WithQuit,
       true,
       "the server's confirmation of QUIT is in doubt: more data followed its answer",
       "QUIT"},
      {"before QUIT",
       {C("DELE 1"), SChunk("+OK marked\r\n+OK\r\n"), ExpectClosed()},
       Before,
       false,
       "the server sent data that no command asked for",
       ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server({LoggedInNoCapa(), List({"1 10"}), Case.Ending});
    TSessionRig Rig(Server);
    Rig.Open();
    Rig.Session.MarkForRemoval(1);
    EXPECT_FALSE(Rig.Session.Commit());
    // No removal is counted in any case, because QUIT was never confirmed cleanly.
    EXPECT_EQ(0, Rig.Session.RemovedCount());
    EXPECT_EQ(TKind::Lost, Rig.Session.Failure().Kind);
    EXPECT_EQ(Case.Reason, Rig.Session.Failure().Reason);
    EXPECT_EQ(Case.InFlight, Rig.Session.Failure().InFlight);
    EXPECT_EQ(Case.CommitSent, Rig.Session.Failure().CommitSent);
    EXPECT_FALSE(Rig.Session.TransportOpen());
    ExpectTranscriptKept(Server);
    EXPECT_EQ(Case.Commands, Server.Commands());
  }
}

// A server that neither closes nor sends after its "+OK" to QUIT has confirmed it.
TEST(Pop3SessionTranscript, SilenceAfterQuitCountsAsConfirmed) {
  TScriptedPop3Server Server(
      {LoggedInNoCapa(), List({"1 10"}), Dele(1), {C("QUIT"), S("+OK bye"), ExpectClosed()}});
  TSessionRig Rig(Server);
  // After QUIT's "+OK", the session watches for 300 ms for more data or a close before it counts
  // the removal. The elapsed time of at least 250 ms shows that this wait happened.
  Rig.Session.CloseWaitMs = 300;
  Rig.Open();
  Rig.Session.MarkForRemoval(1);
  auto Start = Clock::now();
  EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
  EXPECT_GE(ElapsedMs(Start), 250);
  EXPECT_EQ(1, Rig.Session.RemovedCount());
  ExpectTranscriptKept(Server);
}

TEST(Pop3SessionTranscript, RefusedTopLeavesNoHeaderAndTheSessionInStep) {
  TScriptedPop3Server Server(
      {LoggedInNoCapa(), List({"1 10", "2 20"}), Top(1, {"Subject: one"}), TopRefused(2)});
  TSessionRig Rig(Server);
  Rig.Open();
  std::string Text;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  // The header keeps the blank line that ends it, which is why it ends in two CR LF pairs.
  EXPECT_EQ("Subject: one\r\n\r\n", Text);
  EXPECT_FALSE(Rig.Session.TakeHeader(2, Text));
  EXPECT_EQ("", Text);
  EXPECT_TRUE(Rig.Session.Alive());
  ExpectTranscriptKept(Server);
}

// TOP replies that arrive in pieces. Only the first line of a reply is its status; a body line
// that looks like one is mail content.
TEST(Pop3SessionTranscript, TopReplyInChunks) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Chunks;
    bool Ok;
    std::string HeaderText;
    // Alive defaults to true. Only the cases where the reply breaks the session set it false.
    bool Alive = true;
  };
  const TCase Cases[] = {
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
    std::vector<TStep> Script = Join({LoggedInNoCapa(), List({"1 50"}), {C("TOP 1 0")}});
    // Pauses go only between chunks, never before the first one.
    for (std::size_t I = 0; I < Case.Chunks.size(); ++I) {
      if (I > 0)
        Script.push_back(Pause(150));
      Script.push_back(SChunk(Case.Chunks[I]));
    }
    TScriptedPop3Server Server(Script);
    TSessionRig Rig(Server);
    Rig.Open();
    auto Start = Clock::now();
    std::string Text;
    EXPECT_EQ(Case.Ok, Rig.Session.TakeHeader(1, Text));
    EXPECT_LT(ElapsedMs(Start), 3000);
    EXPECT_EQ(Case.HeaderText, Text);
    EXPECT_EQ(Case.Alive, Rig.Session.Alive());
    EXPECT_EQ(Case.Alive, Rig.Session.TransportOpen());
    // An empty FailureReport means the server saw no command it did not expect.
    EXPECT_EQ("", Server.FailureReport());
  }
}

TEST(Pop3SessionTranscript, NulInAHeaderDoesNotEndIt) {
  // The NUL is appended as a char to a std::string, so it stays in the data. A single string
  // literal passed as a C string would end at that byte.
  const std::string Top = std::string("+OK\r\nSubject: a") + '\0' + "b\r\nFrom: c\r\n\r\n.\r\n";
  TScriptedPop3Server Server({LoggedInNoCapa(), List({"1 50"}), {C("TOP 1 0"), SChunk(Top)}});
  TSessionRig Rig(Server);
  Rig.Open();
  std::string Text;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  EXPECT_EQ(std::string("Subject: a") + '\0' + "b\r\nFrom: c\r\n\r\n", Text);
}

// Fields are split by any run of blanks or tabs, and the count is the highest number listed.
// A line that still does not read as "number size" fails the listing: skipping it could hide a
// message.
TEST(Pop3SessionListing, ReadsTheSizeTableOrFails) {
  struct TCase {
    const char* Name;
    // The text after "LIST" CR LF. Sizes includes the leading 0 for message 0.
    std::string Reply; // after "LIST" CR LF
    bool Ok;
    std::vector<std::int64_t> Sizes;
  };
  // Good cases show that the status line's figure is ignored and the count is the highest number
  // listed, in any order. A missing number has size 0: "3 300" and "1 100" give {0, 100, 0, 300}.
  // A "$" prefix reads hexadecimal, so $78 is 120. Bad cases include a lone LF, a missing or
  // unconvertible field, a negative value, 99999999 as a number, an empty line, and a dot-stuffed
  // line; each fails the whole listing.
  const TCase Cases[] = {
      {"empty mailbox", "+OK\r\n.\r\n", true, {0}},
      {"two messages", "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n", true, {0, 120, 200}},
      {"status figure ignored", "+OK 5 messages\r\n1 100\r\n.\r\n", true, {0, 100}},
      {"gap", "+OK\r\n1 120\r\n3 300\r\n.\r\n", true, {0, 120, 0, 300}},
      {"more text after the size", "+OK\r\n1 120 extra\r\n2 200\r\n.\r\n", true, {0, 120, 200}},
      {"shorter last number", "+OK\r\n3 300\r\n1 100\r\n.\r\n", true, {0, 100, 0, 300}},
      {"leading blank", "+OK\r\n 1 120\r\n.\r\n", true, {0, 120}},
      {"tab between the fields",
       "+OK\r\n1\t120\r\n2 \t 200\r\n\t3\t\t300\t\r\n.\r\n",
       true,
       {0, 120, 200, 300}},
      {"runs of blanks", "+OK\r\n1   120\r\n.\r\n", true, {0, 120}},
      {"hexadecimal size", "+OK\r\n1 $78\r\n.\r\n", true, {0, 120}},
      {"lone LF inside a line", "+OK\r\n1 120\n2 200\r\n.\r\n", false, {}},
      {"last line without a size", "+OK\r\n1 100\r\n2\r\n.\r\n", false, {}},
      {"first line without a size", "+OK\r\n1\r\n2 200\r\n.\r\n", false, {}},
      {"last number does not convert", "+OK\r\n1 100\r\nx 5\r\n.\r\n", false, {}},
      {"size does not convert", "+OK\r\n1 100\r\n2 big\r\n.\r\n", false, {}},
      {"negative number", "+OK\r\n1 100\r\n-3 5\r\n2 200\r\n.\r\n", false, {}},
      {"negative size", "+OK\r\n1 -100\r\n2 200\r\n.\r\n", false, {}},
      {"number out of range", "+OK\r\n1 5\r\n99999999 1\r\n.\r\n", false, {}},
      {"empty line", "+OK\r\n1 5\r\n\r\n.\r\n", false, {}},
      {"dot-stuffed line", "+OK\r\n..\r\n1 5\r\n.\r\n", false, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server({LoggedInNoCapa(),
                                {C("LIST"), SChunk(Case.Reply)},
                                {Case.Ok ? Quiet(10) : ExpectClosed()}});
    TSessionRig Rig(Server);
    ASSERT_TRUE(Rig.Session.Connect());
    ASSERT_TRUE(Rig.Session.Login());
    EXPECT_EQ(Case.Ok, Rig.Session.ReadListing());
    if (Case.Ok) {
      EXPECT_EQ(Case.Sizes, Rig.Sizes());
      EXPECT_TRUE(Rig.Session.Alive());
    } else {
      // Every malformed listing gives the same reason, with LIST as the command in flight.
      ExpectLost(Rig.Session, TKind::Lost, "the server's message list could not be read", "LIST");
    }
    ExpectTranscriptKept(Server);
  }
}

// A missed deadline puts the replies in doubt: the connection is dropped, never reused.
TEST(Pop3SessionWait, SilenceEndsInTheTimeOutAndDropsTheConnection) {
  TScriptedPop3Server Server({LoggedInNoCapa(), {C("LIST"), ExpectClosed()}});
  // A one-second time-out, so the silent LIST fails after about 1 s.
  TSessionRig Rig(Server, 1);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  auto Start = Clock::now();
  double Cpu0 = ThreadCpuSeconds();
  EXPECT_FALSE(Rig.Session.ReadListing());
  // Less than 0.25 s of thread CPU during a wait of about a second shows that the session blocked
  // rather than polled in a loop.
  EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.25) << "the wait blocks instead of spinning";
  long long Ms = ElapsedMs(Start);
  EXPECT_GE(Ms, 900);
  EXPECT_LT(Ms, 3000);
  ExpectLost(Rig.Session, TKind::Lost, "the server did not answer LIST in time", "LIST");
  // A lost session cannot commit, and CommitSent stays false because no QUIT was written.
  EXPECT_FALSE(Rig.Session.Commit());
  EXPECT_FALSE(Rig.Session.Failure().CommitSent);
  ExpectTranscriptKept(Server);
}

TEST(Pop3SessionWait, SilentGreetingTimesOut) {
  // The greeting never comes within 3 s, so the session's 1 s deadline ends Connect, as
  // NotConnected with no command in flight.
  TScriptedPop3Server Server({Pause(3000)});
  TSessionRig Rig(Server, 1);
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Connect());
  EXPECT_GE(ElapsedMs(Start), 900);
  EXPECT_LT(ElapsedMs(Start), 2500);
  ExpectLost(Rig.Session, TKind::NotConnected, "the server did not answer the greeting in time",
             "");
}

// The deadline runs from the command to the reply's end: a server that drips its reply does
// not win more time with each piece.
TEST(Pop3SessionWait, OneDeadlinePerExchange) {
  // The pieces come 400 ms apart, so the last one is due about 1200 ms after LIST. Each gap is
  // under the 1 s time-out, so only a deadline counted from the command can fire before 1150 ms.
  TScriptedPop3Server Server(
      {LoggedInNoCapa(),
       {C("LIST"), SChunk("+OK\r\n"), Pause(400), SChunk("1 10\r\n"), Pause(400),
        SChunk("2 10\r\n"), Pause(400), SChunk(".\r\n"), ExpectClosed()}});
  TSessionRig Rig(Server, 1);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.ReadListing());
  EXPECT_LT(ElapsedMs(Start), 1150);
  ExpectLost(Rig.Session, TKind::Lost, "the server did not answer LIST in time", "LIST");
  // WaitDone confirms that the server's script ran to its end, including the ExpectClosed step.
  ASSERT_TRUE(Server.WaitDone());
}

TEST(Pop3SessionWait, ReplyInPiecesWithinTheDeadlineIsRead) {
  // The size "10" is cut between chunks as "1 1" and "0". The two 200 ms pauses sum to 400 ms,
  // well inside the 2 s deadline.
  TScriptedPop3Server Server({LoggedInNoCapa(),
                              {C("LIST"), SChunk("+OK\r\n1 1"), Pause(200), SChunk("0\r\n."),
                               Pause(200), SChunk("\r\n")}});
  TSessionRig Rig(Server, 2);
  Rig.Open();
  EXPECT_EQ((std::vector<std::int64_t>{0, 10}), Rig.Sizes());
  EXPECT_TRUE(Rig.Session.Alive());
}

TEST(Pop3SessionWait, TimeOutZeroWaitsWithoutLimit) {
  TScriptedPop3Server Server(
      {Pause(1500), S("+OK late"), C("CAPA"), Pause(1200), CloseConnection()});
  // A time-out of 0 lets the greeting arrive after 1.5 s. Only the server's close, about 1.2 s
  // after CAPA, ends the wait during Login.
  TSessionRig Rig(Server, 0);
  EXPECT_TRUE(Rig.Session.Connect());
  auto Start = Clock::now();
  EXPECT_FALSE(Rig.Session.Login()) << "only the close ends this wait";
  EXPECT_GE(ElapsedMs(Start), 1100);
  ExpectLost(Rig.Session, TKind::Lost,
             "the connection was closed while waiting for the answer to CAPA", "CAPA");
}

TEST(Pop3SessionWait, CloseMidExchangeEndsTheSession) {
  TScriptedPop3Server Server(
      {LoggedInNoCapa(),
       List({"1 100", "2 200"}),
       {C("TOP 1 0"), SChunk("+OK\r\nSubject: a\r\n"), Pause(100), CloseConnection()}});
  TSessionRig Rig(Server);
  Rig.Open();
  auto Start = Clock::now();
  std::string Text;
  EXPECT_FALSE(Rig.Session.TakeHeader(1, Text));
  EXPECT_LT(ElapsedMs(Start), 3000);
  // The in-flight name is "TOP 1", without the line count that the wire command "TOP 1 0" carries.
  ExpectLost(Rig.Session, TKind::Lost,
             "the connection was closed while waiting for the answer to TOP 1", "TOP 1");
  EXPECT_FALSE(Rig.Session.Commit());
}

TEST(Pop3SessionWait, CloseDuringListFailsTheListing) {
  // The close follows one complete listing line. The partial listing is thrown away, and
  // MessageCount stays -1.
  TScriptedPop3Server Server(
      {LoggedInNoCapa(), {C("LIST"), SChunk("+OK\r\n1 10\r\n"), CloseConnection()}});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  ASSERT_TRUE(Rig.Session.Login());
  EXPECT_FALSE(Rig.Session.ReadListing());
  ExpectLost(Rig.Session, TKind::Lost,
             "the connection was closed while waiting for the answer to LIST", "LIST");
}

// Bytes that no command asked for can only be a reply out of step: the next command must not
// take them for its own answer.
TEST(Pop3SessionWait, DataArrivingWhileIdleDropsTheConnection) {
  TScriptedPop3Server Server(
      {S("+OK POP3 ready"), Pause(100), S("+OK unsolicited"), ExpectClosed()});
  TSessionRig Rig(Server);
  ASSERT_TRUE(Rig.Session.Connect());
  // The unasked line arrives 100 ms after the greeting, while no command is pending. Pumping for
  // 500 ms lets the session see it and close.
  Rig.PumpFor(500);
  EXPECT_FALSE(Rig.Session.TransportOpen());
  EXPECT_FALSE(Rig.Session.Alive());
  EXPECT_FALSE(Rig.Session.Login());
  ExpectLost(Rig.Session, TKind::Lost, "the server sent data that no command asked for", "");
  ExpectTranscriptKept(Server);
  EXPECT_EQ("", Server.Received());
}

TEST(Pop3SessionWait, ReplyBeyondTheCapFailsAndClosesWithoutQuit) {
  // The server streams twice the session's reply cap. The 20 s limits on both sides keep the
  // time-out from being what ends the exchange.
  const std::size_t Cap = TSocketConversation::MaxReplySize;
  TScriptedPop3Server Server(
      {LoggedInNoCapa(),
       List({"1 100"}),
       {C("TOP 1 0"), SChunk("+OK\r\n"), SendBulk("Received: flood\r\n", 2 * Cap)}},
      20000);
  TSessionRig Rig(Server, 20);
  Rig.Open();
  std::string Text;
  EXPECT_FALSE(Rig.Session.TakeHeader(1, Text));
  ExpectLost(Rig.Session, TKind::Lost, "the server's answer to TOP 1 was too long", "TOP 1");
  EXPECT_FALSE(Rig.Session.Commit());
  ASSERT_TRUE(Server.WaitDone(20000));
  // The session closed its socket while the server was still sending. The command log shows that
  // no QUIT went out after the overflow.
  EXPECT_TRUE(Server.PeerClosedDuringBulk());
  EXPECT_EQ(
      (std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "TOP 1 0"}),
      Server.Commands());
}

TEST(Pop3SessionWait, AbandonDuringAWaitEndsItAtOnce) {
  TScriptedPop3Server Server({LoggedInNoCapa(), List({"1 100"}), {C("DELE 1"), Pause(3000)}});
  TSessionRig Rig(Server);
  Rig.Open();
  // The timer fires while MarkForRemoval waits for DELE 1's answer, which the server holds back
  // for 3 s. Abandon from inside that wait must end it.
  Rig.Queue.StartTimer(200, [&] { Rig.Session.Abandon(); });
  auto Start = Clock::now();
  Rig.Session.MarkForRemoval(1);
  EXPECT_LT(ElapsedMs(Start), 1000);
  ExpectLost(Rig.Session, TKind::Abandoned, "the session was abandoned", "DELE 1");
  // DELE 1 got no answer, so it counts neither as removed nor as refused.
  EXPECT_TRUE(Rig.Session.TakeRefusedRemovals().empty());
  EXPECT_FALSE(Rig.Session.Commit());
  EXPECT_EQ(TKind::Abandoned, Rig.Session.Failure().Kind)
      << "an abandon is no failure of the server";
}

// A command larger than the socket takes at once goes out in pieces from the write events,
// while the queue keeps running.
TEST(Pop3SessionWait, PartialSendsAreCompletedFromTheQueue) {
  // The user name is 8 << 20 = 8,388,608 bytes, far more than a single write is expected to take.
  const std::string User(8u << 20, 'u');
  TScriptedPop3Server Server({Greeted(), {C("USER " + User), S("-ERR no")}}, 20000);
  TSessionRig Rig(Server, 20);
  TMailboxAccount A = Account(Server.Port(), 20);
  A.User = User;
  Rig.Session.SetAccount(A);
  ASSERT_TRUE(Rig.Session.Connect());
  int Ticks = 0;
  // Tick re-arms itself every 5 ms. A non-zero count shows that the queue dispatched timers during
  // the long send.
  std::function<void()> Tick = [&] {
    ++Ticks;
    Rig.Queue.StartTimer(5, Tick);
  };
  Rig.Queue.StartTimer(5, Tick);
  EXPECT_FALSE(Rig.Session.Login());
  EXPECT_EQ(TKind::Refused, Rig.Session.Failure().Kind);
  // A refused USER leaves the session alive, as in RefusedCommands.
  EXPECT_TRUE(Rig.Session.Alive());
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_GT(Ticks, 0) << "timers ran while the command was being sent";
}

// One UIDL listing per session answers every key; a listing line that is not "number id" is no
// answer to UIDL and ends the session.
TEST(Pop3SessionKey, OneListingPerSessionAnswersEveryKey) {
  struct TCase {
    const char* Reply;
    bool Ok;
    const char* Key;
    bool Alive;
    // The key of message 1, asked afterwards.
    const char* FirstKey;
  };
  // The cases cover a plain listing; blanks and tabs around fields, plus an id for message 9 that
  // is beyond LIST's count of 2; a refused UIDL, which keeps the session alive with no keys; a
  // listing that lacks message 2 but still serves message 1; and lines that are not "number id",
  // which end the session.
  const TCase Cases[] = {
      {"+OK\r\n1 first\r\n2 abc123\r\n.\r\n", true, "UIDL abc123", true, "UIDL first"},
      {"+OK\r\n 1  first \r\n2\t\tabc123  \r\n9 beyond\r\n.\r\n", true, "UIDL abc123", true,
       "UIDL first"},
      {"-ERR not supported\r\n", false, "", true, ""},
      {"+OK\r\n1 first\r\n.\r\n", false, "", true, "UIDL first"},
      {"+OK\r\n1 first\r\n2\r\n.\r\n", false, "", false, ""},
      {"+OK\r\nx abc123\r\n.\r\n", false, "", false, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Reply);
    TScriptedPop3Server Server(
        {LoggedInNoCapa(), List({"1 1", "2 2"}), {C("UIDL"), SChunk(Case.Reply)}});
    TSessionRig Rig(Server);
    Rig.Open();
    std::string Key;
    EXPECT_EQ(Case.Ok, Rig.Session.MessageKey(2, Key));
    EXPECT_EQ(Case.Key, Key);
    EXPECT_EQ(Case.Alive, Rig.Session.Alive());
    EXPECT_EQ(Case.Alive, Rig.Session.TransportOpen());
    if (Case.Alive) {
      // Asked again from what was read: no second UIDL.
      std::string First;
      // *Case.FirstKey != 0 is true exactly when the expected key of message 1 is non-empty.
      EXPECT_EQ(*Case.FirstKey != 0, Rig.Session.MessageKey(1, First));
      EXPECT_EQ(Case.FirstKey, First);
      EXPECT_FALSE(Rig.Session.MessageKey(9, Key)) << "beyond the listing";
    } else {
      ExpectLost(Rig.Session, TKind::Lost, "the server's answer to UIDL did not fit the command",
                 "UIDL");
    }
    const std::vector<std::string> Commands = Server.Commands();
    // UIDL appears once in every case, including the refused one, so a failed listing is not asked
    // for again.
    EXPECT_EQ(1, std::count(Commands.begin(), Commands.end(), "UIDL"));
    EXPECT_EQ("", Server.FailureReport());
  }
}

// A key names its message only while that message still has the same unique id.
TEST(Pop3SessionKey, FindByKeyChecksTheHint) {
  TScriptedPop3Server Server({LoggedInNoCapa(), List({"1 1", "2 2"}), UidlList({"1 aa", "2 bb"})});
  TSessionRig Rig(Server);
  Rig.Open();
  // The key's id must match the UIDL of the hinted message. A different message number, an unknown
  // id, a number beyond the listing, a key without the "UIDL " prefix, or an empty id all give -1.
  EXPECT_EQ(2, Rig.Session.FindByKey("UIDL bb", 2));
  EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL bb", 1)) << "another message has that number now";
  EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL gone", 2));
  EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL bb", 7));
  EXPECT_EQ(-1, Rig.Session.FindByKey("bb", 2)) << "a key of another form";
  EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL ", 2));
  EXPECT_TRUE(Rig.Session.Alive());
  ExpectTranscriptKept(Server);
}

// A server whose CAPA lists no UIDL is not asked for it.
TEST(Pop3SessionKey, NoUidlInCapaMeansNoKeys) {
  TScriptedPop3Server Server(
      {LoggedIn("alice", "secret"), Capa({"TOP", "USER"}), List({"1 1"}), {Quiet(200)}});
  TSessionRig Rig(Server);
  Rig.Open();
  std::string Key;
  EXPECT_FALSE(Rig.Session.MessageKey(1, Key));
  EXPECT_EQ(-1, Rig.Session.FindByKey("UIDL x", 1));
  EXPECT_TRUE(Rig.Session.Alive());
  ExpectTranscriptKept(Server);
}

// An abandoned session sends no QUIT, so nothing marked is removed, and the same object can
// connect afresh.
TEST(Pop3SessionTranscript, AbandonAfterARemovalSendsNoQuit) {
  // DELE 1 is accepted, but the abandon closes without QUIT. AcceptNext lets the server take the
  // second connection, and that script stops after USER's answer.
  TScriptedPop3Server Server({LoggedInNoCapa(),
                              List({"1 100"}),
                              Dele(1),
                              {ExpectClosed()},
                              {AcceptNext()},
                              Greeted(),
                              {C("USER alice"), S("+OK")}});
  TSessionRig Rig(Server);
  Rig.Open();
  Rig.Session.MarkForRemoval(1);
  Rig.Session.Abandon();
  ExpectLost(Rig.Session, TKind::Abandoned, "the session was abandoned", "");
  // Connect on the abandoned object opens a fresh connection and resets the failure kind to None.
  ASSERT_TRUE(Rig.Session.Connect()) << Rig.Session.Failure().Reason;
  EXPECT_EQ(TKind::None, Rig.Session.Failure().Kind);
  EXPECT_TRUE(Rig.Session.Alive());
  EXPECT_FALSE(Rig.Session.Login()) << "the script ends before PASS";
  ExpectTranscriptKept(Server);
  EXPECT_EQ(2, Server.Connections());
  EXPECT_EQ((std::vector<std::string>{"CAPA", "USER alice", "PASS secret", "CAPA", "LIST", "DELE 1",
                                      "CAPA", "USER alice"}),
            Server.Commands());
}

// Makes one line for each N from From to To inclusive: Numbered(1, 3, " 100") gives "1 100", "2
// 100" and "3 100". When From > To it gives none.
std::vector<std::string> Numbered(int From, int To, const std::string& Tail) {
  std::vector<std::string> Out;
  for (int N = From; N <= To; ++N)
    Out.push_back(std::to_string(N) + Tail);
  return Out;
}

// A planned run of headers on a pipelining server: at most a window of TOPs is in flight, and
// each reply taken lets the next one go. Taking a header out of the planned order is the
// caller's fault and says so.
TEST(Pop3SessionPipeline, WindowRefillAndAnOutOfOrderRequest) {
  const int Window = static_cast<int>(TPop3Session::PipelineWindow);
  // Two messages more than the window, so one reply must free a slot before TOP Window+1 can go,
  // and a later one before TOP Window+2.
  const int Count = Window + 2;
  auto Reply = [](int N) {
    return TopReply(std::vector<std::string>{"Subject: message " + std::to_string(N)});
  };
  // Were the window 3: TOP 1 to 3 go out at once, Quiet(150) shows that no fourth follows, reply 1
  // lets TOP 4 go, replies 2 to 4 arrive in one chunk, and then TOP 5 goes.
  std::vector<TStep> Script = Join(
      {LoggedIn("alice", "secret"), Capa({"TOP", "PIPELINING"}), List(Numbered(1, Count, " 100"))});
  for (int N = 1; N <= Window; ++N)
    Script.push_back(C("TOP " + std::to_string(N) + " 0"));
  Script.push_back(Quiet(150));
  Script.push_back(SChunk(Reply(1)));
  Script.push_back(C("TOP " + std::to_string(Window + 1) + " 0"));
  std::string Rest;
  for (int N = 2; N <= Window + 1; ++N)
    Rest += Reply(N);
  Script.push_back(SChunk(Rest));
  Script.push_back(C("TOP " + std::to_string(Window + 2) + " 0"));
  Script.push_back(SChunk(Reply(Window + 2)));
  for (const TStep& Step : Quit())
    Script.push_back(Step);
  TScriptedPop3Server Server(Script);
  TSessionRig Rig(Server);
  Rig.Open();
  ASSERT_TRUE(Rig.Session.Pipelining());
  std::vector<int> Numbers;
  for (int N = 1; N <= Count; ++N)
    Numbers.push_back(N);
  Rig.Session.PlanHeaders(Numbers);
  std::string Text;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  EXPECT_EQ("Subject: message 1\r\n\r\n", Text);
  // Asking for message 5 while message 2 is next in the plan throws logic_error, and so does a
  // second plan while this one is running. The loop below shows that neither throw disturbed the
  // TOPs already in flight.
  EXPECT_THROW(Rig.Session.TakeHeader(5, Text), std::logic_error);
  EXPECT_THROW(Rig.Session.PlanHeaders({7}), std::logic_error);
  for (int N = 2; N <= Count; ++N) {
    ASSERT_TRUE(Rig.Session.TakeHeader(N, Text)) << N;
    EXPECT_EQ("Subject: message " + std::to_string(N) + "\r\n\r\n", Text);
  }
  EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
  ExpectTranscriptKept(Server);
}

// With pipelining, the UIDL listing goes ahead of the planned TOPs, and DELEs go out without
// waiting; their replies are paired in command order, and a refusal among them is told.
TEST(Pop3SessionPipeline, UidlAheadOfThePlanAndRemovalsWithoutWaiting) {
  // UIDL and both planned TOPs go out before any reply, and all three answers arrive in one chunk.
  // Both DELEs then go out before either answer, and their answers are matched to them in order:
  // DELE 1 is refused and DELE 2 accepted.
  TScriptedPop3Server Server(
      {OpeningPipelined("alice", "secret"),
       List({"1 10", "2 20"}),
       {C("UIDL"), C("TOP 1 0"), C("TOP 2 0"), Quiet(150),
        SChunk("+OK\r\n1 u1\r\n2 u2\r\n.\r\n" + TopReply("one") + TopReply("two")), C("DELE 1"),
        C("DELE 2"), Quiet(150), SChunk("-ERR locked\r\n+OK\r\n")},
       Quit()});
  TSessionRig Rig(Server);
  Rig.Open();
  ASSERT_TRUE(Rig.Session.Pipelining());
  Rig.Session.PlanHeaders({1, 2});
  std::string Text, Key;
  ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
  // The header is the reply without its "+OK\r\n" status line and its final ".\r\n".
  EXPECT_EQ(TopReply("one"), "+OK\r\n" + Text + ".\r\n");
  ASSERT_TRUE(Rig.Session.MessageKey(1, Key));
  EXPECT_EQ("UIDL u1", Key);
  ASSERT_TRUE(Rig.Session.TakeHeader(2, Text));
  Rig.Session.MarkForRemoval(1);
  Rig.Session.MarkForRemoval(2);
  // Commit succeeds even though one DELE was refused. Only the accepted DELE counts as removed,
  // and the refused number is handed out separately.
  EXPECT_TRUE(Rig.Session.Commit()) << Rig.Session.Failure().Reason;
  EXPECT_EQ(1, Rig.Session.RemovedCount());
  EXPECT_EQ(std::vector<int>{1}, Rig.Session.TakeRefusedRemovals());
  ExpectTranscriptKept(Server);
}

// Without PIPELINING in CAPA, or with pipelining not allowed, a plan sends nothing ahead.
TEST(Pop3SessionPipeline, NoPlanWithoutPipelining) {
  struct TCase {
    std::vector<std::string> Capabilities;
    bool Allow;
  };
  // The first case lacks PIPELINING in CAPA; the second has it, but AllowPipelining is turned off.
  const TCase Cases[] = {{{"TOP", "UIDL"}, true}, {{"PIPELINING"}, false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Allow);
    // TOP 1 goes out only when TakeHeader asks for it, after the quiet step. The trailing quiet
    // step shows that TOP 2 is never sent ahead.
    TScriptedPop3Server Server(
        {LoggedIn("alice", "secret"),
         Capa(Case.Capabilities),
         List({"1 100", "2 100"}),
         {C("TOP 1 0"), Quiet(150), SChunk(TopReply(std::vector<std::string>{"Subject: one"}))},
         {Quiet(150)}});
    TSessionRig Rig(Server);
    // Set before Open, so the login exchange already knows whether pipelining may be used.
    Rig.Session.AllowPipelining = Case.Allow;
    Rig.Open();
    EXPECT_FALSE(Rig.Session.Pipelining());
    Rig.Session.PlanHeaders({1, 2});
    std::string Text;
    ASSERT_TRUE(Rig.Session.TakeHeader(1, Text));
    EXPECT_EQ("Subject: one\r\n\r\n", Text);
    ExpectTranscriptKept(Server);
  }
}

} // namespace
