#pragma once

#include <string>

class TMailboxSession;
class TMailMessage;

// Which message a report row stands for. Message numbers hold for one session only, so a row's
// number alone may name another message later; the key recorded with the row lets a later
// session find the message it was recorded for before removing it.
//
// The key is the session's own (the POP3 unique id, the IMAP UID with its validity) when the
// server gives one, else a fingerprint of header fields that read the same in every session
// ("HDR ..."); empty when neither can be had.
class TMessageIdentity {
public:
  // Message is the model that headers are read into.
  explicit TMessageIdentity(TMailMessage& Message) : FMessage(Message) {}

  // The key of message Number; HeaderFetched says the model holds that message's header.
  std::string Key(TMailboxSession& Session, int Number, bool HeaderFetched);
  // The number of the message Key was recorded for, in this session; Hint is the number it had
  // then. -1 when it is gone, cannot be checked, or the session failed meanwhile.
  int Locate(TMailboxSession& Session, const std::string& Key, int Hint);

private:
  std::string Fingerprint(TMailboxSession& Session, int Number) const;

  TMailMessage& FMessage;
};
