// The decoder resumes its search after each word instead of restarting at the beginning; these
// tests compare it with a plain step-by-step version that rebuilds and rescans the whole text.
#include "mail/HeaderDecoder.h"
#include "mail/StrUtils.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Accepts only digits and capital A to F, so a lower-case escape such as "=3d" is left as it
// stands, as the unit tests expect.
bool IsCapitalHex(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
}

// Only called after IsCapitalHex has passed; for example 'D' gives 'D' - 'A' + 10 = 13.
int CapitalHexValue(char C) {
  return C <= '9' ? C - '0' : C - 'A' + 10;
}

// Quoted-printable walk on 0-based indexes: the search looks at indexes from Mark on.
std::string ReferenceQuotedPrintable(std::string S) {
  // Mark is where the next search for '=' starts. It moves forward past decoded bytes and backs up
  // after a removed line break.
  std::size_t Mark = 0;
  while (true) {
    const std::size_t Pos = S.find('=', Mark);
    if (Pos == std::string::npos)
      return S;
    // After counts the characters behind the '='. With fewer than two no escape fits, so "ab=4" is
    // kept and only a final bare '=' is dropped.
    const std::size_t After = S.size() - Pos - 1;
    if (After < 2) {
      if (After == 0)
        S.erase(Pos);
      return S;
    }
    const char C1 = S[Pos + 1];
    const char C2 = S[Pos + 2];
    if (IsCapitalHex(C1) && IsCapitalHex(C2)) {
      S.replace(Pos, 3, 1, static_cast<char>(CapitalHexValue(C1) * 16 + CapitalHexValue(C2)));
      // Searching from Pos + 1 skips the decoded byte itself, so "=3D41" gives "=41" and not "A".
      Mark = Pos + 1;
    } else if ((C1 == '\r' && C2 == '\n') || (C1 == '\n' && C2 == '\r')) {
      S.erase(Pos, 3);
      // Backing up two characters lets a soft break rejoin a split escape: "=4=\r\n1" becomes
      // "=41" with Mark 0, and the next pass turns it into "A".
      Mark = Pos >= 2 ? Pos - 2 : 0;
    } else if (C1 == '\r' || C1 == '\n') {
      S.erase(Pos, 2);
      // A single CR or LF backs up only one character, so "=4=\n1" becomes "=41" but the search
      // resumes at index 1 and the text stays "=41".
      Mark = Pos >= 1 ? Pos - 1 : 0;
    } else {
      Mark = Pos + 1;
    }
  }
}

std::string CutAtZero(const std::string& S) {
  return S.substr(0, S.find('\0'));
}

std::string ReferenceDecodeHeaderText(const std::string& Text) {
  // Only blanks are trimmed, and only once. Every pass below rebuilds R and searches it again from
  // its start.
  std::string R = TrimSpaces(Text);
  while (true) {
    const std::size_t P = R.find("=?");
    if (P == std::string::npos)
      return R;
    std::size_t C = R.find('?', P + 2);
    if (C == std::string::npos)
      C = P + 1;
    // The first "?=" after C closes the word; with none, the text is returned as it stands.
    std::size_t E = R.find("?=", C + 1);
    if (E == std::string::npos)
      return R;
    const std::size_t E2 = R.find('?', E + 1);
    // If the next '?' after the closing mark starts another "?=", the word extends to it once. In
    // "=?x?Q?=41?=" the first "?=" lies inside "?=41", so the word ends at the final "?=".
    if (E2 != std::string::npos && E2 + 1 < R.size() && R[E2 + 1] == '=')
      E = E2;
    const std::string Inner = R.substr(C + 1, E - C - 1);
    // The kind is the first inner character, upper-cased, and only when a '?' follows it and it is
    // B, Q or U. Anything else decodes as quoted-printable.
    char Kind = 'Q';
    if (Inner.size() >= 2 && Inner[1] == '?') {
      const char Upper = (Inner[0] >= 'a' && Inner[0] <= 'z') ? Inner[0] - 'a' + 'A' : Inner[0];
      if (Upper == 'B' || Upper == 'Q' || Upper == 'U')
        Kind = Upper;
    }
    // The first two inner characters are dropped whatever they are, so "=?x?Hello?=" decodes
    // "llo".
    std::string Encoded = Inner.size() >= 2 ? Inner.substr(2) : "";
    std::string Replacement;
    if (Kind == 'B') {
      std::string Buffer(Encoded.size(), '\0');
      // The buffer is as long as the encoded text; the unit tests check that DecodeBase64 writes
      // nothing past that length.
      Replacement = CutAtZero(Buffer.substr(0, DecodeBase64(Encoded, Buffer.data())));
    } else if (Kind == 'U') {
      char Buffer[45];
      const int Count = DecodeUULine(Encoded, Buffer);
      // DecodeUULine can return a count above 45, as the unit tests show, so the copy is clamped
      // to the buffer.
      Replacement = CutAtZero(std::string(Buffer, Count < 45 ? Count : 45));
    } else {
      for (char& Ch : Encoded)
        if (Ch == '_')
          Ch = ' ';
      Replacement = ReferenceQuotedPrintable(Encoded);
    }
    // The replacement is spliced in and the loop starts over. Decoded text can therefore form a
    // new word with the text before or after it.
    R = R.substr(0, P) + Replacement + R.substr(E + 2);
  }
}

