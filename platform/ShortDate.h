#pragma once

#include <string>

// The date part of a date-time value (see DateTime.h) in the short date format of the C
// library's current locale (LC_TIME).
std::string FormatShortDate(double DateTime);
