#pragma once

#include "platform/TextLines.h"

#include <cstdint>
#include <string>
#include <vector>

// Text helpers shared by the POP3 session and the message model. Strings are byte strings.

// Removes leading and trailing blanks (0x20 only; tabs stay).
std::string TrimSpaces(const std::string& S);

// The text-to-integer rule: leading blanks skipped, then an optional sign and decimal digits
// within the 32-bit signed range, or at most 8 hexadecimal digits after "$", "x", "X", "0x" or
// "0X" (a value with the top bit set reads as negative). Nothing may follow the digits.
bool TryStrToInt(const std::string& S, std::int32_t& Value);
std::int32_t StrToIntDef(const std::string& S, std::int32_t Default);
// Raises Exception "'%s' is not a valid integer value" when S does not convert.
std::int32_t StrToInt(const std::string& S);

// True when every dot-separated piece converts to an integer of 0 or more.
bool IsDottedNumber(const std::string& S);
