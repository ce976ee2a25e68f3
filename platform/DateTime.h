#pragma once

#include <chrono>
#include <optional>

// Date-time values count days since 30 December 1899 00:00, the fraction being the time of day.
// Their calendar arithmetic lives here, on the standard library's civil calendar.

// The day that date-time value 0 falls on.
inline constexpr std::chrono::sys_days DateTimeEpoch =
    std::chrono::sys_days{std::chrono::year{1899} / std::chrono::December / 30};

// The date-time value of a valid calendar date at 00:00.
double DateTimeFromDate(std::chrono::year_month_day Date);

// The calendar date of a date-time value's date part (its whole days, truncated toward zero).
// A value outside the years 1 to 9999, or one that is no number, counts as 0.
std::chrono::year_month_day DateOfDateTime(double DateTime);

// The same date as three numbers.
void DecodeDate(double DateTime, int& Year, int& Month, int& Day);

// The offset of local time from UTC at Moment; empty when the C library cannot tell.
std::optional<std::chrono::seconds> LocalOffsetAt(std::chrono::sys_seconds Moment);

// The current offset of local time from UTC, in days; 0 when it cannot be told.
double LocalTimeOffset();
