/*
 * Runs an OpenSSL client session over a non-blocking descriptor for TTcpSocket. The constructor
 * sets up peer verification against the default trust store, for a name or an IP address.
 * Handshake is called again on each readiness until it is done. After that, Send and ContinueSend
 * push plaintext out, while ReceiveAvailable drains decrypted records into FPlainIn for Receive.
 * Every OpenSSL result goes through Classify, which turns it into a step and, during the
 * handshake, records why it failed for FailureText. Setup failures are recorded too, so the first
 * Handshake returns failure without touching a session that was never made.
 */
#include "net/TlsChannel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// Decrypted bytes taken from the connection in one go.
constexpr std::size_t ReadChunk = 64 * 1024;

// The descriptor is stored as an integer in the BIO's data pointer by the constructor.
int DescriptorOf(BIO* Bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(Bio)));
}

bool WouldBlock(int Error) {
  return Error == EAGAIN || Error == EWOULDBLOCK || Error == EINTR;
}

// On a would-block, the retry flag is set so OpenSSL reports WANT_WRITE. Other errors return -1
// without it, which OpenSSL sees as a system call error.
int SocketWrite(BIO* Bio, const char* Data, int Count) {
  BIO_clear_retry_flags(Bio);
  ssize_t Sent =
      ::send(DescriptorOf(Bio), Data, static_cast<std::size_t>(std::max(Count, 0)), MSG_NOSIGNAL);
  if (Sent < 0 && WouldBlock(errno))
    BIO_set_retry_write(Bio);
  return static_cast<int>(Sent);
}

// A recv result of 0 is passed through and read by OpenSSL as the end of the stream.
int SocketRead(BIO* Bio, char* Data, int Count) {
  BIO_clear_retry_flags(Bio);
  ssize_t Got = ::recv(DescriptorOf(Bio), Data, static_cast<std::size_t>(std::max(Count, 0)), 0);
  if (Got < 0 && WouldBlock(errno))
    BIO_set_retry_read(Bio);
  return static_cast<int>(Got);
}

// Only a flush reports success; nothing is buffered inside this BIO, and every other control
// answers 0.
long SocketControl(BIO*, int Command, long, void*) {
  return Command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* Bio) {
  BIO_set_init(Bio, 1);
  return 1;
}

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer
// has reset; this one sends with MSG_NOSIGNAL, leaving the process's signal handling alone.
BIO_METHOD* NoSignalSocketMethod() {
  // Built once, on first use, and kept for the life of the process.
  static BIO_METHOD* Method = [] {
    BIO_METHOD* M =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket");
    BIO_meth_set_write(M, SocketWrite);
    BIO_meth_set_read(M, SocketRead);
    BIO_meth_set_ctrl(M, SocketControl);
    BIO_meth_set_create(M, SocketCreate);
    return M;
  }();
  return Method;
}

// Takes the reason of the last queued OpenSSL error and empties the queue, so later
// classifications start clean. An error with no reason text is named by its code.
std::string LastErrorReason() {
  unsigned long Code = ERR_peek_last_error();
  ERR_clear_error();
  if (Code == 0)
    return std::string();
  const char* Reason = ERR_reason_error_string(Code);
  return Reason != nullptr ? Reason : "error " + std::to_string(Code);
}

} // namespace

TTlsChannel::TTlsChannel(int Fd, const std::string& HostName) : FHost(HostName) {
  ERR_clear_error();
  FContext = SSL_CTX_new(TLS_client_method());
  if (FContext != nullptr) {
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    // With peer verification, a certificate that fails the checks set up below fails the handshake
    // itself.
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(FContext);
    // Many servers just close after QUIT; POP3 frames its own replies, so an end without
    // close_notify reads as an ordinary end of stream.
    SSL_CTX_set_options(FContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A write the socket refuses is retried from a copy; partial writes return what went.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    FSsl = SSL_new(FContext);
  }
  BIO* Bio = FSsl != nullptr ? BIO_new(NoSignalSocketMethod()) : nullptr;
  // A recorded failure makes the first Handshake fail at once, with this detail.
  if (Bio == nullptr) {
    FFailure = tfHandshake;
    FDetail = LastErrorReason();
    return;
  }
  BIO_set_data(Bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(Fd)));
  SSL_set_bio(FSsl, Bio, Bio);
  // An in6_addr is large enough for either family; it is used only to test whether the name parses
  // as an address.
  in6_addr Ip{};
  bool IsAddress = inet_pton(AF_INET, HostName.c_str(), &Ip) == 1 ||
                   inet_pton(AF_INET6, HostName.c_str(), &Ip) == 1;
  X509_VERIFY_PARAM* Param = SSL_get0_param(FSsl);
  X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int Set = IsAddress ? X509_VERIFY_PARAM_set1_ip_asc(Param, HostName.c_str())
                      : SSL_set1_host(FSsl, HostName.c_str());
  // The server name goes out for names only: an address is no name to announce.
  if (Set == 1 && !IsAddress)
    Set = SSL_set_tlsext_host_name(FSsl, HostName.c_str());
  // An empty name would verify nothing, so it is treated as one that cannot be checked.
  if (Set != 1 || HostName.empty()) {
    FFailure = tfHandshake;
    FDetail = "the host name cannot be checked";
  }
}

