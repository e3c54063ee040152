/*
 * Pins the exact text the JSON encoder writes, what the decoder accepts and how it words its
 * errors, and how records are filled from JSON. Plain values go through Marshal and Unmarshal; the
 * small record types below supply FromJson and ToJson, which UnmarshalInto and CopyByJson use to
 * reach their fields. Failures come back as results whose messages are compared literally, so a
 * change of wording in the library breaks these tests. The last test covers stored dates outside
 * the range of a nanosecond clock.
 */
#include "service/util/json/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/util/json/record.h"
#include "service/util/timex/timex.h"

namespace {

// A failed encoding marks the test as failed but still returns a placeholder, so a loop over cases
// goes on to the remaining ones.
std::string Enc(const json::Value& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or("<error>");
}

TEST(Marshal, SortsKeysAndEscapesHtml) {
  json::Value v = {{"b", 1}, {"a", "<br>&"}, {"B", true}};
  // Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(Enc(v), R"({"B":true,"a":"\u003cbr\u003e\u0026","b":1})");
}

TEST(Marshal, TextForPeopleKeepsHtmlAndEveryOtherEscape) {
  // Names and texts alike keep "<", ">" and "&"; quotes, control
  // characters, line separators and invalid bytes are escaped as always.
  json::Value v = {{"<k&>", {"<p>a & \"b\"</p>\n", "\xe2\x80\xa8", "x\xff"}}};
  EXPECT_EQ(json::Marshal(v, json::Html::kKeep).value(), R"({"<k&>":["<p>a & \"b\"</p>\n","\u2028","x\ufffd"]})");
  EXPECT_EQ(json::MarshalIndent(v, "", " ", json::Html::kKeep).value(),
            "{\n \"<k&>\": [\n  \"<p>a & \\\"b\\\"</p>\\n\",\n  \"\\u2028\",\n  \"x\\ufffd\"\n ]\n}");
  // Keeping HTML characters changes only the spelling: both texts decode to the same value, with
  // the invalid byte already turned into U+FFFD.
  EXPECT_EQ(json::Unmarshal(*json::Marshal(v, json::Html::kKeep)).value(), json::Value::parse(*json::Marshal(v)));
}

// Each invalid byte gets its own replacement, so "\xff\xc3" gives two and the three bytes of an
// encoded surrogate give three.
TEST(Marshal, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文", "\"中文\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(json::Value(c.in)), c.want) << c.in;
}

