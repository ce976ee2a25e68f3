#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One element of a server response: an atom (numbers and flags included), a string (quoted or
// a literal, either way its bytes), NIL, or a parenthesised list of further elements.
struct TImapValue {
  enum class TKind { Atom, String, Nil, List };
  TKind Kind = TKind::Atom;
  std::string Text;
  std::vector<TImapValue> Items;

  // An atom equal to Name but for the case of ASCII letters.
  bool IsAtom(const char* Name) const;
  // An atom of decimal digits that fits 32 bits unsigned (message numbers, UIDs, sizes fit).
  bool Number(std::uint32_t& Value) const;
  // An atom or a string: the forms a mailbox name or a flag may take.
  bool IsText() const { return Kind == TKind::Atom || Kind == TKind::String; }
};
