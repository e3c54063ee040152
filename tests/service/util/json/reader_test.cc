// The decoder's fast path against the library's parser: wherever the two
// could read a text differently (number kinds and limits, escapes, UTF-8,
// repeated keys, the nesting bound, what follows the value), Unmarshal gives
// what the library's parser gives, value for value and kind for kind, and
// the same error text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "service/util/json/reader.h"
#include "service/util/thread/stack.h"

namespace {

constexpr size_t kWalkStack = 256u << 20;

// The value with the kind of every number spelled out ("u5", "i-1", "d0.5"),
// so that an unsigned and a signed 5 read differently.
std::string Kinds(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned: return "u" + v.dump();
    case json::Value::value_t::number_integer: return "i" + v.dump();
    case json::Value::value_t::number_float: return "d" + v.dump();
    case json::Value::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += Kinds(e) + ",";
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) out += it.key() + ":" + Kinds(it.value()) + ",";
      return out + "}";
    }
    default: return v.dump();
  }
}

// Accepts every event: json::Parse then reports the library parser's
// errors, in the same words Unmarshal must use.
struct AcceptAll : json::Events {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Unmarshal, ReadsWhatTheLibraryReads) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // Kinds() of the value, where it is worth spelling out
  } cases[] = {
      {"integers", "[0,1,-1,18446744073709551615,-9223372036854775808]",
       "[u0,u1,i-1,u18446744073709551615,i-9223372036854775808,]"},
      {"integers past 64 bits become doubles", "[18446744073709551616,-9223372036854775809,123456789012345678901234]",
       ""},
      {"negative zero", "[-0,-0.0,0e0,-0e-0]", "[i0,d-0.0,d0.0,d-0.0,]"},
      {"doubles round correctly",
       "[0.1,1e22,2.2250738585072011e-308,4.9e-324,1.7976931348623157e308,0.30000000000000004,"
       "9007199254740993.0,1.00000000000000011102230246251565404236316680908203125]",
       ""},
      {"underflow reads as zero", "[1e-400,-1e-400]", "[d0.0,d-0.0,]"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2d\u0000"])", ""},
      {"surrogate pairs", R"(["\ud83d\ude00","\uD83D\uDE00x"])", "[\"😀\",\"😀x\",]"},
      {"UTF-8 as written", "[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", ""},
      {"the last of repeated keys", R"({"a":1,"a":{"b":[2]},"c":3,"c":[4]})", "{a:{b:[u2,],},c:[u4,],}"},
      {"keys out of order", R"({"b":1,"a":2,"":3})", "{:u3,a:u2,b:u1,}"},
      {"white space", " \t\r\n{ \"a\" :\n[ 1 , 2 ] }\n", "{a:[u1,u2,],}"},
      {"a byte-order mark", "\xEF\xBB\xBF[1]", "[u1,]"},
      {"empty containers", R"([{},[],{"a":[]},[[]]])", "[{},[],{a:[],},[[],],]"},
      {"a scalar alone", "  true ", "true"},
      {"nesting at the bound", Nested(json::kMaxNesting - 1, "{\"a\":1}"), ""},
      // The library's parser takes a NUL byte for the end of the text.
      {"a NUL byte after the value", std::string("[1] \0 x", 7), "[u1,]"},
  };
  // Kinds() recurses once per level, and the deepest case sits at the
  // nesting bound: it walks on a thread with a large stack (reserved, not
  // touched), which the sanitizers' larger frames need.
  auto ran = threadx::RunWithStack(kWalkStack, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto v = json::Unmarshal(c.text);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(Kinds(*v), Kinds(json::Value::parse(c.text)));
      if (!c.want.empty()) {
        EXPECT_EQ(Kinds(*v), c.want);
      }
    }
  });
  ASSERT_TRUE(ran) << ran.error().message();
  // A lone surrogate, which the library refuses, reads as U+FFFD.
  auto lone = json::Unmarshal(R"(["\ud800","\udc00x",{"\udbff":1},"\ud800\u0041"])");
  ASSERT_TRUE(lone);
  EXPECT_EQ(Kinds(*lone), "[\"\uFFFD\",\"\uFFFDx\",{\uFFFD:u1,},\"\uFFFDA\",]");
}

TEST(Unmarshal, RefusesWhatTheLibraryRefusesWithItsWords) {
  const std::string texts[] = {
      "",
      " ",
      "1e400",
      "-1e400",
      "[1e400]",
      "01",
      "-",
      "-01",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{,}",
      "{,\"a\":1}",
      "{ , \"a\":1}",
      "[,1]",
      "{",
      "[",
      "{1:2}",
      "[1]]",
      "{} x",
      "1 2",
      "\"a\"\"b\"",
      "nullx",
      "tru",
      "\"abc",
      "\"a\\q\"",
      "\"\\u12\"",
      "\"a\x01\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xE4\xB8\"",
      "\"\xF4\x90\x80\x80\"",
      std::string("[1,\0]", 5),
      "\xEF\xBB",
      Nested(json::kMaxNesting + 1, "1"),
      Nested(json::kMaxNesting + 2, ""),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 40 ? text.substr(0, 40) + "..." : text);
    auto v = json::Unmarshal(text);
    ASSERT_FALSE(v);
    AcceptAll events;
    auto library = json::Parse(text, events);
    ASSERT_FALSE(library);
    EXPECT_EQ(v.error().message(), library.error().message());
    auto quoted = json::Unmarshal(text, json::Excerpt::kQuote);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().message(), json::Parse(text, events, json::Excerpt::kQuote).error().message());
  }
  EXPECT_EQ(json::Unmarshal(Nested(json::kMaxNesting + 1, "1")).error().message(),
            "exceeded max depth of 10000 nested values");
}

// The fast path answers for plain texts itself, and leaves every other text
// untouched to the library's parser.
TEST(ReadFast, LeavesTheUnusualToTheLibrary) {
  struct Case {
    std::string text;
    bool fast;
  } cases[] = {
      {R"({"a":[1,-2,0.5,"x",true,false,null]})", true},
      {"\"\\ud800\"", false},     // a lone surrogate: read as U+FFFD there
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark
      {"1e400", false},           // beyond a double
      {"[1,]", false},            // any syntax error
      {Nested(json::kMaxNesting, ""), true},
      {Nested(json::kMaxNesting + 1, ""), false},  // the bound's edge is the library's
  };
  for (const auto& c : cases) {
    json::Value v = 7;
    EXPECT_EQ(json::detail::ReadFast(c.text, v), c.fast) << c.text.substr(0, 40);
    if (!c.fast) {
      EXPECT_TRUE(v.is_null());
    }
  }
}

}  // namespace
