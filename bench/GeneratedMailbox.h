#pragma once

// The benchmarks' mailbox: a fixed seed, so every run cleans the same messages. About 10 % of the
// messages lie in the band, a third of those carry a worm subject (plain or encoded). No worm
// subject lies outside the band: mpop's filter is given no size, so it could not leave such a
// message alone.

#include "fixtures/Dovecot.h"

#include <random>
#include <set>
#include <string>
#include <vector>

struct TGeneratedMailbox {
  // The message files a correct cleaning run removes, and those it keeps.
  std::set<std::string> Worms;
  std::vector<std::string> Kept;
  int InBand = 0;
};

inline TGeneratedMailbox GenerateMailbox(TDovecot& Dovecot, int Messages) {
  static const char* const Markers[] = {"Re: That movie",       "Re: Wicked screensaver",
                                        "Re: Your application", "Re: Approved",
                                        "Re: My details",       "Re: Details",
                                        "Your details",         "Thank you!",
                                        "Mail delivery failed:"};
  TGeneratedMailbox Box;
  std::mt19937 Random(20261212);
  std::uniform_int_distribution<int> Percent(0, 99), Band(90001, 119999), Small(1500, 60000),
      Marker(0, 8);
  for (int N = 1; N <= Messages; ++N) {
    bool Candidate = Percent(Random) < 10;
    bool WormSubject = Candidate && Percent(Random) < 33;
    std::string Subject = "Report " + std::to_string(N);
    if (WormSubject) {
      int M = Marker(Random);
      Subject = M == 5 && N % 2 ? "=?iso-8859-1?Q?Re:_Details?=" : Markers[M];
    }
    std::string File = Dovecot.AddMessage(
        {"Received: from relay.example.test ([192.0.2.7]) by mx.example.test",
         "From: \"Sender " + std::to_string(N) + "\" <s" + std::to_string(N) + "@example.test>",
         "To: alice@example.test", "Subject: " + Subject, "Date: Mon, 1 Jan 2024 10:00:00 +0000",
         "Message-ID: <" + std::to_string(N) + "@example.test>"},
        Candidate ? Band(Random) : Small(Random));
    Box.InBand += Candidate;
    if (WormSubject)
      Box.Worms.insert(File);
  }
  for (const auto& F : Dovecot.MessageFiles())
    if (!Box.Worms.count(F))
      Box.Kept.push_back(F);
  return Box;
}
