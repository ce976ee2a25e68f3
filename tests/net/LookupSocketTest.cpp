/*
 * Tests TLookupSocket, which looks a name up and reports through OnDnsLookupDone with an error
 * code, DnsResult and DnsResultList, against a dnsmasq fixture for bl.test and against dead or
 * scripted servers. The fixture's completion handler copies the results into Done at the moment it
 * runs. WaitDone and RunFor pump the queue, so tests can also check that no extra completion comes
 * after more waiting. THoldingQueue can keep posted work back once the answer has arrived, and
 * WaitAnswerHeld uses it to replace, stop or destroy a lookup whose answer is already queued.
 * TScriptedDns and AReply serve hand-built replies for the malformed-answer cases.
 */
#include "net/LookupSocket.h"

#include "DeadDnsServer.h"
#include "fixtures/Dnsmasq.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// The headless queue, except that posted work can be held back and let go later: that opens
// the window between an answer coming in and its delivery.
class THoldingQueue : public TEventQueue {
public:
  TId WatchFd(int Fd, unsigned Events, TFdHandler Handler) override {
    return FQueue.WatchFd(Fd, Events, std::move(Handler));
  }
  void SetWatchEvents(TId Watch, unsigned Events) override { FQueue.SetWatchEvents(Watch, Events); }
  void Unwatch(TId Watch) override { FQueue.Unwatch(Watch); }
  TId StartTimer(unsigned Milliseconds, std::function<void()> Handler) override {
    return FQueue.StartTimer(Milliseconds, std::move(Handler));
  }
  void CancelTimer(TId Timer) override { FQueue.CancelTimer(Timer); }
  // Only Post is intercepted; fd watches and timers go straight to the inner queue, so network
  // reads still run while posted handlers are held.
  void Post(std::function<void()> Handler) override {
    if (Holding)
      Held.push_back(std::move(Handler));
    else
      FQueue.Post(std::move(Handler));
  }
  void PumpEvents() override { FQueue.PumpEvents(); }
  void WaitForEvents(int MaxMilliseconds = -1) override { FQueue.WaitForEvents(MaxMilliseconds); }

  // Holding is cleared first so anything posted from now on goes straight through; held handlers
  // are re-posted in the order they came.
  void Release() {
    Holding = false;
    for (auto& Handler : Held)
      FQueue.Post(std::move(Handler));
    Held.clear();
  }

  // Public so the fixture can set it and test Held.empty(); it stays set until Release.
  bool Holding = false;
  std::deque<std::function<void()>> Held;

private:
  TPollEventQueue FQueue;
};

// One completion as seen inside OnDnsLookupDone: the error code and both results read at that
// moment.
struct TDone {
  std::uint16_t Error;
  std::string Result;
  std::vector<std::string> ResultList;
};

std::vector<std::string> Sorted(std::vector<std::string> List) {
  std::sort(List.begin(), List.end());
  return List;
}

const std::string Listed = "2.0.0.127.bl.test";
const std::string Unlisted = "9.9.9.9.bl.test";

class LookupSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dns = std::make_unique<TDnsmasq>(std::vector<std::string>{"bl.test"},
                                     std::vector<TDnsRecord>{{Listed, "127.0.0.2"},
                                                             {"multi.bl.test", "127.0.0.3"},
                                                             {"multi.bl.test", "127.0.0.4"}});
    Lookup = std::make_unique<TLookupSocket>(Queue);
    Lookup->SetServers(Dns->Servers());
    // Checks Sender and snapshots both results, so a later lookup can't change what a test reads
    // from Done.
    Lookup->OnDnsLookupDone = [this](TObject* Sender, std::uint16_t Error) {
      EXPECT_EQ(Sender, Lookup.get());
      Done.push_back({Error, Lookup->DnsResult(), Lookup->DnsResultList()});
    };
  }

  // Runs the queue until Count completions are in or Ms milliseconds have passed.
  bool WaitDone(size_t Count = 1, int Ms = 5000) {
    auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
    while (Done.size() < Count && TClock::now() < Deadline)
      Queue.WaitForEvents(20);
    // True once at least Count completions are in; tests that need exactly Count run the queue
    // longer and check the size again.
    return Done.size() >= Count;
  }

  // Runs the queue for Ms milliseconds, whatever happens.
  void RunFor(int Ms) {
    auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
    while (TClock::now() < Deadline)
      Queue.WaitForEvents(10);
  }

  // Runs the queue until the pending lookup's answer has come in and is held in the queue.
  bool WaitAnswerHeld(int Ms = 5000) {
    // Set before pumping so the answer's posted delivery is caught; the first held handler is
    // taken as that answer, and Holding stays on until the test calls Release.
    Queue.Holding = true;
    auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
    while (Queue.Held.empty() && TClock::now() < Deadline)
      Queue.WaitForEvents(20);
    return !Queue.Held.empty();
  }

  std::unique_ptr<TDnsmasq> Dns;
  THoldingQueue Queue;
  std::unique_ptr<TLookupSocket> Lookup;
  std::vector<TDone> Done;
};

