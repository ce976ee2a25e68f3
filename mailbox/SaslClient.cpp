/*
 * Drives one client SASL exchange through the GNU SASL library, with a state that decides which
 * server message may come next. Start checks the credentials, creates the library context and
 * session, and gets the initial response. Step passes each later challenge to Answer, which for
 * SCRAM checks the server-first iteration count before the library sees it and then judges the
 * server-final message. Every failure goes through Fail, which records the state and a text for
 * the user, and each library buffer is held by TGsaslBytes so it is freed on every return.
 */
#include "mailbox/SaslClient.h"

#include "platform/AsciiCase.h"

#include <gsasl.h>

#include <algorithm>
#include <memory>

namespace {

struct TGsaslFree {
  void operator()(char* Bytes) const { gsasl_free(Bytes); }
};
using TGsaslBytes = std::unique_ptr<char, TGsaslFree>;

// Strongest first.
const TSaslMechanism Preference[] = {TSaslMechanism::ScramSha256, TSaslMechanism::ScramSha1,
                                     TSaslMechanism::Plain};

bool IsScram(TSaslMechanism Mechanism) {
  return Mechanism == TSaslMechanism::ScramSha256 || Mechanism == TSaslMechanism::ScramSha1;
}

// A server's text shown to the user: printable ASCII only, and not a page of it.
std::string Printable(std::string_view Text) {
  // Takes at most the first 200 bytes and replaces every byte outside 0x20 to 0x7E, UTF-8 bytes
  // included, with '?'.
  std::string Out;
  for (char C : Text.substr(0, 200))
    Out += C >= 0x20 && C < 0x7f ? C : '?';
  return Out;
}

bool IsBase64Letter(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
         C == '/';
}

} // namespace

std::string SaslMechanismName(TSaslMechanism Mechanism) {
  switch (Mechanism) {
  case TSaslMechanism::ScramSha256:
    return "SCRAM-SHA-256";
  case TSaslMechanism::ScramSha1:
    return "SCRAM-SHA-1";
  case TSaslMechanism::Plain:
    return "PLAIN";
  case TSaslMechanism::None:
    break;
  }
  return "";
}

// The preference array drives the outer loop, so the server's order never matters: a server that
// lists PLAIN before SCRAM-SHA-1 still gets SCRAM-SHA-1.
TSaslMechanism ChooseSaslMechanism(const std::vector<std::string>& ServerMechanisms) {
  for (TSaslMechanism Mechanism : Preference) {
    const std::string Name = SaslMechanismName(Mechanism);
    for (const std::string& Offered : ServerMechanisms)
      if (SameTextAscii(Offered, Name))
        return Mechanism;
  }
  return TSaslMechanism::None;
}

TSaslClient::TSaslClient() = default;

// Either pointer is still null when Start never reached the call that sets it; the session is
// finished before its context is ended.
TSaslClient::~TSaslClient() {
  if (FSession != nullptr)
    gsasl_finish(FSession);
  if (FContext != nullptr)
    gsasl_done(FContext);
}

