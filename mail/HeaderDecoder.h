#pragma once

#include <cstddef>
#include <string>

// Decoders for header values: encoded words ("=?charset?kind?text?=" with the kinds B, Q and U),
// quoted-printable, base64 and uuencode. Byte strings; character sets are ignored.

// The 64 characters of the uuencode alphabet in value order: '`' (0), then '!' to '_' (1 to 63).
extern const char UUAlphabet[];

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
