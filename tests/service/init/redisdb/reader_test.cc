// The reply reader on byte streams, fed whole and one byte at a time.
#include "service/init/redisdb/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace redisdb {
namespace {

// A reply in a short written form: +status, -error, :integer, $text, nil,
// [elements].
std::string Show(const Reply& r) {
  // The prefix keeps the types apart in comparisons: an integer 42 shows as :42, a string 42 as
  // $42, and a string holding the word nil as $nil rather than nil.
  switch (r.type) {
    case Reply::Type::kStatus: return "+" + r.str;
    case Reply::Type::kError: return "-" + r.str;
    case Reply::Type::kInteger: return ":" + std::to_string(r.integer);
    case Reply::Type::kString: return "$" + r.str;
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kArray: {
      std::string out = "[";
      // The separator goes before each element but the first, and nested arrays recurse, so the
      // elements 1 and an empty array give [:1, []].
      for (size_t i = 0; i < r.elements.size(); ++i) out += (i ? ", " : "") + Show(r.elements[i]);
      return out + "]";
    }
  }
  return "?";
}

struct Outcome {
  std::vector<std::string> replies;
  std::string error;
  bool idle = false;  // nothing of a further reply left over
};

// Feeds the stream in pieces of step bytes and drains every whole reply after each piece. The step
// must be above zero for a stream that has bytes, or the offset would never advance.
Outcome ReadAll(const std::string& stream, ReplyLimits limits, size_t step) {
  ReplyReader reader(limits);
  Outcome out;
  for (size_t off = 0; off < stream.size(); off += step) {
    reader.Feed(std::string_view(stream).substr(off, step));
    for (;;) {
      auto r = reader.Next();
      // Next has three outcomes: an error, an empty optional when more bytes are needed, and a
      // reply. Reading ends at the first error, but replies completed before it stay in the
      // outcome.
      if (!r) {
        out.error = r.error().message();
        return out;
      }
      if (!*r) break;
      out.replies.push_back(Show(**r));
    }
  }
  // Reached only when the whole stream was taken without an error, so idle stays false after a
  // refusal.
  out.idle = reader.Idle();
  return out;
}

TEST(ReplyReader, ReadsRepliesAndRefusesWhatPassesTheBounds) {
  // Small enough for short streams to cross. A bulk string counts with its header and closing
  // CRLF: $20 takes 5 + 20 + 2 = 27 bytes and fits in 32, while $26 takes 5 + 26 + 2 = 33 and is
  // refused. Elements add up over nested arrays: 2 + 3 reaches 5, so one more is too many.
  const ReplyLimits small{.max_bytes = 32, .max_elements = 5, .max_depth = 3};
  struct Case {
    const char* what;
    std::string stream;
    ReplyLimits limits;
    std::vector<std::string> replies;
    std::string error;  // empty: none
    bool idle = true;
  } cases[] = {
      {"simple values, one after another",
       "+OK\r\n-ERR no such key\r\n:42\r\n:-7\r\n$3\r\nabc\r\n$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n",
       {},
       {"+OK", "-ERR no such key", ":42", ":-7", "$abc", "$", "nil", "nil", "[]"},
       ""},
      {"a bulk string holding CRLF", std::string("$6\r\na\r\nb\0c\r\n", 12), {}, {std::string("$a\r\nb\0c", 7)}, ""},
      {"nested arrays",
       "*3\r\n:1\r\n*2\r\n$1\r\nx\r\n*0\r\n+end\r\n*1\r\n$-1\r\n",
       {},
       {"[:1, [$x, []], +end]", "[nil]"},
       ""},
      {"a reply not yet whole", "*2\r\n:1\r\n$5\r\nab", {}, {}, "", false},

      {"unknown type byte", "!oops\r\n", {}, {}, "redis: protocol error (unexpected type byte 0x21)"},
      {"empty line", "\r\n", {}, {}, "redis: protocol error (an empty line)"},
      {"malformed integer", ":12a\r\n", {}, {}, "redis: protocol error (a malformed integer)"},
      {"negative bulk length", "$-2\r\n", {}, {}, "redis: protocol error (a malformed bulk length)"},
      {"bulk string longer than declared",
       "$1\r\nab\r\n",
       {},
       {},
       "redis: protocol error (a bulk string not ended by CRLF)"},
      {"malformed array length", "*x\r\n", {}, {}, "redis: protocol error (a malformed array length)"},

      // Refused at the header: the payload is never waited for.
      {"a bulk string of 1 GiB",
       "$1073741824\r\n",
       {},
       {},
       "redis: reply larger than 64 MiB refused (a bulk string of 1073741824 bytes)"},
      {"an array of ten million",
       "*10000000\r\n",
       {},
       {},
       "redis: reply of more than 1000000 elements refused (an array of 10000000)"},
      {"bulk string within the bound", "$20\r\n01234567890123456789\r\n", small, {"$01234567890123456789"}, ""},
      {"bulk string past the bound with its header",
       "$26\r\n",
       small,
       {},
       "redis: reply larger than 32 bytes refused (a bulk string of 26 bytes)"},
      {"bytes of all parts counted together",
       "*2\r\n$8\r\n01234567\r\n$9\r\n",
       small,
       {},
       "redis: reply larger than 32 bytes refused (a bulk string of 9 bytes)"},
      {"a line that never ends",
       "+" + std::string(40, 'a'),
       small,
       {},
       "redis: reply larger than 32 bytes refused (a line longer than the rest of the limit)"},
      {"elements of nested arrays counted together",
       "*2\r\n*3\r\n:1\r\n:2\r\n:3\r\n*1\r\n",
       small,
       {},
       "redis: reply of more than 5 elements refused (an array of 1)"},
      {"the count starts again with each reply",
       "*5\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n*5\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n",
       small,
       {"[:1, :2, :3, :4, :5]", "[:1, :2, :3, :4, :5]"},
       ""},
      {"nesting", "*1\r\n*1\r\n*1\r\n*1\r\n", small, {}, "redis: reply nested more than 3 deep refused"},
  };
  for (const auto& c : cases) {
    // Single bytes split headers, payloads and CRLFs at every possible point; the replies and the
    // error text must be the same as when the stream comes whole.
    for (size_t step : {c.stream.size(), size_t{1}}) {
      SCOPED_TRACE(fmt::format("{} (fed {} bytes at a time)", c.what, step));
      Outcome got = ReadAll(c.stream, c.limits, step);
      EXPECT_EQ(got.replies, c.replies);
      EXPECT_EQ(got.error, c.error);
      // What is left over says something only about a stream that was accepted.
      if (c.error.empty()) {
        EXPECT_EQ(got.idle, c.idle);
      }
    }
  }
}

// A large value arrives in many pieces and is copied once, into its reply.
TEST(ReplyReader, LargeBulkStringInPieces) {
  // 5 MiB, well below the default bound of 64 MiB, so the default limits let it through.
  const std::string value(5 << 20, 'v');
  ReplyReader reader;
  reader.Feed(fmt::format("${}\r\n", value.size()));
  for (size_t off = 0; off < value.size(); off += 30000) {
    reader.Feed(std::string_view(value).substr(off, 30000));
    auto r = reader.Next();
    ASSERT_TRUE(r) << r.error().message();
    // This holds after the last piece too: the payload is then complete, but the closing CRLF has
    // not arrived.
    ASSERT_FALSE(*r);
  }
  reader.Feed("\r\n");
  auto r = reader.Next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->str.size(), value.size());
  EXPECT_EQ((*r)->str, value);
  EXPECT_TRUE(reader.Idle());
}

}  // namespace
}  // namespace redisdb