bool TSaslClient::Start(TSaslMechanism Mechanism, const std::string& User,
                        const std::string& Password, std::string& InitialResponse) {
  InitialResponse.clear();
  if (FState != TState::Idle) {
    Fail(TState::Failed, "the exchange has already begun");
    return false;
  }
  if (Mechanism == TSaslMechanism::None) {
    Fail(TState::Failed, "no SASL mechanism chosen");
    return false;
  }
  // The library takes its properties as C strings: a zero byte would cut them short, and in
  // PLAIN it would also move the field boundaries.
  if (User.find('\0') != std::string::npos || Password.find('\0') != std::string::npos) {
    Fail(TState::Failed, "the user name or password contains a zero byte");
    return false;
  }
  // SCRAM hashes the password after SASLprep; one that SASLprep refuses (not UTF-8, or with
  // characters it prohibits) is refused here, before the exchange begins, rather than in the
  // middle of it.
  if (IsScram(Mechanism)) {
    char* Prepared = nullptr;
    int PrepRc = 0;
    // The prepared string is only checked and then freed through Owned; the password later given
    // to the library is the one as typed.
    const int Rc = gsasl_saslprep(Password.c_str(), Gsasl_saslprep_flags(0), &Prepared, &PrepRc);
    TGsaslBytes Owned(Rc == GSASL_OK ? Prepared : nullptr);
    if (Rc != GSASL_OK) {
      Fail(TState::Failed, "the password cannot be used with " + SaslMechanismName(Mechanism) +
                               ": " + gsasl_strerror(Rc));
      return false;
    }
  }
  FMechanism = Mechanism;
  // Each call runs only while the previous one returned GSASL_OK, so Rc holds the first failure; a
  // context or session already created stays in FContext or FSession for the destructor.
  int Rc = gsasl_init(&FContext);
  if (Rc == GSASL_OK)
    Rc = gsasl_client_start(FContext, SaslMechanismName(Mechanism).c_str(), &FSession);
  if (Rc == GSASL_OK)
    Rc = gsasl_property_set(FSession, GSASL_AUTHID, User.c_str());
  if (Rc == GSASL_OK)
    Rc = gsasl_property_set(FSession, GSASL_PASSWORD, Password.c_str());
  char* Output = nullptr;
  std::size_t OutputSize = 0;
  // The first step has no server input; both GSASL_OK and GSASL_NEEDS_MORE count as success, and
  // the next state follows from the mechanism rather than from Rc.
  if (Rc == GSASL_OK)
    Rc = gsasl_step(FSession, nullptr, 0, &Output, &OutputSize);
  TGsaslBytes Owned(Rc == GSASL_OK || Rc == GSASL_NEEDS_MORE ? Output : nullptr);
  if (Rc != GSASL_OK && Rc != GSASL_NEEDS_MORE) {
    Fail(TState::Failed, std::string("SASL ") + SaslMechanismName(Mechanism) +
                             " cannot start: " + gsasl_strerror(Rc));
    return false;
  }
  InitialResponse.assign(Owned.get(), OutputSize);
  FState = IsScram(Mechanism) ? TState::AwaitingServerFirst : TState::AwaitingOutcome;
  return true;
}

// Only NotVerified yields srServerNotVerified; every other state given here yields srFailed.
TSaslClient::TStepResult TSaslClient::Fail(TState State, std::string Text) {
  FState = State;
  FFailureText = std::move(Text);
  return State == TState::NotVerified ? srServerNotVerified : srFailed;
}

