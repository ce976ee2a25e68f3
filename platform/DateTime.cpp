/*
 * Converts between date-time day counts and civil dates with std::chrono, and reads the local UTC
 * offset from the C library's localtime_r. DateOfDateTime replaces a bad value with day 0 before
 * converting, so DecodeDate always gets a valid date.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

using namespace std::chrono;

double DateTimeFromDate(year_month_day Date) {
  // 1 January 1900 gives 2.
  return static_cast<double>((sys_days{Date} - DateTimeEpoch).count());
}

year_month_day DateOfDateTime(double DateTime) {
  static const double First = DateTimeFromDate(year{1} / January / 1);
  static const double Last = DateTimeFromDate(year{9999} / December / 31);
  // Truncation goes toward zero, so -0.5 gives 0, the epoch day, not the day before.
  double Whole = std::trunc(DateTime);
  if (!std::isfinite(Whole) || Whole < First || Whole > Last)
    Whole = 0;
  return year_month_day{DateTimeEpoch + days{static_cast<long>(Whole)}};
}

void DecodeDate(double DateTime, int& Year, int& Month, int& Day) {
  year_month_day Date = DateOfDateTime(DateTime);
  Year = static_cast<int>(Date.year());
  Month = static_cast<int>(static_cast<unsigned>(Date.month()));
  Day = static_cast<int>(static_cast<unsigned>(Date.day()));
}

std::optional<seconds> LocalOffsetAt(sys_seconds Moment) {
  const std::time_t At = static_cast<std::time_t>(Moment.time_since_epoch().count());
  std::tm Local{};
  if (localtime_r(&At, &Local) == nullptr)
    return std::nullopt;
  // tm_gmtoff counts seconds east of UTC, e.g. 3600 for one hour ahead.
  return seconds{Local.tm_gmtoff};
}

double LocalTimeOffset() {
  const auto Now = floor<seconds>(system_clock::now());
  // Seconds over 86400 give days: an offset of 7200 seconds becomes about 0.0833.
  return static_cast<double>(LocalOffsetAt(Now).value_or(seconds{0}).count()) / 86400.0;
}
