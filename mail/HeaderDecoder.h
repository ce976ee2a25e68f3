#pragma once

#include <cstddef>
#include <string>

// Decoders for header values: encoded words ("=?charset?kind?text?=" with the kinds B, Q and U),
// quoted-printable, base64, uuencode, and mail dates. Byte strings; character sets are ignored.

// The 64 characters of the uuencode alphabet in value order: '`' (0), then '!' to '_' (1 to 63).
extern const char UUAlphabet[];
// Each three-letter month abbreviation followed by a comma.
extern const char MonthNames[];

// Trims blanks, then decodes every encoded word, anywhere in the text, until none is left.
// Raises Exception "UUCODE message format error" for a malformed 'U' word.
std::string DecodeHeaderText(const std::string& Text);

// Decodes "=XX" escapes (capital hexadecimal digits only) and removes soft line breaks; an '='
// that starts no valid escape stays, a '=' at the very end is removed.
std::string DecodeQuotedPrintable(const std::string& Text);

// Decodes complete groups of four characters into Buffer, which must hold Text.size() bytes.
// Returns the number of bytes written; an incomplete final group is dropped.
std::size_t DecodeBase64(const std::string& Text, char* Buffer);

// The value of one uuencode character; a blank reads as 0. Raises Exception "UUCODE message
// format error" for any character outside the alphabet.
int UUCharValue(char C);

// Decodes one uuencoded line into Buffer, which must hold 45 bytes (always all written).
// Returns the line's byte count from its first character (0 for an empty line).
int DecodeUULine(const std::string& Line, char* Buffer);

// Reads a date such as "Mon, 25 Aug 2003 10:20:30 +0200" by the position of its fields and
// returns the moment in local time as days since 30 December 1899, or 0 when it cannot be read.
double ParseMailDate(const std::string& Text);

// The current offset of local time from UTC, in days.
double LocalTimeOffset();
