#include "net/TcpClient.h"
#include "ClientRecorder.h"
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
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting"}), R.Events);
  EXPECT_FALSE(R.Client.Active()) << "active only once the connection is made";
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }));
  EXPECT_TRUE(R.Client.Active());
  EXPECT_EQ(6, R.Client.Socket()->SendData("PING\r\n", 6));
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Client.Active(); }));
  EXPECT_EQ("+OK hello\r\n+OK pong\r\n", R.Data) << "reads queued before the close run first";
  ASSERT_GE(R.Events.size(), 6u);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect", "write"}),
            std::vector<std::string>(R.Events.begin(), R.Events.begin() + 4));
  EXPECT_EQ("disconnect", R.Events.back());
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
  EXPECT_EQ("", Server.FailureReport());
}

TEST(TcpClient, IdleConnectionDoesNotSpin) {
  TScriptedPop3Server Server({});
  TRecorder R;
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  R.PumpFor(50);
  std::size_t Before = R.Events.size();
  auto Start = Clock::now();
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
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 10061}}), R.Errors);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "error"}), R.Events);
  EXPECT_FALSE(R.Client.Active());
  R.Client.SetActive(false);
  EXPECT_EQ(3u, R.Events.size()) << "closing a connection never made does nothing";
}

TEST(TcpClient, AnErrorLeftSetRaisesFromEventProcessing) {
  TRecorder R;
  R.ClearErrors = false;
  R.Client.SetPort(ClosedPort());
  R.Client.SetActive(true);
  try {
    R.PumpUntil([&] { return !R.Errors.empty(); });
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& E) {
    EXPECT_EQ("Asynchronous socket error 10061", E.Message());
  }
}

struct TOpenFailureCase {
  const char* Name;
  std::string Host, Address;
  const char* Message;
};

// Failures while opening raise at once; the clean-up still raises the disconnect event.
TEST(TcpClient, OpenFailuresRaise) {
  const TOpenFailureCase Cases[] = {
      {"no address", "", "", "No address specified"},
      {"unspecified address", "", "0.0.0.0",
       "Windows socket error: The requested address is not valid in its context (10049), on API "
       "'connect'"},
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
  auto Previous = SetResolver([](const std::string&, std::uint32_t&) { return false; });
  TRecorder R;
  R.Client.SetHost("nowhere.example.test");
  R.Client.SetPort(110);
  R.Client.SetActive(true);
  EXPECT_EQ((std::vector<std::string>{"lookup"}), R.Events) << "the answer comes from the queue";
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  SetResolver(Previous);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 11001}}), R.Errors);
  EXPECT_EQ((std::vector<std::string>{"lookup", "error"}), R.Events);
  EXPECT_FALSE(R.Client.Active());
}

// A resolver that keeps its answer until the test gives it.
struct THeldLookup {
  std::string Host;
  TResolveDone Done;
  int Cancelled = 0;
  TAsyncResolveFunction Function() {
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
  auto Previous = SetResolver(Lookup.Function());
  TRecorder R;
  R.Client.SetHost("pop.example.test");
  R.Client.SetPort(Server.Port());
  auto Start = Clock::now();
  R.Client.SetActive(true);
  EXPECT_LT(ElapsedMs(Start), 100);
  EXPECT_EQ("pop.example.test", Lookup.Host);
  bool TimerRan = false;
  R.Queue.StartTimer(20, [&] { TimerRan = true; });
  ASSERT_TRUE(R.PumpUntil([&] { return TimerRan; }));
  EXPECT_EQ((std::vector<std::string>{"lookup"}), R.Events);

  Lookup.Done(0, htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }));
  SetResolver(Previous);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect", "write"}),
            std::vector<std::string>(R.Events.begin(), R.Events.begin() + 4));
  EXPECT_EQ(0, Lookup.Cancelled);
}

