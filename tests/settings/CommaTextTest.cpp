/*
 * Tests the comma-text helpers. SplitCommaText is checked against a table of texts and the items
 * they give. QuoteCommaItem is checked to read back unchanged through SplitCommaText, and to leave
 * a value as it is when it already reads back that way.
 */
#include "settings/CommaText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

struct SplitCase {
  std::string Text;
  Items Expected;
};

TEST(SplitCommaTextTest, SplitsByTheCommaRules) {
  // Worked rules: a trailing comma adds no empty item, but leading and middle ones do. Whitespace
  // and control bytes outside quotes split items, as in "a b,c". A quote opens a field only at its
  // start, and "" inside one stands for a quote. An unclosed quote takes the rest of the text. A
  // NUL ends the text.
  const SplitCase Cases[] = {
      {"a,b,c,", {"a", "b", "c"}},
      {"a,b,c", {"a", "b", "c"}},
      {",,c,d,", {"", "", "c", "d"}},
      {"a,,b", {"a", "", "b"}},
      {",", {""}},
      {"", {}},
      {" \t\r\n ", {}},
      {"  a , b ,\tc  ", {"a", "b", "c"}},
      {"a b,c", {"a", "b", "c"}},
      {"a\x01"
       "b",
       {"a", "b"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\",c", {"a\"b", "c"}},
      {"\"\",x", {"", "x"}},
      {"\"x\"y,z", {"x", "y", "z"}},
      {"a\"b,c", {"a\"b", "c"}},
      {"\"no end, rest ", {"no end, rest "}},
      {"\"ends in a doubled quote\"\"", {"ends in a doubled quote\""}},
      {std::string("a\0b,c", 5), {"a"}},
      {"\xe9t\xe9,\xff", {"\xe9t\xe9", "\xff"}},
  };
  for (const SplitCase& C : Cases)
    EXPECT_EQ(C.Expected, SplitCommaText(C.Text)) << "text: " << C.Text;
}

TEST(QuoteCommaItemTest, QuotedValuesReadBackUnchanged) {
  const std::string Values[] = {"",       "plain",     "p w",       " lead",    "trail ",
                                "a,b",    "\"q",       "\"",        "\"\"",     "x\"",
                                "tab\tx", "line\r\nx", "\x01",      "a\"b c",   "\xe9 \xe8",
                                ",",      " ",         "\" , \"\"", "a,\"b\",c"};
  for (const std::string& V : Values) {
    // Each value appears twice before a trailing ",tail," to check that its quoting ends at the
    // right separator and does not leak into later items.
    Items Read = SplitCommaText(QuoteCommaItem(V) + "," + QuoteCommaItem(V) + ",tail,");
    EXPECT_EQ((Items{V, V, "tail"}), Read) << "value: " << V;
  }
}

TEST(QuoteCommaItemTest, ValuesThatReadBackAsTheyAreStayUnquoted) {
  for (const std::string V : {"", "pop.example.com", "a\"b", "x\"", "\xe9t\xe9", "s3cr3t!"})
    EXPECT_EQ(V, QuoteCommaItem(V));
  // The space forces quoting, and each inner quote is doubled.
  EXPECT_EQ("\"a \"\"b\"\"\"", QuoteCommaItem("a \"b\""));
}

} // namespace
