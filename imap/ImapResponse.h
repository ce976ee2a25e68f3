#pragma once

#include "imap/ImapValue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One whole server response, as the reader parsed it.
//   "A3 OK [READ-WRITE] done"       Tagged, Tag "A3", Status "OK", Code "READ-WRITE"
//   "* OK [UIDVALIDITY 7] ok"       Untagged, Status "OK", Code "UIDVALIDITY", CodeArgs {7}
//   "* 4 EXISTS"                    Untagged, HasNumber, Number 4, Name "EXISTS"
//   "* 2 FETCH (UID 9 ...)"         Untagged, Number 2, Name "FETCH", Data {(UID 9 ...)}
//   "* CAPABILITY IMAP4rev1 MOVE"   Untagged, Name "CAPABILITY", Data {IMAP4rev1, MOVE}
//   "+ go ahead"                    Continuation, Text "go ahead"
struct TImapResponse {
  enum class TKind { Tagged, Untagged, Continuation };
  TKind Kind = TKind::Untagged;
  std::string Tag;
  // OK, NO, BAD, PREAUTH or BYE in upper case; empty for a data response.
  std::string Status;
  // The response code in brackets: its name in upper case, its arguments when they read as
  // values, and its whole text between the brackets (what an unknown code keeps).
  std::string Code;
  std::vector<TImapValue> CodeArgs;
  std::string CodeText;
  // The human-readable text after the status and code; for a continuation, its text.
  std::string Text;
  // Data responses: the number before the name, if any, the name in upper case, and the values
  // after it.
  bool HasNumber = false;
  std::uint32_t Number = 0;
  std::string Name;
  std::vector<TImapValue> Data;
  // Its size on the wire, literals and line ends included.
  std::size_t Bytes = 0;

  bool IsStatus() const { return !Status.empty(); }
};
