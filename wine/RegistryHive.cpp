/*
 * Holds the text of a Wine registry hive and answers each question by scanning that text again
 * rather than building a tree. Walk drives every scan: it finds section headers and value lines,
 * decodes their escaped names through ParseName into case-folded code-point strings, and reports
 * each value with the byte range its lines take. HasKey compares sections, DeleteValue erases the
 * reported ranges from the text in memory, and SaveToFile writes that text back.
 */
#include "wine/RegistryHive.h"

#include "platform/AsciiCase.h"
#include "platform/Files.h"
#include "platform/HexDigit.h"

#include <functional>
#include <utility>
#include <vector>

namespace {

const std::string Signature = "WINE REGISTRY Version 2";

// Names are compared as code points (a byte of a name given here is its Latin-1 code point),
// with only the ASCII letters folded.
using TName = std::u32string;

TName FoldedName(const std::string& Bytes) {
  TName Name;
  // "Software" becomes "SOFTWARE", while a byte above 0x7F keeps its own code point, since only
  // ASCII letters fold.
  for (unsigned char C : Bytes)
    Name += AsciiUpper<char32_t>(C);
  return Name;
}

TName FoldedKey(const std::string& Key) {
  std::string Trimmed = Key;
  while (!Trimmed.empty() && Trimmed.back() == '\\')
    Trimmed.pop_back();
  return FoldedName(Trimmed);
}

// Decodes an escaped name that starts at Pos and ends before the unescaped Terminator on the
// same line. Returns false when the line ends first; Pos is left after the terminator.
bool ParseName(const std::string& Text, std::size_t& Pos, std::size_t LineEnd, char Terminator,
               TName& Name) {
  Name.clear();
  while (Pos < LineEnd) {
    char C = Text[Pos++];
    if (C == Terminator)
      return true;
    // A backslash that is the last character of the line is kept as itself.
    if (C != '\\' || Pos >= LineEnd) {
      Name += AsciiUpper<char32_t>(static_cast<unsigned char>(C));
      continue;
    }
    char E = Text[Pos++];
    switch (E) {
    case 'n':
      Name += U'\n';
      break;
    case 'r':
      Name += U'\r';
      break;
    case 't':
      Name += U'\t';
      break;
    case 'a':
      Name += U'\a';
      break;
    case 'b':
      Name += U'\b';
      break;
    case 'e':
      Name += U'\x1b';
      break;
    case 'f':
      Name += U'\f';
      break;
    case 'v':
      Name += U'\v';
      break;
    case 'x': {
      char32_t Code = 0;
      int Digits = 0;
      // Up to four hex digits are read, so \x41 before a quote gives A, and \x with no digit
      // yields a plain x.
      while (Digits < 4 && Pos < LineEnd && HexDigit(Text[Pos]) >= 0) {
        Code = Code * 16 + static_cast<char32_t>(HexDigit(Text[Pos++]));
        ++Digits;
      }
      Name += Digits == 0 ? U'x' : AsciiUpper<char32_t>(Code);
      break;
    }
    default:
      if (E >= '0' && E <= '7') {
        char32_t Code = static_cast<char32_t>(E - '0');
        for (int Digits = 1; Digits < 3 && Pos < LineEnd && Text[Pos] >= '0' && Text[Pos] <= '7';
             ++Digits)
          Code = Code * 8 + static_cast<char32_t>(Text[Pos++] - '0');
        Name += AsciiUpper<char32_t>(Code);
      } else
        Name += AsciiUpper<char32_t>(static_cast<unsigned char>(E));
    }
  }
  return false;
}

std::size_t LineEndOf(const std::string& Text, std::size_t Start) {
  std::size_t End = Text.find('\n', Start);
  return End == std::string::npos ? Text.size() : End;
}

std::size_t NextLine(const std::string& Text, std::size_t LineEnd) {
  return LineEnd < Text.size() ? LineEnd + 1 : Text.size();
}

// Where the lines of a value whose data starts at Pos end (the start of the line after them).
// Data goes on over the next line while a line ends, outside quotes, with a backslash.
std::size_t ValueEnd(const std::string& Text, std::size_t Pos) {
  for (;;) {
    std::size_t LineEnd = LineEndOf(Text, Pos);
    bool Quoted = false;
    char Last = '\0';
    for (std::size_t I = Pos; I < LineEnd; ++I) {
      char C = Text[I];
      if (Quoted) {
        // Inside quotes a backslash skips the next character, so an escaped quote does not end the
        // string. Last stays a quote there, so a backslash inside a string never continues the
        // value.
        if (C == '\\')
          ++I;
        else if (C == '"')
          Quoted = false;
        Last = '"';
      } else if (C == '"') {
        Quoted = true;
        Last = C;
      } else if (C != ' ' && C != '\t' && C != '\r')
        Last = C;
    }
    std::size_t Next = NextLine(Text, LineEnd);
    if (Quoted || Last != '\\' || Next >= Text.size())
      return Next;
    Pos = Next;
  }
}

struct TLine {
  std::size_t Start;
  std::size_t End; // the start of the next line
};

// Walks the hive: Section(Key) for each section header, Value(Key, Name, Lines) for each
// value with the lines it takes.
void Walk(const std::string& Text, const std::function<void(const TName&)>& Section,
          const std::function<void(const TName&, const TName&, TLine)>& Value) {
  TName Key;
  bool InSection = false;
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    std::size_t LineEnd = LineEndOf(Text, Pos);
    std::size_t Next = NextLine(Text, LineEnd);
    char First = Text[Pos];
    if (First == '[') {
      std::size_t At = Pos + 1;
      // A header with no closing bracket switches sections off, so the values after it are ignored
      // until the next valid header.
      InSection = ParseName(Text, At, LineEnd, ']', Key);
      if (InSection && Section)
        Section(Key);
    } else if (InSection && (First == '"' || First == '@')) {
      TName Name;
      std::size_t At = Pos + 1;
      // @ is the default value, whose name is empty; the = must follow the name directly.
      bool Named = First == '@' || ParseName(Text, At, LineEnd, '"', Name);
      if (Named && At < LineEnd && Text[At] == '=') {
        // Jumping to ValueEnd keeps continuation lines from being read as entries of their own.
        Next = ValueEnd(Text, At + 1);
        if (Value)
          Value(Key, Name, TLine{Pos, Next});
      }
    }
    Pos = Next;
  }
}

