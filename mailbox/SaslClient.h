#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Gsasl;
struct Gsasl_session;

// The SASL mechanisms the program signs in with, weakest first; None is "no mechanism fits".
enum class TSaslMechanism { None, Plain, ScramSha1, ScramSha256 };

// The mechanism's registered name ("SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"); empty for None.
std::string SaslMechanismName(TSaslMechanism Mechanism);

// The strongest mechanism of the server's list that this client has: SCRAM-SHA-256, then
// SCRAM-SHA-1, then PLAIN. Names compare without ASCII case; unknown names (the channel-bound
// "-PLUS" variants among them) are passed over. None when nothing fits: the caller then signs in
// the old way (USER/PASS, LOGIN). Whether PLAIN may be used on this connection (TLS or
// loopback only) is the caller's decision.
TSaslMechanism ChooseSaslMechanism(const std::vector<std::string>& ServerMechanisms);

// One client-side SASL exchange, driven by the caller, in raw bytes (POP3 AUTH and IMAP
// AUTHENTICATE carry them base64-encoded; EncodeBase64/DecodeBase64 convert the lines).
//
// Start gives the initial response: sent with the command where the protocol allows (POP3 AUTH,
// IMAP SASL-IR; an empty one is written "=", see InitialResponseArgument), otherwise in answer to
// the server's first, empty challenge, which is not passed to Step. Every later challenge goes
// to Step, whose Response answers it. Where a protocol carries the server-final message in its
// success reply instead of a challenge, that message still goes to Step, and the empty Response
// is not sent.
//
//   Idle                --Start(PLAIN)-->                  AwaitingOutcome
//   Idle                --Start(SCRAM)-->                  AwaitingServerFirst
//   AwaitingServerFirst --Step(server-first)-->            AwaitingServerFinal  srSendResponse
//   AwaitingServerFinal --Step(server-final, v= holds)-->  Verified             srDone
//   AwaitingServerFinal --Step(v= does not hold)-->        NotVerified          srServerNotVerified
//   any other Step, or a challenge the mechanism refuses --> Failed             srFailed
//
// The server's success reply may be believed only when AcceptsServerSuccess is true: after PLAIN's
// initial response (PLAIN proves nothing about the server), after a verified server-final
// message for SCRAM. A SCRAM server that reports success before its server-final message, or
// after one that did not verify, has not shown that it knows the password.
class TSaslClient {
public:
  enum TStepResult {
    srSendResponse,      // send Response and expect another challenge
    srDone,              // send Response (empty) and expect the server's success reply
    srFailed,            // the exchange cannot go on; cancel it ("*") or drop the connection
    srServerNotVerified, // the server's signature is wrong: send nothing more, drop the connection
  };

  enum class TState {
    Idle,
    AwaitingOutcome,
    AwaitingServerFirst,
    AwaitingServerFinal,
    Verified,
    NotVerified,
    Failed
  };

  // A server-first message asking for more PBKDF2 rounds than this is refused: a hostile
  // server must not make the client compute for minutes.
  static constexpr unsigned long MaxScramIterations = 1000000;

  TSaslClient();
  ~TSaslClient();
  TSaslClient(const TSaslClient&) = delete;
  TSaslClient& operator=(const TSaslClient&) = delete;

  // Begins an exchange (a client is used for one exchange). False, with FailureText, for None,
  // a second Start (which ends the exchange begun), or credentials the mechanism cannot carry: a
  // zero byte anywhere, and for SCRAM a user name or password that SASLprep refuses (not UTF-8,
  // prohibited characters). PLAIN sends the bytes as they are.
  bool Start(TSaslMechanism Mechanism, const std::string& User, const std::string& Password,
             std::string& InitialResponse);

  // Takes the server's next challenge (decoded) and gives the answer to it; Challenge may be a
  // view of Response.
  TStepResult Step(std::string_view Challenge, std::string& Response);

  bool AcceptsServerSuccess() const;
  TState State() const { return FState; }
  TSaslMechanism Mechanism() const { return FMechanism; }
  // Why the last Start or Step failed; for srFailed after a SCRAM "e=" message, the server's
  // own reason.
  const std::string& FailureText() const { return FFailureText; }

  // Base64 as both protocols write it, without line breaks.
  static std::string EncodeBase64(std::string_view Bytes);
  // False for anything that is not strict base64 (stray characters, bad padding).
  static bool DecodeBase64(std::string_view Text, std::string& Bytes);
  // The initial response as the command's argument: "=" when it is empty.
  static std::string InitialResponseArgument(std::string_view Bytes);

private:
  TStepResult Answer(std::string_view Challenge, std::string& Response);
  TStepResult Fail(TState State, std::string Text);
  bool CheckServerFirst(std::string_view Challenge);

  Gsasl* FContext = nullptr;
  Gsasl_session* FSession = nullptr;
  TSaslMechanism FMechanism = TSaslMechanism::None;
  TState FState = TState::Idle;
  std::string FFailureText;
};
