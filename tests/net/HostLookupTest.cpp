/*
 * Checks THostLookup against a dnsmasq fixture that serves fixed A and AAAA records for mail.test,
 * running the look-up only through a TPollEventQueue. Each test starts a look-up and pumps the
 * queue until the callback stores a TLookupAnswer, then checks its status and addresses. A silent
 * server, cancelling and the standalone resolver function are checked the same way, by pumping for
 * a set time and counting callbacks.
 */
#include "net/HostLookup.h"

#include "DeadDnsServer.h"
#include "fixtures/Dnsmasq.h"
#include "fixtures/Stopwatch.h"
#include "platform/PollEventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// A real DNS server on loopback for the zone mail.test; the look-up asks it alone.
class HostLookupTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dns = std::make_unique<TDnsmasq>(std::vector<std::string>{"mail.test"},
                                     std::vector<TDnsRecord>{{"both.mail.test", "192.0.2.7"},
                                                             {"both.mail.test", "2001:db8::7"},
                                                             {"six.mail.test", "2001:db8::6"},
                                                             {"four.mail.test", "192.0.2.4"}});
    // The look-up is pointed at the fixture's servers before every test; tests that need another
    // server call SetServers again.
    Lookup.SetServers(Dns->Servers());
  }

  // Returns the answer, or an empty optional if none came within LimitMs; the callback only writes
  // the local Answer, so the loop sees it as soon as WaitForEvents runs the callback.
  std::optional<TLookupAnswer> Ask(const std::string& Host, int LimitMs = 5000) {
    std::optional<TLookupAnswer> Answer;
    Lookup.Start(Host, [&](TLookupAnswer A) { Answer = std::move(A); });
    auto Start = Clock::now();
    // Waiting in 20 ms slices lets the limit be checked even when no event comes, so the wait
    // overshoots LimitMs by about one slice at most.
    while (!Answer && ElapsedMs(Start) < LimitMs)
      Queue.WaitForEvents(20);
    return Answer;
  }

  std::unique_ptr<TDnsmasq> Dns;
  TPollEventQueue Queue;
  // Members are destroyed in reverse order, so the look-up is destroyed before the queue it was
  // built with.
  THostLookup Lookup{Queue};
};

std::vector<std::string> Sorted(std::vector<std::string> List) {
  std::sort(List.begin(), List.end());
  return List;
}

TEST_F(HostLookupTest, AnswersAddressesOfBothFamilies) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Addresses;
  };
  const TCase Cases[] = {
      {"both.mail.test", {"192.0.2.7", "2001:db8::7"}},
      {"six.mail.test", {"2001:db8::6"}},
      {"four.mail.test", {"192.0.2.4"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Answer = Ask(Case.Name);
    ASSERT_TRUE(Answer);
    EXPECT_EQ(TLookupStatus::Found, Answer->Status) << Answer->Detail;
    EXPECT_EQ(Case.Addresses, Sorted(Answer->Addresses));
  }
}

TEST_F(HostLookupTest, NameWithoutAddressIsNoAddressNeverATemporaryFailure) {
  // A name the zone lacks and the empty name must both give NoAddress with an empty list.
  for (const char* Name : {"nowhere.mail.test", ""}) {
    SCOPED_TRACE(Name);
    auto Answer = Ask(Name);
    ASSERT_TRUE(Answer);
    EXPECT_EQ(TLookupStatus::NoAddress, Answer->Status) << Answer->Detail;
    EXPECT_TRUE(Answer->Addresses.empty());
  }
  // 20 bytes: four.mail.test (14), a NUL, then .evil (5); a look-up that stopped at the NUL would
  // find four.mail.test and answer Found.
  auto Answer = Ask(std::string("four.mail.test\0.evil", 20));
  ASSERT_TRUE(Answer);
  EXPECT_EQ(TLookupStatus::NoAddress, Answer->Status) << "a NUL inside is no name to cut short";
}

TEST_F(HostLookupTest, SilentServerIsNoAnswer) {
  TDeadDnsServer Silent(true);
  Lookup.SetServers(Silent.Servers());
  // A short timeout lets a silent server end the look-up well inside the 3000 ms bound; the 10000
  // ms limit on Ask only keeps a hang from blocking the test.
  Lookup.SetTimeout(200, 2);
  auto Start = Clock::now();
  auto Answer = Ask("four.mail.test", 10000);
  ASSERT_TRUE(Answer);
  EXPECT_EQ(TLookupStatus::NoAnswer, Answer->Status);
  EXPECT_LT(ElapsedMs(Start), 3000);
}

TEST_F(HostLookupTest, AnswerComesFromTheQueueAndNotAfterCancel) {
  bool Answered = false;
  Lookup.Start("four.mail.test", [&](TLookupAnswer) { Answered = true; });
  // Checked right after Start returns, so an answer given inside Start would already show here.
  EXPECT_FALSE(Answered) << "never from inside Start";
  Lookup.Cancel();
  auto Start = Clock::now();
  // 300 ms of pumping gives the cancelled look-up time to call back if it still could.
  while (ElapsedMs(Start) < 300)
    Queue.WaitForEvents(20);
  EXPECT_FALSE(Answered);
  auto Answer = Ask("four.mail.test");
  ASSERT_TRUE(Answer) << "the look-up is usable after a cancel";
  EXPECT_EQ(TLookupStatus::Found, Answer->Status);
}

// The resolver function the socket uses by default: a look-up that lives until it answers or
// is cancelled.
TEST_F(HostLookupTest, ResolverFunctionAnswersOnceOrNeverAfterCancel) {
  TResolveFunction Resolve = THostLookup::Resolver();
  int Answers = 0;
  TLookupAnswer Last;
  TResolveCancel Cancel = Resolve("localhost", Queue, [&](TLookupAnswer A) {
    ++Answers;
    Last = std::move(A);
  });
  auto Start = Clock::now();
  while (Answers == 0 && ElapsedMs(Start) < 5000)
    Queue.WaitForEvents(20);
  ASSERT_EQ(1, Answers);
  EXPECT_EQ(TLookupStatus::Found, Last.Status);
  EXPECT_NE(Last.Addresses.end(),
            std::find(Last.Addresses.begin(), Last.Addresses.end(), "127.0.0.1"));
  // Cancelling after the answer has come must have no further effect.
  Cancel();

  TResolveCancel Dropped = Resolve("localhost", Queue, [&](TLookupAnswer) { ++Answers; });
  // Cancelled twice before any answer; Answers must still be 1 after 200 ms, so the dropped
  // look-up never calls back.
  Dropped();
  Dropped();
  Start = Clock::now();
  while (ElapsedMs(Start) < 200)
    Queue.WaitForEvents(20);
  EXPECT_EQ(1, Answers);
}

} // namespace
