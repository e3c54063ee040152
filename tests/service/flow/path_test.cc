#include "service/flow/path.h"

#include <gtest/gtest.h>

namespace {

using Kind = flow::PathResult::Kind;

constexpr std::string_view kDoc =
    R"({"#project":"p1","#$time,date":"d","a.b":1,"arr":[{"n":1,"s":"x"},{"n":2},{"s":"y"}],)"
    R"("big":123456789012345678901,"esc":"q\"\u003c\u00e9\ud83d\ude00","f":2.5,"hello":"w","help":"h",)"
    R"("i":9007199254740993,"neg":-3,"o":{ "k" : [1, 2] ,"k2":{"z":null}},"t":true,"u":18446744073709551615,)"
    R"("x":{"y":0},"x2":{"w":2,"y":1},"中文":"zh","e":1e400,"exp":1e-7,)"
    R"("n23":1e+23,"n29":1.2345678901234568e+29,"n308":1e+308,"small":-1.5e-8,"tiny":-1e-400})";

TEST(Query, Forms) {
  struct Case {
    std::string path;
    Kind kind;
    std::string raw;
    std::string text;
  } cases[] = {
      {"#project", Kind::kString, R"("p1")", "p1"},
      {"#$time,date", Kind::kString, R"("d")", "d"},
      {"a\\.b", Kind::kNumber, "1", "1"},
      {"arr.1.n", Kind::kNumber, "2", "2"},
      {"arr.#", Kind::kNumber, "3", "3"},
      {"arr.#.n", Kind::kJSON, "[1,2]", "[1,2]"},
      {"arr.#.s", Kind::kJSON, R"(["x","y"])", R"(["x","y"])"},
      {"arr.#.missing", Kind::kJSON, "[]", "[]"},
      {"o", Kind::kJSON, R"({ "k" : [1, 2] ,"k2":{"z":null}})", R"({ "k" : [1, 2] ,"k2":{"z":null}})"},
      {"o.k", Kind::kJSON, "[1, 2]", "[1, 2]"},
      {"o.k.1", Kind::kNumber, "2", "2"},
      {"o.k2.z", Kind::kNull, "null", ""},
      {"he*", Kind::kString, R"("w")", "w"},  // first member whose name matches
      {"hel?", Kind::kString, R"("h")", "h"},
      {"h*p", Kind::kString, R"("h")", "h"},
      {"?*", Kind::kString, R"("p1")", "p1"},
      {"中?", Kind::kString, R"("zh")", "zh"},  // "?" is one character, not one byte
      {"x*.y", Kind::kNumber, "0", "0"},
      {"esc", Kind::kString, R"("q\"\u003c\u00e9\ud83d\ude00")", "q\"<é😀"},
      {"f", Kind::kNumber, "2.5", "2.5"},
      {"neg", Kind::kNumber, "-3", "-3"},
      {"big", Kind::kNumber, "123456789012345678901", "123456789012345678901"},
      {"exp", Kind::kNumber, "1e-7", "0.0000001"},
      {"e", Kind::kNumber, "1e400", "+Inf"},
      // Shortest round-trip digits, then zeros: not the double's exact value.
      {"n23", Kind::kNumber, "1e+23", "100000000000000000000000"},
      {"n29", Kind::kNumber, "1.2345678901234568e+29", "123456789012345680000000000000"},
      {"n308", Kind::kNumber, "1e+308", "1" + std::string(308, '0')},
      {"small", Kind::kNumber, "-1.5e-8", "-0.000000015"},
      {"tiny", Kind::kNumber, "-1e-400", "-0"},  // below the smallest double: zero, not an infinity
      {"t", Kind::kTrue, "true", "true"},
  };
  // The indexed document answers exactly as the plain query, also when
  // asked a second time (from its index).
  flow::Document indexed(kDoc);
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : cases) {
      auto r = pass == 0 ? flow::Query(kDoc, c.path) : indexed.Query(c.path);
      EXPECT_TRUE(r.Exists()) << c.path;
      EXPECT_EQ(r.kind, c.kind) << c.path;
      EXPECT_EQ(r.raw, c.raw) << c.path;
      EXPECT_EQ(r.Text(), c.text) << c.path;
    }
  }
}