// Expected outcome for one name: completion code and address list, empty on failure.
struct TNameCase {
  std::string Name;
  std::uint16_t Error;
  std::vector<std::string> Addresses;
};

TEST_F(LookupSocketTest, CompletesOnceFromTheQueueWithTheAnswer) {
  // Case does not matter for a name; Unlisted, the bare zone name and a name outside the zone each
  // end with their own code and no address.
  const TNameCase Cases[] = {
      {Listed, 0, {"127.0.0.2"}},
      {"2.0.0.127.BL.TEST", 0, {"127.0.0.2"}},
      {Unlisted, 11001, {}},
      {"bl.test", 11004, {}},
      // Refused by the server: c-ares reports it as it reports an unreachable server.
      {"outside.example", 11002, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Done.clear();
    Lookup->DnsLookup(Case.Name);
    // Checked straight after DnsLookup returns: a name completes from the queue, never inside the
    // call, and DnsResult is empty meanwhile.
    EXPECT_TRUE(Done.empty()) << "completed inside DnsLookup";
    EXPECT_EQ(Lookup->DnsResult(), "");
    ASSERT_TRUE(WaitDone());
    // 50 ms more so that a second completion for the same lookup would be caught.
    RunFor(50);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Error, Case.Error);
    EXPECT_EQ(Done[0].ResultList, Case.Addresses);
    // DnsResult is the first address in the list, or empty when the list is empty.
    EXPECT_EQ(Done[0].Result, Case.Addresses.empty() ? "" : Case.Addresses[0]);
  }
}

TEST_F(LookupSocketTest, ListsEveryAddressWithTheFirstAsResult) {
  Lookup->DnsLookup("multi.bl.test");
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(Done[0].Error, 0);
  // Sorted because the server may send the two records in either order; DnsResult must still equal
  // whichever one is listed first.
  EXPECT_EQ(Sorted(Done[0].ResultList), (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(Done[0].Result, Done[0].ResultList.front());
}

TEST_F(LookupSocketTest, DottedAddressIsAnsweredBeforeDnsLookupReturns) {
  const std::pair<std::string, std::string> Cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"192.0.2.7", "192.0.2.7"}, {"10.1", "10.0.0.1"},
      {"0x7f.1", "127.0.0.1"},    {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& [Name, Address] : Cases) {
    SCOPED_TRACE(Name);
    Done.clear();
    Lookup->DnsLookup(Name);
    // Exactly one completion before DnsLookup returns, and the result list stays empty for a
    // literal address.
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Error, 0);
    EXPECT_EQ(Done[0].Result, Address);
    EXPECT_TRUE(Done[0].ResultList.empty());
    // 30 ms more to show that nothing follows from the queue.
    RunFor(30);
    EXPECT_EQ(Done.size(), 1u);
  }
}

TEST_F(LookupSocketTest, AllOnesAddressIsLookedUpFromTheQueue) {
  // inet_addr cannot tell 255.255.255.255 from its failure value: it goes to the resolver.
  Lookup->DnsLookup("255.255.255.255");
  EXPECT_TRUE(Done.empty());
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Done[0].Error, 0);
  EXPECT_EQ(Done[0].Result, "255.255.255.255");
  RunFor(50);
  EXPECT_EQ(Done.size(), 1u);
}

