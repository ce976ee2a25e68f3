/*
 * Splits a list whose items are separated by commas or blanks (bytes 1 to 32) and may be
 * double-quoted, with "" for a quote, and quotes a value that holds a comma or blank or starts
 * with a quote. Example: a b,"c ""d""" gives a, b and c "d".
 */
#include "settings/CommaText.h"

namespace {

bool IsBlank(unsigned char C) {
  return C >= 1 && C <= 32;
}

} // namespace

std::vector<std::string> SplitCommaText(const std::string& Text) {
  // Only the part before a zero byte counts.
  const size_t End = Text.find('\0') == std::string::npos ? Text.size() : Text.find('\0');
  auto At = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
  std::vector<std::string> Items;
  size_t P = 0;
  while (P < End && IsBlank(At(P)))
    ++P;
  while (P < End) {
    std::string Item;
    // A quoted item without its closing quote takes the rest of the text.
    if (Text[P] == '"') {
      ++P;
      while (P < End) {
        if (Text[P] == '"') {
          if (P + 1 < End && Text[P + 1] == '"') {
            Item.push_back('"');
            P += 2;
            continue;
          }
          ++P;
          break;
        }
        Item.push_back(Text[P++]);
      }
    } else {
      size_t Start = P;
      while (P < End && Text[P] != ',' && At(P) > 32)
        ++P;
      Item.assign(Text, Start, P - Start);
    }
    Items.push_back(std::move(Item));
    while (P < End && IsBlank(At(P)))
      ++P;
    // Only one comma is consumed per item, so "a,,b" yields an empty item between a and b.
    if (P < End && Text[P] == ',') {
      ++P;
      while (P < End && IsBlank(At(P)))
        ++P;
    }
  }
  return Items;
}

std::string QuoteCommaItem(const std::string& Value) {
  // An unquoted value starting with a quote would be read back as a quoted item.
  bool NeedsQuotes = !Value.empty() && Value[0] == '"';
  for (char Ch : Value)
    if (Ch == ',' || static_cast<unsigned char>(Ch) <= 32)
      NeedsQuotes = true;
  if (!NeedsQuotes)
    return Value;
  std::string Quoted = "\"";
  for (char Ch : Value) {
    if (Ch == '"')
      Quoted.push_back('"');
    Quoted.push_back(Ch);
  }
  Quoted.push_back('"');
  return Quoted;
}
