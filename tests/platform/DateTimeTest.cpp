#include "platform/DateTime.h"
#include "fixtures/TimeZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono;

// Known days, counted by hand from 30 December 1899, both ways.
TEST(DateTime, CalendarDatesAndDayNumbers) {
  struct TCase {
    year_month_day Date;
    double Days;
  };
  const TCase Cases[] = {
      {year{1899} / December / 30, 0},   {year{1899} / December / 29, -1},
      {year{1900} / January / 1, 2},     {year{1900} / March / 1, 61},
      {year{1970} / January / 1, 25569}, {year{2000} / February / 29, 36585},
      {year{2000} / March / 1, 36586},   {year{2003} / August / 25, 37858},
      {year{1} / January / 1, -693593},  {year{9999} / December / 31, 2958465},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(C.Days, DateTimeFromDate(C.Date)) << C.Days;
    EXPECT_EQ(C.Date, DateOfDateTime(C.Days)) << C.Days;
    // The time of day does not move the date; a negative value is cut toward zero.
    EXPECT_EQ(C.Date, DateOfDateTime(C.Days + std::copysign(0.75, C.Days))) << C.Days;
  }
  EXPECT_EQ(year{1899} / December / 30, DateOfDateTime(-0.99));
}

TEST(DateTime, ValuesOutsideTheYearsOneTo9999CountAsZero) {
  const year_month_day Zero = year{1899} / December / 30;
  for (double Value : {-693594.0, 2958466.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(Zero, DateOfDateTime(Value)) << Value;
}

TEST(DateTime, DecodeDateGivesThreeNumbers) {
  int Year = 0, Month = 0, Day = 0;
  DecodeDate(37858.9, Year, Month, Day);
  EXPECT_EQ(2003, Year);
  EXPECT_EQ(8, Month);
  EXPECT_EQ(25, Day);
}

// Runs each case under a fixed time zone, so that the local offset is known.
class TimeZoneTest : public ::testing::Test {
protected:
  void UseZone(const char* Zone) { FZone.Use(Zone); }

private:
  TFixedTimeZone FZone;
};

TEST_F(TimeZoneTest, LocalTimeOffsetFollowsZone) {
  UseZone("UTC0");
  EXPECT_DOUBLE_EQ(0.0, LocalTimeOffset());
  UseZone("TST-3");
  EXPECT_DOUBLE_EQ(3.0 / 24, LocalTimeOffset());
  UseZone("TST+5:30");
  EXPECT_DOUBLE_EQ(-5.5 / 24, LocalTimeOffset());
}

// The offset at a given moment follows that moment's daylight saving time, not today's.
TEST_F(TimeZoneTest, LocalOffsetAtAMomentFollowsItsSeason) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const sys_seconds Winter = sys_days{year{2003} / January / 15};
  const sys_seconds Summer = sys_days{year{2003} / July / 15};
  EXPECT_EQ(seconds{3600}, LocalOffsetAt(Winter));
  EXPECT_EQ(seconds{7200}, LocalOffsetAt(Summer));
  // The last hour before the clocks go back is still summer time.
  const sys_seconds Change = sys_days{year{2003} / October / 26} + hours{1};
  EXPECT_EQ(seconds{7200}, LocalOffsetAt(Change - seconds{1}));
  EXPECT_EQ(seconds{3600}, LocalOffsetAt(Change));
}

} // namespace
