#include "platform/SocketErrors.h"
#include "platform/Resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SocketErrors, ErrnoMapsOntoWindowsSocketsCodes) {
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

TEST(SocketErrors, ResolverStatusesMapOntoLookupCodes) {
  const std::pair<int, int> Cases[] = {
      {ARES_SUCCESS, 0},       {ARES_ENOTFOUND, 11001},  {ARES_EBADNAME, 11001},
      {ARES_ESERVFAIL, 11002}, {ARES_ETIMEOUT, 11002},   {ARES_ECONNREFUSED, 11002},
      {ARES_EREFUSED, 11003},  {ARES_EBADRESP, 11003},   {ARES_ENOMEM, 11003},
      {ARES_ENODATA, 11004},   {ARES_ECANCELLED, 10004}, {ARES_EDESTRUCTION, 10004},
      {ARES_EBADSTR, 10022},
  };
  for (auto [Status, Code] : Cases)
    EXPECT_EQ(Code, WinSockErrorFromAresStatus(Status)) << ares_strerror(Status);
}

TEST(SocketErrors, TextsAreTheSystemTextsWithoutTheFullStop) {
  EXPECT_EQ("No connection could be made because the target machine actively refused it",
            WinSockErrorText(10061));
  EXPECT_EQ("No such host is known", WinSockErrorText(11001));
  EXPECT_EQ("The requested name is valid, but no data of the requested type was found",
            WinSockErrorText(11004));
  EXPECT_EQ("A non-blocking socket operation could not be completed immediately",
            WinSockErrorText(10035));
  for (int Code : {10004, 10022, 10035, 10054, 10060, 10061, 10065, 11001, 11002, 11003, 11004}) {
    std::string Text = WinSockErrorText(Code);
    EXPECT_FALSE(Text.empty()) << Code;
    EXPECT_NE('.', Text.back()) << Code;
  }
  EXPECT_EQ("No such file or directory", WinSockErrorText(ENOENT));
}

TEST(Resolver, CanBeReplacedAndRestored) {
  std::uint32_t Address = 0;
  auto Previous = SetResolver([](const std::string& Host, std::uint32_t& A) {
    A = inet_addr("127.0.0.9");
    return Host == "pop.example.test";
  });
  EXPECT_TRUE(ResolveHostIPv4("pop.example.test", Address));
  EXPECT_EQ(inet_addr("127.0.0.9"), Address);
  EXPECT_FALSE(ResolveHostIPv4("other.example.test", Address));
  SetResolver(Previous);
  Address = 0;
  ASSERT_TRUE(ResolveHostIPv4("localhost", Address));
  EXPECT_EQ(inet_addr("127.0.0.1"), Address);
}

} // namespace
