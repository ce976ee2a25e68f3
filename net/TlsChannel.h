#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

// Why a secure connection could not be made.
enum TTlsFailure {
  tfNone = 0,
  tfUntrustedIssuer,
  tfNameMismatch,
  tfExpired,
  tfNotYetValid,
  tfOtherCertificate,
  tfHandshake,
  tfClosed
};

// The TLS client side of one non-blocking connection: the certificate is verified against the
// system trust store (OpenSSL's default paths, which honour SSL_CERT_FILE) and for the name the
// user typed; TLS 1.2 is the oldest version accepted. Each step says which readiness of the
// socket it waits for; the owner calls it again once the socket has it.
class TTlsChannel {
public:
  enum TStep { tsDone, tsWantRead, tsWantWrite, tsClosed, tsFailed };

  // HostName is a name or a dotted IPv4 address; the certificate must be issued for it.
  TTlsChannel(int Fd, const std::string& HostName);
  ~TTlsChannel();
  TTlsChannel(const TTlsChannel&) = delete;
  TTlsChannel& operator=(const TTlsChannel&) = delete;

  TStep Handshake();
  // Appends what can be decrypted now to Into, at most Max bytes; tsDone when bytes came.
  TStep Read(std::string& Into, std::size_t Max);
  // tsDone with Written set to what was taken (possibly less than Count).
  TStep Write(const char* Data, std::size_t Count, std::size_t& Written);
  // Announces the end to the peer once, without waiting for its answer.
  void Shutdown();

  TTlsFailure Failure() const { return FFailure; }
  // The failure in words a user can act on, naming the host; empty without a failure.
  std::string FailureText() const;
  // Protocol version and cipher of the finished handshake, e.g. "TLSv1.3".
  std::string Version() const;

private:
  TStep Classify(int Result, bool Handshaking);

  std::string FHost;
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  TTlsFailure FFailure = tfNone;
  std::string FDetail;
};
