/*
 * Translates c-ares statuses into Windows Sockets error codes and those codes into text, each by a
 * linear search of a fixed table.
 */
#include "platform/LookupErrors.h"

#include <ares.h>

namespace {

struct TStatusCode {
  int Status;
  std::uint16_t Code;
};

// Several statuses share one code. Cancellation and channel destruction both give 10004, and bad
// strings, flags and hints all give 10022.
constexpr TStatusCode StatusCodes[] = {
    {ARES_SUCCESS, 0},           {ARES_ENODATA, 11004},
    {ARES_EFORMERR, 11003},      {ARES_ESERVFAIL, 11002},
    {ARES_ENOTFOUND, 11001},     {ARES_ENOTIMP, 11003},
    {ARES_EREFUSED, 11003},      {ARES_EBADQUERY, 11003},
    {ARES_EBADNAME, 11001},      {ARES_EBADFAMILY, 11003},
    {ARES_EBADRESP, 11003},      {ARES_ECONNREFUSED, 11002},
    {ARES_ETIMEOUT, 11002},      {ARES_EOF, 11002},
    {ARES_EFILE, 11003},         {ARES_ENOMEM, 11003},
    {ARES_EDESTRUCTION, 10004},  {ARES_EBADSTR, 10022},
    {ARES_EBADFLAGS, 10022},     {ARES_ENONAME, 11001},
    {ARES_EBADHINTS, 10022},     {ARES_ENOTINITIALIZED, 11003},
    {ARES_ELOADIPHLPAPI, 11003}, {ARES_EADDRGETNETWORKPARAMS, 11003},
    {ARES_ECANCELLED, 10004},
};

struct TCodeDesc {
  int Code;
  const char* Desc;
};

// Every nonzero code the status table yields has a description here. Code 0 has none, so success
// gives an empty string.
constexpr TCodeDesc CodeDescs[] = {
    {10004, "Interrupted system call"},
    {10022, "Invalid argument"},
    {10037, "Operation already in progress"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
};

} // namespace

std::uint16_t LookupStatusToWsaError(int AresStatus) {
  for (const auto& Entry : StatusCodes)
    if (Entry.Status == AresStatus)
      return Entry.Code;
  // A status not in the table counts as 11003, the unrecoverable failure.
  return 11003;
}

std::string LookupErrorDesc(int WsaError) {
  for (const auto& Entry : CodeDescs)
    if (Entry.Code == WsaError)
      return Entry.Desc;
  return {};
}
