// The stored user query of range-filter mode: operators restored, the filter
// picked, relative creation-time words turned into ranges at a fixed moment.
#include "internal/app/bll/filter.h"

#include <gtest/gtest.h>

#include "service/util/timex/timex.h"
#include "tests/support/timezone.h"

namespace {

class FilterTest : public ::testing::Test {
 protected:
  // A POSIX zone text counts hours west of UTC, so CST-8 lies eight hours east of it. At reads
  // local time and Range writes +08:00; under another zone the two would no longer agree.
  testsupport::ScopedTimeZone tz_{"CST-8"};
  // Takes the layout from the text itself, then reads it in the local zone. The result is
  // dereferenced unchecked, so s must be a time that parses.
  static timeutil::Time At(std::string_view s) {
    return *timeutil::ConvertStringToTime(timeutil::FormatTimeFormat(s), s, timeutil::Zone::Local());
  }
  // Takes two bare dates and gives a half-open range of local midnights: the end is the first day
  // outside it, so a single day runs from its own date to the next.
  static json::Value Range(const std::string& from, const std::string& to) {
    return json::Value{{"$gte", from + "T00:00:00+08:00"}, {"$lt", to + "T00:00:00+08:00"}};
  }
};

TEST_F(FilterTest, WordsAtFixedMoments) {
  struct Case {
    const char* now;
    const char* word;
    // A range object for a known word, the word itself for 指定时间, and the zero time for the other
    // texts, the empty one and a word with a trailing blank included.
    json::Value want;
  } cases[] = {
      // Wednesday 15 May 2024.
      {"2024-05-15 10:00:00", "今天", Range("2024-05-15", "2024-05-16")},
      {"2024-05-15 10:00:00", "昨天", Range("2024-05-14", "2024-05-15")},
      {"2024-05-15 10:00:00", "明天", Range("2024-05-16", "2024-05-17")},
      {"2024-05-15 10:00:00", "本周", Range("2024-05-13", "2024-05-20")},
      {"2024-05-15 10:00:00", "上周", Range("2024-05-06", "2024-05-13")},
      // Year words are calendar years, whatever the month.
      {"2024-05-15 10:00:00", "今年", Range("2024-01-01", "2025-01-01")},
      {"2024-05-15 10:00:00", "去年", Range("2023-01-01", "2024-01-01")},
      {"2024-05-15 10:00:00", "明年", Range("2025-01-01", "2026-01-01")},
      {"2024-12-31 23:59:59", "今年", Range("2024-01-01", "2025-01-01")},
      // Month and year edges.
      {"2024-03-01 00:00:00", "昨天", Range("2024-02-29", "2024-03-01")},
      {"2024-12-31 23:59:59", "明天", Range("2025-01-01", "2025-01-02")},
      // Sunday: the week began six days earlier; Monday: it begins today.
      {"2024-05-19 23:00:00", "本周", Range("2024-05-13", "2024-05-20")},
      {"2024-05-19 23:00:00", "上周", Range("2024-05-06", "2024-05-13")},
      {"2024-05-13 00:00:00", "本周", Range("2024-05-13", "2024-05-20")},
      {"2024-01-03 08:00:00", "上周", Range("2023-12-25", "2024-01-01")},
      // Not words.
      {"2024-05-15 10:00:00", "指定时间", json::Value("指定时间")},
      {"2024-05-15 10:00:00", "2024-01-01", json::Value("0001-01-01T00:00:00Z")},
      {"2024-05-15 10:00:00", "", json::Value("0001-01-01T00:00:00Z")},
      {"2024-05-15 10:00:00", "今天 ", json::Value("0001-01-01T00:00:00Z")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bll::RewriteCreateTime(c.word, At(c.now)), c.want) << c.now << " " << c.word;
  }
}

// The rewrite reaches createTime at the top level and in the direct elements of a top-level $or.
// Under $and or a nested $or the word stays, as it does inside an operator map such as $gte.
TEST_F(FilterTest, NormaliseAndRewriteAStoredQuery) {
  struct Case {
    const char* name;
    const char* query;
    const char* want;  // with TODAY standing for today's range
  } cases[] = {
      {"$or element and top level",
       R"({"filter": {"@#$or": [{"createTime": "今天"}, {"name": "今天"}, "今天", {"@#$or": [{"createTime": "今天"}]}],
                      "createTime": "昨天", "note": "a@#$b"}, "limit": 5})",
       R"({"$or": [{"createTime": TODAY}, {"name": "今天"}, "今天", {"$or": [{"createTime": "今天"}]}],
           "createTime": YESTERDAY, "note": "a$b"})"},
      {"no filter key: the whole query", R"({"createTime": "今天", "@#$and": [{"createTime": "今天"}]})",
       R"({"createTime": TODAY, "$and": [{"createTime": "今天"}]})"},
      {"filter not an object: the whole query", R"({"filter": "x", "createTime": "今天"})",
       R"({"filter": "x", "createTime": TODAY})"},
      {"operator map passed on unchanged",
       R"({"filter": {"createTime": {"@#$gte": "今天"}, "@#$or": [{"createTime": {"@#$lt": "明天"}}]}})",
       R"({"createTime": {"$gte": "今天"}, "$or": [{"createTime": {"$lt": "明天"}}]})"},
      {"other kinds unchanged", R"({"filter": {"createTime": 5, "@#$or": []}})", R"({"createTime": 5, "$or": []})"},
      {"absent query", "null", "null"},
  };
  const std::string today = Range("2024-05-15", "2024-05-16").dump();
  const std::string yesterday = Range("2024-05-14", "2024-05-15").dump();
  for (const Case& c : cases) {
    // Restores operators in text values as well as in member names: the note a@#$b comes out as
    // a$b.
    auto filter = bll::NormalizeQuery(json::Value::parse(c.query));
    ASSERT_TRUE(filter) << c.name;
    bll::RewriteCreateTimes(*filter, At("2024-05-15 10:00:00"));
    std::string want = c.want;
    // Ends because the inserted range does not contain the word again. YESTERDAY does not contain
    // TODAY either, so the two loops cannot disturb each other; 5 and 9 are the lengths of the
    // words.
    for (size_t p; (p = want.find("TODAY")) != std::string::npos;) want.replace(p, 5, today);
    for (size_t p; (p = want.find("YESTERDAY")) != std::string::npos;) want.replace(p, 9, yesterday);
    EXPECT_EQ(*filter, json::Value::parse(want)) << c.name;
  }
}

}  // namespace
