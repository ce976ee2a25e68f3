/*
 * Runs one SASL exchange over a TSaslClient. Start leaves the initial response in FResponse.
 * Answer decodes each base64 challenge and picks the reply; for later challenges the client's Step
 * overwrites FResponse. EncodedResponse then encodes whatever FResponse holds.
 */
#include "mailbox/SaslExchange.h"

bool TSaslExchange::Start(TSaslMechanism Mechanism, const std::string& User,
                          const std::string& Password) {
  FMechanism = Mechanism;
  return FClient.Start(Mechanism, User, Password, FResponse);
}

std::string TSaslExchange::InitialResponseArgument() const {
  return TSaslClient::InitialResponseArgument(FResponse);
}

TSaslExchange::TAnswer TSaslExchange::Answer(std::string_view EncodedChallenge) {
  std::string Challenge;
  if (!TSaslClient::DecodeBase64(EncodedChallenge, Challenge))
    return TAnswer::NotBase64;
  // When the command did not carry the initial response, the first challenge only asks for it.
  // FResponse still holds what Start produced, so Respond sends it unchanged.
  if (!FInitialResponseSent) {
    FInitialResponseSent = true;
    if (Challenge.empty())
      return TAnswer::Respond;
    FCancelReason = "the server sent a challenge where " + SaslMechanismName(FMechanism) +
                    " begins with the client";
    return TAnswer::Cancel;
  }
  const TSaslClient::TStepResult Result = FClient.Step(Challenge, FResponse);
  if (Result == TSaslClient::srServerNotVerified)
    return TAnswer::NotVerified;
  if (Result == TSaslClient::srFailed) {
    FCancelReason = FClient.FailureText();
    return TAnswer::Cancel;
  }
  return TAnswer::Respond;
}

std::string TSaslExchange::EncodedResponse() const {
  return TSaslClient::EncodeBase64(FResponse);
}