TEST(LookupSocketSystemTest, UsesTheSystemConfigurationByDefault) {
  // Only localhost may be asked of the system's resolver, and it must come from the hosts
  // file: otherwise search domains would send the name to the network.
  std::ifstream Hosts("/etc/hosts");
  std::string Line;
  bool Mapped = false;
  while (std::getline(Hosts, Line)) {
    std::istringstream Fields(Line.substr(0, Line.find('#')));
    std::string Address, Name;
    Fields >> Address;
    while (Address == "127.0.0.1" && Fields >> Name)
      Mapped = Mapped || Name == "localhost";
  }
  ASSERT_TRUE(Mapped) << "this test needs /etc/hosts to map localhost to 127.0.0.1";

  TPollEventQueue Queue;
  // No SetServers call, so the component keeps its default configuration.
  TLookupSocket Lookup(Queue);
  std::vector<std::uint16_t> Errors;
  Lookup.OnDnsLookupDone = [&](TObject*, std::uint16_t Error) { Errors.push_back(Error); };
  Lookup.DnsLookup("localhost");
  // Even a name from the hosts file completes from the queue and not inside DnsLookup.
  EXPECT_TRUE(Errors.empty());
  auto Deadline = TClock::now() + std::chrono::seconds(5);
  while (Errors.empty() && TClock::now() < Deadline)
    Queue.WaitForEvents(20);
  ASSERT_EQ(Errors, std::vector<std::uint16_t>{0});
  EXPECT_EQ(Lookup.DnsResult(), "127.0.0.1");
  EXPECT_EQ(Lookup.DnsResultList().front(), "127.0.0.1");
}

TEST_F(LookupSocketTest, SecondLookupSilentlyReplacesTheFirst) {
  // Each pair starts one lookup and replaces it at once; only the second one's result may be
  // reported, whatever either answer is.
  const std::pair<std::string, TNameCase> Cases[] = {
      {Listed, {Unlisted, 11001, {}}},
      {Unlisted, {Listed, 0, {"127.0.0.2"}}},
      {Listed, {"multi.bl.test", 0, {"127.0.0.3", "127.0.0.4"}}},
  };
  for (const auto& [First, Second] : Cases) {
    SCOPED_TRACE(First + " then " + Second.Name);
    Done.clear();
    Lookup->DnsLookup(First);
    Lookup->DnsLookup(Second.Name);
    ASSERT_TRUE(WaitDone());
    // 200 ms more gives the first lookup's answer time to arrive, so a stray second completion
    // would show.
    RunFor(200);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Error, Second.Error);
    EXPECT_EQ(Sorted(Done[0].ResultList), Second.Addresses);
  }
}

TEST_F(LookupSocketTest, DottedAddressReplacesAPendingLookup) {
  Lookup->DnsLookup(Listed);
  // A literal address completes inside DnsLookup, so Done already holds one entry when the call
  // returns, and the replaced lookup for Listed never reports.
  Lookup->DnsLookup("127.0.0.1");
  ASSERT_EQ(Done.size(), 1u);
  RunFor(200);
  ASSERT_EQ(Done.size(), 1u);
  EXPECT_EQ(Done[0].Result, "127.0.0.1");
}

TEST_F(LookupSocketTest, QueuedAnswerOfAReplacedLookupIsIgnored) {
  Lookup->DnsLookup(Listed);
  // The answer for Listed has been posted but not delivered when the lookup is replaced.
  ASSERT_TRUE(WaitAnswerHeld());
  Lookup->DnsLookup(Unlisted);
  // Releasing delivers the stale answer, which must be dropped; the single completion is
  // Unlisted's.
  Queue.Release();
  ASSERT_TRUE(WaitDone());
  RunFor(100);
  ASSERT_EQ(Done.size(), 1u);
  EXPECT_EQ(Done[0].Error, 11001);
  EXPECT_EQ(Done[0].Result, "");
}

TEST_F(LookupSocketTest, StopDnsLookupEndsThePendingLookupWithCancelled) {
  Lookup->DnsLookup(Listed);
  // Stopping completes the pending lookup before the call returns, with code 10004 and an empty
  // result.
  Lookup->StopDnsLookup();
  ASSERT_EQ(Done.size(), 1u);
  EXPECT_EQ(Done[0].Error, 10004);
  EXPECT_EQ(Done[0].Result, "");
  RunFor(200);
  EXPECT_EQ(Done.size(), 1u);

  // Nothing pending: nothing happens.
  Lookup->StopDnsLookup();
  EXPECT_EQ(Done.size(), 1u);

  // The component goes on working after a cancel.
  Lookup->DnsLookup(Listed);
  ASSERT_TRUE(WaitDone(2));
  EXPECT_EQ(Done[1].Error, 0);
  EXPECT_EQ(Done[1].Result, "127.0.0.2");
}

