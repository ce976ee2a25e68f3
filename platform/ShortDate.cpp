#include "platform/ShortDate.h"

#include <langinfo.h>

#include <cmath>
#include <ctime>

void DecodeDate(double DateTime, int& Year, int& Month, int& Day) {
  // Days from 1970-01-01 back to the epoch of date-time values.
  constexpr long long EpochShift = 25569;
  double Whole = std::trunc(DateTime);
  if (!std::isfinite(Whole) || Whole < -693593.0 || Whole > 2958465.0)
    Whole = 0;
  long long Z = static_cast<long long>(Whole) - EpochShift + 719468;
  long long Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  long long Doe = Z - Era * 146097;
  long long Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  long long Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  long long Mp = (5 * Doy + 2) / 153;
  Day = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  Month = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  Year = static_cast<int>(Yoe + Era * 400 + (Month <= 2 ? 1 : 0));
}

std::string FormatShortDate(double DateTime) {
  int Year, Month, Day;
  DecodeDate(DateTime, Year, Month, Day);
  std::tm Tm{};
  Tm.tm_year = Year - 1900;
  Tm.tm_mon = Month - 1;
  Tm.tm_mday = Day;
  char Buffer[128];
  size_t N = std::strftime(Buffer, sizeof Buffer, nl_langinfo(D_FMT), &Tm);
  return std::string(Buffer, N);
}
