#pragma once

#include "mailbox/SaslClient.h"

#include <string>
#include <string_view>

// A client-side SASL exchange as POP3 AUTH and IMAP AUTHENTICATE both run it, on the base64 lines
// the server sends; each session keeps only how the lines travel on its wire.
//
// The initial response goes with the command where the session can put it there; otherwise it
// answers the server's first challenge, which must be empty. Every later challenge goes to the
// mechanism:
//   challenge not base64                                  --> NotBase64 (out of step)
//   first challenge, initial response not yet sent, empty --> Respond (the initial response)
//   first challenge, initial response not yet sent, bytes --> Cancel
//   later challenge, the mechanism answers                --> Respond
//   later challenge, the mechanism cannot go on           --> Cancel
//   later challenge, the server's signature is wrong      --> NotVerified: send nothing more
class TSaslExchange {
public:
  enum class TAnswer { Respond, Cancel, NotVerified, NotBase64 };

  // Begins the exchange; false, with FailureText, where TSaslClient::Start refuses.
  bool Start(TSaslMechanism Mechanism, const std::string& User, const std::string& Password);
  // The initial response as the command's argument ("=" when it is empty).
  std::string InitialResponseArgument() const;
  // Whether the command carried the initial response; when it did not, the response answers the
  // server's first, empty challenge.
  void SetInitialResponseSent(bool Sent) { FInitialResponseSent = Sent; }

  // Takes a challenge as the server wrote it, in base64.
  TAnswer Answer(std::string_view EncodedChallenge);
  // After Respond: the line that answers the challenge, in base64.
  std::string EncodedResponse() const;
  // After Cancel: why the exchange cannot go on.
  const std::string& CancelReason() const { return FCancelReason; }

  bool AcceptsServerSuccess() const { return FClient.AcceptsServerSuccess(); }
  const std::string& FailureText() const { return FClient.FailureText(); }

private:
  TSaslClient FClient;
  TSaslMechanism FMechanism = TSaslMechanism::None;
  std::string FResponse;
  std::string FCancelReason;
  bool FInitialResponseSent = false;
};
