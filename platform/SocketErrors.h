#pragma once

#include <string>

// Windows Sockets error codes, kept as the numbers the socket events carry, and the mapping of
// the platform's error numbers onto them. One table serves every socket and lookup error of the
// program; the words a user reads are always the system's (strerror) or the resolver's (c-ares).
constexpr int WSAEINTR = 10004;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEALREADY = 10037;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The Windows Sockets code for an errno value; 0 stays 0. An errno without a counterpart is
// returned unchanged (such values lie below every Windows Sockets code).
int WinSockErrorFromErrno(int Errno);

// The Windows Sockets code that a name lookup ends with, from the resolver's (c-ares) status:
// 0 for success, else as the classic resolver answers: no such host 11001 (NXDOMAIN, a name
// that cannot be asked), temporary failure 11002 (SERVFAIL, a silent or unreachable server), no
// address 11004, cancelled 10004, invalid argument 10022, and unrecoverable failure 11003 for
// everything else (a refused or malformed exchange).
int WinSockErrorFromAresStatus(int Status);

// The words for a code: the system's text of its usual errno value ("Connection refused"), or
// for a look-up code the resolver's text ("Domain name not found"), without a closing full
// stop; for a value that is no such code, the system's text for it as an errno value.
std::string WinSockErrorText(int Code);
