/*
 * Tests TTcpClient's connection life cycle through TRecorder, which logs events by name and errors
 * as (kind, code) pairs, against scripted POP3 servers, plain listeners and closed ports on
 * loopback. Opening runs a name lookup and then a connect. Tests check the event order, when
 * Active turns true, and how refusals, resets, open failures and lookup failures are reported.
 * They also check that nothing spins or fires after a close or destruction. Lookups are answered
 * by a TFixedResolver or replaced through SetResolver with THeldLookup, so the test decides when
 * the answer comes.
 */
#include "net/TcpClient.h"
#include "ClientRecorder.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/ScriptedPop3Server.h"
#include "platform/PollEventQueue.h"
#include "platform/Resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace Pop3Script;

namespace {

using namespace NetTest;

TEST(TcpClient, EventOrderOfOneConnection) {
  TScriptedPop3Server Server({S("+OK hello"), C("PING"), S("+OK pong"), CloseConnection()});
  TRecorder R;
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  // lookup and connecting are logged inside SetActive itself; the connection completes later from
  // the queue.
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting"}), R.Events);
  EXPECT_FALSE(R.Client.Active()) << "active only once the connection is made";
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }));
  EXPECT_TRUE(R.Client.Active());
  // SendData returns the number of bytes written, all 6 here.
  EXPECT_EQ(6, R.Client.Socket()->SendData("PING\r\n", 6));
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Client.Active(); }));
  EXPECT_EQ("+OK hello\r\n+OK pong\r\n", R.Data) << "reads queued before the close run first";
  ASSERT_GE(R.Events.size(), 6u);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect", "write"}),
            std::vector<std::string>(R.Events.begin(), R.Events.begin() + 4));
  EXPECT_EQ("disconnect", R.Events.back());
  // After the server closes, the socket handle is reset to -1.
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
  EXPECT_EQ("", Server.FailureReport());
}

TEST(TcpClient, IdleConnectionDoesNotSpin) {
  TScriptedPop3Server Server({});
  TRecorder R;
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  // Lets events left over from the connect settle before the count is taken.
  R.PumpFor(50);
  std::size_t Before = R.Events.size();
  auto Start = Clock::now();
  // With nothing to send, a 300 ms wait must last at least 250 ms; if write readiness were still
  // watched, the loop would return at once and log events.
  R.Queue.WaitForEvents(300);
  EXPECT_GE(ElapsedMs(Start), 250) << "no write readiness reported while nothing is asked";
  EXPECT_EQ(Before, R.Events.size());
}

TEST(TcpClient, RefusedConnectionIsAConnectErrorAndNeverActive) {
  TRecorder R;
  R.Client.SetPort(ClosedPort());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  R.PumpFor(100);
  // A refused connect is one eeConnect error with code 10061, with no connect or disconnect event.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 10061}}), R.Errors);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "error"}), R.Events);
  EXPECT_FALSE(R.Client.Active());
  R.Client.SetActive(false);
  EXPECT_EQ(3u, R.Events.size()) << "closing a connection never made does nothing";
}

TEST(TcpClient, AnErrorLeftSetRaisesFromEventProcessing) {
  TRecorder R;
  // Errors that the handler leaves set make event processing raise ESocketError instead.
  R.ClearErrors = false;
  R.Client.SetPort(ClosedPort());
  R.Client.SetActive(true);
  try {
    R.PumpUntil([&] { return !R.Errors.empty(); });
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& E) {
    EXPECT_EQ("connection refused by 127.0.0.1 port " + std::to_string(R.Client.Port()),
              E.Message());
  }
}

struct TOpenFailureCase {
  const char* Name;
  std::string Host, Address;
  const char* Message;
};

