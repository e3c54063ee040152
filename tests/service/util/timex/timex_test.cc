/*
 * Checks day and year arithmetic, layout detection, parsing and RFC 3339 output under a pinned
 * local zone. Inputs start as text: the layout is derived from the string, and the string is then
 * parsed with it in the local zone. Results are compared as RFC 3339 text, which is written in the
 * local zone too, so the expected offsets depend on the pinned zone.
 */
#include "service/util/timex/timex.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/timezone.h"

namespace {

// Pins the local zone for the duration of a test.
class TimexTest : public ::testing::Test {
 protected:
  testsupport::ScopedTimeZone tz_{"Asia/Shanghai"};
  static timeutil::Time At(std::string_view s) {
    // The result is dereferenced unchecked, so pass only text that parses.
    return *timeutil::ConvertStringToTime(timeutil::FormatTimeFormat(s), s, timeutil::Zone::Local());
  }
};

TEST_F(TimexTest, RelativeDays) {
  auto leap = At("2024-03-01 15:00:00");
  // The time of day is dropped: 15:00 on 1 March, one day back, gives midnight on 29 February, as
  // 2024 is a leap year.
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToNewTimeDay(-1, leap)), "2024-02-29T00:00:00+08:00");
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToNewTimeDay(0, leap)), "2024-03-01T00:00:00+08:00");
  auto dec = At("2024-12-31 23:59:59");
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToNewTimeDay(1, dec)), "2025-01-01T00:00:00+08:00");
}

TEST_F(TimexTest, RelativeYears) {
  auto jan = At("2025-01-31 10:00:00");
  // Positive counts go back and negative ones forward, and the result is the first of the month at
  // midnight. With -1 and -12, January 2025 moves on a year and twelve months to January 2027.
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToOldYearTime(1, 0, jan)), "2024-01-01T00:00:00+08:00");
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToOldYearTime(0, 1, jan)), "2024-12-01T00:00:00+08:00");
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::GetUnixToOldYearTime(-1, -12, jan)), "2027-01-01T00:00:00+08:00");
}

TEST_F(TimexTest, FormatTimeFormat) {
  struct Case {
    std::string in;
    std::string layout;
  } cases[] = {
      {"2024-05-01", "2006-01-02"},
      {"abcdefghij", "2006-01-02"},
      {"2024-05-01 10:20:30", "2006-01-02 15:04:05"},
      {"2024-05-01T10:20:30", "2006-01-02T15:04:05"},
      {"2024-05-01T10:20:30Z", "2006-01-02T15:04:05Z"},
      {"2024-05-01T10:20:30.123Z", "2006-01-02T15:04:05.000Z"},
      {"2024-05-01 10:20:30+08:00", "2006-01-02 15:04:05+08:00"},
      {"2024-05-01T10:20:30.5-07:00", "2006-01-02T15:04:05.0-07:00"},
      {"指定时间", "2006-01-02 15:04:05"},
  };
  // Detection does not validate: ten letters still get the date layout, and text that is no time
  // gets a layout as well. Fraction digits are counted, so ".123" gives ".000" and ".5" gives
  // ".0".
  for (const auto& c : cases) EXPECT_EQ(timeutil::FormatTimeFormat(c.in).ToString(), c.layout) << c.in;
}

TEST_F(TimexTest, ConvertStringToTime) {
  // A trailing zone is literal text: the wall time is read in the given zone.
  EXPECT_EQ(timeutil::FormatRFC3339(At("2024-05-01T10:20:30.123Z")), "2024-05-01T10:20:30.123+08:00");
  EXPECT_EQ(timeutil::FormatRFC3339(At("2024-05-01 10:20:30+01:00")), "2024-05-01T10:20:30+08:00");
  auto utc =
      timeutil::ConvertStringToTime(timeutil::FormatTimeFormat("2024-05-01"), "2024-05-01", timeutil::Zone::UTC());
  ASSERT_TRUE(utc);
  // Midnight UTC prints as 08:00 because the output uses the local zone, eight hours ahead.
  EXPECT_EQ(timeutil::FormatRFC3339(*utc), "2024-05-01T08:00:00+08:00");

  for (std::string_view bad : {"指定时间", "2024-13-01", "2024-02-30", "2024-05-01 24:00:00", "2024/05/01"}) {
    auto r = timeutil::ConvertStringToTime(timeutil::FormatTimeFormat(bad), bad, timeutil::Zone::Local());
    // Stops here on an unexpected success, since error() may be read only when there is no value.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parsing time \"" + std::string(bad) + "\" as \""))
        << r.error().message();
  }
}

TEST_F(TimexTest, RFC3339) {
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::Time{}), "1970-01-01T08:00:00+08:00");
  tz_.Set("UTC");
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::Time{}), "1970-01-01T00:00:00Z");
  // Half a second before the epoch borrows from the previous second, giving 59.5 rather than a
  // negative fraction.
  EXPECT_EQ(timeutil::FormatRFC3339(timeutil::Time{} + std::chrono::milliseconds(-500)), "1969-12-31T23:59:59.5Z");
}

}  // namespace
