/*
 * Matches parsed response atoms against names regardless of ASCII letter case, and reads digit
 * atoms as 32-bit unsigned numbers.
 */
#include "imap/ImapValue.h"

#include "platform/AsciiCase.h"

bool TImapValue::IsAtom(const char* Name) const {
  return Kind == TKind::Atom && SameTextAscii(Text, Name);
}

bool TImapValue::Number(std::uint32_t& Value) const {
  if (Kind != TKind::Atom || Text.empty() || Text.size() > 10)
    return false;
  std::uint64_t N = 0;
  for (char C : Text) {
    if (C < '0' || C > '9')
      return false;
    N = N * 10 + static_cast<std::uint64_t>(C - '0');
  }
  // Ten digits can exceed 32 bits, for example 4294967296, so the sum is kept in 64 bits until
  // this check.
  if (N > UINT32_MAX)
    return false;
  Value = static_cast<std::uint32_t>(N);
  return true;
}
