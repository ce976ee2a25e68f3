/*
 * Keeps a part's header as separate lines and looks fields up in them. FindHeaderLine picks the
 * line by a case-blind prefix, ExtractFieldValue cuts the value out of it, and GetFieldValue
 * strips one more pair of quotes or apostrophes. A part deletes its sub-parts itself, since the
 * list holds only pointers.
 */
#include "mail/MailPart.h"

#include "mail/StrUtils.h"
#include "platform/AsciiCase.h"

namespace {

bool IsQuoteOrApostrophe(char C) {
  return C == '"' || C == '\'';
}

} // namespace

TMailPart::~TMailPart() {
  FreeSubParts();
}

void TMailPart::SetHeaderText(const std::string& Text) {
  FHeader = SplitLines(Text);
}

void TMailPart::FreeSubParts() {
  for (int I = 0; I < FSubParts.Count(); ++I)
    delete FSubParts.Items(I);
  FSubParts.Clear();
}

void TMailPart::ClearContent() {
  FHeader.clear();
  FRawData.clear();
  FDecodedData.clear();
}

int FindHeaderLine(const std::vector<std::string>* Lines, const std::string& Prefix,
                   int Occurrence) {
  if (Lines == nullptr)
    return -1;
  int Matches = 0;
  for (std::size_t Index = 0; Index < Lines->size(); ++Index) {
    const std::string& Line = (*Lines)[Index];
    // The prefix that GetFieldValue passes ends in the colon, so a line such as "Subject :" with a
    // blank before the colon does not match.
    if (!StartsWithTextAscii(Line, Prefix))
      continue;
    if (Matches == Occurrence)
      return static_cast<int>(Index);
    ++Matches;
  }
  return -1;
}

std::string ExtractFieldValue(const std::string& Line) {
  bool Quoted = false;
  bool InValue = false;
  std::string Value;
  for (char C : Line) {
    // The quote toggle runs before the colon test, so a colon inside quotes in the name part does
    // not start the value; quotes inside the value are kept until the final strip.
    if (C == '"')
      Quoted = !Quoted;
    if (!InValue) {
      if (C == ':' && !Quoted)
        InValue = true;
      continue;
    }
    if (C == ';' && !Quoted)
      break;
    Value += C;
  }
  Value = TrimSpaces(Value);
  if (!Value.empty() && Value.front() == '"' && Value.back() == '"')
    Value = Value.size() >= 2 ? Value.substr(1, Value.size() - 2) : std::string();
  return Value;
}

std::string TMailPart::GetFieldValue(const std::string& FieldName) const {
  std::string Result;
  int Index = FindHeaderLine(&FHeader, FieldName + ":", 0);
  if (Index >= 0)
    Result = TrimSpaces(ExtractFieldValue(FHeader[static_cast<std::size_t>(Index)]));
  if (Result.size() > 2 && IsQuoteOrApostrophe(Result.front()) &&
      IsQuoteOrApostrophe(Result.back()))
    Result = Result.substr(1, Result.size() - 2);
  return Result;
}
