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

// The TLS client side of one non-blocking connection, with the buffers of its plain stream.
// The certificate is verified against the system trust store (OpenSSL's default paths, which
// honour SSL_CERT_FILE) and for the name or address the user typed (an address as an address,
// IPv4 or IPv6); TLS 1.2 is the oldest version accepted. The encrypted bytes go through
// send(..., MSG_NOSIGNAL), so a peer that has gone away is an error, never a SIGPIPE.
//
// Each call says, or leaves behind in WantsWritable, which readiness of the socket it waits
// for; the owner calls again once the socket has it.
class TTlsChannel {
public:
  enum TStep { tsDone, tsWantRead, tsWantWrite, tsClosed, tsFailed };

  TTlsChannel(int Fd, const std::string& HostName);
  ~TTlsChannel();
  TTlsChannel(const TTlsChannel&) = delete;
  TTlsChannel& operator=(const TTlsChannel&) = delete;

  TStep Handshake();

  // Takes plain bytes to send: returns how many were taken (0 for none), -1 while bytes taken
  // before still wait for the socket, and -2 when the connection has failed. Bytes the socket
  // could not take at once count as taken: they go out from ContinueSend.
  int Send(const char* Data, std::size_t Count);
  // Moves bytes that wait for the socket on, given its readiness; true when the last of them
  // went just now (the owner reports that the connection takes bytes again).
  bool ContinueSend(bool Readable, bool Writable);
  // Whether the readiness calls for decrypting what has come in.
  bool ShouldReceive(bool Readable, bool Writable) const;
  // Decrypts what has come in into the plain buffer, up to the peer's end or a failure.
  void ReceiveAvailable();
  // Whether the socket must be watched for writability (besides readability, always).
  bool WantsWritable() const;

  std::size_t PendingLength() const { return FPlainIn.size(); }
  // Takes at most Count decrypted bytes; -1 when none wait and the peer has not ended.
  int Receive(char* Into, std::size_t Count);
  bool PeerClosed() const { return FPeerClosed; }
  // True, once, when the stream ended by a failure rather than by the peer's close.
  bool TakeBrokenEnd();

  // Announces the end to the peer once, without waiting for its answer.
  void Shutdown();

  TTlsFailure Failure() const { return FFailure; }
  // The failure in words a user can act on, naming the host; empty without a failure.
  std::string FailureText() const;
  // Protocol version of the finished handshake, e.g. "TLSv1.3".
  std::string Version() const;

private:
  TStep Classify(int Result, bool Handshaking);
  TStep Read(std::string& Into, std::size_t Max);
  TStep Write(const char* Data, std::size_t Count, std::size_t& Written);

  std::string FHost;
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  TTlsFailure FFailure = tfNone;
  std::string FDetail;

  // FPlainIn holds decrypted bytes not yet received, FPlainOut bytes taken by Send that the
  // socket has not accepted yet; OpenSSL must be given them again unchanged.
  std::string FPlainIn, FPlainOut;
  bool FPeerClosed = false;
  bool FBrokenEnd = false;
  // A read that waits for writability, a write that waits for readability (renegotiation,
  // key updates).
  bool FReadWantsWrite = false;
  bool FWriteWantsRead = false;
};