TEST(Query, Misses) {
  flow::Document indexed(kDoc);
  for (std::string path : {"missing", "a.b", "o.k.2", "o.k.x", "o.k.-1", "t.x", "arr.1.s", "hello.x", "he\\*",
                           "o.k.\\#", "o.k.99999999999999999999999", "x*.z",
                           // the first member whose name matches is taken, even when the rest leads nowhere
                           "x*.w"}) {
    auto r = flow::Query(kDoc, path);
    EXPECT_FALSE(r.Exists()) << path;
    EXPECT_EQ(r.Text(), "") << path;
    EXPECT_TRUE(r.Typed().is_null()) << path;
    EXPECT_FALSE(indexed.Query(path).Exists()) << path;
  }
}

TEST(Query, TypedValuesKeepExactNumbers) {
  EXPECT_EQ(flow::Query(kDoc, "i").Typed(), json::Value(int64_t{9007199254740993}));
  EXPECT_TRUE(flow::Query(kDoc, "i").Typed().is_number_integer());
  EXPECT_EQ(flow::Query(kDoc, "u").Typed(), json::Value(uint64_t{18446744073709551615u}));
  EXPECT_TRUE(flow::Query(kDoc, "big").Typed().is_number_float());
  EXPECT_TRUE(flow::Query(kDoc, "f").Typed().is_number_float());
  EXPECT_EQ(flow::Query(kDoc, "o").Typed(), json::Value::parse(R"({"k":[1,2],"k2":{"z":null}})"));
  EXPECT_EQ(flow::Query(kDoc, "arr.#.n").Typed(), json::Value::parse("[1,2]"));
  EXPECT_EQ(flow::Query(kDoc, "o.k2.z").Typed(), json::Value(nullptr));
  EXPECT_TRUE(flow::Query(kDoc, "o.k2.z").Exists());
}

// Skipping a value must end each string at its closing quote: a quote after
// an even run of backslashes closes it, after an odd run it is text, and
// brackets inside strings count for nothing.
TEST(Query, StringsAreSkippedWholeWhateverTheyHold) {
  const std::string doc = R"({"a":"x\\","b":"y\\\"}[\\","c":{"d":"]}\\","q":"\"{"},"l":["\\","[{\\\\\\\""],"e":1})";
  struct Case {
    std::string path, raw;
  } cases[] = {
      {"a", R"("x\\")"},   {"b", R"("y\\\"}[\\")"},    {"c.d", R"("]}\\")"},
      {"c.q", R"("\"{")"}, {"l.1", R"("[{\\\\\\\"")"}, {"l.#", "2"},
      {"e", "1"},
  };
  flow::Document indexed(doc);
  for (const auto& c : cases) {
    EXPECT_EQ(flow::Query(doc, c.path).raw, c.raw) << c.path;
    EXPECT_EQ(indexed.Query(c.path).raw, c.raw) << c.path;
  }
  // A string whose last quote is escaped is not closed.
  EXPECT_FALSE(flow::Query(R"({"a":"x\\\"})", "a").Exists());
  EXPECT_FALSE(flow::Query(R"({"a":["x\\\"]})", "a").Exists());
}

TEST(Query, MalformedDocumentsFindNothing) {
  for (std::string doc : {"", "{", R"({"a":)", R"({"a" 1})", R"({"b":1,)", R"({"a":"x)", "[1,", "nul", R"({"b":x})"}) {
    EXPECT_FALSE(flow::Query(doc, "a").Exists()) << doc;
  }
  // Only the text up to the value found is read.
  EXPECT_EQ(flow::Query(R"({"a":1,)", "a").raw, "1");
  // Deep nesting is scanned without recursion.
  std::string deep(100000, '[');
  EXPECT_FALSE(flow::Query(deep, "0.0.0").Exists());
  std::string path;
  for (int i = 0; i < 5000; ++i) path += "0.";
  EXPECT_FALSE(flow::Query(deep + std::string(100000, ']'), path).Exists());
}

}  // namespace
