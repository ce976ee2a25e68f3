/*
 * Checks that SplitLines breaks text at CR, LF and CR LF alike.
 */
#include "platform/TextLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SplitLinesTest, EveryLineEndKind) {
  using Lines = std::vector<std::string>;
  struct TCase {
    std::string Text;
    Lines Expected;
  };
  // A final line end adds no empty line, LF followed by CR is two ends, and the six-byte
  // constructor keeps the NUL that a plain literal would stop at.
  const TCase Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\n\r\n", {"a", ""}},
      {std::string("a\0b\r\nc", 6), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(Case.Expected, SplitLines(Case.Text));
  }
}
