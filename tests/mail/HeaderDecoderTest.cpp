/*
 * Tests the header decoding functions against tables of inputs and expected outputs: whole header
 * text with encoded words, quoted-printable, base64, single uuencode characters and uuencode
 * lines. Malformed uuencode must raise an Exception whose message is checked exactly, also when it
 * comes out of DecodeHeaderText.
 */
#include "mail/HeaderDecoder.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct TextCase {
  std::string Input;
  std::string Expected;
};

TEST(DecodeHeaderTextTest, EncodedWords) {
  const TextCase Cases[] = {
      {"=?iso-8859-1?Q?Re:_Details?=", "Re: Details"},
      {"=?iso-8859-1?B?VGhhbmsgeW91IQ==?=", "Thank you!"},
      {"=?x?U?#0V%T?=", "Cat"},
      {"=?iso-8859-1?q?a_b?=", "a b"},
      {"=?x?b?YWJj?=", "abc"},
      {"=?x?u?,2&5L;&\\L('=O<FQD?=", "Hello, world"},
      {"Re: =?iso-8859-1?Q?Your_details?= now", "Re: Your details now"},
      {"=?x?Q?a?= =?x?Q?b?=", "a b"},
      {"=?x?Q?a?==?x?Q?b?=", "ab"},
      // The second "?=" extends a word whose text starts with an escape.
      {"=?x?Q?=41?=", "A"},
      {"=?x?Q?=41bc?=", "Abc"},
      {"=?x?X?abc?=", "abc"},
      {"=?x?Hello?=", "llo"},
      {"=?x?Q?abc", "=?x?Q?abc"},
      {"=?x?Q?abc =?x?Q?d?=", "abc =?x?Q?d"},
      {"=?x?Q?=3d?=", "=3d"},
      {"  =?x?Q?_a_?=  ", " a "},
      {"   ", ""},
      {"plain text", "plain text"},
      // The charset may be missing entirely: the kind and text follow "=?" directly.
      {"=??Q?abc?=", "abc"},
      {"=?x?B?"
       "?=",
       ""},
      // A base64 or uuencode result ends at its first zero byte; quoted-printable keeps it.
      {"=?x?B?YQBi?=", "a"},
      {"=?x?Q?a=00b?=", "a\0b"s},
      {"=?x?U?#0P!T?=", "C"},
      {"=?x?U?#``V%T?=", ""},
      // Decoded text is searched again, also together with the text around it.
      {"=?x?B?PT95P1E/Wj89?=", "Z"},
      {"a==?x?B?P3k/UT9aPz0=?=", "aZ"},
      {"=?x?Q?=3D?=?y?Q?c?=", "c"},
  };
  for (const TextCase& Case : Cases)
    EXPECT_EQ(Case.Expected, DecodeHeaderText(Case.Input)) << Case.Input;
}

TEST(DecodeHeaderTextTest, MalformedUuencodedWordRaises) {
  // Each input breaks uuencode in its own way: a count letter outside the alphabet, a lower-case
  // data letter, and a 45-byte count followed by only four characters.
  for (const std::string Input : {"=?x?U?abc?=", "Re: =?x?u?#0v%T?=", "=?x?U?M04)#?="}) {
    try {
      DecodeHeaderText(Input);
      ADD_FAILURE() << "no error for " << Input;
    } catch (const Exception& E) {
      EXPECT_EQ("UUCODE message format error", E.Message()) << Input;
    }
  }
}

TEST(DecodeQuotedPrintableTest, Escapes) {
  // Only capital hex escapes decode. A decoded '=' is not read again, and a trailing '=' is
  // dropped. '=' before CR or LF is a soft break, but "=\r" at the end is kept because an escape
  // needs two characters after the '='.
  const TextCase Cases[] = {
      {"a=3Db", "a=b"},
      {"a=3D41", "a=41"},
      {"abc=", "abc"},
      {"=", ""},
      {"ab=4", "ab=4"},
      {"=3d", "=3d"},
      {"a=zz", "a=zz"},
      {"==41", "=A"},
      {"=00", "\0"s},
      {"=FF=e9", "\xFF=e9"},
      {"a=\r\nb", "ab"},
      {"a=\n\rb", "ab"},
      {"a=\rb", "ab"},
      {"a=\nb", "ab"},
      {"a=\r", "a=\r"},
      // The search backs up after a soft line break, so a split escape is joined.
      {"=4=\r\n1", "A"},
      {"=4=\n1", "=41"},
      {"=3D=\r\n41", "A"},
      {"=\r\n=\r\n", ""},
  };
  for (const TextCase& Case : Cases)
    EXPECT_EQ(Case.Expected, DecodeQuotedPrintable(Case.Input)) << Case.Input;
}

