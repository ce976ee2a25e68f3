#include "mail/HeaderDecoder.h"

#include "mail/StrUtils.h"
#include "platform/AsciiCase.h"
#include "platform/Exception.h"

#include <cstdint>
#include <cstring>

const char UUAlphabet[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

namespace {

const char UUFormatError[] = "UUCODE message format error";
constexpr std::size_t UULineBytes = 45;
constexpr std::size_t UULineChars = 60;
constexpr int Base64Pad = 64;

bool IsUpperHexDigit(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
}

int UpperHexValue(char C) {
  return C <= '9' ? C - '0' : C - 'A' + 10;
}

// A character outside the alphabet still fills its place in a group, with the value 0.
int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z')
    return C - 'A';
  if (C >= 'a' && C <= 'z')
    return C - 'a' + 26;
  if (C >= '0' && C <= '9')
    return C - '0' + 52;
  if (C == '+')
    return 62;
  if (C == '/')
    return 63;
  if (C == '=')
    return Base64Pad;
  return 0;
}

std::string UpToZeroByte(const char* Data, std::size_t Length) {
  const void* Zero = std::memchr(Data, 0, Length);
  if (Zero != nullptr)
    Length = static_cast<std::size_t>(static_cast<const char*>(Zero) - Data);
  return std::string(Data, Length);
}

// The replacement for one encoded word, given the characters between the '?' that ends the
// charset and the closing "?=": a kind letter and '?', then the encoded text.
std::string DecodeWord(const char* Inner, std::size_t Length) {
  char Kind = 'Q';
  if (Length >= 2 && Inner[1] == '?') {
    char Letter = AsciiUpper(Inner[0]);
    if (Letter == 'B' || Letter == 'Q' || Letter == 'U')
      Kind = Letter;
  }
  std::string Encoded = Length >= 2 ? std::string(Inner + 2, Length - 2) : std::string();

  if (Kind == 'B') {
    std::string Buffer(Encoded.size(), '\0');
    std::size_t Count = DecodeBase64(Encoded, Buffer.data());
    return UpToZeroByte(Buffer.data(), Count);
  }
  if (Kind == 'U') {
    char Buffer[UULineBytes];
    int Count = DecodeUULine(Encoded, Buffer);
    std::size_t Used = static_cast<std::size_t>(Count) < UULineBytes
                           ? static_cast<std::size_t>(Count)
                           : UULineBytes;
    return UpToZeroByte(Buffer, Used);
  }
  for (char& C : Encoded)
    if (C == '_')
      C = ' ';
  return DecodeQuotedPrintable(Encoded);
}

} // namespace

std::string DecodeHeaderText(const std::string& Text) {
  constexpr std::size_t None = std::string::npos;
  // The working text lives in W as two pieces: W[0, Done) is finished text and W[Rest, N) the
  // text still to be searched; the logical text is their concatenation. Text before the first
  // "=?" never changes, so after each word the search resumes there instead of at the start;
  // the finished piece's last character is handed back first, since a replacement starting with
  // '?' can form a new "=?" with a '=' just before the word.
  std::string W = TrimSpaces(Text);
  std::size_t N = W.size();
  std::size_t Done = 0;
  std::size_t Rest = 0;

  // The first '?' at or after MarkFrom is at MarkPos (None: there is none). The look-ahead for a
  // second "?=" would otherwise rescan the same text after every word; it stays valid while
  // nothing at or after MarkFrom is rewritten.
  bool MarkValid = false;
  std::size_t MarkFrom = 0;
  std::size_t MarkPos = None;
  auto FindQuestionMark = [&](std::size_t From) {
    if (MarkValid && From >= MarkFrom && (MarkPos == None || From <= MarkPos))
      return MarkPos;
    MarkValid = true;
    MarkFrom = From;
    MarkPos = W.find('?', From);
    return MarkPos;
  };

  while (true) {
    if (Done > 0) {
      --Done;
      --Rest;
      W[Rest] = W[Done];
    }
    const std::size_t P = W.find("=?", Rest);
    if (P == None)
      break;
    std::size_t C = W.find('?', P + 2);
    if (C == None)
      C = P + 1;
    std::size_t E = W.find("?=", C + 1);
    if (E == None)
      break;
    const std::size_t E2 = FindQuestionMark(E + 1);
    if (E2 != None && E2 + 1 < N && W[E2 + 1] == '=')
      E = E2;

    const std::string Replacement = DecodeWord(W.data() + C + 1, E - C - 1);
    const std::size_t Tail = E + 2;

    std::memmove(W.data() + Done, W.data() + Rest, P - Rest);
    Done += P - Rest;
    if (Replacement.size() <= Tail - P) {
      Rest = Tail - Replacement.size();
      std::memcpy(W.data() + Rest, Replacement.data(), Replacement.size());
      // Only text before Tail was rewritten; a remembered mark before Tail is never used again.
      if (MarkFrom < Tail)
        MarkFrom = Tail;
    } else {
      // Decoding never lengthens a word; kept so that the layout can never be overrun.
      W = W.substr(0, Done) + Replacement + W.substr(Tail);
      N = W.size();
      Rest = Done;
      MarkValid = false;
    }
  }
  W.erase(Done, Rest - Done);
  return W;
}