TEST_F(LookupSocketTest, StopAfterTheAnswerCameInIsRefused) {
  // Once the answer is queued, stopping is refused: with OnError assigned the failure goes there,
  // otherwise ELookupError carries code 10037.
  for (bool WithOnError : {false, true}) {
    SCOPED_TRACE(WithOnError ? "OnError assigned" : "OnError unassigned");
    Done.clear();
    int Errors = 0;
    if (WithOnError)
      Lookup->OnError = [&](TObject*) { ++Errors; };
    Lookup->DnsLookup(Listed);
    ASSERT_TRUE(WaitAnswerHeld());
    if (WithOnError) {
      Lookup->StopDnsLookup();
      EXPECT_EQ(Errors, 1);
    } else {
      try {
        Lookup->StopDnsLookup();
        ADD_FAILURE() << "no error raised";
      } catch (const ELookupError& E) {
        EXPECT_EQ(E.Message(), "Error 10037 while cancelling the DNS lookup\r\n"
                               "Operation already in progress");
      }
    }
    // After the refused stop, releasing the held answer and running 100 ms still gives no
    // completion in either case.
    Queue.Release();
    RunFor(100);
    EXPECT_TRUE(Done.empty());
  }
}

TEST_F(LookupSocketTest, DestructionWithALookupPendingCallsNothing) {
  // The component is destroyed both before the server answers and after the answer is queued;
  // neither the destructor nor the released answer may call OnDnsLookupDone or OnError.
  for (bool AnswerHeld : {false, true}) {
    SCOPED_TRACE(AnswerHeld ? "answer queued" : "answer not yet in");
    Done.clear();
    bool Called = false;
    // A second component on the same queue, so the fixture's Lookup is left alone; its handlers
    // only set Called.
    auto Other = std::make_unique<TLookupSocket>(Queue);
    Other->SetServers(Dns->Servers());
    Other->OnDnsLookupDone = [&](TObject*, std::uint16_t) { Called = true; };
    Other->OnError = [&](TObject*) { Called = true; };
    Other->DnsLookup(Listed);
    if (AnswerHeld) {
      ASSERT_TRUE(WaitAnswerHeld());
    }
    EXPECT_NO_THROW(Other.reset());
    Queue.Release();
    RunFor(200);
    EXPECT_FALSE(Called);
  }
}

TEST_F(LookupSocketTest, HandlerMayDestroyTheComponent) {
  // The component is destroyed from inside its own completion; the queue must keep running and no
  // second completion may follow.
  Lookup->OnDnsLookupDone = [this](TObject*, std::uint16_t Error) {
    Done.push_back({Error, "", {}});
    Lookup.reset();
  };
  Lookup->DnsLookup(Listed);
  ASSERT_TRUE(WaitDone());
  RunFor(50);
  EXPECT_EQ(Done.size(), 1u);
  EXPECT_EQ(Lookup, nullptr);
}

TEST_F(LookupSocketTest, HandlerMayStartTheNextLookup) {
  // The next lookup is started from inside the completion; the first result must be intact, and
  // the second lookup still completes from the queue.
  Lookup->OnDnsLookupDone = [this](TObject*, std::uint16_t Error) {
    Done.push_back({Error, Lookup->DnsResult(), {}});
    if (Done.size() == 1)
      Lookup->DnsLookup(Unlisted);
  };
  Lookup->DnsLookup(Listed);
  ASSERT_TRUE(WaitDone(2));
  RunFor(100);
  ASSERT_EQ(Done.size(), 2u);
  EXPECT_EQ(Done[0].Error, 0);
  EXPECT_EQ(Done[0].Result, "127.0.0.2");
  EXPECT_EQ(Done[1].Error, 11001);
}