// The iteration count is read here, before the library spends it on PBKDF2: a count of zero,
// beyond MaxScramIterations or not a plain number is refused.
bool TSaslClient::CheckServerFirst(std::string_view Challenge) {
  // Walks the comma-separated attributes; End is clamped because find gives npos for the last one,
  // and the loop stops once Begin passes the end. Example: "r=abc,s=QSXCR,i=4096" reaches "i=4096"
  // and accepts 4096, while "i=0", "i=+5" or a message without "i=" is refused.
  std::size_t Begin = 0;
  while (Begin <= Challenge.size()) {
    std::size_t End = std::min(Challenge.find(',', Begin), Challenge.size());
    std::string_view Attribute = Challenge.substr(Begin, End - Begin);
    if (Attribute.substr(0, 2) == "i=") {
      std::string_view Digits = Attribute.substr(2);
      if (Digits.empty() || Digits.size() > 9 ||
          !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
        return false;
      // At most nine digits keep the value below 1000000000, within unsigned long, so stoul cannot
      // throw here.
      unsigned long Count = std::stoul(std::string(Digits));
      return Count >= 1 && Count <= MaxScramIterations;
    }
    Begin = End + 1;
  }
  return false;
}

TSaslClient::TStepResult TSaslClient::Step(std::string_view Challenge, std::string& Response) {
  // Any result but srSendResponse leaves Response empty, so srDone gives the empty answer that the
  // protocol may still need to send.
  const TStepResult Result = Answer(Challenge, Response);
  if (Result != srSendResponse)
    Response.clear();
  return Result;
}

// Challenge may be a view of Response itself: Response is written last.
TSaslClient::TStepResult TSaslClient::Answer(std::string_view Challenge, std::string& Response) {
  // Only the two SCRAM waiting states take a challenge; any other state fails and ends in Failed.
  switch (FState) {
  case TState::AwaitingServerFirst:
  case TState::AwaitingServerFinal:
    break;
  case TState::AwaitingOutcome:
    return Fail(TState::Failed, "the server sent a challenge where " +
                                    SaslMechanismName(FMechanism) + " expects none");
  default:
    return Fail(TState::Failed, "the SASL exchange has already ended");
  }
  const bool Final = FState == TState::AwaitingServerFinal;
  if (!Final && !CheckServerFirst(Challenge))
    return Fail(TState::Failed, "the server's SCRAM challenge has no usable iteration count");

  char* Output = nullptr;
  std::size_t OutputSize = 0;
  const int Rc = gsasl_step(FSession, Challenge.data(), Challenge.size(), &Output, &OutputSize);
  TGsaslBytes Owned(Rc == GSASL_OK || Rc == GSASL_NEEDS_MORE ? Output : nullptr);
  // After the server-first message only GSASL_NEEDS_MORE is valid, since the client-final message
  // must still follow.
  if (!Final) {
    if (Rc != GSASL_NEEDS_MORE)
      return Fail(TState::Failed,
                  std::string("the server's SCRAM challenge was refused: ") + gsasl_strerror(Rc));
    Response.assign(Owned.get(), OutputSize);
    FState = TState::AwaitingServerFinal;
    return srSendResponse;
  }
  // The server's own refusal ("e=...") is a failed sign-in, not a server that failed to prove.
  if (Challenge.substr(0, 2) == "e=")
    return Fail(TState::Failed,
                "the server refused the sign-in: " + Printable(Challenge.substr(2)));
  // The server-final message is accepted only with GSASL_OK and no output; anything else means the
  // library did not accept the server's proof.
  if (Rc != GSASL_OK || OutputSize != 0)
    return Fail(TState::NotVerified, "the server could not prove that it knows the password");
  FState = TState::Verified;
  return srDone;
}

// AwaitingOutcome is reached only through PLAIN's Start and Verified only through a matching SCRAM
// server-final message, so a SCRAM exchange that is still in progress or has failed gives false.
bool TSaslClient::AcceptsServerSuccess() const {
  return FState == TState::AwaitingOutcome || FState == TState::Verified;
}

std::string TSaslClient::EncodeBase64(std::string_view Bytes) {
  char* Output = nullptr;
  std::size_t OutputSize = 0;
  // A library failure is raised as std::bad_alloc, so no partial encoding is ever returned.
  if (gsasl_base64_to(Bytes.data(), Bytes.size(), &Output, &OutputSize) != GSASL_OK)
    throw std::bad_alloc();
  TGsaslBytes Owned(Output);
  return std::string(Owned.get(), OutputSize);
}

bool TSaslClient::DecodeBase64(std::string_view Text, std::string& Bytes) {
  Bytes.clear();
  if (Text.size() % 4 != 0)
    return false;
  // find_last_not_of gives npos for an all-'=' text, and npos + 1 wraps to 0, so Padding is then
  // the whole length: "====" gives 4 and is refused, while "QUI=" gives 1.
  const std::size_t Padding = Text.size() - std::min(Text.size(), Text.find_last_not_of('=') + 1);
  if (Padding > 2)
    return false;
  // An '=' before the padding is not a base64 letter, so "QU=D" fails here; an empty text passes
  // and decodes to no bytes without calling the library.
  if (!std::all_of(Text.begin(), Text.end() - Padding, IsBase64Letter))
    return false;
  if (Text.empty())
    return true;
  char* Output = nullptr;
  std::size_t OutputSize = 0;
  if (gsasl_base64_from(Text.data(), Text.size(), &Output, &OutputSize) != GSASL_OK)
    return false;
  TGsaslBytes Owned(Output);
  Bytes.assign(Owned.get(), OutputSize);
  return true;
}

// '=' keeps an empty initial response apart from no initial response at all.
std::string TSaslClient::InitialResponseArgument(std::string_view Bytes) {
  return Bytes.empty() ? "=" : EncodeBase64(Bytes);
}
