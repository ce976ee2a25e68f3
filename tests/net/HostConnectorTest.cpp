/*
 * Tests THostConnector as TTcpClient uses it. Names are resolved through TFixedResolver or a
 * resolver set with SetResolver, while literal addresses skip the look-up. The tests cover refused
 * addresses that hand on at once, silent ones joined by a second attempt after AttemptSpacingMs,
 * IPv6 tried first, a close that ends every attempt, the MaxAddressesTried cap, and the failure
 * texts and address parsing. Silence comes from TSilentListener, and OpenDescriptors checks that
 * losing attempts leave no socket open.
 */
#include "net/HostConnector.h"
#include "ClientRecorder.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/Stopwatch.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

namespace {

using namespace NetTest;

// Counts the entries of /proc/self/fd, which include . and .. and the directory's own descriptor,
// so only the difference between two counts means anything; the count is 0 if the directory cannot
// be opened.
int OpenDescriptors() {
  int Count = 0;
  if (DIR* D = opendir("/proc/self/fd")) {
    while (readdir(D) != nullptr)
      ++Count;
    closedir(D);
  }
  return Count;
}

// A listener that never answers a connect: its accept queue is full, so the kernel drops every
// further SYN and the connect just waits.
struct TSilentListener {
  TListener Listener;
  std::vector<int> Fillers;
  bool Silent = false;

  // Fills a zero-backlog listener with non-blocking connects until one is not writable within 200
  // ms, which shows the queue is full; if 8 connects all complete, Silent stays false.
  TSilentListener(const std::string& Address, int Port) : Listener(Address, Port, 0) {
    sockaddr_storage Addr{};
    // ParseAddress builds the address; only the port, set according to the family, is added here.
    THostConnector::ParseAddress(Address, &Addr);
    socklen_t Len = sizeof(sockaddr_in);
    if (Addr.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(Addr).sin6_port = htons(static_cast<std::uint16_t>(Port));
      Len = sizeof(sockaddr_in6);
    } else {
      reinterpret_cast<sockaddr_in&>(Addr).sin_port = htons(static_cast<std::uint16_t>(Port));
    }
    for (int I = 0; I < 8 && !Silent; ++I) {
      int Fd = socket(Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(Fd, reinterpret_cast<sockaddr*>(&Addr), Len);
      Fillers.push_back(Fd);
      pollfd P{Fd, POLLOUT, 0};
      Silent = poll(&P, 1, 200) == 0;
    }
  }
  // The fillers stay open until here, keeping the queue full for the whole test.
  ~TSilentListener() {
    for (int Fd : Fillers)
      close(Fd);
  }
};

// Aims the recorder's client at Host (as typed) and opens it.
void Open(TRecorder& R, const std::string& Host, int Port) {
  R.Client.SetAddress("");
  R.Client.SetHost(Host);
  R.Client.SetPort(Port);
  R.Client.SetActive(true);
}

TEST(HostConnector, NameWithOnlyAnIPv6AddressConnectsOverIPv6) {
  TListener Server("::1");
  TFixedResolver Resolver{{"six.test", {"::1"}}};
  TRecorder R;
  Open(R, "six.test", Server.Port);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); })) << R.Client.ConnectFailureText();
  int Peer = Server.Accept();
  ASSERT_GE(Peer, 0);
  EXPECT_EQ("::1", R.Client.Socket()->ConnectedAddress());
  EXPECT_EQ((std::vector<std::string>{"six.test"}), Resolver.Asked());
  ASSERT_EQ(4, send(Peer, "+OK\n", 4, 0));
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK\n"; }));
  close(Peer);
}

TEST(HostConnector, AddressesAsTypedConnectWithoutALookUp) {
  for (const char* Host : {"::1", "[::1]", "127.0.0.1"}) {
    SCOPED_TRACE(Host);
    bool Six = Host[0] != '1';
    TListener Server(Six ? "::1" : "127.0.0.1");
    TFixedResolver Resolver;
    TRecorder R;
    Open(R, Host, Server.Port);
    // Both events are checked right after Open, before any pumping, so a literal address reaches
    // connecting within SetActive.
    EXPECT_EQ((std::vector<std::string>{"lookup", "connecting"}), R.Events)
        << "an address needs no answer to wait for";
    ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); })) << R.Client.ConnectFailureText();
    EXPECT_EQ(Six ? "::1" : "127.0.0.1", R.Client.Socket()->ConnectedAddress());
    EXPECT_TRUE(Resolver.Asked().empty());
  }
}