TEST_F(LookupSocketTest, InvalidNameIsReported) {
  // 23 bytes: the 17-character Listed name, a NUL, then .evil; the NUL makes the name invalid
  // instead of cutting it short to Listed.
  const std::string Names[] = {"", std::string("2.0.0.127.bl.test\0.evil", 23)};
  for (const auto& Name : Names) {
    SCOPED_TRACE(Name.size());
    Done.clear();
    // With no OnError, an invalid name raises ELookupError and nothing completes.
    Lookup->OnError = nullptr;
    try {
      Lookup->DnsLookup(Name);
      ADD_FAILURE() << "no error raised";
    } catch (const ELookupError& E) {
      EXPECT_EQ(E.Message(), "DNS lookup: invalid host name.");
    }
    EXPECT_TRUE(Done.empty());

    std::vector<std::string> Calls;
    Lookup->OnError = [&](TObject* Sender) {
      EXPECT_EQ(Sender, Lookup.get());
      Calls.push_back("OnError");
    };
    Lookup->OnDnsLookupDone = [&](TObject*, std::uint16_t Error) {
      Calls.push_back("Done " + std::to_string(Error));
    };
    // With OnError assigned nothing is raised: OnError runs, then a completion with 10022, both
    // before DnsLookup returns.
    Lookup->DnsLookup(Name);
    EXPECT_EQ(Calls, (std::vector<std::string>{"OnError", "Done 10022"}));
    RunFor(100);
    EXPECT_EQ(Calls.size(), 2u);
  }
}

TEST_F(LookupSocketTest, LookupThatCannotStartIsReported) {
  // A server string that can't be used makes the lookup fail to start.
  Lookup->SetServers("no server here");
  try {
    Lookup->DnsLookup(Listed);
    ADD_FAILURE() << "no error raised";
  } catch (const ELookupError& E) {
    EXPECT_EQ(E.Message(), Listed + ": can't start DNS lookup, error #10022");
  }
  int Errors = 0;
  Lookup->OnError = [&](TObject*) { ++Errors; };
  // Unlike an invalid name, a failed start with OnError assigned calls OnError once and never
  // completes.
  Lookup->DnsLookup(Listed);
  EXPECT_EQ(Errors, 1);
  RunFor(100);
  EXPECT_TRUE(Done.empty());

  // Good servers again: the next lookup works.
  Lookup->SetServers(Dns->Servers());
  Lookup->DnsLookup(Listed);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Done[0].Error, 0);
}

TEST_F(LookupSocketTest, BadNameEndsFromTheQueue) {
  // DNS allows at most 63 bytes per label and 255 per name; a 300-character label, a 70-character
  // label and an empty label break these, yet DnsLookup accepts them and they end from the queue
  // with a non-zero code.
  const std::string Names[] = {std::string(300, 'a') + ".bl.test",
                               std::string(70, 'b') + ".bl.test", "a..bl.test"};
  for (const auto& Name : Names) {
    SCOPED_TRACE(Name);
    Done.clear();
    Lookup->DnsLookup(Name);
    EXPECT_TRUE(Done.empty());
    ASSERT_TRUE(WaitDone());
    RunFor(50);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_NE(Done[0].Error, 0);
    EXPECT_EQ(Done[0].Result, "");
  }
}

// Assigned says whether OnBackgroundError is set, CanClose is what that handler writes back,
// StartsNext whether the failing completion first starts Unlisted, and Completions the codes
// expected in order.
struct TBackgroundCase {
  const char* Name;
  bool Assigned;
  bool CanClose;
  bool StartsNext;
  std::vector<std::uint16_t> Completions;
};

