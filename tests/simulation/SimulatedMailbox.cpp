/*
 * Draws a mailbox from the seed: the server's options by fixed chances, and a message count that
 * is usually 0..14 but 30..70 one time in ten. Each message is the worm's (4 in 10, in the size
 * band), an innocent one in the band (3 in 10), or one outside the band (3 in 10, half of them
 * with a worm subject). Whether a message is the worm's is set here and checked against the
 * markers, never inferred. WantedNumbers turns that, plus the keyword, into the exact set of
 * removals the run is held to.
 */
#include "SimulatedMailbox.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A worm subject is one of these markers, with a surrounding string before it and a tail after it.
const std::vector<std::string> WormMarkers = {
    "Re: That movie",        "Re: Wicked screensaver",
    "Re: Your application",  "Re: Approved",
    "Re: My details",        "Re: Details",
    "Your details",          "Thank you!",
    "Mail delivery failed:",
};

// Near misses of the markers and ordinary subjects: none contains a marker as it is written.
const std::vector<std::string> InnocentSubjects = {
    "Re: Detail",        "Details",        "re: details",       "RE: DETAILS",
    "Re:Details",        "Thank you",      "Thank you !",       "Mail delivery failed",
    "Meeting notes",     "Your invoice",   "Re: That movi",     "Approved",
    "Re: My detail",     "Yourdetails",    "Mail delivery: ok", "",
    "Re: Wicked screen", "Lunch tomorrow", "Re: Approve",       "Your detail",
};

// Keywords a user might set: some catch innocent subjects of any size, one is a marker's
// near miss.
const std::vector<std::string> Keywords = {"Lunch", "invoice", "Re: That movi", "Approved"};

// The two empty entries make Pick return no prefix 2 times in 5, and likewise no suffix in Tails.
const std::vector<std::string> Surroundings = {"", "", "Fw: ", "Fwd: ", "[list] "};
const std::vector<std::string> Tails = {"", "", " (2)", " - please read", " returning message"};

// Header lines, after the subject, that a careless reader might take for something else: a
// status, a lone dot, a line that must be dot-stuffed.
const std::vector<std::string> Oddities = {
    "X-Note: plain", "-ERR-Code: 1", "+OK-Looking: yes", ".hidden: dot first", "..", ".",
};

// The match is a plain, case-sensitive substring test. For example, "re: details" does not contain
// "Re: Details", so it counts as innocent.
bool HasAnyMarker(const std::string& Subject) {
  for (const auto& M : WormMarkers)
    if (Subject.find(M) != std::string::npos)
      return true;
  return false;
}

// The band is 90001..119999, both ends included. Each edge is returned outright one time in six;
// the other four times the size is uniform over the band.
std::int64_t SizeInBand(TSeededRandom& Random) {
  switch (Random.Below(6)) {
  case 0:
    return 90001;
  case 1:
    return 119999;
  default:
    return Random.Between(90001, 119999);
  }
}

// Sizes just outside the band: 90000 and 120000 each one time in six, above the band one time in
// six, and 1..89999 half the time. The size is never 0.
std::int64_t SizeOutsideBand(TSeededRandom& Random) {
  switch (Random.Below(6)) {
  case 0:
    return 90000;
  case 1:
    return 120000;
  case 2:
    return Random.Between(120001, 5000000);
  default:
    return Random.Between(1, 89999);
  }
}

} // namespace