TEST(HostConnector, RefusedAddressHandsOnToTheNextAtOnce) {
  TListener Server("127.0.0.1");
  TFixedResolver Resolver{{"two.test", {"127.0.0.2", "127.0.0.1"}}};
  TRecorder R;
  auto Start = Clock::now();
  Open(R, "two.test", Server.Port);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); })) << R.Client.ConnectFailureText();
  EXPECT_LT(ElapsedMs(Start), THostConnector::AttemptSpacingMs)
      << "a refusal does not wait for the spacing";
  EXPECT_EQ("127.0.0.1", R.Client.Socket()->ConnectedAddress());
  // There is one connecting event for both addresses, and the refusal of the first raises no
  // error.
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "connect", "write"}), R.Events);
  EXPECT_TRUE(R.Errors.empty());
}

// The first address takes the SYN and never answers; the second starts after the spacing and
// wins, and the first attempt is closed.
TEST(HostConnector, SilentAddressGetsCompanyAfterTheSpacingAndTheWinnerTakesAll) {
  TListener Server("127.0.0.1");
  TSilentListener Silent("127.0.0.2", Server.Port);
  ASSERT_TRUE(Silent.Silent) << "the kernel answered every connect";
  TFixedResolver Resolver{{"slow.test", {"127.0.0.2", "127.0.0.1"}}};
  TRecorder R;
  const int Before = OpenDescriptors();
  auto Start = Clock::now();
  Open(R, "slow.test", Server.Port);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); })) << R.Client.ConnectFailureText();
  // The 10 ms slack allows for timer granularity, and the 900 ms bound shows the second attempt
  // did not wait for the first to fail.
  EXPECT_GE(ElapsedMs(Start), THostConnector::AttemptSpacingMs - 10);
  EXPECT_LT(ElapsedMs(Start), 900) << "the second attempt starts before the first gives up";
  EXPECT_EQ("127.0.0.1", R.Client.Socket()->ConnectedAddress());
  // Only the client's winning socket is new; the silent attempt's socket has been closed.
  EXPECT_EQ(Before + 1, OpenDescriptors()) << "only the winning connection stays open";
  EXPECT_EQ(1, std::count(R.Events.begin(), R.Events.end(), "connecting"));
}

// IPv6 goes first even when the resolver lists it last; it is silent here, so the IPv4 address
// that follows it wins after the spacing.
TEST(HostConnector, FamiliesTakeTurnsIPv6First) {
  TListener Server("127.0.0.1");
  TSilentListener Silent("::1", Server.Port);
  ASSERT_TRUE(Silent.Silent) << "the kernel answered every connect";
  TFixedResolver Resolver{{"both.test", {"127.0.0.1", "127.0.0.3", "::1"}}};
  TRecorder R;
  auto Start = Clock::now();
  Open(R, "both.test", Server.Port);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); })) << R.Client.ConnectFailureText();
  EXPECT_GE(ElapsedMs(Start), THostConnector::AttemptSpacingMs - 10) << "::1 was tried first";
  EXPECT_EQ("127.0.0.1", R.Client.Socket()->ConnectedAddress());
}

TEST(HostConnector, CloseEndsEveryAttemptAtOnce) {
  TListener Server("127.0.0.1", 0, 0);
  TSilentListener First("127.0.0.2", Server.Port);
  TSilentListener Second("127.0.0.3", Server.Port);
  ASSERT_TRUE(First.Silent && Second.Silent);
  TFixedResolver Resolver{{"silent.test", {"127.0.0.2", "127.0.0.3"}}};
  TRecorder R;
  const int Before = OpenDescriptors();
  Open(R, "silent.test", Server.Port);
  // Long enough for the spacing to start the second attempt, as the next check requires.
  R.PumpFor(400);
  EXPECT_EQ(Before + 2, OpenDescriptors()) << "both attempts are under way";
  R.Client.Socket()->Close();
  // The close is synchronous: both attempt sockets are gone before any further pumping.
  EXPECT_EQ(Before, OpenDescriptors());
  EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "disconnect"}), R.Events);
  R.PumpFor(300);
  // Pumping on after the close shows that no timer or attempt reports late.
  EXPECT_EQ(3u, R.Events.size()) << "nothing after the close";
  EXPECT_EQ("silent.test port " + std::to_string(Server.Port) + " did not answer",
            R.Client.ConnectFailureText());
}

TEST(HostConnector, EveryAddressRefusedEndsWithTheReason) {
  // The listener is closed, so every address refuses. A single error comes only after the last
  // address, and the text names that last address.
  const int Port = ClosedPort();
  TFixedResolver Resolver{{"closed.test", {"127.0.0.2", "127.0.0.3"}}};
  TRecorder R;
  Open(R, "closed.test", Port);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 10061}}), R.Errors);
  EXPECT_EQ("connection refused by 127.0.0.3 port " + std::to_string(Port),
            R.Client.ConnectFailureText());
  EXPECT_FALSE(R.Client.Active());
  // The look-up itself succeeded, so it reports no error.
  EXPECT_EQ(0, R.Client.LookupError());
}

