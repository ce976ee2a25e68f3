/*
 * Buffers server bytes, cuts them into whole responses and parses each one. FrameResponse finds a
 * response's end by following its CR LF lines and the literals they announce, and enforces the
 * line, response and literal limits. Take hands the framed bytes to TResponseParser, which fills a
 * TImapResponse; the bytes are erased from the buffer only when parsing succeeds. Every error goes
 * through Fail, which empties the buffer and latches FError, so Feed and Take do nothing until
 * Reset.
 */
#include "imap/ImapResponseReader.h"

#include "platform/AsciiCase.h"

#include <algorithm>

namespace {

using TError = TImapResponseReader::TError;

std::string Upper(std::string Text) {
  for (char& C : Text)
    C = AsciiUpper(C);
  return Text;
}

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Parses one response whose extent the framing found: every literal in it is whole.
class TResponseParser {
public:
  // End is the framed response's length from the start of Text, and the parser never reads at or
  // past it.
  TResponseParser(const std::string& Text, std::size_t End, int MaxDepth)
      : FText(Text), FEnd(End), FMaxDepth(MaxDepth) {}

  TError Parse(TImapResponse& R) {
    R = TImapResponse();
    R.Bytes = FEnd;
    if (Peek() == '+') {
      ++FPos;
      R.Kind = TImapResponse::TKind::Continuation;
      if (Peek() == ' ')
        ++FPos;
      return RestOfLineAsText(R.Text);
    }
    if (Peek() == '*') {
      ++FPos;
      R.Kind = TImapResponse::TKind::Untagged;
      if (!Space())
        return TError::Malformed;
      return ParseUntagged(R);
    }
    R.Kind = TImapResponse::TKind::Tagged;
    // A tag is an atom without '+'. A tagged status may only be OK, NO or BAD; PREAUTH and BYE are
    // accepted only untagged.
    if (!Atom(R.Tag, false) || R.Tag.find('+') != std::string::npos || !Space())
      return TError::Malformed;
    std::string Word;
    if (!Atom(Word, false))
      return TError::Malformed;
    R.Status = Upper(Word);
    if (R.Status != "OK" && R.Status != "NO" && R.Status != "BAD")
      return TError::Malformed;
    return ParseStatusRest(R);
  }

private:
  // Past the end this returns '\0'. That is no atom character, digit, space or bracket, so every
  // reader stops there.
  char Peek() const { return FPos < FEnd ? FText[FPos] : '\0'; }
  bool AtLineEnd() const {
    return FPos + 1 < FEnd && FText[FPos] == '\r' && FText[FPos + 1] == '\n';
  }
  bool Space() {
    if (Peek() != ' ')
      return false;
    ++FPos;
    return true;
  }
  // The response ends here, with its final CR LF.
  bool AtEnd() const { return FPos + 2 == FEnd && AtLineEnd(); }

  // Controls, DEL, space, parentheses, '{' and '"' end an atom. ']' ends it only inside a response
  // code, where it closes the code.
  static bool AtomChar(char C, bool InCode) {
    const unsigned char U = static_cast<unsigned char>(C);
    if (U < 0x20 || U == 0x7F)
      return false;
    switch (C) {
    case ' ':
    case '(':
    case ')':
    case '{':
    case '"':
      return false;
    case ']':
      return !InCode;
    default:
      return true;
    }
  }

  // An atom; a '[' inside it opens a section that runs to its ']', spaces and parentheses
  // included (BODY[HEADER.FIELDS (SUBJECT)]).
  bool Atom(std::string& Out, bool InCode) {
    const std::size_t Start = FPos;
    while (FPos < FEnd) {
      char C = FText[FPos];
      // Inside a code, '[' is a plain character. Elsewhere the section scan stops at a line end,
      // so an unclosed section fails the whole atom; "BODY[HEADER.FIELDS (SUBJECT)]" reads as one
      // 29-character atom.
      if (C == '[' && !InCode) {
        std::size_t Close = FPos + 1;
        while (Close < FEnd && FText[Close] != ']' && FText[Close] != '\r' && FText[Close] != '\n')
          ++Close;
        if (Close >= FEnd || FText[Close] != ']')
          return false;
        FPos = Close + 1;
        continue;
      }
      if (!AtomChar(C, InCode))
        break;
      ++FPos;
    }
    // An empty atom is a failure, so a value cannot start with ')' or a space.
    if (FPos == Start)
      return false;
    Out.assign(FText, Start, FPos - Start);
    return true;
  }