// Standard base64 with '=' padding: each group of three bytes is packed into 24 bits and written
// as four six-bit letters, so "a" gives "YQ==".
std::string EncodeBase64(const std::string& S) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  for (std::size_t I = 0; I < S.size(); I += 3) {
    unsigned V = static_cast<unsigned char>(S[I]) << 16;
    if (I + 1 < S.size())
      V |= static_cast<unsigned char>(S[I + 1]) << 8;
    if (I + 2 < S.size())
      V |= static_cast<unsigned char>(S[I + 2]);
    Out += Alphabet[(V >> 18) & 63];
    Out += Alphabet[(V >> 12) & 63];
    Out += I + 1 < S.size() ? Alphabet[(V >> 6) & 63] : '=';
    Out += I + 2 < S.size() ? Alphabet[V & 63] : '=';
  }
  return Out;
}

std::string EncodeUU(const std::string& S) {
  // The first character is 0x20 plus the byte count, so 45 bytes give 'M'. The only caller cuts S
  // to at most 45 bytes.
  std::string Out(1, static_cast<char>(0x20 + S.size()));
  for (std::size_t I = 0; I < S.size(); I += 3) {
    unsigned V = static_cast<unsigned char>(S[I]) << 16;
    if (I + 1 < S.size())
      V |= static_cast<unsigned char>(S[I + 1]) << 8;
    if (I + 2 < S.size())
      V |= static_cast<unsigned char>(S[I + 2]);
    for (int Shift = 18; Shift >= 0; Shift -= 6) {
      const unsigned Six = (V >> Shift) & 63;
      Out += Six == 0 ? '`' : static_cast<char>(0x20 + Six);
    }
  }
  return Out;
}

// Texts rich in the marks that the decoder looks for, with nested encoded words whose decoded
// text forms new words, also together with the text around them.
class TextGenerator {
public:
  // Without uuencode, no piece names the 'U' kind, so that long joined texts rarely raise.
  explicit TextGenerator(unsigned Seed, bool WithUuencode = true)
      : FRandom(Seed), FWithUuencode(WithUuencode) {
    // The pieces are the decoder's marks, kind letters, escapes, line breaks, a zero byte and
    // ready-made words, so random joins often form or break words.
    static const std::string AllPieces[] = {
        "=?",   "?=",    "?",           "=",    "_",        "=41",    "=3D",    "=3F",     "=3d",
        "=00",  "Q?",    "B?",          "U?",   "q?",       "b?",     "u?",     "X?",      "x",
        "a",    " ",     "  ",          "\r\n", "\r",       "\n",     "=\r\n",  "YQ==",    "PT95",
        "P3k/", "#0V%T", "`",           "\0"s,  "=?x?Q?",   "=?x?B?", "=?x?U?", "=?cs?q?", "?=?",
        "\t",   "\xE9",  "=?x?Q?=41?=", "M",    "=?x?U?a?="};
    for (const std::string& Piece : AllPieces)
      if (WithUuencode || Piece.find_first_of("Uu") == std::string::npos)
        FPieces.push_back(Piece);
  }

  // Joins up to 11 items. Each item is a piece eight times in ten; otherwise it is an encoded word
  // around a recursive call, and nesting stops at depth 3.
  std::string Next(int Depth = 0) {
    std::string Out;
    const int Count = Pick(12);
    for (int I = 0; I < Count; ++I) {
      const int Choice = Pick(10);
      if (Choice < 8 || Depth >= 3) {
        Out += FPieces[Pick(FPieces.size())];
        continue;
      }
      const std::string Inner = Next(Depth + 1);
      switch (Pick(4)) {
      case 0:
        Out += "=?x?Q?" + EncodeQ(Inner) + "?=";
        break;
      case 1:
        Out += "=?x?B?" + EncodeBase64(Inner) + "?=";
        break;
      case 2:
        // A uuencoded line holds at most 45 bytes, so longer inner text is cut. Without uuencode
        // this choice adds nothing.
        if (FWithUuencode)
          Out += "=?x?U?" + EncodeUU(Inner.substr(0, 45)) + "?=";
        break;
      default:
        // The lower-case kind and the extra piece in front give decoded text that can start with a
        // mark and join the text around the word.
        Out += "=?x?b?" + EncodeBase64(FPieces[Pick(FPieces.size())] + Inner) + "?=";
        break;
      }
    }
    return Out;
  }

private:
  int Pick(std::size_t Limit) {
    // Returns a value from 0 to Limit - 1, so Limit must be at least 1.
    return std::uniform_int_distribution<int>(0, static_cast<int>(Limit) - 1)(FRandom);
  }

