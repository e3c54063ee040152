// Date helpers (namespace timeutil: glibc already declares a `struct timex`).
//
// Date helpers: relative day and year boundaries, RFC 3339 texts, and a
// reader for date-time texts whose layout is guessed from the text itself.
//
// Every function reads the system clock and the process's local time zone
// when it is called; nothing is cached, and all are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace timeutil {

using Time = std::chrono::system_clock::time_point;

// The zone in which a wall-clock text is read.
struct Zone {
  bool utc = false;
  static Zone Local() { return Zone{false}; }
  static Zone UTC() { return Zone{true}; }
};

// What a layout reads. The three bases:
//   kDate:  2006-01-02                  (10 bytes)
//   kBlank: 2006-01-02 15:04:05         (19 bytes)
//   kT:     2006-01-02T15:04:05         (19 bytes)
// then, for the time bases, "." and exactly `fraction_digits` digits when
// that is above 0, then `literal` matched byte for byte (a trailing "Z" or
// zone offset is matched as text, not read as a zone).
struct Layout {
  enum Base { kDate, kBlank, kT };
  Base base = kDate;
  int fraction_digits = 0;
  std::string literal;

  // The layout written the conventional way, e.g. "2006-01-02T15:04:05.000Z".
  std::string ToString() const;
  bool operator==(const Layout&) const = default;
};

// Picks the layout for reading `s` from its length and the letters T and Z.
Layout FormatTimeFormat(std::string_view s);

// Reads `s` by `layout`; the wall-clock time it names is taken in `zone`.
// Fails with "parsing time \"<s>\" as \"<layout>\": <reason>".
errors::Result<Time> ConvertStringToTime(const Layout& layout, std::string_view s, Zone zone);

// 00:00:00 local time on today's date plus `n` days (carried across months
// and years).
Time GetUnixToNewTimeDay(int64_t n);
Time GetUnixToNewTimeDay(int64_t n, Time now);

// 00:00:00 local time on day 1 of (current month - m) of (current year - i).
Time GetUnixToOldYearTime(int64_t i, int64_t m);
Time GetUnixToOldYearTime(int64_t i, int64_t m, Time now);

// Local midnight of the given civil date, with out-of-range months and days
// carried into the neighbouring months and years.
Time LocalMidnight(int64_t year, int64_t month, int64_t day);

// RFC 3339 text of `t` in the local zone ("Z" for a zero offset), with
// fractional seconds only when non-zero and without trailing zeros:
// 2024-05-01T00:00:00+08:00, 2024-05-01T10:20:30.5Z.
std::string FormatRFC3339(Time t);

// The same for a point given in milliseconds since the Unix epoch, over the
// whole range of script dates (about 270,000 years either way), beyond what
// `Time` (nanoseconds in 64 bits, 1677 to 2262) can hold. Years outside
// 0000-9999 are written with as many digits as they need, negative ones
// with a leading "-".
std::string FormatRFC3339Millis(int64_t unix_ms);

// "2006-01-02 15:04:05" and "2006-01-02" of `t` in the local zone.
std::string FormatDateTime(Time t);
std::string FormatDate(Time t);

}  // namespace timeutil