  bool Quoted(std::string& Out) {
    ++FPos;
    while (FPos < FEnd) {
      char C = FText[FPos++];
      if (C == '"')
        return true;
      if (C == '\r' || C == '\n' || C == '\0')
        return false;
      if (C == '\\') {
        if (FPos >= FEnd || (FText[FPos] != '"' && FText[FPos] != '\\'))
          return false;
        C = FText[FPos++];
      }
      Out += C;
    }
    return false;
  }

  // "{n}" CR LF and n bytes; the framing has checked that they are all there.
  bool Literal(std::string& Out) {
    ++FPos;
    std::size_t Count = 0;
    const std::size_t Start = FPos;
    // At most 19 digits are read, which keeps Count within a 64-bit size_t. A 20th digit leaves
    // Peek on a digit instead of '}', and the literal is rejected.
    while (IsDigit(Peek()) && FPos - Start < 19) {
      Count = Count * 10 + static_cast<std::size_t>(Peek() - '0');
      ++FPos;
    }
    if (FPos == Start || Peek() != '}')
      return false;
    ++FPos;
    if (!AtLineEnd())
      return false;
    FPos += 2;
    if (Count > FEnd - FPos)
      return false;
    Out.assign(FText, FPos, Count);
    FPos += Count;
    return true;
  }

  TError Value(TImapValue& V, int Depth, bool InCode) {
    const char C = Peek();
    if (C == '(') {
      // Depth counts the lists already open. With MaxDepth 2, "((x))" is accepted, and the third
      // list in "(((x)))" fails at depth 2 with TooDeep.
      if (Depth >= FMaxDepth)
        return TError::TooDeep;
      ++FPos;
      V.Kind = TImapValue::TKind::List;
      if (Peek() == ')') {
        ++FPos;
        return TError::None;
      }
      for (;;) {
        V.Items.emplace_back();
        TError E = Value(V.Items.back(), Depth + 1, InCode);
        if (E != TError::None)
          return E;
        if (Peek() == ')') {
          ++FPos;
          return TError::None;
        }
        if (!Space())
          return TError::Malformed;
      }
    }
    if (C == '"') {
      V.Kind = TImapValue::TKind::String;
      return Quoted(V.Text) ? TError::None : TError::Malformed;
    }
    if (C == '{') {
      V.Kind = TImapValue::TKind::String;
      return Literal(V.Text) ? TError::None : TError::Malformed;
    }
    if (!Atom(V.Text, InCode))
      return TError::Malformed;
    // NIL in any letter case becomes Nil with empty text, while a quoted "NIL" stays a String.
    V.Kind = SameTextAscii(V.Text, "NIL") ? TImapValue::TKind::Nil : TImapValue::TKind::Atom;
    if (V.Kind == TImapValue::TKind::Nil)
      V.Text.clear();
    return TError::None;
  }

  // Values separated by single spaces up to the response's end.
  TError Values(std::vector<TImapValue>& Out) {
    // Each value needs exactly one space before it. A trailing space before CR LF, or a double
    // space, leaves Value on a non-atom character and fails.
    while (!AtEnd()) {
      if (!Space())
        return TError::Malformed;
      Out.emplace_back();
      TError E = Value(Out.back(), 0, false);
      if (E != TError::None)
        return E;
    }
    return TError::None;
  }

