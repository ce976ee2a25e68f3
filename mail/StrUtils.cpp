/*
 * Implements the blank trimming and the integer conversion declared beside it. StrToIntDef and
 * StrToInt differ only in what they do when TryStrToInt fails, and IsDottedNumber applies
 * TryStrToInt to each dot-separated piece.
 */
#include "mail/StrUtils.h"

#include "platform/Exception.h"
#include "platform/HexDigit.h"

std::string TrimSpaces(const std::string& S) {
  size_t First = S.find_first_not_of(' ');
  if (First == std::string::npos)
    return std::string();
  size_t Last = S.find_last_not_of(' ');
  return S.substr(First, Last - First + 1);
}

bool TryStrToInt(const std::string& S, std::int32_t& Value) {
  size_t I = 0;
  while (I < S.size() && S[I] == ' ')
    ++I;
  if (I == S.size())
    return false;

  size_t HexStart = std::string::npos;
  if (S[I] == '$' || S[I] == 'x' || S[I] == 'X')
    HexStart = I + 1;
  else if (S[I] == '0' && I + 1 < S.size() && (S[I + 1] == 'x' || S[I + 1] == 'X'))
    HexStart = I + 2;

  if (HexStart != std::string::npos) {
    // Digits counts everything after the prefix, so any trailing character must itself be a hex
    // digit; "$FFFFFFFF" reads as -1 and a ninth digit is refused.
    size_t Digits = S.size() - HexStart;
    if (Digits == 0 || Digits > 8)
      return false;
    std::uint32_t V = 0;
    for (size_t J = HexStart; J < S.size(); ++J) {
      int D = HexDigit(S[J]);
      if (D < 0)
        return false;
      V = (V << 4) | static_cast<std::uint32_t>(D);
    }
    Value = static_cast<std::int32_t>(V);
    return true;
  }

  bool Negative = false;
  if (S[I] == '-' || S[I] == '+') {
    Negative = S[I] == '-';
    ++I;
  }
  if (I == S.size())
    return false;
  std::int64_t V = 0;
  for (; I < S.size(); ++I) {
    if (S[I] < '0' || S[I] > '9')
      return false;
    V = V * 10 + (S[I] - '0');
    // The bound is 2147483648, one above the largest int32, so "-2147483648" survives the loop and
    // only its positive form is refused by the check below; the bound also keeps V from growing on
    // long digit runs.
    if (V > 2147483648LL)
      return false;
  }
  if (Negative)
    V = -V;
  if (V > 2147483647LL)
    return false;
  Value = static_cast<std::int32_t>(V);
  return true;
}

std::int32_t StrToIntDef(const std::string& S, std::int32_t Default) {
  std::int32_t V;
  return TryStrToInt(S, V) ? V : Default;
}

std::int32_t StrToInt(const std::string& S) {
  std::int32_t V;
  if (!TryStrToInt(S, V))
    throw Exception("'" + S + "' is not a valid integer value");
  return V;
}

// Example: "1.2.3" is true; "1..2", a trailing dot and "-1" are false, because an empty or
// negative piece fails; "$A.1" is true, since pieces may be hexadecimal.
bool IsDottedNumber(const std::string& S) {
  size_t Start = 0;
  while (true) {
    size_t Dot = S.find('.', Start);
    std::string Piece = S.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
    std::int32_t V;
    if (!TryStrToInt(Piece, V) || V < 0)
      return false;
    if (Dot == std::string::npos)
      return true;
    Start = Dot + 1;
  }
}