std::string DecodeQuotedPrintable(const std::string& Text) {
  // In place: W[0, Out) is decoded text, W[In, N) the text still to read (Out <= In). Backing up
  // after a soft line break moves decoded characters back in front of the unread text.
  std::string W = Text;
  const std::size_t N = W.size();
  std::size_t Out = 0;
  std::size_t In = 0;
  auto BackUp = [&](std::size_t Count) {
    if (Count > Out)
      Count = Out;
    std::memmove(W.data() + In - Count, W.data() + Out - Count, Count);
    Out -= Count;
    In -= Count;
  };

  while (In < N) {
    if (W[In] != '=') {
      W[Out++] = W[In++];
      continue;
    }
    const std::size_t After = N - In - 1;
    if (After == 0) {
      In = N;
      break;
    }
    if (After == 1) {
      W[Out++] = W[In++];
      W[Out++] = W[In++];
      break;
    }
    const char C1 = W[In + 1];
    const char C2 = W[In + 2];
    if (IsUpperHexDigit(C1) && IsUpperHexDigit(C2)) {
      W[Out++] = static_cast<char>(UpperHexValue(C1) * 16 + UpperHexValue(C2));
      In += 3;
    } else if ((C1 == '\r' && C2 == '\n') || (C1 == '\n' && C2 == '\r')) {
      In += 3;
      BackUp(2);
    } else if (C1 == '\r' || C1 == '\n') {
      In += 2;
      BackUp(1);
    } else {
      W[Out++] = W[In++];
    }
  }
  // A walk that ended early leaves the unread rest as it is.
  std::memmove(W.data() + Out, W.data() + In, N - In);
  W.resize(Out + (N - In));
  return W;
}

std::size_t DecodeBase64(const std::string& Text, char* Buffer) {
  std::size_t Written = 0;
  int S[4];
  int Filled = 0;
  for (char Ch : Text) {
    S[Filled++] = Base64Value(Ch);
    if (Filled < 4)
      continue;
    Filled = 0;
    int Count = 3;
    if (S[0] == Base64Pad)
      Count = 0;
    if (S[2] == Base64Pad) {
      S[2] = 0;
      S[3] = 0;
      Count = 1;
    } else if (S[3] == Base64Pad) {
      S[3] = 0;
      Count = 2;
    }
    const char Bytes[3] = {static_cast<char>((S[0] * 4 + S[1] / 16) % 256),
                           static_cast<char>(((S[1] % 16) * 16 + S[2] / 4) % 256),
                           static_cast<char>(((S[2] % 4) * 64 + S[3]) % 256)};
    for (int I = 0; I < Count; ++I)
      Buffer[Written++] = Bytes[I];
  }
  return Written;
}

int UUCharValue(char C) {
  if (C == '`' || C == ' ')
    return 0;
  if (C >= 0x21 && C <= 0x5F)
    return C - 0x20;
  throw Exception(UUFormatError);
}

int DecodeUULine(const std::string& Line, char* Buffer) {
  if (Line.empty())
    return 0;
  const int Count = UUCharValue(Line[0]);
  std::size_t DataChars = Line.size() - 1;
  if (DataChars > UULineChars)
    DataChars = UULineChars;
  std::uint8_t Values[UULineChars] = {};
  for (std::size_t I = 0; I < DataChars; ++I)
    Values[I] = static_cast<std::uint8_t>(UUCharValue(Line[I + 1]));
  // A full line must carry all its characters; missing ones are outside the alphabet.
  if (Count == static_cast<int>(UULineBytes) && DataChars < UULineChars)
    throw Exception(UUFormatError);
  // 60 six-bit values make exactly 45 bytes; values past the data are 0.
  for (std::size_t I = 0; I < UULineBytes; ++I) {
    const std::uint8_t* V = Values + (I / 3) * 4;
    switch (I % 3) {
    case 0:
      Buffer[I] = static_cast<char>((V[0] << 2) | (V[1] >> 4));
      break;
    case 1:
      Buffer[I] = static_cast<char>(((V[1] & 0x0F) << 4) | (V[2] >> 2));
      break;
    default:
      Buffer[I] = static_cast<char>(((V[2] & 0x03) << 6) | V[3]);
      break;
    }
  }
  return Count;
}