TTlsChannel::~TTlsChannel() {
  if (FSsl != nullptr)
    SSL_free(FSsl);
  if (FContext != nullptr)
    SSL_CTX_free(FContext);
}

// Wants to read or write become retry steps. A clean close, or a system call failure with no
// queued error and errno 0, a reset or a broken pipe, means the peer left. Anything else fails.
// During the handshake, the verify result picks the failure kind: for example,
// X509_V_ERR_CERT_HAS_EXPIRED gives tfExpired. X509_V_OK means the certificate was not the cause,
// so the OpenSSL reason becomes the detail.
TTlsChannel::TStep TTlsChannel::Classify(int Result, bool Handshaking) {
  int Error = SSL_get_error(FSsl, Result);
  switch (Error) {
  case SSL_ERROR_WANT_READ:
    return tsWantRead;
  case SSL_ERROR_WANT_WRITE:
    return tsWantWrite;
  case SSL_ERROR_ZERO_RETURN:
    ERR_clear_error();
    if (Handshaking)
      FFailure = tfClosed;
    return tsClosed;
  case SSL_ERROR_SYSCALL:
    if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE)) {
      // The peer went away without a word.
      if (Handshaking)
        FFailure = tfClosed;
      return tsClosed;
    }
    break;
  default:
    break;
  }
  if (Handshaking) {
    long Verify = SSL_get_verify_result(FSsl);
    switch (Verify) {
    case X509_V_OK:
      FFailure = tfHandshake;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      FFailure = tfNameMismatch;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      FFailure = tfExpired;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      FFailure = tfNotYetValid;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      FFailure = tfUntrustedIssuer;
      break;
    default:
      FFailure = tfOtherCertificate;
      FDetail = X509_verify_cert_error_string(Verify);
      break;
    }
    if (FFailure == tfHandshake)
      FDetail = LastErrorReason();
  }
  ERR_clear_error();
  return tsFailed;
}

TTlsChannel::TStep TTlsChannel::Handshake() {
  if (FFailure != tfNone)
    return tsFailed;
  ERR_clear_error();
  // errno is zeroed so that Classify does not mistake a stale value for the peer's reset.
  errno = 0;
  int Result = SSL_connect(FSsl);
  if (Result == 1)
    return tsDone;
  TStep Step = Classify(Result, true);
  // A peer close during the handshake has already set tfClosed and is reported as a failure.
  return Step == tsClosed ? tsFailed : Step;
}

// Appends up to Max bytes to Into, then shrinks it back to what was read. The _ex calls return 0
// on failure, which is the value passed to Classify.
TTlsChannel::TStep TTlsChannel::Read(std::string& Into, std::size_t Max) {
  std::size_t Old = Into.size();
  Into.resize(Old + Max);
  ERR_clear_error();
  errno = 0;
  std::size_t Got = 0;
  int Result = SSL_read_ex(FSsl, Into.data() + Old, Max, &Got);
  Into.resize(Old + (Result == 1 ? Got : 0));
  if (Result == 1)
    return tsDone;
  return Classify(0, false);
}

TTlsChannel::TStep TTlsChannel::Write(const char* Data, std::size_t Count, std::size_t& Written) {
  Written = 0;
  if (Count == 0)
    return tsDone;
  ERR_clear_error();
  errno = 0;
  if (SSL_write_ex(FSsl, Data, Count, &Written) == 1)
    return tsDone;
  Written = 0;
  return Classify(0, false);
}

