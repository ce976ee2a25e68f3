/*
 * Checks TWormRule against a table of sizes and subjects, asking both whether it needs the header
 * and whether it matches. Without a keyword, only sizes strictly between 90000 and 120000 need the
 * header, and a case-sensitive marker anywhere in the subject decides the match. A keyword makes
 * every size need the header and matches only as one exact run of text, while markers still count
 * inside the band.
 */
#include "app/WormRule.h"

#include <gtest/gtest.h>

namespace {

TEST(WormRule, BandMarkersAndKeyword) {
  struct TCase {
    const char* Name;
    std::string Keyword;
    std::int64_t Size;
    std::string Subject;
    bool NeedsHeader;
    bool Matches;
  };
  const TCase Cases[] = {
      {"marker inside the band", "", 100000, "Re: Details", true, true},
      {"the band's bounds are outside it", "", 90000, "Re: Details", false, false},
      {"upper bound", "", 120000, "Re: Details", false, false},
      {"just inside", "", 90001, "Thank you!", true, true},
      {"marker anywhere in the subject", "", 119999, "Fwd: Re: Wicked screensaver!", true, true},
      {"markers are case-sensitive", "", 100000, "re: details", true, false},
      {"no marker", "", 100000, "Meeting notes", true, false},
      {"a marker outside the band", "", 2000, "Re: Details", false, false},
      {"keyword at any size", "cheap pills", 500, "Buy cheap pills now", true, true},
      {"keyword is one whole text", "cheap pills", 500, "cheap  pills", true, false},
      {"with a keyword every header is read", "x", 5, "nothing", true, false},
      {"markers still count in the band", "cheap", 100000, "Re: Approved", true, true},
      {"huge sizes", "", std::int64_t(1) << 40, "Re: Details", false, false},
  };
  for (const TCase& C : Cases) {
    // Names the failing row in gtest's output, since every row runs through the same two checks.
    SCOPED_TRACE(C.Name);
    const TWormRule Rule(C.Keyword);
    EXPECT_EQ(C.NeedsHeader, Rule.NeedsHeader(C.Size));
    // Matches is asked even where NeedsHeader is false; those rows expect false.
    EXPECT_EQ(C.Matches, Rule.Matches(C.Size, C.Subject));
  }
}

} // namespace