TEST(TcpClientLookup, ClosingDuringTheLookupCancelsItAndALateAnswerIsIgnored) {
  THeldLookup Lookup;
  auto Previous = SetResolver(Lookup.Function());
  TRecorder R;
  R.Client.SetHost("pop.example.test");
  R.Client.SetPort(110);
  R.Client.SetActive(true);
  R.Client.Socket()->Close();
  EXPECT_EQ(1, Lookup.Cancelled);
  EXPECT_EQ((std::vector<std::string>{"lookup", "disconnect"}), R.Events);
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
  Lookup.Done(0, htonl(INADDR_LOOPBACK));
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
  R.Client.OnConnecting = [&](TObject*, TTcpSocket* Socket) {
    R.Events.push_back("connecting");
    Socket->Close();
  };
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Events.size() >= 3; }));
  R.PumpFor(50);
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "disconnect"}), R.Events);
  EXPECT_EQ(-1, R.Client.Socket()->Handle());
}

TEST(TcpClientLookup, DefaultResolverFindsLocalhost) {
  TScriptedPop3Server Server({S("+OK hello")});
  TRecorder R;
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
  for (auto Change : std::vector<std::function<void()>>{
           [&] { R.Client.SetHost("elsewhere"); }, [&] { R.Client.SetAddress("127.0.0.2"); },
           [&] { R.Client.SetPort(1); }, [&] { R.Client.SetService("pop3"); },
           [&] { R.Client.SetSocketMode(smBlocking); }}) {
    try {
      Change();
      ADD_FAILURE() << "no exception";
    } catch (const ESocketError& E) {
      EXPECT_EQ("Can't change value while socket is active", E.Message());
    }
  }
  R.Client.SetPort(Server.Port());
  R.Client.SetAddress("127.0.0.1");
  EXPECT_EQ(Server.Port(), R.Client.Port());
}

TEST(TcpClient, HostNameComparesWithoutCase) {
  TScriptedPop3Server Server({});
  TRecorder R;
  auto Previous = SetResolver([](const std::string& Host, std::uint32_t& Address) {
    Address = htonl(INADDR_LOOPBACK);
    return Host == "Mail.Example.Test";
  });
  R.Client.SetHost("Mail.Example.Test");
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  SetResolver(Previous);
  R.Client.SetHost("MAIL.EXAMPLE.TEST");
  EXPECT_EQ("Mail.Example.Test", R.Client.Host());
}

TEST(TcpClient, SocketOperationsWithoutConnection) {
  TRecorder R;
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
    while (recv(Peer, Sink.data(), Sink.size(), MSG_DONTWAIT) > 0) {
    }
    R.Queue.WaitForEvents(20);
  }
  R.PumpFor(100);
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
  linger Abortive{1, 0};
  setsockopt(Peer, SOL_SOCKET, SO_LINGER, &Abortive, sizeof Abortive);
  close(Peer);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  auto Start = Clock::now();
  R.Queue.WaitForEvents(200);
  EXPECT_GE(ElapsedMs(Start), 150) << "a dead socket must not keep waking the loop";
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeDisconnect, 10054}}), R.Errors);
  EXPECT_TRUE(R.Client.Active()) << "a close carrying an error changes nothing";
  R.Client.SetActive(false);
  EXPECT_EQ("disconnect", R.Events.back());
}

TEST(TcpClient, BlockingModeConnectsAtOnce) {
  TScriptedPop3Server Server({C("HELLO"), S("+OK")});
  TRecorder R;
  R.Client.SetSocketMode(smBlocking);
  R.Client.SetPort(Server.Port());
  R.Client.SetActive(true);
  EXPECT_TRUE(R.Client.Active());
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect"}), R.Events);
  EXPECT_EQ(7, R.Client.Socket()->SendData("HELLO\r\n", 7));
  char Buf[8] = {};
  EXPECT_EQ(5, R.Client.Socket()->ReceiveData(Buf, 5));
  EXPECT_EQ(std::string("+OK\r\n"), std::string(Buf, 5));
  try {
    R.Client.Socket()->Open("", "127.0.0.1", "", Server.Port());
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& E) {
    EXPECT_EQ("Socket already open", E.Message());
  }
  EXPECT_TRUE(R.Client.Active());
  R.Client.SetActive(false);
  EXPECT_FALSE(R.Client.Active());
  EXPECT_EQ("", Server.FailureReport());
}

TEST(TcpClient, DestroyingAnOpenClientRaisesNoEvent) {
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