TSimulatedMailbox TSimulatedMailbox::Generate(TSeededRandom& Random) {
  TSimulatedMailbox Box;
  Box.Pipelining = Random.Chance(500);
  Box.UidlListed = Random.Chance(850);
  // CAPA refusal and UIDL refusal are drawn independently of the CAPA contents. UIDL can therefore
  // be refused even when CAPA lists it.
  Box.CapaRefused = Random.Chance(80);
  Box.UidlRefused = Random.Chance(120);
  if (Random.Chance(150))
    Box.Keyword = Random.Pick(Keywords);
  const int Count = Random.Chance(100) ? static_cast<int>(Random.Between(30, 70))
                                       : static_cast<int>(Random.Between(0, 14));
  for (int Number = 1; Number <= Count; ++Number) {
    TMessage M;
    const auto Kind = Random.Below(10);
    const std::string WormSubject =
        Random.Pick(Surroundings) + Random.Pick(WormMarkers) + Random.Pick(Tails);
    if (Kind < 4) {
      M.Worm = true;
      M.Size = SizeInBand(Random);
      M.Subject = WormSubject;
    } else if (Kind < 7) {
      M.Size = SizeInBand(Random);
      M.Subject = Random.Pick(InnocentSubjects);
    } else {
      M.Size = SizeOutsideBand(Random);
      M.Subject = Random.Chance(500) ? WormSubject : Random.Pick(InnocentSubjects);
    }
    // In-band here means 90000 < Size < 120000, the same range SizeInBand draws from. A generator
    // slip throws instead of becoming a silent wrong expectation.
    if (!M.Worm && M.Size > 90000 && M.Size < 120000 && HasAnyMarker(M.Subject))
      throw std::logic_error("the generator made an innocent message with a worm subject");
    // The message number makes the From line unique for each message.
    M.Header = "From: \"Sender " + std::to_string(Number) + "\" <s" + std::to_string(Number) +
               "@example.com>\r\n";
    M.Header += "Subject: " + M.Subject + "\r\n";
    // The seconds field stays in 10..59.
    M.Header += "Date: Mon, 25 Aug 2003 10:20:" + std::to_string(10 + Number % 50) + " +0000\r\n";
    // Three times in ten, an odd header line follows the subject. The server's dot-stuffing and
    // the client's reading of status-like lines both get exercised.
    if (Random.Chance(300))
      M.Header += Random.Pick(Oddities) + "\r\n";
    // The empty line after Message-ID ends the header, as TMessage::Header requires.
    M.Header += "Message-ID: <" + std::to_string(Number) + "." + std::to_string(Random.Next()) +
                "@sim.example>\r\n\r\n";
    // The number suffix keeps each unique id distinct even when the random part repeats.
    M.UniqueId = "uid-" + std::to_string(Random.Next() % 1000000) + "-" + std::to_string(Number);
    Box.Messages.push_back(M);
  }
  return Box;
}

// Ascending 1-based numbers. The emptiness check is needed because find would match any subject
// for an empty keyword.
std::vector<int> TSimulatedMailbox::WantedNumbers() const {
  std::vector<int> Numbers;
  for (int I = 1; I <= Count(); ++I)
    if (Message(I).Worm ||
        (!Keyword.empty() && Message(I).Subject.find(Keyword) != std::string::npos))
      Numbers.push_back(I);
  return Numbers;
}

std::string TSimulatedMailbox::Describe() const {
  std::string Out =
      "mailbox of " + std::to_string(Count()) + " messages; CAPA " +
      (CapaRefused ? "refused" : "answered") + (Pipelining ? ", PIPELINING" : ", no PIPELINING") +
      (UidlListed ? ", UIDL listed" : ", UIDL not listed") + (UidlRefused ? ", UIDL refused" : "") +
      (Keyword.empty() ? "" : ", keyword \"" + Keyword + "\"") + "\n";
  const std::vector<int> Wanted = WantedNumbers();
  for (int I = 1; I <= Count(); ++I) {
    const TMessage& M = Message(I);
    // A worm message whose subject also holds the keyword is still labelled worm.
    const bool ByKeyword = !M.Worm && std::count(Wanted.begin(), Wanted.end(), I) > 0;
    Out += "  " + std::to_string(I) +
           (M.Worm      ? " worm     "
            : ByKeyword ? " keyword  "
                        : " innocent ") +
           std::to_string(M.Size) + " \"" + M.Subject + "\"\n";
  }
  return Out;
}