bool IsBelow(const TName& Candidate, const TName& Key) {
  // The backslash check keeps SOFTWARE\FOOBAR from counting as below SOFTWARE\FOO.
  return Candidate.size() > Key.size() && Candidate.compare(0, Key.size(), Key) == 0 &&
         Candidate[Key.size()] == U'\\';
}

} // namespace

bool TRegistryHive::Load(std::string Bytes) {
  std::size_t FirstEnd = LineEndOf(Bytes, 0);
  std::string First = Bytes.substr(0, FirstEnd);
  if (!First.empty() && First.back() == '\r')
    First.pop_back();
  // A file without the signature is dropped, so later lookups see an empty hive.
  if (First != Signature) {
    FBytes.clear();
    return false;
  }
  FBytes = std::move(Bytes);
  return true;
}

bool TRegistryHive::LoadFromFile(const std::string& Path) {
  std::string Bytes;
  if (!ReadWholeFile(Path, Bytes)) {
    FBytes.clear();
    return false;
  }
  return Load(std::move(Bytes));
}

bool TRegistryHive::SaveToFile(const std::string& Path) const {
  return ReplaceFileAtomically(Path, FBytes, TReplaceMode::KeepExisting);
}

bool TRegistryHive::Is64Bit() const {
  std::size_t Pos = 0;
  // Only the lines before the first section are searched for the architecture mark.
  while (Pos < FBytes.size() && FBytes[Pos] != '[') {
    std::size_t LineEnd = LineEndOf(FBytes, Pos);
    std::string Line = FBytes.substr(Pos, LineEnd - Pos);
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    if (Line == "#arch=win64")
      return true;
    Pos = NextLine(FBytes, LineEnd);
  }
  return false;
}

bool TRegistryHive::HasKey(const std::string& Key) const {
  if (FBytes.empty())
    return false;
  TName Wanted = FoldedKey(Key);
  // An empty key names the root, which every loaded hive has.
  if (Wanted.empty())
    return true;
  bool Found = false;
  Walk(
      FBytes,
      [&](const TName& Section) {
        // A key counts as present when it has its own section or any section below it.
        if (Section == Wanted || IsBelow(Section, Wanted))
          Found = true;
      },
      nullptr);
  return Found;
}

int TRegistryHive::DeleteValue(const std::string& Key, const std::string& Name) {
  TName WantedKey = FoldedKey(Key);
  TName WantedName = FoldedName(Name);
  std::vector<TLine> Doomed;
  Walk(FBytes, nullptr, [&](const TName& Section, const TName& Value, TLine Lines) {
    if (Section == WantedKey && Value == WantedName)
      Doomed.push_back(Lines);
  });
  // Erasing from the last range backwards keeps the offsets of the earlier ranges valid. Every
  // duplicate of the value is removed, and the returned count says how many there were.
  for (auto It = Doomed.rbegin(); It != Doomed.rend(); ++It)
    FBytes.erase(It->Start, It->End - It->Start);
  return static_cast<int>(Doomed.size());
}
