#pragma once

#include <string>

class TMailMessage;
class TPop3Session;

// Which message a report row stands for. POP3 numbers messages afresh in every session, so a
// row's number alone may name another message later; the key recorded with the row lets a
// later session check that the number still names the same message before deleting it.
//
// The key is the server's unique id ("UIDL <id>", from the session's one UIDL listing) when the
// server gives one, else a fingerprint of header fields that read the same in every session ("HDR
// ..."); empty when neither can be had.
class TMessageIdentity {
public:
  TMessageIdentity(TPop3Session& Session, TMailMessage& Message)
      : FSession(Session), FMessage(Message) {}

  // The key of message Number; HeaderFetched says the model holds that message's header.
  std::string Key(int Number, bool HeaderFetched);
  // Whether message Number of the current session is still the one Key was recorded for.
  bool StillSame(int Number, const std::string& Key);

private:
  std::string Fingerprint(int Number) const;

  TPop3Session& FSession;
  TMailMessage& FMessage;
};