TEST_F(LookupSocketTest, ErrorEscapingTheHandlerGoesToOnBackgroundError) {
  // A lookup started in the failing handler is cancelled with 10004 when CanClose stays true,
  // whether no handler is assigned or it leaves CanClose true; set to false, the lookup goes on
  // and ends with Unlisted's code.
  const TBackgroundCase Cases[] = {
      {"unassigned", false, true, false, {0}},
      {"unassigned, next lookup pending is cancelled", false, true, true, {0, 10004}},
      {"assigned, closes", true, true, true, {0, 10004}},
      {"assigned, keeps open", true, false, true, {0, 11001}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::uint16_t> Completions;
    std::vector<std::string> Background;
    Lookup->OnDnsLookupDone = [&](TObject*, std::uint16_t Error) {
      Completions.push_back(Error);
      if (Completions.size() == 1) {
        if (Case.StartsNext)
          Lookup->DnsLookup(Unlisted);
        // Thrown only from the first completion, after the next lookup, if any, has started.
        throw std::runtime_error("handler failed");
      }
    };
    if (Case.Assigned)
      Lookup->OnBackgroundError = [&](TObject* Sender, const std::exception& E, bool& CanClose) {
        EXPECT_EQ(Sender, Lookup.get());
        EXPECT_TRUE(CanClose);
        Background.push_back(E.what());
        CanClose = Case.CanClose;
        // An exception from OnBackgroundError itself is swallowed; ASSERT_NO_THROW in the loop
        // checks that nothing reaches WaitForEvents.
        throw std::runtime_error("ignored");
      };
    else
      Lookup->OnBackgroundError = nullptr;
    Lookup->DnsLookup(Listed);
    auto Deadline = TClock::now() + std::chrono::seconds(5);
    while (Completions.size() < Case.Completions.size() && TClock::now() < Deadline)
      ASSERT_NO_THROW(Queue.WaitForEvents(20));
    RunFor(100);
    EXPECT_EQ(Completions, Case.Completions);
    // The handler sees the original exception's message once; when no handler is assigned nothing
    // is recorded.
    EXPECT_EQ(Background, Case.Assigned ? std::vector<std::string>{"handler failed"}
                                        : std::vector<std::string>{});
  }
}

TEST_F(LookupSocketTest, ServerThatDoesNotAnswerEndsWithATemporaryFailure) {
  // Run once with a server that is bound but never answers and once with a closed port.
  for (bool Bound : {true, false}) {
    SCOPED_TRACE(Bound ? "silent server" : "closed port");
    Done.clear();
    TDeadDnsServer Server(Bound);
    Lookup->SetServers(Server.Servers());
    // A short timeout so that both cases end well before the 3000 ms bound.
    Lookup->SetTimeout(200, 2);
    auto Start = TClock::now();
    Lookup->DnsLookup(Listed);
    ASSERT_TRUE(WaitDone(1, 10000));
    auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start);
    RunFor(50);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Error, 11002);
    EXPECT_LT(Elapsed.count(), 3000);
    // Only the silent server must take at least the 200 ms timeout; the closed port has no lower
    // bound.
    if (Bound) {
      EXPECT_GE(Elapsed.count(), 200);
    }
  }
}

// A DNS server on loopback UDP that answers every query with a reply built by the test from
// the query's bytes, served from the test's own event queue.
class TScriptedDns {
public:
  using TReply = std::function<std::string(const std::string& Query)>;

  // Binds port 0 on loopback so the system picks a free port, then reads it back for Servers();
  // reads are watched on the test's queue, so queries are only served while the test pumps it.
  TScriptedDns(TEventQueue& Queue, TReply Reply) : FQueue(Queue), FReply(std::move(Reply)) {
    FFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Length = sizeof Address;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
    FWatch = FQueue.WatchFd(FFd, TEventQueue::evRead, [this](int, unsigned) { Serve(); });
  }
  // Unwatches before closing the descriptor that the watch refers to.
  ~TScriptedDns() {
    FQueue.Unwatch(FWatch);
    close(FFd);
  }
  std::string Servers() const { return "127.0.0.1:" + std::to_string(FPort); }
  // Number of datagrams received; tests check it to show the lookup reached this server.
  int Queries = 0;

private:
  // Handles one datagram per read event; the reply function gets the query's exact bytes, and an
  // empty reply means nothing is sent back.
  void Serve() {
    char Buffer[2048];
    sockaddr_in From{};
    socklen_t Length = sizeof From;
    ssize_t Got =
        recvfrom(FFd, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&From), &Length);
    if (Got <= 0)
      return;
    ++Queries;
    std::string Reply = FReply(std::string(Buffer, static_cast<size_t>(Got)));
    if (!Reply.empty())
      sendto(FFd, Reply.data(), Reply.size(), 0, reinterpret_cast<sockaddr*>(&From), Length);
  }

  TEventQueue& FQueue;
  TReply FReply;
  int FFd = -1;
  int FPort = 0;
  TEventQueue::TId FWatch = 0;
};

// Two bytes, high byte first, as DNS header and record fields are laid out: Word(0xC00C) gives
// 0xC0 then 0x0C, and bits above 16 are lost.
std::string Word(unsigned Value) {
  return {static_cast<char>(Value >> 8), static_cast<char>(Value & 0xFF)};
}

