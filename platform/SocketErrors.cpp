#include "platform/SocketErrors.h"

#include <ares.h>

#include <cerrno>
#include <cstring>

namespace {

struct TWinSockError {
  int Code;
  const char* Text;
  // errno values that map onto Code, 0-terminated; the first one is the usual cause.
  int Errnos[4];
  // Resolver (c-ares) statuses that a name lookup ends with for Code, 0-terminated.
  int AresStatuses[5] = {};
};

const TWinSockError WinSockErrors[] = {
    {10004,
     "A blocking operation was interrupted by a call to WSACancelBlockingCall.",
     {EINTR},
     {ARES_ECANCELLED, ARES_EDESTRUCTION}},
    {10009, "The file handle supplied is not valid.", {EBADF}},
    {10013,
     "An attempt was made to access a socket in a way forbidden by its access permissions.",
     {EACCES, EPERM}},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a "
     "call.",
     {EFAULT}},
    {10022,
     "An invalid argument was supplied.",
     {EINVAL},
     {ARES_EBADSTR, ARES_EBADFLAGS, ARES_EBADHINTS}},
    {10024, "Too many open sockets.", {EMFILE, ENFILE}},
    {10035,
     "A non-blocking socket operation could not be completed immediately.",
     {EWOULDBLOCK, EAGAIN, EINPROGRESS}},
    {10036, "A blocking operation is currently executing.", {}},
    {10037,
     "An operation was attempted on a non-blocking socket that already had an operation in "
     "progress.",
     {EALREADY}},
    {10038, "An operation was attempted on something that is not a socket.", {ENOTSOCK}},
    {10039, "A required address was omitted from an operation on a socket.", {EDESTADDRREQ}},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some "
     "other network limit, or the buffer used to receive a datagram into was smaller than the "
     "datagram itself.",
     {EMSGSIZE}},
    {10041,
     "A protocol was specified in the socket function call that does not support the semantics "
     "of the socket type requested.",
     {EPROTOTYPE}},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
     "setsockopt call.",
     {ENOPROTOOPT}},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for "
     "it exists.",
     {EPROTONOSUPPORT}},
    {10044,
     "The support for the specified socket type does not exist in this address family.",
     {ESOCKTNOSUPPORT}},
    {10045,
     "The attempted operation is not supported for the type of object referenced.",
     {EOPNOTSUPP}},
    {10046,
     "The protocol family has not been configured into the system or no implementation for it "
     "exists.",
     {EPFNOSUPPORT}},
    {10047, "An address incompatible with the requested protocol was used.", {EAFNOSUPPORT}},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted.",
     {EADDRINUSE}},
    {10049, "The requested address is not valid in its context.", {EADDRNOTAVAIL}},
    {10050, "A socket operation encountered a dead network.", {ENETDOWN}},
    {10051, "A socket operation was attempted to an unreachable network.", {ENETUNREACH}},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the "
     "operation was in progress.",
     {ENETRESET}},
    {10053,
     "An established connection was aborted by the software in your host machine.",
     {ECONNABORTED}},
    {10054, "An existing connection was forcibly closed by the remote host.", {ECONNRESET, EPIPE}},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient "
     "buffer space or because a queue was full.",
     {ENOBUFS, ENOMEM}},
    {10056, "A connect request was made on an already connected socket.", {EISCONN}},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and "
     "(when sending on a datagram socket using a sendto call) no address was supplied.",
     {ENOTCONN}},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut "
     "down in that direction with a previous shutdown call.",
     {ESHUTDOWN}},
    {10059, "Too many references to some kernel object.", {ETOOMANYREFS}},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond.",
     {ETIMEDOUT}},
    {10061,
     "No connection could be made because the target machine actively refused it.",
     {ECONNREFUSED}},
    {10062, "Cannot translate name.", {ELOOP}},
    {10063, "Name component or name was too long.", {ENAMETOOLONG}},
    {10064, "A socket operation failed because the destination host was down.", {EHOSTDOWN}},
    {10065, "A socket operation was attempted to an unreachable host.", {EHOSTUNREACH}},
    {10066, "Cannot remove a directory that is not empty.", {ENOTEMPTY}},
    {10067,
     "A Windows Sockets implementation may have a limit on the number of applications that may "
     "use it simultaneously.",
     {}},
    {10068, "Ran out of quota.", {EUSERS}},
    {10069, "Ran out of disk quota.", {EDQUOT}},
    {10070, "File handle reference is no longer available.", {ESTALE}},
    {10071, "Item is not available locally.", {EREMOTE}},
    {10091,
     "WSAStartup cannot function at this time because the underlying system it uses to provide "
     "network services is currently unavailable.",
     {}},
    {10092, "The Windows Sockets version requested is not supported.", {}},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed.", {}},
    {10101,
     "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful "
     "shutdown sequence.",
     {}},
    {11001, "No such host is known.", {}, {ARES_ENOTFOUND, ARES_EBADNAME, ARES_ENONAME}},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local "
     "server did not receive a response from an authoritative server.",
     {},
     {ARES_ESERVFAIL, ARES_ETIMEOUT, ARES_ECONNREFUSED, ARES_EOF}},
    {11003,
     "A non-recoverable error occurred during a database lookup.",
     {},
     {ARES_EFORMERR, ARES_EREFUSED, ARES_EBADRESP, ARES_ENOTIMP}},
    {11004,
     "The requested name is valid, but no data of the requested type was found.",
     {},
     {ARES_ENODATA}},
};

} // namespace

int WinSockErrorFromErrno(int Errno) {
  if (Errno == 0)
    return 0;
  for (const auto& E : WinSockErrors)
    for (int N : E.Errnos) {
      if (N == 0)
        break;
      if (N == Errno)
        return E.Code;
    }
  return Errno;
}

std::string WinSockErrorText(int Code) {
  std::string Text = std::strerror(Code);
  for (const auto& E : WinSockErrors)
    if (E.Code == Code)
      Text = E.Text;
  // The system's texts end with a full stop that the error messages leave out.
  while (!Text.empty() && (Text.back() == '.' || Text.back() == ' '))
    Text.pop_back();
  return Text;
}

int WinSockErrorFromAresStatus(int Status) {
  if (Status == ARES_SUCCESS)
    return 0;
  for (const auto& E : WinSockErrors)
    for (int N : E.AresStatuses) {
      if (N == 0)
        break;
      if (N == Status)
        return E.Code;
    }
  return WSANO_RECOVERY;
}