// Failures while opening raise at once; the clean-up still raises the disconnect event.
TEST(TcpClient, OpenFailuresRaise) {
  // Each case fails inside SetActive: no host or address at all, or the unspecified IPv4 or IPv6
  // address.
  const TOpenFailureCase Cases[] = {
      {"no address", "", "", "No address specified"},
      {"unspecified address", "", "0.0.0.0", "Cannot assign requested address"},
      {"unspecified IPv6 address", "::", "", "Cannot assign requested address"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TRecorder R;
    R.Client.SetAddress(Case.Address);
    R.Client.SetHost(Case.Host);
    R.Client.SetPort(110);
    try {
      R.Client.SetActive(true);
      ADD_FAILURE() << "no exception";
    } catch (const ESocketError& E) {
      EXPECT_EQ(Case.Message, E.Message());
    }
    EXPECT_EQ("disconnect", R.Events.back());
    EXPECT_FALSE(R.Client.Active());
    EXPECT_EQ(-1, R.Client.Socket()->Handle());
  }
}

TEST(TcpClientLookup, UnknownHostEndsTheConnectWithHostNotFound) {
  TFixedResolver Resolver;
  TRecorder R;
  R.Client.SetHost("nowhere.example.test");
  R.Client.SetPort(110);
  R.Client.SetActive(true);
  // Only lookup is logged so far, since the fixed resolver's answer comes from the queue.
  EXPECT_EQ((std::vector<std::string>{"lookup"}), R.Events) << "the answer comes from the queue";
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  // No connecting event: a failed lookup goes straight to an eeConnect error with 11001.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 11001}}), R.Errors);
  EXPECT_EQ((std::vector<std::string>{"lookup", "error"}), R.Events);
  EXPECT_FALSE(R.Client.Active());
  EXPECT_EQ("no address found for nowhere.example.test", R.Client.ConnectFailureText());
}

// A resolver that keeps its answer until the test gives it.
struct THeldLookup {
  std::string Host;
  TResolveDone Done;
  int Cancelled = 0;
  // The returned function holds this, so the THeldLookup must outlive any lookup started through
  // it; its cancel only counts calls.
  TResolveFunction Function() {
    return [this](const std::string& Name, TEventQueue&, TResolveDone Answer) {
      Host = Name;
      Done = std::move(Answer);
      return TResolveCancel([this] { ++Cancelled; });
    };
  }
};

TEST(TcpClientLookup, ThreadKeepsHandlingEventsWhileTheNameIsLookedUp) {
  TScriptedPop3Server Server({S("+OK hello")});
  THeldLookup Lookup;
  // SetResolver returns the resolver it replaced, which the test puts back afterwards.
  auto Previous = SetResolver(Lookup.Function());
  TRecorder R;
  R.Client.SetHost("pop.example.test");
  R.Client.SetPort(Server.Port());
  auto Start = Clock::now();
  R.Client.SetActive(true);
  // SetActive returns within 100 ms although the lookup has not answered yet.
  EXPECT_LT(ElapsedMs(Start), 100);
  EXPECT_EQ("pop.example.test", Lookup.Host);
  bool TimerRan = false;
  // A timer that fires while the answer is held shows the queue still runs, and only lookup has
  // been logged.
  R.Queue.StartTimer(20, [&] { TimerRan = true; });
  ASSERT_TRUE(R.PumpUntil([&] { return TimerRan; }));
  EXPECT_EQ((std::vector<std::string>{"lookup"}), R.Events);

  // Delivering the answer by hand continues the open: connecting, connect and the server's
  // greeting follow.
  Lookup.Done({TLookupStatus::Found, {"127.0.0.1"}, ""});
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }));
  SetResolver(Previous);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect", "write"}),
            std::vector<std::string>(R.Events.begin(), R.Events.begin() + 4));
  // A lookup that has answered is not cancelled.
  EXPECT_EQ(0, Lookup.Cancelled);
}

