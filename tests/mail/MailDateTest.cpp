/*
 * Tests ParseMailDate under fixed POSIX time zones. Expected moments are built with timegm, so
 * they do not rely on the parser's own calendar code. Results are local date-time values in days,
 * so each expected UTC moment is shifted by the zone's offset before comparing.
 */
#include "mail/MailDate.h"
#include "fixtures/TimeZone.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Runs each case under a fixed time zone, so that the local offset is known.
class TimeZoneTest : public ::testing::Test {
protected:
  void UseZone(const char* Zone) { FZone.Use(Zone); }

private:
  TFixedTimeZone FZone;
};

// The date-time value of a UTC moment, independently of the parser's calendar arithmetic.
double UtcDays(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  // Zero-initialised, so unused fields hold 0; timegm reads the fields as UTC.
  std::tm T{};
  T.tm_year = Year - 1900;
  T.tm_mon = Month - 1;
  T.tm_mday = Day;
  T.tm_hour = Hour;
  T.tm_min = Minute;
  T.tm_sec = Second;
  // Seconds become days and the Unix epoch lands on day 25569, so noon on that day is 25569.5.
  return static_cast<double>(timegm(&T)) / 86400.0 + 25569.0;
}

struct DateCase {
  const char* Text;
  double UtcValue; // 0: no date
};

TEST_F(TimeZoneTest, ParseMailDate) {
  const double At0820 = UtcDays(2003, 8, 25, 8, 20, 30);
  const double At1020 = UtcDays(2003, 8, 25, 10, 20, 30);
  // The table shows several rules. Two-digit years from 50 go to the 1900s and lower ones to the
  // 2000s. Hours past 23 carry into the next day. A missing, named or malformed zone counts as
  // UTC. Month names other than the exact capitalised abbreviations fall back to January.
  const DateCase Cases[] = {
      {"Mon, 25 Aug 2003 10:20:30 +0200", At0820},
      {"25 Aug 2003 10:20:30 +0200", At0820},
      {"Mon, 25 Aug 2003 10:20 +0200", UtcDays(2003, 8, 25, 8, 20, 0)},
      {"Mon, 25 Aug 2003 10:20:30 +0200 (CEST)", At0820},
      {"Mon, 25 Aug 2003 10:20:30", At1020},
      {"Mon, 25 Aug 03 10:20:30 GMT", At1020},
      {"Mon, 25 Aug 99 10:20:30 GMT", UtcDays(1999, 8, 25, 10, 20, 30)},
      {"Mon, 25 Aug 50 10:20:30", UtcDays(1950, 8, 25, 10, 20, 30)},
      {"Mon, 25 Aug 49 10:20:30", UtcDays(2049, 8, 25, 10, 20, 30)},
      {"Mon, 25 Aug 2003 10:20:30 EST", At1020},
      {"Mon, 25 Aug 2003 10:20:30 +02", At1020},
      {"Mon, 25 Aug 2003 10:20:30 +0530", UtcDays(2003, 8, 25, 4, 50, 30)},
      {"Mon, 25 Aug 2003 10:20:30 -0800", UtcDays(2003, 8, 25, 18, 20, 30)},
      {"Mon, 25 Aug 2003 10:20:30 +0200\t", At0820},
      // A zone that starts with a digit multiplies by that digit followed by 1.
      {"25 Aug 2003 20:00:00 10100", UtcDays(2003, 8, 25, 9, 0, 0)},
      {"Mon, 25 Aug 2003 10:20:30 +2500", 0},
      {"Mon, 25 Aug 2003 10:20:30 +0260", 0},
      {"25/08/2003 10:20:30", At1020},
      {"08/25/2003", 0},
      {"Mon, 25 aug 2003 10:20:30", UtcDays(2003, 1, 25, 10, 20, 30)},
      {"Mon, 25 August 2003 10:20:30", UtcDays(2003, 1, 25, 10, 20, 30)},
      {"Mon, 25 Dec 2003 10:20:30", UtcDays(2003, 12, 25, 10, 20, 30)},
      {"Mon, 31 Feb 2003", 0},
      {"29 Feb 2004", UtcDays(2004, 2, 29, 0, 0, 0)},
      {"29 Feb 2003", 0},
      {"Mon,  5 Aug 2003 10:20:30 +0200", 0},
      {"25 Aug 2003 25:00:00 +0000", UtcDays(2003, 8, 26, 1, 0, 0)},
      {"1 Jan 1 00:00:00", UtcDays(2001, 1, 1, 0, 0, 0)},
      {"Mon, 25 Aug 10000", 0},
      {"", 0},
      {"Mon,", 0},
      {"Mon, 25", 0},
      {"garbage", 0},
  };
  UseZone("TST-3");
  for (const DateCase& Case : Cases) {
    // In POSIX notation "TST-3" is three hours east of UTC, so each UTC moment moves forward 3/24
    // of a day. A failed parse stays 0.
    const double Expected = Case.UtcValue == 0 ? 0 : Case.UtcValue + 3.0 / 24;
    EXPECT_NEAR(Expected, ParseMailDate(Case.Text), 1e-9) << Case.Text;
  }
}

TEST_F(TimeZoneTest, ParseMailDateUsesCurrentLocalOffset) {
  // Five hours west: 10:20:30 at +0200 is 08:20:30 UTC, which ParseMailDate returns as 03:20:30
  // local time.
  UseZone("TST+5");
  EXPECT_NEAR(UtcDays(2003, 8, 25, 3, 20, 30), ParseMailDate("Mon, 25 Aug 2003 10:20:30 +0200"),
              1e-9);
}

} // namespace
