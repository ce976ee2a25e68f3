/*
 * Pins WinSockErrorFromAresStatus against a table of c-ares statuses and the codes they must map
 * to. Several statuses share one code, so the table fixes the grouping, and ares_strerror names
 * any status that maps wrongly.
 */
#include "net/AresChannel.h"
#include "platform/SocketErrors.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// The look-up's statuses as the resolver the transport drives reports them.
TEST(AresStatus, ResolverStatusesMapOntoLookupCodes) {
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

} // namespace
