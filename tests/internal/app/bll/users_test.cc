// The platform's answer to the user query, read event by event: the shape
// rules, the addresses it yields, and what it keeps of a large answer.
#include "internal/app/bll/users.h"

#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using testing::ElementsAreArray;

struct Read {
  errors::Status status;
  std::vector<std::string> addresses;
};

Read ReadAnswer(std::string_view answer) {
  bll::UserList users;
  errors::Status s = json::Parse(answer, users);
  if (s) s = users.status();
  return {s, s ? users.Addresses() : std::vector<std::string>{}};
}

TEST(UserListTest, ShapesAndAddresses) {
  auto list = [](const std::string& kind) {
    return "json: cannot unmarshal " + kind + " into value of type []map[string]interface {}";
  };
  auto record = [](const std::string& kind) {
    return "json: cannot unmarshal " + kind + " into value of type map[string]interface {}";
  };
  struct Case {
    std::string name, answer;
    std::vector<std::string> addresses;
    std::string error;  // exact text; empty: success
  };
  const std::vector<Case> cases = {
      {"null is no users", "null", {}, ""},
      {"empty list", "[]", {}, ""},
      {"an object", R"({"id":"a","email":"a@x","list":[{"id":"b","email":"b@x"}]})", {}, list("object")},
      {"a text", R"("a@x")", {}, list("string")},
      {"a number", "5", {}, list("number")},
      {"a bool", "true", {}, list("bool")},
      {"null element is an empty record", R"([{"id":"a","email":"a@x"},null,{"id":"b"}])", {"a@x"}, ""},
      {"text element", R"([{"id":"a","email":"a@x"},"b@x"])", {}, record("string")},
      {"list element", R"([[{"id":"a","email":"a@x"}]])", {}, record("array")},
      {"first bad element wins", R"([1,"x"])", {}, record("number")},
      {"platform order; an id met twice takes the later record",
       R"([{"id":"b","email":"b1"},{"id":"a","email":"a1"},{"id":"b","email":"b2"}])",
       {"b2", "a1", "b2"},
       ""},
      {"later record without an address", R"([{"id":"a","email":"a1"},{"id":"a"}])", {}, ""},
      {"ids and addresses that are no texts",
       R"([{"id":1,"email":"x"},{"id":"c","email":5},{"id":{"v":"d"},"email":"d"},{"email":"e"}])",
       {},
       ""},
      {"a member named twice: the later counts",
       R"([{"id":"a","email":"first","email":"second"},{"email":"e","id":"b","id":7}])",
       {"second"},
       ""},
      {"nested members do not count",
       R"([{"id":"a","profile":{"id":"x","email":"deep@x"},"email":"a@x"},{"more":[{"email":"in@x"}],"id":"b"}])",
       {"a@x"},
       ""},
      {"an empty id is an id", R"([{"id":"","email":"e@x"}])", {"e@x"}, ""},
      {"escapes are decoded", R"([{"id":"\u0061","email":"\u4e2d@x"}])", {"中@x"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Read r = ReadAnswer(tc.answer);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_THAT(r.addresses, ElementsAreArray(tc.addresses));
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), tc.error);
    }
  }
  // A syntax error is the decoder's, with its position.
  Read cut = ReadAnswer(R"([{"id":"a","email":"a@)");
  ASSERT_FALSE(cut.status);
  EXPECT_NE(cut.status.error().message().find("column"), std::string::npos) << cut.status.error().message();
}

TEST(UserListTest, DescribeShowsACountAndTheFirstRecords) {
  bll::UserList users;
  ASSERT_TRUE(json::Parse(R"([{"id":"a","email":"a@x","password":"p"},{"id":"b"},{"email":"c@x"}])", users));
  EXPECT_EQ(users.size(), 3u);
  EXPECT_EQ(users.Describe(2), R"(3 users, the first 2: [{"email":"a@x","id":"a"},{"id":"b"}])");
  EXPECT_EQ(users.Describe(5), R"(3 users: [{"email":"a@x","id":"a"},{"id":"b"},{"email":"c@x"}])");
}

// What a read keeps of an answer is its ids and addresses, not its tree:
// for 20,000 users with a profile each (about 12 MB of answer) the reader
// holds less than a fifth of the answer, where a tree of the same answer
// takes more than the answer itself.
TEST(UserListTest, KeepsAFractionOfALargeAnswer) {
  std::string answer = "[";
  const std::string profile(500, 'p');
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) answer += ',';
    answer += fmt::format(R"({{"email":"user{}@example.com","id":"u{}","profile":{{"bio":"{}","tags":["a","b"]}}}})", i,
                          i, profile);
  }
  answer += "]";
  const size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "the allocator does not report its use (sanitizer build)";
  bll::UserList users;
  ASSERT_TRUE(json::Parse(answer, users));
  const size_t kept = mallinfo2().uordblks - before;
  EXPECT_LT(kept, answer.size() / 5) << "answer " << answer.size() << " bytes, kept " << kept;
  auto addresses = users.Addresses();
  ASSERT_EQ(addresses.size(), 20000u);
  EXPECT_EQ(addresses.back(), "user19999@example.com");
}

}  // namespace
