/*
 * Maps errno values and c-ares statuses onto Windows Sockets codes through one table, and turns a
 * code back into words. Lookups scan the rows in order, so a value listed in two rows maps to the
 * first. A code's words come from its row's first errno, or, for rows without one, its first
 * resolver status.
 */
#include "platform/SocketErrors.h"

#include <ares.h>

#include <cerrno>
#include <cstring>

namespace {

struct TWinSockError {
  int Code;
  // errno values that map onto Code, 0-terminated; the first one is the usual cause.
  int Errnos[4];
  // Resolver (c-ares) statuses that a name lookup ends with for Code, 0-terminated.
  int AresStatuses[5] = {};
};

// Rows without an errno hold only look-up codes, so their words come from c-ares.
const TWinSockError WinSockErrors[] = {
    {10004, {EINTR}, {ARES_ECANCELLED, ARES_EDESTRUCTION}},
    {10009, {EBADF}},
    {10013, {EACCES, EPERM}},
    {10014, {EFAULT}},
    {10022, {EINVAL}, {ARES_EBADSTR, ARES_EBADFLAGS, ARES_EBADHINTS}},
    {10024, {EMFILE, ENFILE}},
    {10035, {EWOULDBLOCK, EAGAIN, EINPROGRESS}},
    {10037, {EALREADY}},
    {10038, {ENOTSOCK}},
    {10039, {EDESTADDRREQ}},
    {10040, {EMSGSIZE}},
    {10041, {EPROTOTYPE}},
    {10042, {ENOPROTOOPT}},
    {10043, {EPROTONOSUPPORT}},
    {10044, {ESOCKTNOSUPPORT}},
    {10045, {EOPNOTSUPP}},
    {10046, {EPFNOSUPPORT}},
    {10047, {EAFNOSUPPORT}},
    {10048, {EADDRINUSE}},
    {10049, {EADDRNOTAVAIL}},
    {10050, {ENETDOWN}},
    {10051, {ENETUNREACH}},
    {10052, {ENETRESET}},
    {10053, {ECONNABORTED}},
    {10054, {ECONNRESET, EPIPE}},
    {10055, {ENOBUFS, ENOMEM}},
    {10056, {EISCONN}},
    {10057, {ENOTCONN}},
    {10058, {ESHUTDOWN}},
    {10059, {ETOOMANYREFS}},
    {10060, {ETIMEDOUT}},
    {10061, {ECONNREFUSED}},
    {10062, {ELOOP}},
    {10063, {ENAMETOOLONG}},
    {10064, {EHOSTDOWN}},
    {10065, {EHOSTUNREACH}},
    {10066, {ENOTEMPTY}},
    {10068, {EUSERS}},
    {10069, {EDQUOT}},
    {10070, {ESTALE}},
    {10071, {EREMOTE}},
    {11001, {}, {ARES_ENOTFOUND, ARES_EBADNAME, ARES_ENONAME}},
    {11002, {}, {ARES_ETIMEOUT, ARES_ESERVFAIL, ARES_ECONNREFUSED, ARES_EOF}},
    {11003, {}, {ARES_EREFUSED, ARES_EFORMERR, ARES_EBADRESP, ARES_ENOTIMP}},
    {11004, {}, {ARES_ENODATA}},
};

} // namespace

int WinSockErrorFromErrno(int Errno) {
  if (Errno == 0)
    return 0;
  for (const auto& E : WinSockErrors)
    for (int N : E.Errnos) {
      // Zero ends the list early; a row that fills every slot stops at the array's end.
      if (N == 0)
        break;
      if (N == Errno)
        return E.Code;
    }
  return Errno;
}

std::string WinSockErrorText(int Code) {
  std::string Text = std::strerror(Code);
  // For 10061 the row's first errno, ECONNREFUSED, gives the words; for 11001, its first status,
  // ARES_ENOTFOUND.
  for (const auto& E : WinSockErrors)
    if (E.Code == Code)
      Text = E.Errnos[0] != 0 ? std::strerror(E.Errnos[0]) : ares_strerror(E.AresStatuses[0]);
  // The system's texts end with a full stop that the error messages leave out.
  while (!Text.empty() && (Text.back() == '.' || Text.back() == ' '))
    Text.pop_back();
  return Text;
}

int WinSockErrorFromAresStatus(int Status) {
  // Checked first because success has the terminator's value 0, so the scan could never match it
  // and would end in WSANO_RECOVERY.
  if (Status == ARES_SUCCESS)
    return 0;
  for (const auto& E : WinSockErrors)
    for (int N : E.AresStatuses) {
      if (N == 0)
        break;
      if (N == Status)
        return E.Code;
    }
  // Statuses in no row, such as ARES_ENOMEM, count as unrecoverable.
  return WSANO_RECOVERY;
}