  // Escapes some characters, sometimes leaving a mark raw so that a word ends early.
  std::string EncodeQ(const std::string& S) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Out;
    for (char Ch : S) {
      const bool Special = Ch == '=' || Ch == '?' || Ch == '_' || Ch == ' ' || Ch == '\0';
      // Seven in eight special characters are escaped with capital hex, which the decoder's
      // capital-only check turns back into bytes.
      if (Special && Pick(8) != 0) {
        const unsigned char B = static_cast<unsigned char>(Ch);
        Out += '=';
        Out += Hex[B >> 4];
        Out += Hex[B & 15];
      } else {
        Out += Ch;
      }
    }
    return Out;
  }

  std::mt19937 FRandom;
  bool FWithUuencode;
  std::vector<std::string> FPieces;
};

struct Outcome {
  bool Raised = false;
  std::string Text;
  bool operator==(const Outcome&) const = default;
};

template <typename Decoder> Outcome Capture(Decoder Decode, const std::string& Input) {
  Outcome Result;
  try {
    Result.Text = Decode(Input);
  } catch (const Exception& E) {
    Result.Raised = true;
    Result.Text = E.Message();
  }
  return Result;
}

std::string Printable(const std::string& S) {
  std::string Out;
  for (char Ch : S) {
    const unsigned char B = static_cast<unsigned char>(Ch);
    if (B >= 0x20 && B < 0x7F && Ch != '\\') {
      Out += Ch;
    } else {
      static const char Hex[] = "0123456789ABCDEF";
      Out += "\\x";
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

TEST(HeaderDecoderDifferentialTest, SameResultsAsStepByStepVersion) {
  TextGenerator Generator(20030825);
  int Raised = 0;
  int Changed = 0;
  for (int I = 0; I < 5000; ++I) {
    const std::string Input = Generator.Next();
    const Outcome Expected = Capture(ReferenceDecodeHeaderText, Input);
    const Outcome Actual = Capture(DecodeHeaderText, Input);
    ASSERT_EQ(Expected, Actual) << "input " << Printable(Input) << "\nexpected "
                                << Printable(Expected.Text) << "\nactual   "
                                << Printable(Actual.Text);
    Raised += Expected.Raised ? 1 : 0;
    // Counts results that did not raise and differ from the trimmed input, that is, inputs where
    // some decoding happened.
    Changed += !Expected.Raised && Expected.Text != TrimSpaces(Input) ? 1 : 0;
  }
  // The inputs must exercise both the raising and the decoding paths.
  EXPECT_GT(Raised, 100);
  EXPECT_GT(Changed, 1000);
}

TEST(HeaderDecoderDifferentialTest, SameResultsOnLongTexts) {
  TextGenerator Generator(1899, false);
  int Raised = 0;
  for (int I = 0; I < 20; ++I) {
    std::string Input;
    while (Input.size() < 20000)
      Input += Generator.Next();
    const Outcome Expected = Capture(ReferenceDecodeHeaderText, Input);
    ASSERT_EQ(Expected, Capture(DecodeHeaderText, Input)) << "long input " << I;
    Raised += Expected.Raised ? 1 : 0;
  }
  // Without uuencode the joined texts seldom raise, so most long inputs reach the text comparison.
  EXPECT_LT(Raised, 10);
}

TEST(HeaderDecoderDifferentialTest, HandPickedJoins) {
  const std::string Inputs[] = {
      // A replacement starting with '?' right after a '=' forms a word with it.
      "a==?x?B?" + EncodeBase64("?y?Q?Z?=") + "?=",
      "==?x?B?" + EncodeBase64("?") + "?=?y?Q?Z?=",
      "=?x?B?" + EncodeBase64("=") + "?=?y?Q?Z?=",
      "=?x?B?" + EncodeBase64("=?y?Q?") + "?=abc?= tail",
      "=?x?Q?"
      "?==?x?Q?=3F?=x?Q?y?=",
      "=?x?Q?a?=?=?=?=",
      "=?=?=?=?",
  };
  for (const std::string& Input : Inputs)
    EXPECT_EQ(Capture(ReferenceDecodeHeaderText, Input), Capture(DecodeHeaderText, Input))
        << Printable(Input);
}

TEST(HeaderDecoderDifferentialTest, QuotedPrintableSameAsStepByStepVersion) {
  std::mt19937 Random(1899);
  // '=' appears three times so that escapes and soft breaks are frequent; 'd' gives lower-case
  // escapes that must stay.
  const char Alphabet[] = {'=', '=', '=', '4', '1', 'A', 'D', '3', 'd', '\r', '\n', 'x', ' '};
  for (int I = 0; I < 5000; ++I) {
    std::string Input;
    const int Length = std::uniform_int_distribution<int>(0, 24)(Random);
    for (int J = 0; J < Length; ++J)
      Input += Alphabet[std::uniform_int_distribution<int>(0, sizeof Alphabet - 1)(Random)];
    ASSERT_EQ(ReferenceQuotedPrintable(Input), DecodeQuotedPrintable(Input)) << Printable(Input);
  }
}

} // namespace
