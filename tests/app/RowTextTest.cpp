/*
 * Table tests for two text helpers: RelayQueryName, which builds a blocklist query name from a
 * relay line, and DisplayText, which shortens long texts for display. Each case runs under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "app/DisplayText.h"
#include "app/RelayAddress.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayAddress, QueryNameFromTheLastQualifyingLine) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    bool Found;
    const char* QueryName;
  };
  const TCase Cases[] = {
      {"one relay", {"Received: from a ([192.0.2.7]) by b"}, true, "7.2.0.192.bl.test"},
      {"the lowest line wins",
       {"Received: from a ([10.0.0.1])", "X: y", "Received: from b ([198.51.100.9])"},
       true,
       "9.100.51.198.bl.test"},
      {"a later line without a bracket does not count",
       {"Received: from a ([10.0.0.1])", "Received: from b"},
       true,
       "1.0.0.10.bl.test"},
      {"no relay line", {"Subject: [192.0.2.7]"}, false, ""},
      {"bracket only on the continuation line", {"Received: from a", "\t([192.0.2.7])"}, false, ""},
      {"lower case does not qualify", {"received: from a ([192.0.2.7])"}, false, ""},
      {"IPv6 literal", {"Received: from a ([IPv6:2001:db8::7])"}, false, ""},
      {"three parts", {"Received: from a ([192.0.2])"}, false, ""},
      {"five parts", {"Received: from a ([192.0.2.7.1])"}, false, ""},
      {"a name in the brackets", {"Received: from a ([mx.example.test])"}, false, ""},
      {"closing bracket first", {"Received: from a ]192.0.2.7["}, false, ""},
      {"no closing bracket", {"Received: from a [192.0.2.7"}, false, ""},
      {"empty part", {"Received: from a ([192..2.7])"}, false, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The seed shows that a failed search leaves the output untouched.
    std::string Query = "untouched";
    EXPECT_EQ(Case.Found, RelayQueryName(Case.Lines, ".bl.test", Query));
    EXPECT_EQ(Case.Found ? Case.QueryName : "untouched", Query);
  }
}

TEST(DisplayText, LongTextsAreCutAtACharacterWithAnEllipsis) {
  // A text exactly MaxDisplayText bytes long is shown whole, with no ellipsis.
  const std::string Short(MaxDisplayText, 'a');
  // A three-byte UTF-8 character, used to put a character boundary on either side of the limit.
  const std::string Euro = "\xE2\x82\xAC";
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Shown;
  };
  // With limit L, L-1 letters plus the three-byte character would be cut inside it, so the shown
  // text keeps L-1 letters; with L-3 letters the character ends at L and stays.
  const TCase Cases[] = {
      {"empty", "", ""},
      {"at the limit", Short, Short},
      {"one byte over", Short + "b", Short + "..."},
      {"megabytes", std::string(10u << 20, 'x'), std::string(MaxDisplayText, 'x') + "..."},
      // The cut would fall inside a three-byte character: the whole character goes.
      {"multi-byte character across the limit",
       std::string(MaxDisplayText - 1, 'a') + Euro + "tail",
       std::string(MaxDisplayText - 1, 'a') + "..."},
      {"multi-byte character ending at the limit",
       std::string(MaxDisplayText - 3, 'a') + Euro + "tail",
       std::string(MaxDisplayText - 3, 'a') + Euro + "..."},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Case.Shown, DisplayText(Case.Text));
  }
}

} // namespace
