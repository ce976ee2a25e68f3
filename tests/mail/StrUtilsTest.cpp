/*
 * Tests string helpers: blank trimming, text-to-integer conversion in its checking, default and
 * raising forms, and detection of dotted numbers.
 */
#include "mail/StrUtils.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpacesTest, OnlyBlanksAreRemoved) {
  EXPECT_EQ("a b", TrimSpaces("  a b  "));
  // A tab does not count as a blank here.
  EXPECT_EQ("\ta", TrimSpaces("\ta "));
  EXPECT_EQ("", TrimSpaces("   "));
  EXPECT_EQ("", TrimSpaces(""));
}

struct IntCase {
  const char* Text;
  bool Converts;
  std::int32_t Value;
};

TEST(StrToIntTest, TextToIntegerRule) {
  // Leading spaces and a sign are allowed, but not tabs, trailing characters or a sign before hex.
  // "$", "x", "X" and "0x" mark hex, and eight hex digits wrap into the signed 32-bit range, so
  // "$FFFFFFFF" is -1.
  const IntCase Cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"  42", true, 42},
      {"+7", true, 7},
      {"-7", true, -7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$1F", true, 31},
      {"x1f", true, 31},
      {"X10", true, 16},
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"$FFFFFFFF", true, -1},
      {"$123456789", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"42 ", false, 0},
      {"4 2", false, 0},
      {"\t42", false, 0},
      {"12a", false, 0},
      {"-$10", false, 0},
  };
  for (const auto& C : Cases) {
    // Preset so that a successful conversion must overwrite it.
    std::int32_t V = 12345;
    EXPECT_EQ(C.Converts, TryStrToInt(C.Text, V)) << "'" << C.Text << "'";
    if (C.Converts) {
      EXPECT_EQ(C.Value, V) << "'" << C.Text << "'";
    }
    EXPECT_EQ(C.Converts ? C.Value : -99, StrToIntDef(C.Text, -99)) << "'" << C.Text << "'";
  }
}

TEST(StrToIntTest, RaisesWithTheText) {
  try {
    StrToInt("1x");
    FAIL() << "no error raised";
  } catch (const Exception& E) {
    EXPECT_EQ("'1x' is not a valid integer value", E.Message());
  }
}

TEST(IsDottedNumberTest, Cases) {
  // The cases show that each part must convert to a non-negative integer, with no limit of 255 and
  // no empty part.
  const std::pair<const char*, bool> Cases[] = {
      {"192.168.1.10", true}, {"1", true},         {"300.1", true}, {"1.2.3.4.5", true},
      {"$7F.0.0.1", true},    {"mailhost", false}, {"1..2", false}, {".1", false},
      {"1.", false},          {"", false},         {"1.-2", false}, {"$FFFFFFFF.1", false},
      {"127.0.0.1a", false},  {" 1.2", true},
  };
  for (const auto& [Text, Expected] : Cases)
    EXPECT_EQ(Expected, IsDottedNumber(Text)) << "'" << Text << "'";
}

} // namespace