// Only one buffered write exists at a time; while FPlainOut holds data, sends return -1. A send
// that would block copies all Count bytes into FPlainOut and reports them as taken;
// SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER lets the retry pass that copy.
int TTlsChannel::Send(const char* Data, std::size_t Count) {
  if (!FPlainOut.empty())
    return -1;
  if (Count == 0)
    return 0;
  std::size_t Written = 0;
  TStep Step = Write(Data, Count, Written);
  if (Step == tsDone)
    return static_cast<int>(std::min<std::size_t>(Written, INT32_MAX));
  if (Step == tsWantRead || Step == tsWantWrite) {
    FPlainOut.assign(Data, Count);
    FWriteWantsRead = Step == tsWantRead;
    return static_cast<int>(std::min<std::size_t>(Count, INT32_MAX));
  }
  return -2;
}

// Retries only once the readiness the last attempt waited for has come. A partial write trims the
// buffer, and true means it has fully drained. A hard failure drops the output and marks the
// stream as broken, for TlsDeliver to report.
bool TTlsChannel::ContinueSend(bool Readable, bool Writable) {
  if (FPlainOut.empty() || !(FWriteWantsRead ? Readable : Writable))
    return false;
  std::size_t Written = 0;
  TStep Step = Write(FPlainOut.data(), FPlainOut.size(), Written);
  FWriteWantsRead = Step == tsWantRead;
  if (Step == tsDone) {
    FPlainOut.erase(0, Written);
    return FPlainOut.empty();
  }
  if (Step != tsWantRead && Step != tsWantWrite) {
    FPlainOut.clear();
    FPeerClosed = true;
    FBrokenEnd = true;
  }
  return false;
}

bool TTlsChannel::ShouldReceive(bool Readable, bool Writable) const {
  return Readable || (FReadWantsWrite && Writable);
}

// Reads in 64 KiB chunks until OpenSSL needs more input, so everything already received is
// decrypted in one call. Nothing is read after the peer's end.
void TTlsChannel::ReceiveAvailable() {
  if (FPeerClosed)
    return;
  FReadWantsWrite = false;
  for (;;) {
    switch (Read(FPlainIn, ReadChunk)) {
    case tsDone:
      continue;
    case tsWantRead:
      return;
    case tsWantWrite:
      FReadWantsWrite = true;
      return;
    case tsClosed:
      FPeerClosed = true;
      return;
    case tsFailed:
      FPeerClosed = true;
      FBrokenEnd = true;
      return;
    }
  }
}

bool TTlsChannel::WantsWritable() const {
  return (!FPlainOut.empty() && !FWriteWantsRead) || FReadWantsWrite;
}

int TTlsChannel::Receive(char* Into, std::size_t Count) {
  // The end of the stream (0) is reported only after every buffered byte has been taken.
  if (FPlainIn.empty())
    return FPeerClosed ? 0 : -1;
  std::size_t N = std::min({FPlainIn.size(), Count, std::size_t(INT32_MAX)});
  FPlainIn.copy(Into, N);
  FPlainIn.erase(0, N);
  return static_cast<int>(N);
}

// Returns true at most once per broken end, so it is reported as a single error.
bool TTlsChannel::TakeBrokenEnd() {
  bool Broken = FBrokenEnd;
  FBrokenEnd = false;
  return Broken;
}

void TTlsChannel::Shutdown() {
  // close_notify is sent only after a finished handshake, and the peer's reply is not awaited.
  if (FSsl != nullptr && SSL_is_init_finished(FSsl)) {
    SSL_shutdown(FSsl);
    ERR_clear_error();
  }
}

std::string TTlsChannel::Version() const {
  return FSsl != nullptr ? SSL_get_version(FSsl) : std::string();
}

std::string TTlsChannel::FailureText() const {
  switch (FFailure) {
  case tfNone:
    return std::string();
  case tfUntrustedIssuer:
    return "The certificate of " + FHost + " is not from a trusted issuer";
  case tfNameMismatch:
    return "The certificate of " + FHost + " was issued for another name";
  case tfExpired:
    return "The certificate of " + FHost + " has expired";
  case tfNotYetValid:
    return "The certificate of " + FHost + " is not valid yet";
  case tfOtherCertificate:
    return "The certificate of " + FHost + " could not be verified (" + FDetail + ")";
  case tfClosed:
    return FHost + " closed the connection before it was secured";
  case tfHandshake:
    break;
  }
  // tfHandshake, which covers setup failures too, gets this general text, with the OpenSSL detail
  // when there is one.
  return "No secure connection could be made with " + FHost +
         (FDetail.empty() ? std::string() : " (" + FDetail + ")");
}