TEST(HostConnector, TriesNoMoreThanItsShareOfAHugeAnswer) {
  const int Port = ClosedPort();
  std::vector<std::string> Many;
  for (int I = 2; I < 200; ++I)
    Many.push_back("127.0.0." + std::to_string(I));
  TFixedResolver Resolver{{"many.test", Many}};
  TRecorder R;
  Open(R, "many.test", Port);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  EXPECT_EQ("connection refused by " + Many[THostConnector::MaxAddressesTried - 1] + " port " +
                std::to_string(Port),
            R.Client.ConnectFailureText());
}

struct TLookupCase {
  const char* Name;
  TLookupAnswer Answer;
  int Code;
  const char* Text;
};

TEST(HostConnector, FailedLookUpsSayWhyInWords) {
  const TLookupCase Cases[] = {
      {"no such name", {TLookupStatus::NoAddress, {}, ""}, 11001, "no address found for x.test"},
      {"found, but nothing usable",
       {TLookupStatus::Found, {"", "not-an-address"}, ""},
       11001,
       "no address found for x.test"},
      {"silent name server",
       {TLookupStatus::NoAnswer, {}, ""},
       11002,
       "the name server did not answer for x.test"},
      {"other failure",
       {TLookupStatus::Failed, {}, "Misformatted DNS reply"},
       11003,
       "looking up x.test failed: Misformatted DNS reply"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // SetResolver swaps the resolver for the whole process and returns the previous one, which is
    // restored below. The answer is posted to the queue, so Done runs during pumping, and the
    // no-op TResolveCancel has nothing to stop.
    auto Previous = SetResolver([&](const std::string&, TEventQueue& Queue, TResolveDone Done) {
      Queue.Post([&Case, Done] { Done(Case.Answer); });
      return TResolveCancel([] {});
    });
    TRecorder R;
    Open(R, "x.test", 110);
    ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
    SetResolver(Previous);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, Case.Code}}), R.Errors);
    EXPECT_EQ(Case.Code, R.Client.LookupError());
    EXPECT_EQ(Case.Text, R.Client.ConnectFailureText());
    // With no address to try, there is no connecting event.
    EXPECT_EQ((std::vector<std::string>{"lookup", "error"}), R.Events);
  }
}

TEST(HostConnector, FailedAttemptsSayWhyInWords) {
  const std::pair<int, const char*> Cases[] = {
      {ECONNREFUSED, "connection refused by 192.0.2.7 port 995"},
      {EHOSTUNREACH, "no route to 192.0.2.7 port 995"},
      {ENETUNREACH, "no route to 192.0.2.7 port 995"},
      {ETIMEDOUT, "cannot connect to 192.0.2.7 port 995: Connection timed out"},
      {EADDRNOTAVAIL, "cannot connect to 192.0.2.7 port 995: Cannot assign requested address"},
  };
  // Refusal and both unreachable errors get their own wording; the other errors fall back to the
  // system's error text after "cannot connect to".
  for (auto [Error, Text] : Cases)
    EXPECT_EQ(Text, THostConnector::AttemptFailureText(Error, "192.0.2.7", 995));
}

TEST(HostConnector, TextsOfAddressesAndNames) {
  struct TCase {
    const char* Text;
    bool Address;
    int Family;
  };
  // Besides dotted IPv4 and IPv6, a single number and a two-part dotted form count as IPv4, and
  // brackets are accepted only around IPv6. Trailing dots, empty parts, extra text and the empty
  // string are rejected.
  const TCase Cases[] = {
      {"127.0.0.1", true, AF_INET},
      {"2130706433", true, AF_INET},
      {"127.1", true, AF_INET},
      {"::1", true, AF_INET6},
      {"[::1]", true, AF_INET6},
      {"fe80::1", true, AF_INET6},
      {"127.0.0.1.", false, 0},
      {"127..0.1", false, 0},
      {"1.2.3.4 x", false, 0},
      {"mail.example", false, 0},
      {"[mail.example]", false, 0},
      {"[127.0.0.1]", false, 0},
      {"", false, 0},
  };
  for (const auto& Case : Cases) {
    sockaddr_storage Addr{};
    EXPECT_EQ(Case.Address, THostConnector::ParseAddress(Case.Text, &Addr)) << Case.Text;
    if (Case.Address) {
      EXPECT_EQ(Case.Family, Addr.ss_family) << Case.Text;
    }
  }
}

} // namespace