TEST(TcpClientLookup, ClosingDuringTheLookupCancelsItAndALateAnswerIsIgnored) {
  THeldLookup Lookup;
  auto Previous = SetResolver(Lookup.Function());
  TRecorder R;
  R.Client.SetHost("pop.example.test");
  R.Client.SetPort(110);
  R.Client.SetActive(true);
  // Closing while the lookup is pending cancels it once, sets the failure text and logs
  // disconnect.
  R.Client.Socket()->Close();
  EXPECT_EQ(1, Lookup.Cancelled);
  EXPECT_EQ("the name server did not answer for pop.example.test", R.Client.ConnectFailureText());
  EXPECT_EQ((std::vector<std::string>{"lookup", "disconnect"}), R.Events);
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
  // An answer after the close must not start a connect.
  Lookup.Done({TLookupStatus::Found, {"127.0.0.1"}, ""});
  R.PumpFor(50);
  SetResolver(Previous);
  EXPECT_EQ(2u, R.Events.size()) << "no connect after the close";
}

// The connect that follows the answer runs inside the lookup's own completion; closing the
// socket there ends the lookup component too, which must be safe.
TEST(TcpClientLookup, ClosingRightAfterTheAnswerEndsCleanly) {
  TRecorder R;
  R.Client.SetAddress("");
  R.Client.SetHost("localhost");
  R.Client.SetPort(ClosedPort());
  // Logs connecting, then closes from inside the completion that follows the lookup's answer.
  R.Client.OnConnecting = [&](TObject*, TTcpSocket* Socket) {
    R.Events.push_back("connecting");
    Socket->Close();
  };
  R.Client.SetActive(true);
  // Exactly three events: the close ends the attempt, so the closed port's refusal never shows up
  // as an error.
  ASSERT_TRUE(R.PumpUntil([&] { return R.Events.size() >= 3; }));
  R.PumpFor(50);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "disconnect"}), R.Events);
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
}

TEST(TcpClientLookup, DefaultResolverFindsLocalhost) {
  TScriptedPop3Server Server({S("+OK hello")});
  TRecorder R;
  // An empty address makes the client look the host name up with the default resolver.
  R.Client.SetAddress("");
  R.Client.SetHost("localhost");
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }));
  EXPECT_TRUE(R.Client.Active());
}

TEST(TcpClient, PropertiesCannotChangeWhileActive) {
  TScriptedPop3Server Server({});
  TRecorder R;
  R.Client.SetHost("");
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  // Each setter that would change a value raises while the client is active.
  for (auto Change : std::vector<std::function<void()>>{[&] { R.Client.SetHost("elsewhere"); },
                                                        [&] { R.Client.SetAddress("127.0.0.2"); },
                                                        [&] { R.Client.SetPort(1); }}) {
    try {
      Change();
      ADD_FAILURE() << "no exception";
    } catch (const ESocketError& E) {
      EXPECT_EQ("Can't change value while socket is active", E.Message());
    }
  }
  try {
    // Opening the socket directly while it is connected also raises.
    R.Client.Socket()->Open("", "127.0.0.1", Server.Port());
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& E) {
    EXPECT_EQ("Socket already open", E.Message());
  }
  EXPECT_TRUE(R.Client.Active());
  // Setting a property to the value it already has is allowed while active.
  R.Client.SetPort(Server.Port());
  R.Client.SetAddress("127.0.0.1");
  EXPECT_EQ(Server.Port(), R.Client.Port());
}

TEST(TcpClient, HostNameComparesWithoutCase) {
  TScriptedPop3Server Server({});
  TRecorder R;
  // The resolver table knows only the mixed-case spelling.
  TFixedResolver Resolver({{"Mail.Example.Test", {"127.0.0.1"}}});
  R.Client.SetHost("Mail.Example.Test");
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  // Differs only in case, so this is no change: nothing is raised and the stored spelling stays.
  R.Client.SetHost("MAIL.EXAMPLE.TEST");
  EXPECT_EQ("Mail.Example.Test", R.Client.Host());
}

TEST(TcpClient, SocketOperationsWithoutConnection) {
  TRecorder R;
  // Without a connection, send, receive and pending length all give 0.
  EXPECT_EQ(0, R.Client.Socket()->SendData("x", 1));
  char Buf[4];
  EXPECT_EQ(0, R.Client.Socket()->ReceiveData(Buf, 4));
  EXPECT_EQ(0, R.Client.Socket()->PendingLength());
}