// A reply to Query: its ID and question, the given flags, and one A record per address, each
// naming the question by a compression pointer.
std::string AReply(const std::string& Query, unsigned Flags,
                   const std::vector<std::string>& Addresses, unsigned DataLength = 4) {
  // The DNS header is 12 bytes, so the question starts at offset 12, which is where the 0xC00C
  // compression pointer below points.
  std::string Question = Query.substr(12);
  // Header: the query's ID, Flags, one question, one answer per address, and no authority or
  // additional records.
  std::string Reply = Query.substr(0, 2) + Word(Flags) + Word(1) + Word(Addresses.size()) +
                      Word(0) + Word(0) + Question;
  for (const auto& Address : Addresses) {
    in_addr A{};
    inet_pton(AF_INET, Address.c_str(), &A);
    // Each record holds the pointer, type 1, class 1, a TTL of 60 in two words, then DataLength;
    // the data is always 4 bytes, so any other DataLength gives a record whose length field is
    // wrong.
    Reply += Word(0xC00C) + Word(1) + Word(1) + Word(0) + Word(60) + Word(DataLength);
    Reply += std::string(reinterpret_cast<const char*>(&A), 4);
  }
  return Reply;
}

struct THostileCase {
  const char* Name;
  std::function<std::string(const std::string&)> Reply;
  std::uint16_t Error;
  std::vector<std::string> Addresses;
};

TEST_F(LookupSocketTest, HostileAnswersEndInAResultOrAnError) {
  // Each record is 16 bytes (2 pointer, 2 type, 2 class, 4 TTL, 2 length, 4 address), so 28
  // records add 448 bytes to the 12-byte header and question, while 200 make 3200 bytes, far past
  // 512.
  std::vector<std::string> Many;
  // As many as fit in a plain 512-byte reply.
  for (int I = 1; I <= 28; ++I)
    Many.push_back("10.0.0." + std::to_string(I));
  std::vector<std::string> TooMany;
  for (int I = 1; I <= 200; ++I)
    TooMany.push_back("10.0.1." + std::to_string(I));
  const THostileCase Cases[] = {
      {"several addresses keep the answer's order",
       [](const std::string& Q) {
         return AReply(Q, 0x8180, {"127.0.0.9", "127.0.0.5", "127.0.0.7"});
       },
       0,
       {"127.0.0.9", "127.0.0.5", "127.0.0.7"}},
      {"many addresses", [&](const std::string& Q) { return AReply(Q, 0x8180, Many); }, 0, Many},
      {"reply over 512 bytes without the truncation flag",
       [&](const std::string& Q) { return AReply(Q, 0x8180, TooMany); },
       11002,
       {}},
      {"answer cut off inside its record",
       [](const std::string& Q) {
         std::string R = AReply(Q, 0x8180, {"127.0.0.9"});
         // Drops the last 6 bytes, which are the record's length field and its 4-byte address.
         return R.substr(0, R.size() - 6);
       },
       11003,
       {}},
      {"record count larger than the records",
       [](const std::string& Q) {
         std::string R = AReply(Q, 0x8180, {"127.0.0.9"});
         // Byte 7 is the low byte of the answer count, which now claims 9 records where there is
         // one.
         R[7] = 9;
         return R;
       },
       11003,
       {}},
      {"address record of the wrong length",
       [](const std::string& Q) { return AReply(Q, 0x8180, {"127.0.0.9"}, 16); },
       11003,
       {}},
      {"header only",
       [](const std::string& Q) { return Q.substr(0, 2) + std::string(4, '\x81'); },
       11002,
       {}},
      {"reply with another ID",
       [](const std::string& Q) {
         std::string R = AReply(Q, 0x8180, {"127.0.0.9"});
         // Changes the ID's first byte so the reply matches no query; the result is the same code
         // as when no answer comes at all.
         R[0] = static_cast<char>(R[0] ^ 0x55);
         return R;
       },
       11002,
       {}},
      {"truncated, no TCP server",
       [](const std::string& Q) { return AReply(Q, 0x8380, {}); },
       11002,
       {}},
      {"server failure", [](const std::string& Q) { return AReply(Q, 0x8182, {}); }, 11002, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Done.clear();
    TScriptedDns Server(Queue, Case.Reply);
    Lookup->SetServers(Server.Servers());
    // A short timeout so that cases without a usable reply end quickly; WaitDone allows up to
    // 10000 ms.
    Lookup->SetTimeout(200, 1);
    Lookup->DnsLookup("host.bl.test");
    ASSERT_TRUE(WaitDone(1, 10000));
    RunFor(50);
    // At least one query reached the scripted server, so the code comes from its reply and not
    // from a failed send.
    EXPECT_GE(Server.Queries, 1);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Error, Case.Error);
    EXPECT_EQ(Done[0].ResultList, Case.Addresses);
  }
}

} // namespace
