/*
 * Works in two passes: NormalizeQuery edits the encoded text of the query, then RewriteCreateTimes
 * edits the decoded value. The order matters, because the second pass looks for "$or", which is
 * stored as "@#$or" until the first has run. The relative words depend on the given moment and the
 * process's time zone.
 */
#include "internal/app/bll/filter.h"

#include <ctime>
#include <string>

namespace bll {

namespace {

constexpr std::string_view kCreateTime = "createTime";
constexpr std::string_view kSpecifiedTime = "指定时间";
constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

json::Value Range(timeutil::Time from, timeutil::Time to) {
  return json::Value{{"$gte", timeutil::FormatRFC3339(from)}, {"$lt", timeutil::FormatRFC3339(to)}};
}

std::tm LocalTm(timeutil::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// 1 January of the current year plus `offset`, 00:00 local time. Year words
// mean calendar years, whatever the month today.
timeutil::Time NewYear(const std::tm& today, int offset) {
  return timeutil::LocalMidnight(today.tm_year + 1900 + offset, 1, 1);
}

void RewriteMember(json::Value& object, timeutil::Time now) {
  auto it = object.find(kCreateTime);
  if (it == object.end() || !it->is_string()) return;
  *it = RewriteCreateTime(it->get_ref<const std::string&>(), now);
}

}  // namespace

errors::Result<json::Value> NormalizeQuery(const json::Value& query) {
  auto text = json::Marshal(query);
  if (!text) return std::unexpected(text.error());
  std::string& s = *text;
  std::string out;
  out.reserve(s.size());
  // The output is not scanned again, so "@#@#$$" becomes "@#$$" and keeps its new prefix. Near the
  // end the compared piece is shorter than three characters and cannot match.
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "@#$") == 0) {
      out.push_back('$');
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  auto normalized = json::Unmarshal(out);
  if (!normalized) return std::unexpected(normalized.error());
  if (normalized->is_object()) {
    auto filter = normalized->find("filter");
    if (filter != normalized->end() && filter->is_object()) return json::Value(std::move(*filter));
  }
  return normalized;
}

json::Value RewriteCreateTime(std::string_view text, timeutil::Time now) {
  using timeutil::GetUnixToNewTimeDay;
  if (text == kSpecifiedTime) return json::Value(text);
  const std::tm today = LocalTm(now);
  // With Sunday left at 0, "本周" on a Sunday would run from day(1) to day(8), the week to come.
  const int w = today.tm_wday == 0 ? 7 : today.tm_wday;  // Monday 1 .. Sunday 7
  auto day = [&](int64_t n) { return GetUnixToNewTimeDay(n, now); };
  if (text == "今天") return Range(day(0), day(1));
  if (text == "昨天") return Range(day(-1), day(0));
  if (text == "明天") return Range(day(1), day(2));
  // On a Wednesday w is 3: this week is day(-2) to day(5), Monday to Monday, and last week below
  // is day(-9) to day(-2).
  if (text == "本周") return Range(day(1 - w), day(8 - w));
  if (text == "上周") return Range(day(-w - 6), day(1 - w));
  if (text == "今年") return Range(NewYear(today, 0), NewYear(today, 1));
  if (text == "去年") return Range(NewYear(today, -1), NewYear(today, 0));
  if (text == "明年") return Range(NewYear(today, 1), NewYear(today, 2));
  // Even a well-formed timestamp ends up here, as does an empty text.
  return json::Value(kZeroInstant);
}

void RewriteCreateTimes(json::Value& filter, timeutil::Time now) {
  if (!filter.is_object()) return;
  RewriteMember(filter, now);
  auto any_of = filter.find("$or");
  if (any_of == filter.end() || !any_of->is_array()) return;
  for (auto& element : *any_of) {
    if (element.is_object()) RewriteMember(element, now);
  }
}

}  // namespace bll
