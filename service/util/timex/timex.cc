/*
 * Converts between clock points, civil dates in the local zone and text. Reading takes two steps:
 * a layout is guessed from the length and letters of a text, then the text is matched against it
 * and its fields are range-checked before the C library turns them into a time. The relative-date
 * helpers break a point into local fields, shift them and let LocalMidnight carry what overflows.
 * Both RFC 3339 writers share one routine for the fraction and the zone offset.
 */
#include "service/util/timex/timex.h"

#include <ctime>

#include <fmt/format.h>

namespace timeutil {
namespace {

using std::chrono::system_clock;

// Half a second before the epoch, to_time_t gives 0, which lies after `t`, so `secs` becomes -1.
std::tm LocalTm(Time t) {
  std::time_t secs = system_clock::to_time_t(t);
  // to_time_t truncates toward zero; keep the second that contains t.
  if (system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Takes exactly `n` ASCII digits, no sign or blank. `pos` and `out` change only on success.
bool ReadDigits(std::string_view s, size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// `pos` must not exceed the size of `s`, or substr throws; callers keep to this by moving it only
// over matched text. An empty `lit` matches anywhere, even at the end.
bool Expect(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// `month` must already be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string Layout::ToString() const {
  std::string out = "2006-01-02";
  if (base != kDate) {
    out += base == kT ? "T15:04:05" : " 15:04:05";
    if (fraction_digits > 0) out += "." + std::string(fraction_digits, '0');
  }
  return out + literal;
}

// Checks no characters beyond T and Z: a text of the wrong shape still gets a layout and fails
// when it is read.
Layout FormatTimeFormat(std::string_view s) {
  Layout layout;
  if (s.size() == 10) return layout;
  layout.base = s.find('T') != std::string_view::npos ? Layout::kT : Layout::kBlank;
  if (s.find('Z') != std::string_view::npos) {
    if (s.size() == 20) {
      layout.literal = "Z";
    } else if (s.size() > 21) {
      // 19 bytes of date and time, the point and the Z make 21, so the 24 bytes of
      // 2024-05-01T10:20:30.123Z give 3 digits.
      layout.fraction_digits = static_cast<int>(s.size()) - 21;
      layout.literal = "Z";
    }
  } else {
    if (s.size() == 25) {
      layout.literal = std::string(s.substr(s.size() - 6));
    } else if (s.size() > 26) {
      // With a six-byte offset the fixed part is 26 bytes, so a 29-byte text has 3 digits.
      layout.fraction_digits = static_cast<int>(s.size()) - 26;
      layout.literal = std::string(s.substr(s.size() - 6));
    }
  }
  return layout;
}

errors::Result<Time> ConvertStringToTime(const Layout& layout, std::string_view s, Zone zone) {
  auto fail = [&](std::string_view reason) {
    return errors::Failf("parsing time \"{}\" as \"{}\": {}", s, layout.ToString(), reason);
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, "-") || !ReadDigits(s, pos, 2, month) || !Expect(s, pos, "-") ||
      !ReadDigits(s, pos, 2, day)) {
    return fail("cannot parse date");
  }
  if (layout.base != Layout::kDate) {
    if (!Expect(s, pos, layout.base == Layout::kT ? "T" : " ") || !ReadDigits(s, pos, 2, hour) ||
        !Expect(s, pos, ":") || !ReadDigits(s, pos, 2, minute) || !Expect(s, pos, ":") ||
        !ReadDigits(s, pos, 2, second)) {
      return fail("cannot parse time of day");
    }
    if (layout.fraction_digits > 0) {
      int frac = 0;
      if (!Expect(s, pos, ".")) return fail("cannot parse fractional seconds");
      for (int i = 0; i < layout.fraction_digits; ++i) {
        if (!ReadDigits(s, pos, 1, frac)) return fail("cannot parse fractional seconds");
        // Digits after the ninth must still be digits but are dropped.
        if (i < 9) nanos = nanos * 10 + frac;
      }
      // Scales a short fraction up to nanoseconds: ".5" reads as 5 and eight multiplications make
      // it 500000000.
      for (int i = layout.fraction_digits; i < 9; ++i) nanos *= 10;
    }
  }
  if (!Expect(s, pos, layout.literal))
    return fail(fmt::format("cannot parse \"{}\" as \"{}\"", s.substr(pos), layout.literal));
  if (pos != s.size()) return fail(fmt::format("extra text: \"{}\"", s.substr(pos)));
  // mktime and timegm would carry 2023-02-30 over to 2 March, so ranges are checked before them,
  // and the month before the day because DaysIn needs a valid one.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t secs = zone.utc ? timegm(&tm) : mktime(&tm);
  return system_clock::from_time_t(secs) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
}

Time LocalMidnight(int64_t year, int64_t month, int64_t day) {
  std::tm tm{};
  // Normalise the month into 1..12 first so that tm_year stays in range.
  int64_t m0 = month - 1;
  // Division rounded down, which keeps the month index in 0 to 11: month 0 gives m0 -1, carry -1
  // and index 11, December of the year before.
  int64_t carry = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
  tm.tm_year = static_cast<int>(year + carry - 1900);
  tm.tm_mon = static_cast<int>(m0 - carry * 12);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

Time GetUnixToNewTimeDay(int64_t n) { return GetUnixToNewTimeDay(n, system_clock::now()); }

// Shifts the calendar day rather than adding 24-hour blocks, so the result stays at midnight when
// daylight saving changes in between.
Time GetUnixToNewTimeDay(int64_t n, Time at) {
  std::tm now = LocalTm(at);
  return LocalMidnight(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday + n);
}

Time GetUnixToOldYearTime(int64_t i, int64_t m) { return GetUnixToOldYearTime(i, m, system_clock::now()); }

// Both shifts add up: from March 2024, i = 1 and m = 4 ask for month -1 of 2023, which is November
// 2022.
Time GetUnixToOldYearTime(int64_t i, int64_t m, Time at) {
  std::tm now = LocalTm(at);
  return LocalMidnight(now.tm_year + 1900 - i, now.tm_mon + 1 - m, 1);
}

namespace {

// "2006-01-02T15:04:05", then ".fff..." when `frac_digits` (a fraction of
// `width` digits) is not zero, then the zone of `tm`.
std::string RFC3339(const std::tm& tm, long long frac, int width) {
  long long year = tm.tm_year + 1900LL;
  // The sign is written apart because the width of 4 would count it: -5 would become -005 instead
  // of -0005.
  std::string out = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding keeps the place value: 50 of 1000 becomes "050" and then ".05".
    std::string digits = fmt::format("{:0{}}", frac, width);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // Seconds east of UTC: -12600 becomes -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string FormatRFC3339(Time t) {
  auto since = t.time_since_epoch();
  // Rounds down, so the remainder is not negative before 1970 and belongs to the second that
  // LocalTm picks.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return RFC3339(LocalTm(t), nanos, 9);
}

std::string FormatRFC3339Millis(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  // The remainder takes the sign of the dividend: -1500 splits into -1 and -500, corrected here to
  // -2 and 500.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return RFC3339(tm, ms, 3);
}

std::string FormatDateTime(Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatDate(Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace timeutil