// Doubles are written plainly from 1e-6 up to below 1e21 and with an exponent outside that range,
// without padding the exponent: 1e-7, not 1e-07. The integer 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it shows that integers never pass through one.
TEST(Marshal, Numbers) {
  struct Case {
    json::Value in;
    std::string want;
  } cases[] = {
      {json::Value(5.0), "5"},
      {json::Value(2.5), "2.5"},
      {json::Value(0.1), "0.1"},
      {json::Value(-0.0), "-0"},
      {json::Value(1e20), "100000000000000000000"},
      {json::Value(1e21), "1e+21"},
      {json::Value(1e-6), "0.000001"},
      {json::Value(1e-7), "1e-7"},
      {json::Value(1.5e-300), "1.5e-300"},
      {json::Value(123456789.125), "123456789.125"},
      {json::Value(int64_t{9007199254740993}), "9007199254740993"},
      {json::Value(int64_t{-42}), "-42"},
      {json::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.in.dump();
}

TEST(Marshal, RefusesNaNAndInfinity) {
  // The library's own dump() would write null for NaN; here the whole encoding must fail, even
  // when the number sits inside an object.
  auto r = json::Marshal(json::Value{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  r = json::Marshal(json::Value(-std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: -Inf");
}

TEST(MarshalIndent, LaysOutOneMemberPerLine) {
  // An ordered value keeps insertion order, so Z stays ahead of A where a plain Value would sort
  // them. The empty object stays on one line as {}.
  json::OrderedValue v;
  v["Z"] = 1;
  v["A"] = json::OrderedValue::array({1, 2});
  v["E"] = json::OrderedValue::object();
  v["N"] = nullptr;
  auto r = json::MarshalIndent(v, "", " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\n \"Z\": 1,\n \"A\": [\n  1,\n  2\n ],\n \"E\": {},\n \"N\": null\n}");
}

TEST(Unmarshal, KeepsIntegersExactAndRoundTrips) {
  auto v = json::Unmarshal(R"( {"big":9007199254740993,"f":1.0,"neg":-1,"s":"\u003c"} )");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["big"].is_number_integer());
  // The double 1.0 comes back as 1, so a round trip keeps the value but not the number's spelling.
  // The escaped "<" is decoded and then escaped again.
  EXPECT_EQ(Enc(*v), R"({"big":9007199254740993,"f":1,"neg":-1,"s":"\u003c"})");
}

// A surrogate escape without its partner is valid JSON grammar; it reads as
// U+FFFD, as the platform's decoder reads it. Pairs and other escapes stay.
TEST(Unmarshal, LoneSurrogatesReadAsReplacementCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("\uDBFFx")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
      {R"("a\"\ud800\\")", "a\"\uFFFD\\"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::Unmarshal(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), want) << text;
  }
  auto keys = json::Unmarshal(R"({"\ud800":{"k":"\udfff"}})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(Enc(*keys), "{\"\uFFFD\":{\"k\":\"\uFFFD\"}}");
  EXPECT_FALSE(json::Unmarshal(R"("\ud80")"));  // a malformed escape is still refused
}

TEST(ValidUtf8, ReplacesWhatIsNotUtf8) {
  // The first three bytes are U+FFFD itself and stay as they are; the cut-off pair after them
  // gives one replacement per byte. The literal is split because "b" would otherwise be read as
  // another hex digit of \xBF.
  EXPECT_EQ(json::ValidUtf8("a\xEF\xBF\xBD\xEF\xBF"
                            "b\xFF中"),
            "a\uFFFD\uFFFD\uFFFDb\uFFFD中");
}

TEST(Unmarshal, Errors) {
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
    auto v = json::Unmarshal(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      EXPECT_FALSE(v.error().message().empty());
      // The library's bracketed exception prefix must not show through in the message.
      EXPECT_EQ(v.error().message().find("[json.exception"), std::string::npos);
    }
  }
  // Brackets that balance are still refused at this depth, so nesting is bounded and hostile depth
  // ends in an error rather than a stack overflow.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_FALSE(json::Unmarshal(deep));
}

struct Inner {
  int64_t N = 0;
};
// Found by argument-dependent lookup when the reader meets a field of type Inner. The name given
// here is what error messages print, so a bad nested field reads Inner.n, not Rec.in.n.
json::Status FromJson(const json::Value& v, Inner& out) {
  return json::RecordReader(v, "Inner").Field("n", out.N).status();
}

struct Rec {
  std::string Title;
  std::vector<std::string> Users;
  bool On = false;
  uint16_t Small = 0;
  uint64_t Big = 0;
  Inner In;
  json::Value Any;
};
json::Status FromJson(const json::Value& v, Rec& out) {
  return json::RecordReader(v, "Rec")
      .Field("title", out.Title)
      .Field("users", out.Users)
      .Field("on", out.On)
      .Field("small", out.Small)
      .Field("big", out.Big)
      .Field("in", out.In)
      .Field("any", out.Any)
      .status();
}
// Writes the title alone. CopyByJson therefore has nothing to say about the other fields, and the
// target keeps its own values for them.
json::OrderedValue ToJson(const Rec& r) { return {{"title", r.Title}}; }

// A syntax error tells where the text broke off. Only the job author's own
// text is quoted there; a stored record, a peer's answer or a configuration
// file gets the position alone, whatever bytes stand at the break.
TEST(Unmarshal, ErrorsQuoteTheTextOnlyWhenTheCallerAllows) {
  const std::string secret = "pw-5e07c1f9";
  struct Case {
    const char* name;
    std::string text;
    std::string omitted;  // the whole error without the excerpt
  } cases[] = {
      {"cut text", R"({"password":")" + secret,
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: missing closing quote"},
      {"bad escape", R"({"password":")" + secret + R"(\q"})",
       "parse error at line 1, column 26: syntax error while parsing value - invalid string: forbidden character "
       "after backslash"},
      {"raw control character", "{\"password\":\"" + secret + "\x01\"}",
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
      {"on a later line", "{\n  \"user\": \"u\",\n  \"password\": \"" + secret + "\n\"}",
       "parse error at line 4, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {"bare word", R"({"password": )" + secret + "}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"number out of range", R"({"pin": 5e0799999})", "parse error at line 1, column 17: number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto omitted = json::Unmarshal(c.text);
    ASSERT_FALSE(omitted);
    EXPECT_EQ(omitted.error().message(), c.omitted);
    Rec r;
    auto into = json::UnmarshalInto(c.text, r);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().message(), c.omitted);
    // The author's text keeps its excerpt.
    auto quoted = json::Unmarshal(c.text, json::Excerpt::kQuote);
    ASSERT_FALSE(quoted);
    // Shows that there was an excerpt to leave out; without this, the checks above could pass for
    // an error that never quotes.
    EXPECT_NE(quoted.error().message(), c.omitted);
    // A number overflow has no "last read" part; its message quotes the number itself.
    EXPECT_TRUE(quoted.error().message().find("last read: '") != std::string::npos ||
                quoted.error().message().find("5e0799999") != std::string::npos)
        << quoted.error().message();
  }
  // Errors that quote nothing read the same either way.
  for (std::string_view text : {"[1,]", "", "{\"a\" 1}", "[1] [2]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::Unmarshal(text).error().message(), json::Unmarshal(text, json::Excerpt::kQuote).error().message());
  }
}

TEST(Record, DecodesKeysWithoutRegardToCase) {
  Rec r;
  r.Title = "keep";
  // Keys match in any case, the unknown "extra" is ignored, and the absent title leaves the value
  // set beforehand.
  ASSERT_TRUE(json::UnmarshalInto(R"({"USERS":["a","b"],"On":true,"SMALL":7,"in":{"N":3},"aNy":[1],"extra":1})", r));
  EXPECT_EQ(r.Title, "keep");
  EXPECT_EQ(r.Users, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Small, 7);
  EXPECT_EQ(r.In.N, 3);
  EXPECT_EQ(r.Any, json::Value::array({1}));
}

TEST(Record, IntegralDoublesFillIntegersOverTheirWholeRange) {
  struct Case {
    std::string text;
    uint64_t big;
    int64_t n;
  } cases[] = {
      {R"({"big":1e19,"in":{"n":-9.223372036854775808e18}})", 10000000000000000000u, INT64_MIN},
      {R"({"big":9.223372036854775808e18,"in":{"n":9.2233720368547748e18}})", 9223372036854775808u,
       9223372036854774784},
  };
  for (const auto& c : cases) {
    Rec r;
    auto s = json::UnmarshalInto(c.text, r);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(r.Big, c.big) << c.text;
    EXPECT_EQ(r.In.N, c.n) << c.text;
  }
}

TEST(Record, WrongKindsFailWithTheirField) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"title":5})", "json: cannot unmarshal number into field Rec.title of type string"},
      {R"({"users":"a"})", "json: cannot unmarshal string into field Rec.users of type []string"},
      {R"({"small":70000})", "json: cannot unmarshal number into field Rec.small of type uint"},
      {R"({"small":1.5})", "json: cannot unmarshal number into field Rec.small of type uint"},
      {R"({"in":{"n":"x"}})", "json: cannot unmarshal string into field Inner.n of type int64"},
      // Doubles at and beyond the integer's range: checked before converting.
      {R"({"in":{"n":9.3e18}})", "json: cannot unmarshal number into field Inner.n of type int64"},
      {R"({"in":{"n":9.223372036854775808e18}})", "json: cannot unmarshal number into field Inner.n of type int64"},
      {R"({"big":1.8446744073709551616e19})", "json: cannot unmarshal number into field Rec.big of type uint64"},
      {R"({"big":-1.0})", "json: cannot unmarshal number into field Rec.big of type uint64"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto s = json::UnmarshalInto(c.text, r);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(CopyByJson, ErrorTexts) {
  Rec dst;
  json::Value src = {{"title", 5}};
  // Typed null pointers, so the calls name the same types as the real copies below.
  Rec* no_dst = nullptr;
  const json::Value* no_src = nullptr;
  EXPECT_EQ(json::CopyByJson(no_dst, &src).error().message(), "dst cannot be nil");
  EXPECT_EQ(json::CopyByJson(&dst, no_src).error().message(), "src cannot be nil");
  auto s = json::CopyByJson(&dst, &src);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("unable to unmarshal into dst: ")) << s.error().message();
  // NaN fails while the source is being encoded, before anything is decoded into dst, hence the
  // other prefix.
  json::Value nan = std::nan("");
  s = json::CopyByJson(&dst, &nan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unable to marshal src: json: unsupported value: NaN");

  Rec from;
  from.Title = "t";
  Rec to;
  to.On = true;
  ASSERT_TRUE(json::CopyByJson(&to, &from));
  EXPECT_EQ(to.Title, "t");
  EXPECT_TRUE(to.On);  // not mentioned by the JSON: kept

  // A record text that is not UTF-8 is encoded with replacement characters,
  // never thrown out of the copy.
  from.Title = "bad\xff";
  ASSERT_TRUE(json::CopyByJson(&to, &from));
  EXPECT_EQ(to.Title, "bad\xef\xbf\xbd");
}

}  // namespace

namespace {

// A stored date far from today (years 1 and 3000) is written as that date,
// not as what a nanosecond count wraps to.
TEST(Marshal, MongoDatesOutsideNanosecondRange) {
  // A signed 64-bit nanosecond count spans roughly the years 1677 to 2262. The first two values,
  // noon on the first day of years 3000 and 1, lie outside it; the third is an ordinary date with
  // milliseconds.
  for (int64_t ms : {int64_t{32503723200000}, int64_t{-62135553600000}, int64_t{1714521600123}}) {
    json::Value v = json::Value::parse(fmt::format(R"({{"$date":{}}})", ms));
    std::string want = "\"" + timeutil::FormatRFC3339Millis(ms) + "\"";
    EXPECT_EQ(Enc(v), want) << ms;
  }
  // The expected text above comes from the project's own formatter, so these literal years catch
  // an error that both sides would share.
  EXPECT_TRUE(Enc(json::Value::parse(R"({"$date":32503723200000})")).starts_with("\"3000-01-01T"));
  EXPECT_TRUE(Enc(json::Value::parse(R"({"$date":-62135553600000})")).starts_with("\"0001-01-01T"));
}

}  // namespace
