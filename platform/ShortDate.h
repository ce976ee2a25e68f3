#pragma once

#include <string>

// Date-time values count days since 30 December 1899 00:00, the fraction being the time of day.

// The calendar date of a date-time value's date part (the whole days, truncated toward zero).
void DecodeDate(double DateTime, int& Year, int& Month, int& Day);

// The date part in the short date format of the C library's current locale (LC_TIME).
std::string FormatShortDate(double DateTime);