std::string Base64(const std::string& Text) {
  // The buffer has one extra byte set to '#'. If it is still '#' after decoding, nothing was
  // written past the input's length.
  std::string Buffer(Text.size() + 1, '#');
  std::size_t Count = DecodeBase64(Text, Buffer.data());
  EXPECT_EQ('#', Buffer[Text.size()]) << "wrote past the text length for " << Text;
  return Buffer.substr(0, Count);
}

TEST(DecodeBase64Test, Groups) {
  // A '=' inside a group cuts the output short: "=AAA" yields nothing and "AA=A" yields one byte.
  const TextCase Cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA", "abc"},
      {"YWJjZA==", "abcd"},
      {"+/+/", "\xFB\xFF\xBF"},
      // Blanks and other characters outside the alphabet take a place with the value 0.
      {"Y Q==", "`\x04"},
      {"YWJj\r\nYQ==", "abc\0\x06\x10"s},
      {"=AAA", ""},
      {"A=A=", "\x04\0"s},
      {"AA=A", "\0"s},
  };
  for (const TextCase& Case : Cases)
    EXPECT_EQ(Case.Expected, Base64(Case.Input)) << Case.Input;
}

TEST(UUCharValueTest, Alphabet) {
  // Both '`' and ' ' stand for zero; other values are the character code minus 0x20, so 'A' (0x41)
  // gives 33 and '_' (0x5F) gives 63.
  EXPECT_EQ(0, UUCharValue('`'));
  EXPECT_EQ(0, UUCharValue(' '));
  EXPECT_EQ(1, UUCharValue('!'));
  EXPECT_EQ(33, UUCharValue('A'));
  EXPECT_EQ(63, UUCharValue('_'));
  for (int C = 0; C < 64; ++C)
    EXPECT_EQ(C, UUCharValue(UUAlphabet[C]));
  // Anything outside that range raises, including lower-case letters and bytes above 0x7F.
  for (char Bad : {'\0', '\t', 'a', 'z', '{', '~', '\x7F', '\x80', '\xFF'})
    EXPECT_THROW(UUCharValue(Bad), Exception) << static_cast<int>(Bad);
}

TEST(DecodeUULineTest, Lines) {
  char Buffer[45];
  // An empty line yields a count of 0 without raising.
  EXPECT_EQ(0, DecodeUULine("", Buffer));

  // '#' is 0x23, a count of 3, and the four letters behind it carry exactly three bytes.
  EXPECT_EQ(3, DecodeUULine("#0V%T", Buffer));
  EXPECT_EQ("Cat", std::string(Buffer, 3));
  EXPECT_EQ(std::string(42, '\0'), std::string(Buffer + 3, 42)) << "bits past the data are 0";

  // 'M' is a count of 45, followed by 60 characters that hold the 45 bytes.
  const std::string Full = "M04)#1$5&1TA)2DM,34Y/4%%24U155E=865I;7%U>7V!A8F-D969G:&EJ:VQM";
  std::string Expected;
  for (char C = 'A'; C < 'A' + 45; ++C)
    Expected += C;
  EXPECT_EQ(45, DecodeUULine(Full, Buffer));
  EXPECT_EQ(Expected, std::string(Buffer, 45));
  // Characters past the 60th are not read.
  EXPECT_EQ(45, DecodeUULine(Full + "abc", Buffer));

  // A count above 45 still decodes only 45 bytes.
  EXPECT_EQ(47, DecodeUULine("O0V%T", Buffer));
  EXPECT_EQ("Cat", std::string(Buffer, 3));
}

TEST(DecodeUULineTest, MalformedLinesRaise) {
  char Buffer[45];
  // Besides a bad count letter, a lower-case letter and a zero byte, the malformed lines include
  // one that is one character short of a full line and a 45-byte count with nothing behind it.
  const std::string Full = "M04)#1$5&1TA)2DM,34Y/4%%24U155E=865I;7%U>7V!A8F-D969G:&EJ:VQM";
  for (const std::string& Line :
       {"a0V%T"s, "#0v%T"s, "#0V\0T"s, Full.substr(0, Full.size() - 1), "M"s}) {
    try {
      DecodeUULine(Line, Buffer);
      ADD_FAILURE() << "no error for " << Line;
    } catch (const Exception& E) {
      EXPECT_EQ("UUCODE message format error", E.Message());
    }
  }
}

} // namespace
