#pragma once

#include "SeededRandom.h"

#include <cstdint>
#include <string>
#include <vector>

// A mailbox drawn from a seed, and what its server offers: the worm's messages (in the size
// band, with one of its subject markers), innocent messages in the band, and messages outside
// it (some with a worm subject), with the band's edges drawn often; sometimes a keyword of the
// user's. Which message is the worm's is decided here, by construction, not by the program's
// rule.
class TSimulatedMailbox {
public:
  struct TMessage {
    std::int64_t Size = 0;
    std::string Subject;
    // The header lines, each ending in CR LF, then the empty line; not dot-stuffed.
    std::string Header;
    std::string UniqueId;
    bool Worm = false;
  };

  static TSimulatedMailbox Generate(TSeededRandom& Random);

  // Message Number (1-based).
  const TMessage& Message(int Number) const { return Messages.at(Number - 1); }
  int Count() const { return static_cast<int>(Messages.size()); }
  // The messages the run must remove: the worm's, and any whose subject holds the keyword.
  std::vector<int> WantedNumbers() const;
  // One line per message and the server's offer, for a failure report.
  std::string Describe() const;

  std::vector<TMessage> Messages;
  // CAPA lists PIPELINING / UIDL; CAPA itself is refused; UIDL is refused though listed.
  bool Pipelining = false;
  bool UidlListed = true;
  bool CapaRefused = false;
  bool UidlRefused = false;
  // The user's own keyword ("" for none): it catches a message of any size by its subject.
  std::string Keyword;
};
