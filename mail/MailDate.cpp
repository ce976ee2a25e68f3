#include "mail/MailDate.h"

#include "mail/StrUtils.h"
#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>

const char MonthNames[] = "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec,";

namespace {

// The fields of a date in the order they stand.
enum TDateField { dfWeekday, dfDay, dfMonth, dfYear, dfHour, dfMinute, dfSecond, dfZone, dfRest };

// Trims control characters and blanks from both ends.
std::string TrimControls(const std::string& S) {
  std::size_t First = 0;
  std::size_t Last = S.size();
  while (First < Last && static_cast<unsigned char>(S[First]) <= 0x20)
    ++First;
  while (Last > First && static_cast<unsigned char>(S[Last - 1]) <= 0x20)
    --Last;
  return S.substr(First, Last - First);
}

} // namespace

double ParseMailDate(const std::string& Text) {
  if (Text.empty())
    return 0;
  // The field each character goes to. Start: dfWeekday, or dfDay when the text begins with a
  // digit. Every ' ', '/' or ':' moves on to the next field, up to dfRest; a blank that ends the
  // minutes moves past dfSecond straight to dfZone. Characters of dfWeekday and dfRest are
  // dropped.
  std::string Fields[dfRest + 1];
  TDateField Field = (Text[0] >= '0' && Text[0] <= '9') ? dfDay : dfWeekday;
  for (char Ch : Text) {
    if (Ch == ' ' || Ch == '/' || Ch == ':') {
      if (Field < dfRest)
        Field = static_cast<TDateField>(Field + 1);
      if (Field == dfSecond && Ch == ' ')
        Field = dfZone;
    } else if (Field != dfWeekday && Field != dfRest) {
      Fields[Field] += Ch;
    }
  }

  const std::int32_t Day = StrToIntDef(Fields[dfDay], 0);
  std::int64_t Year = StrToIntDef(Fields[dfYear], 0);
  const std::int32_t Hour = StrToIntDef(Fields[dfHour], 0);
  const std::int32_t Minute = StrToIntDef(Fields[dfMinute], 0);
  const std::int32_t Second = StrToIntDef(Fields[dfSecond], 0);

  const std::string& MonthText = Fields[dfMonth];
  std::int32_t Month = 0;
  if (!MonthText.empty()) {
    if (MonthText[0] >= '0' && MonthText[0] <= '9') {
      Month = StrToIntDef(MonthText, 0);
    } else {
      const std::size_t Found = std::string(MonthNames).find(MonthText);
      const int Position = Found == std::string::npos ? 0 : static_cast<int>(Found) + 1;
      Month = (Position - 1) / 4 + 1;
    }
  }

  if (Year < 100)
    Year += Year >= 50 ? 1900 : 2000;
  if (Year == 0 || Month == 0)
    return 0;

  int ZoneSign = 1;
  std::int32_t ZoneHours = 0;
  std::int32_t ZoneMinutes = 0;
  const std::string Zone = TrimControls(Fields[dfZone]);
  if (Zone.size() == 5) {
    ZoneSign = StrToIntDef(Zone.substr(0, 1) + "1", 1);
    ZoneHours = StrToIntDef(Zone.substr(1, 2), 0);
    ZoneMinutes = StrToIntDef(Zone.substr(3, 2), 0);
  }
  if (ZoneHours < 0 || ZoneHours > 23 || ZoneMinutes < 0 || ZoneMinutes > 59)
    return 0;
  const double ZoneOffset = (ZoneHours / 24.0 + ZoneMinutes / 1440.0) * ZoneSign;

  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31)
    return 0;
  const std::chrono::year_month_day Calendar{std::chrono::year{static_cast<int>(Year)},
                                             std::chrono::month{static_cast<unsigned>(Month)},
                                             std::chrono::day{static_cast<unsigned>(Day)}};
  if (!Calendar.ok())
    return 0;
  const double Date = DateTimeFromDate(Calendar);
  const double SenderTime = Date + Hour / 24.0 + Minute / 1440.0 + Second / 86400.0;
  return LocalTimeOffset() + (SenderTime - ZoneOffset);
}
