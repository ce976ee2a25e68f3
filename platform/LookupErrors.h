#pragma once

#include <cstdint>
#include <string>

// The Windows Sockets code that a name lookup ends with, from the resolver's (c-ares) status:
// 0 for success, otherwise 11001 no such host, 11002 temporary failure, 11003 unrecoverable
// failure, 11004 name without an address, 10004 cancelled, 10022 invalid argument. The answer
// codes follow the classic resolver: NXDOMAIN no such host, SERVFAIL and an unreachable or
// silent server temporary, a refused or malformed exchange unrecoverable.
std::uint16_t LookupStatusToWsaError(int AresStatus);

// The description of a Windows Sockets code that a lookup can end or fail with; empty for
// other codes.
std::string LookupErrorDesc(int WsaError);
