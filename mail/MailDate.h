#pragma once

#include <string>

// The date of a mail header, read the forgiving way mail programs have always read it.

// Each three-letter month abbreviation followed by a comma.
extern const char MonthNames[];

// Reads a date such as "Mon, 25 Aug 2003 10:20:30 +0200" by the position of its fields and
// returns the moment in local time as a date-time value, or 0 when it cannot be read.
double ParseMailDate(const std::string& Text);
