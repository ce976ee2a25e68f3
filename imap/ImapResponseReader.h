#pragma once

#include "imap/ImapResponse.h"

#include <cstddef>
#include <string>

// Frames and parses the responses of an IMAP server from the bytes as TCP delivers them. Feed
// appends what arrived; Take gives the next response once it is whole: its lines up to the last
// CR LF, with every literal {n} announced at a line's end and its n bytes in between.
//
// The reader trusts nothing: a line longer than MaxLine, a literal or a response larger than
// MaxResponse, lists nested deeper than MaxDepth, a non-synchronising literal {n+}, or anything
// that does not read as a response stops it for good with Error() set. Nothing more is framed
// after an error; the caller is expected to drop the connection.
class TImapResponseReader {
public:
  enum class TError { None, LineTooLong, LiteralTooLarge, ResponseTooLarge, TooDeep, Malformed };

  struct TLimits {
    std::size_t MaxLine = std::size_t(1) << 20;
    std::size_t MaxResponse = std::size_t(64) << 20;
    int MaxDepth = 16;
  };

  TImapResponseReader() = default;
  explicit TImapResponseReader(TLimits Limits) : FLimits(Limits) {}

  void Feed(const char* Data, std::size_t Count);
  // The next whole response; false when none is whole yet or after an error.
  bool Take(TImapResponse& Response);
  // Bytes fed and not yet taken as part of a response.
  std::size_t Buffered() const { return FBuffer.size(); }
  TError Error() const { return FError; }
  // For the user: "a literal larger than the reply limit", ...; empty while there is no error.
  std::string ErrorText() const;
  // Forgets everything fed and any error: a new connection.
  void Reset();

private:
  // Finds the end of the response at the front of the buffer; false while it is incomplete or
  // on an error.
  bool FrameResponse(std::size_t& End);
  bool Fail(TError Why);

  TLimits FLimits;
  std::string FBuffer;
  // Where the line being framed begins (after the literals before it), and where the search for
  // its CR LF resumes, so that a long line is scanned once.
  std::size_t FLineStart = 0;
  std::size_t FScanFrom = 0;
  TError FError = TError::None;
};
