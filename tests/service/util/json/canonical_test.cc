// The canonical writer against the two steps it stands for: for every text,
// Canonical gives exactly Marshal(Unmarshal(text)), or exactly its error;
// and the texts a job's variables usually are take the one-pass path.
#include <string>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "service/util/json/reader.h"

namespace {

std::string TwoSteps(const std::string& text, json::Excerpt excerpt = json::Excerpt::kOmit) {
  auto v = json::Unmarshal(text, excerpt);
  if (!v) return "error: " + v.error().message();
  auto out = json::Marshal(*v);
  return out ? *out : "error: " + out.error().message();
}

std::string OnePass(const std::string& text, json::Excerpt excerpt = json::Excerpt::kOmit) {
  auto out = json::Canonical(text, excerpt);
  return out ? *out : "error: " + out.error().message();
}

TEST(Canonical, WritesWhatTheTwoStepsWrite) {
  struct Case {
    std::string text;
    std::string want;
    bool one_pass;  // written without the tree
  } cases[] = {
      {R"( {"a" : 1 , "b":[ true,false,null ]} )", R"({"a":1,"b":[true,false,null]})", true},
      // Members in byte order of their decoded keys, the last of equal keys
      // kept, at every level.
      {R"({"b":1,"a":{"z":0,"y":[{"d":1,"c":2}]},"b":3})", R"({"a":{"y":[{"c":2,"d":1}],"z":0},"b":3})", true},
      {R"({"\u0062":1,"a":2,"é":3,"Z":4})", R"({"Z":4,"a":2,"b":1,"é":3})", true},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})", true},
      // Texts as the encoder escapes them.
      {R"(["<a&b>","\u2028\u2029","\n\t\u0001","\/","é\u00e9","\"\\"])",
       R"(["\u003ca\u0026b\u003e","\u2028\u2029","\n\t\u0001","/","éé","\"\\"])", true},
      {R"({"<k>":"v"})", R"({"\u003ck\u003e":"v"})", true},
      // Numbers of the decoder's kinds, written as the encoder writes them.
      {"[0,-0,-0.0,1.0,1e2,2.5e-7,1e21,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "[0,0,-0,1,100,2.5e-7,1e+21,18446744073709551615,18446744073709551616,-9223372036854775808]", true},
      {"12345678901234567890123", "", true},
      {"{}", "{}", true},
      {"[]", "[]", true},
      {"\"\"", "\"\"", true},
      // Left to the two steps.
      {R"({"$oid":"0123456789abcdef01234567"})", R"("0123456789abcdef01234567")", false},
      {R"({"$date":0,"x":1})", R"({"$date":0,"x":1})", false},
      {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]", false},
      {std::string(65, '[') + std::string(65, ']'), std::string(65, '[') + std::string(65, ']'), false},
      {"1e400", "", false},
      {"[1,]", "", false},
      {"{\"a\":1} x", "", false},
      {"\"\xff\"", "", false},  // invalid UTF-8: an error
      {"", "", false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 60);
    std::string out;
    EXPECT_EQ(json::detail::WriteCanonical(c.text, out), c.one_pass) << shown;
    const std::string two = TwoSteps(c.text);
    if (!c.want.empty()) {
      EXPECT_EQ(two, c.want) << shown;
    }
    EXPECT_EQ(OnePass(c.text), two) << shown;
    EXPECT_EQ(OnePass(c.text, json::Excerpt::kQuote), TwoSteps(c.text, json::Excerpt::kQuote)) << shown;
  }
}

// An object's members are rewritten in order once per enclosing object, so
// a text of many unsorted objects side by side is still read in one pass.
TEST(Canonical, ManyUnsortedObjectsInOnePass) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + std::string(R"({"b":)") + std::to_string(i) + R"(,"a":"x"})";
  text += "]";
  std::string out;
  ASSERT_TRUE(json::detail::WriteCanonical(text, out));
  EXPECT_EQ(out, TwoSteps(text));
}

}  // namespace