  // The rest of the one line: a status text may hold no literal.
  TError RestOfLineAsText(std::string& Out) {
    const std::size_t Line = FText.find("\r\n", FPos);
    // The first CR LF must be the response's own end, so a literal in the text fails. When none is
    // found, npos + 2 wraps to 1, which never equals FEnd, and that fails too.
    if (Line + 2 != FEnd)
      return TError::Malformed;
    Out.assign(FText, FPos, Line - FPos);
    FPos = FEnd;
    return TError::None;
  }

  TError ParseUntagged(TImapResponse& R) {
    std::string Word;
    if (!Atom(Word, false))
      return TError::Malformed;
    TImapValue Probe;
    Probe.Text = Word;
    // A leading number is the message number, as in "* 4 EXISTS". A word that starts with a digit
    // but that Number rejects is malformed.
    if (Probe.Number(R.Number)) {
      R.HasNumber = true;
      if (!Space() || !Atom(Word, false))
        return TError::Malformed;
    } else if (IsDigit(Word[0])) {
      return TError::Malformed;
    }
    Word = Upper(Word);
    // A numbered response is never a status, so "* 3 OK" is data named OK.
    if (!R.HasNumber &&
        (Word == "OK" || Word == "NO" || Word == "BAD" || Word == "PREAUTH" || Word == "BYE")) {
      R.Status = Word;
      return ParseStatusRest(R);
    }
    R.Name = Word;
    return Values(R.Data);
  }

  // After the status word: nothing, or a space and [code] and text.
  TError ParseStatusRest(TImapResponse& R) {
    if (AtEnd())
      return TError::None;
    if (!Space())
      return TError::Malformed;
    if (Peek() == '[') {
      const std::size_t Open = FPos;
      const std::size_t Line = FText.find("\r\n", FPos);
      const std::size_t Close = FText.find(']', FPos);
      // The ']' must lie on the first line; one found only past the CR LF means the code is not
      // closed.
      if (Close == std::string::npos || Close > Line)
        return TError::Malformed;
      // CodeText holds everything between the brackets, for example "UIDVALIDITY 7".
      R.CodeText.assign(FText, Open + 1, Close - Open - 1);
      ++FPos;
      std::string Name;
      if (!Atom(Name, true))
        return TError::Malformed;
      R.Code = Upper(Name);
      // Arguments that do not read as values leave the code as text only.
      std::vector<TImapValue> Args;
      bool Readable = true;
      while (Readable && Peek() == ' ') {
        ++FPos;
        Args.emplace_back();
        TError E = Value(Args.back(), 0, true);
        // TooDeep ends the parse even inside a code; any other failure only marks the arguments
        // unreadable.
        if (E == TError::TooDeep)
          return E;
        // A quoted argument holding ']' carries FPos past the first ']' that was found, which
        // makes the arguments unreadable.
        Readable = E == TError::None && FPos <= Close;
      }
      // Arguments are kept only when they end exactly at the ']'; "[UIDVALIDITY 7]" gives CodeArgs
      // {7}.
      if (Readable && FPos == Close)
        R.CodeArgs = std::move(Args);
      // Parsing resumes after the first ']' whether or not the arguments were kept.
      FPos = Close + 1;
      if (Peek() == ' ')
        ++FPos;
    }
    return RestOfLineAsText(R.Text);
  }

  const std::string& FText;
  const std::size_t FEnd;
  const int FMaxDepth;
  std::size_t FPos = 0;
};

} // namespace

void TImapResponseReader::Feed(const char* Data, std::size_t Count) {
  // After an error, incoming bytes are dropped until Reset.
  if (FError != TError::None)
    return;
  FBuffer.append(Data, Count);
}

void TImapResponseReader::Reset() {
  FBuffer.clear();
  FLineStart = 0;
  FScanFrom = 0;
  FError = TError::None;
}

bool TImapResponseReader::Fail(TError Why) {
  FError = Why;
  FBuffer.clear();
  // The buffer's memory is released as well. Returning false lets callers return this result
  // directly.
  FBuffer.shrink_to_fit();
  FLineStart = 0;
  FScanFrom = 0;
  return false;
}

