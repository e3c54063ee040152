// Decoding the email configuration of a job through CopyByJson.
#include "internal/app/model/entity/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/record.h"

namespace {

using testing::StartsWith;

// Runs JSON texts through json::CopyByJson, entity::FromJson and entity::ToJson and compares the
// record, the encoded text or the error. Everything happens in memory, and every test builds its
// own records, so the tests share no state. The decoding checks cover both good members and
// members of the wrong kind, and the last test calls the entity functions directly.
TEST(EmailHandlerConfig, DecodesEveryKey) {
  json::Value src = json::Value::parse(R"({
    "Content": "<p>x</p>", "TITLE": "t", "users": [{"id": "u1", "name": "甲"}, {"id": ""}],
    "department": [{"id": "d"}], "role": [], "sendTo": "all", "selectType": "范围筛选",
    "query": {"filter": {"@#$or": []}}, "unknown": [1, 2]})");
  entity::EmailHandlerConfig c;
  // "unknown" matches no member of the record and must not make decoding fail.
  ASSERT_TRUE(json::CopyByJson(&c, &src));
  EXPECT_EQ(c.Content, "<p>x</p>");
  // The source spells this key "TITLE", so the line also checks that case does not matter when
  // keys are matched.
  EXPECT_EQ(c.Title, "t");
  ASSERT_EQ(c.Users.size(), 2u);
  EXPECT_EQ(c.Users[0].ID, "u1");
  EXPECT_EQ(c.Users[0].Name, "甲");
  // An entry with an empty id is kept, not dropped: two users go in and two come out.
  EXPECT_EQ(c.Users[1].ID, "");
  EXPECT_EQ(c.Department.size(), 1u);
  EXPECT_EQ(c.SendTo, "all");
  EXPECT_EQ(c.SelectTyp, entity::kSelectTypeRange);
  EXPECT_EQ(c.Query, json::Value::parse(R"({"filter": {"@#$or": []}})"));

  json::Value empty = json::Value::object();
  entity::EmailHandlerConfig none;
  ASSERT_TRUE(json::CopyByJson(&none, &empty));
  EXPECT_TRUE(none.Users.empty());
  EXPECT_TRUE(none.Query.is_null());
}

TEST(EmailHandlerConfig, WrongKindsFail) {
  const char* cases[] = {
      R"({"title": 5})",
      R"({"users": "a,b"})",
      R"({"users": ["a"]})",
      R"({"users": [{"id": 7}]})",
      R"({"department": "d"})",
      R"({"role": {"id": "r"}})",
      R"({"sendTo": ["x"]})",
      R"({"selectType": true})",
      R"({"query": "filter"})",
      R"({"query": [1]})",
      R"("text")",
      R"([])",
  };
  for (const char* text : cases) {
    json::Value src = json::Value::parse(text);
    entity::EmailHandlerConfig c;
    auto s = json::CopyByJson(&c, &src);
    ASSERT_FALSE(s) << text;
    // CopyByJson puts "unable to unmarshal into dst: " before the decoder's own text; FromJson,
    // called directly in the next test, gives the text without it.
    EXPECT_THAT(s.error().message(), StartsWith("unable to unmarshal into dst: json: cannot unmarshal ")) << text;
  }
}

// The JSON form: record order, lists always arrays, the query as it is; a
// decoded query is merged into the one the record holds, and null clears it.
TEST(EmailHandlerConfig, JsonFormAndQueryMerging) {
  entity::EmailHandlerConfig c;
  c.Title = "t";
  c.Users = {{.ID = "u1", .Name = "甲"}};
  EXPECT_EQ(json::Marshal(entity::ToJson(c)).value(),
            R"({"content":"","title":"t","users":[{"id":"u1","name":"甲"}],"department":[],"role":[],"sendTo":"",)"
            R"("selectType":"","query":null})");

  c.Query = json::Value::parse(R"({"a":1,"b":2})");
  ASSERT_TRUE(entity::FromJson(json::Value::parse(R"({"QUERY":{"b":3,"c":4}})"), c));
  // Merging goes key by key: "a" stays 1, "b" changes from 2 to 3 and "c" is added.
  EXPECT_EQ(c.Query, json::Value::parse(R"({"a":1,"b":3,"c":4})"));
  ASSERT_TRUE(entity::FromJson(json::Value::parse(R"({"query":null})"), c));
  EXPECT_TRUE(c.Query.is_null());
  auto bad = entity::FromJson(json::Value::parse(R"({"query":[1]})"), c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal array into field entity.EmailHandlerConfig.query of type map[string]interface {}");
}

}  // namespace
