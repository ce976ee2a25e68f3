#include "platform/TextLines.h"

// Scans once, cutting a line at each CR or LF and taking the LF that follows a CR.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  std::size_t I = 0;
  while (I < Text.size()) {
    char C = Text[I];
    if (C != '\r' && C != '\n') {
      ++I;
      continue;
    }
    Lines.push_back(Text.substr(Start, I - Start));
    ++I;
    if (C == '\r' && I < Text.size() && Text[I] == '\n')
      ++I;
    Start = I;
  }
  // Text without a final break keeps its last line: "a\r\nb" gives "a" and "b".
  if (Start < Text.size())
    Lines.push_back(Text.substr(Start));
  return Lines;
}