// FLineStart is where the line being framed starts, after any literal. FScanFrom is where the CR
// LF search resumes, so bytes already searched are not searched again across Feed calls. A false
// return with no error means more bytes are needed.
bool TImapResponseReader::FrameResponse(std::size_t& End) {
  for (;;) {
    // A literal whose bytes have not all arrived puts FLineStart past the buffer's end, so framing
    // waits.
    if (FBuffer.size() < FLineStart)
      return false;
    const std::size_t Found = FBuffer.find("\r\n", std::max(FLineStart, FScanFrom));
    if (Found == std::string::npos) {
      // MaxLine bounds a single line without its literal bytes; MaxResponse bounds the whole
      // response.
      if (FBuffer.size() - FLineStart > FLimits.MaxLine)
        return Fail(TError::LineTooLong);
      if (FBuffer.size() > FLimits.MaxResponse)
        return Fail(TError::ResponseTooLarge);
      // A CR at the very end may still be followed by its LF.
      FScanFrom = FBuffer.size() > FLineStart ? FBuffer.size() - 1 : FLineStart;
      return false;
    }
    if (Found - FLineStart > FLimits.MaxLine)
      return Fail(TError::LineTooLong);
    // A line ending in "{n}" announces n bytes that follow its CR LF.
    std::size_t Open = std::string::npos;
    if (Found > FLineStart && FBuffer[Found - 1] == '}') {
      std::size_t I = Found - 1;
      while (I > FLineStart && IsDigit(FBuffer[I - 1]))
        --I;
      if (I > FLineStart && FBuffer[I - 1] == '{' && I < Found - 1)
        Open = I - 1;
      else if (I > FLineStart + 1 && FBuffer[I - 1] == '+' && FBuffer[I - 2] == '{')
        return Fail(TError::Malformed);
    }
    if (Open == std::string::npos) {
      End = Found + 2;
      return true;
    }
    const std::size_t Digits = Found - 1 - (Open + 1);
    std::size_t Count = 0;
    // Twelve digits keep Count below 10^12, so Found + 2 + Count cannot overflow before the
    // MaxResponse checks.
    if (Digits > 12)
      return Fail(TError::LiteralTooLarge);
    for (std::size_t I = Open + 1; I < Found - 1; ++I)
      Count = Count * 10 + static_cast<std::size_t>(FBuffer[I] - '0');
    if (Count > FLimits.MaxResponse)
      return Fail(TError::LiteralTooLarge);
    const std::size_t Next = Found + 2 + Count;
    if (Next > FLimits.MaxResponse)
      return Fail(TError::ResponseTooLarge);
    // The next line starts after the literal's bytes, and the loop frames it the same way.
    FLineStart = Next;
    FScanFrom = Next;
  }
}

bool TImapResponseReader::Take(TImapResponse& Response) {
  if (FError != TError::None)
    return false;
  std::size_t End = 0;
  if (!FrameResponse(End))
    return false;
  TResponseParser Parser(FBuffer, End, FLimits.MaxDepth);
  TError E = Parser.Parse(Response);
  if (E != TError::None)
    return Fail(E);
  // The next response now starts at offset 0, so both scan positions restart there.
  FBuffer.erase(0, End);
  FLineStart = 0;
  FScanFrom = 0;
  return true;
}

std::string TImapResponseReader::ErrorText() const {
  switch (FError) {
  case TError::None:
    return std::string();
  case TError::LineTooLong:
    return "a line longer than the limit";
  case TError::LiteralTooLarge:
    return "a literal larger than the reply limit";
  case TError::ResponseTooLarge:
    return "a reply larger than the limit";
  case TError::TooDeep:
    return "lists nested too deeply";
  case TError::Malformed:
    return "a reply that does not read as IMAP";
  }
  return std::string();
}
