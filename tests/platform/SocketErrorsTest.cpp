/*
 * Checks how socket failures reach the user: errno values become Windows Sockets codes, codes
 * become the system's or the resolver's wording, and the name resolver can be swapped for a
 * substitute and put back. The resolver test clears the substitute it sets, so later tests see the
 * default again.
 */
#include "platform/SocketErrors.h"
#include "platform/PollEventQueue.h"
#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SocketErrors, ErrnoMapsOntoWindowsSocketsCodes) {
  // Two errno values can share one code: EAGAIN and EINPROGRESS both give 10035, and ECONNRESET
  // and EPIPE both give 10054.
  const std::pair<int, int> Cases[] = {
      {0, 0},
      {EINTR, 10004},
      {EINVAL, 10022},
      {EAGAIN, 10035},
      {EINPROGRESS, 10035},
      {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      {EMFILE, 10024},
      {ENOTCONN, 10057},
  };
  for (auto [Errno, Code] : Cases)
    EXPECT_EQ(Code, WinSockErrorFromErrno(Errno)) << "errno " << Errno;
  EXPECT_EQ(ENOENT, WinSockErrorFromErrno(ENOENT)) << "no counterpart: kept";
}

// The words a user reads are the system's and the resolver's, never another platform's.
TEST(SocketErrors, TextsAreTheSystemAndResolverWords) {
  const std::pair<int, const char*> Cases[] = {
      {10061, "Connection refused"},
      {10054, "Connection reset by peer"},
      {10065, "No route to host"},
      {10060, "Connection timed out"},
      {10049, "Cannot assign requested address"},
      {11001, "Domain name not found"},
      {11002, "Timeout while contacting DNS servers"},
      {11004, "DNS server returned answer with no data"},
      {ENOENT, "No such file or directory"},
  };
  for (auto [Code, Text] : Cases)
    EXPECT_EQ(Text, WinSockErrorText(Code)) << Code;
  // Sweeps every code from 10000 to 11009, listed or not, so each one gets some text without a
  // platform's name and without a closing period.
  for (int Code = 10000; Code < 11010; ++Code) {
    std::string Text = WinSockErrorText(Code);
    EXPECT_FALSE(Text.empty()) << Code;
    EXPECT_EQ(std::string::npos, Text.find("Windows")) << Code << ": " << Text;
    EXPECT_EQ(std::string::npos, Text.find("WSA")) << Code << ": " << Text;
    EXPECT_NE('.', Text.back()) << Code;
  }
}

TEST(Resolver, CanBeReplacedAndRestored) {
  EXPECT_FALSE(SubstitutedResolver()) << "the default needs no substitute";
  int Asked = 0;
  TResolveFunction Substitute = [&](const std::string&, TEventQueue&, TResolveDone) {
    ++Asked;
    return TResolveCancel([] {});
  };
  // SetResolver answers false here because no substitute was in place; the nullptr call below
  // answers true and clears it.
  EXPECT_FALSE(SetResolver(Substitute));
  TResolveFunction Current = SubstitutedResolver();
  ASSERT_TRUE(Current);
  TPollEventQueue Queue;
  // The substitute never calls its done callback, so this call only counts.
  Current("pop.example.test", Queue, [](TLookupAnswer) {});
  EXPECT_EQ(1, Asked);
  EXPECT_TRUE(SetResolver(nullptr)) << "the substitute comes back";
  EXPECT_FALSE(SubstitutedResolver());
}

} // namespace
