#include "platform/AsciiCase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Only a-z change, for every byte value and for code points past one byte.
TEST(AsciiCase, UpperChangesOnlyAsciiLetters) {
  for (int Byte = 0; Byte < 256; ++Byte) {
    char C = static_cast<char>(Byte);
    char Expected = Byte >= 'a' && Byte <= 'z' ? static_cast<char>(Byte - 32) : C;
    EXPECT_EQ(Expected, AsciiUpper(C)) << "byte " << Byte;
  }
  EXPECT_EQ(U'\u00E4', AsciiUpper(U'\u00E4'));
  EXPECT_EQ(U'\u0161', AsciiUpper(U'\u0161'));
  EXPECT_EQ(U'Z', AsciiUpper(U'z'));
}

TEST(AsciiCase, SameTextAndPrefixIgnoreOnlyAsciiCase) {
  struct TCase {
    std::string A;
    std::string B;
    bool Same;
    bool Prefix; // B begins A
  };
  const TCase Cases[] = {
      {"Kernel32.DLL", "KERNEL32.dll", true, true},
      {"", "", true, true},
      {"abc", "", false, true},
      {"ab", "abc", false, false},
      {"subject:", "Subject:", true, true},
      {"Subject: x", "SUBJECT:", false, true},
      {"Subjekt:", "Subject:", false, false},
      // Upper-half bytes have no case: a Latin-1 a-umlaut is not its capital.
      {"\xE4", "\xC4", false, false},
      {"\xE4x", "\xE4X", true, true},
      // Bytes 32 apart that are not letters stay different.
      {"@", "`", false, false},
      {"[", "{", false, false},
      // A zero byte is compared like any other; text after it counts.
      {"a\0b"s, "A\0B"s, true, true},
      {"a\0b"s, "a\0c"s, false, false},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(C.Same, SameTextAscii(C.A, C.B)) << C.A << " / " << C.B;
    EXPECT_EQ(C.Same, SameTextAscii(C.B, C.A)) << C.B << " / " << C.A;
    EXPECT_EQ(C.Prefix, StartsWithTextAscii(C.A, C.B)) << C.A << " / " << C.B;
  }
}

} // namespace
