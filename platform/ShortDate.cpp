/*
 * Formats a date-time's calendar day with the current locale's date pattern through strftime.
 */
#include "platform/ShortDate.h"

#include "platform/DateTime.h"

#include <langinfo.h>

#include <ctime>

std::string FormatShortDate(double DateTime) {
  int Year, Month, Day;
  DecodeDate(DateTime, Year, Month, Day);
  std::tm Tm{};
  Tm.tm_year = Year - 1900;
  Tm.tm_mon = Month - 1;
  Tm.tm_mday = Day;
  char Buffer[128];
  // strftime returns 0 when the text does not fit 128 bytes, which gives an empty string.
  size_t N = std::strftime(Buffer, sizeof Buffer, nl_langinfo(D_FMT), &Tm);
  return std::string(Buffer, N);
}
