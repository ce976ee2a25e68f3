#pragma once

#include <string_view>

// Letter case of the program's byte strings: only the ASCII letters have a case. Every other
// byte, those of the upper half included, stays as it is whatever the C library's locale says,
// so that names compare the same on every system.

// Works on char and on the wider code points of registry names alike.
template <class TChar> constexpr TChar AsciiUpper(TChar C) {
  return C >= TChar('a') && C <= TChar('z') ? TChar(C - TChar('a') + TChar('A')) : C;
}

// Equal but for the case of ASCII letters; a zero byte is an ordinary byte here.
inline bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size())
    return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (AsciiUpper(A[I]) != AsciiUpper(B[I]))
      return false;
  return true;
}

// Text begins with Prefix, but for the case of ASCII letters.
inline bool StartsWithTextAscii(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextAscii(Text.substr(0, Prefix.size()), Prefix);
}