TEST(TcpClient, NothingPendingReadsAsZeroAndWouldBlock) {
  TScriptedPop3Server Server({});
  TRecorder R;
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  EXPECT_EQ(0, R.Client.Socket()->PendingLength());
  char Buf[4];
  // With a connection but no data, ReceiveData gives -1, where the unconnected socket gave 0.
  EXPECT_EQ(-1, R.Client.Socket()->ReceiveData(Buf, 4));
}

TEST(TcpClient, SendThatWouldBlockIsFollowedByOneWriteEvent) {
  TListener L;
  TRecorder R;
  R.Client.SetPort(L.Port);
  R.Client.SetActive(true);
  int Peer = L.Accept();
  ASSERT_GE(Peer, 0);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  R.PumpFor(20);
  R.Events.clear();
  // Sends 64 KiB blocks, at most 10000 of them, until SendData returns -1 because the socket
  // buffers are full.
  std::string Block(1 << 16, 'x');
  int Result = 0;
  for (int I = 0; I < 10000 && Result != -1; ++I)
    Result = R.Client.Socket()->SendData(Block.data(), static_cast<int>(Block.size()));
  ASSERT_EQ(-1, Result) << "the peer reads nothing, so the send must block at last";
  R.PumpFor(100);
  EXPECT_TRUE(R.Events.empty()) << "no write event while the buffer stays full";
  std::vector<char> Sink(1 << 20);
  auto Start = Clock::now();
  while (ElapsedMs(Start) < 3000 && R.Events.empty()) {
    // Drains everything the peer can read without blocking, then lets the client run, until the
    // client logs an event or 3000 ms pass.
    while (recv(Peer, Sink.data(), Sink.size(), MSG_DONTWAIT) > 0) {
    }
    R.Queue.WaitForEvents(20);
  }
  R.PumpFor(100);
  // Exactly one write event once space frees up, not one per wait.
  EXPECT_EQ((std::vector<std::string>{"write"}), R.Events);
  close(Peer);
}

TEST(TcpClient, PeerResetIsACloseErrorReportedOnce) {
  TListener L;
  TRecorder R;
  R.Client.SetPort(L.Port);
  R.Client.SetActive(true);
  int Peer = L.Accept();
  ASSERT_GE(Peer, 0);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  // Lingering with a zero timeout makes close reset the connection instead of closing it in order.
  linger Abortive{1, 0};
  setsockopt(Peer, SOL_SOCKET, SO_LINGER, &Abortive, sizeof Abortive);
  close(Peer);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  auto Start = Clock::now();
  R.Queue.WaitForEvents(200);
  EXPECT_GE(ElapsedMs(Start), 150) << "a dead socket must not keep waking the loop";
  // The reset is reported once, as an eeDisconnect error with 10054.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeDisconnect, 10054}}), R.Errors);
  EXPECT_TRUE(R.Client.Active()) << "a close carrying an error changes nothing";
  // Active stays true until the client is closed, and closing it then logs disconnect.
  R.Client.SetActive(false);
  EXPECT_EQ("disconnect", R.Events.back());
}

TEST(TcpClient, DestroyingAnOpenClientRaisesNoEvent) {
  // The script expects the client to close the connection; WaitDone and FailureReport confirm it
  // did.
  TScriptedPop3Server Server({ExpectClosed()});
  std::vector<std::string> Events;
  {
    TPollEventQueue Queue;
    TTcpClient Client(Queue);
    Client.SetAddress("127.0.0.1");
    Client.SetPort(Server.Port());
    Client.OnDisconnect = [&](TObject*, TTcpSocket*) { Events.push_back("disconnect"); };
    Client.SetActive(true);
    auto Start = Clock::now();
    while (!Client.Active() && ElapsedMs(Start) < 3000)
      Queue.WaitForEvents(50);
    ASSERT_TRUE(Client.Active());
  }
  EXPECT_TRUE(Events.empty());
  ASSERT_TRUE(Server.WaitDone());
  EXPECT_EQ("", Server.FailureReport());
}

} // namespace
