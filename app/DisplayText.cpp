#include "app/DisplayText.h"

std::string DisplayText(const std::string& Text) {
  if (Text.size() <= MaxDisplayText)
    return Text;
  std::size_t Cut = MaxDisplayText;
  // Never end inside a UTF-8 sequence: back off over continuation bytes to the lead byte.
  std::size_t Back = 0;
  while (Cut > 0 && Back < 3 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) {
    --Cut;
    ++Back;
  }
  std::string Shown;
  Shown.reserve(Cut + 3);
  Shown.append(Text, 0, Cut);
  Shown.append("...");
  return Shown;
}
