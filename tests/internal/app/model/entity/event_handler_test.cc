// A stored event handler: the id from "_id" (a text or an object id) or the
// JSON form's "id", "settings" an object, exact texts for members of the
// wrong kind, and the JSON form in record order.
#include "internal/app/model/entity/event_handler.h"

#include <gtest/gtest.h>

#include "service/util/json/record.h"

namespace {

TEST(EventHandlerMongo, ReadsStoredDocumentsAndTheJsonForm) {
  struct Case {
    const char* text;
    const char* id;
    const char* settings;  // the decoded settings, as JSON
  } cases[] = {
      {R"({"_id":"h1","id":"x","handlerName":"mail","settings":{"to":["a"]}})", "h1", R"({"to":["a"]})"},
      {R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"}})", "65a1b2c3d4e5f60718293a4b", "null"},
      {R"({"id":"h2","settings":null})", "h2", "null"},
      // "_id" and "settings" are matched exactly, unlike the other members.
      {R"({"_ID":"h3","ID":"h3","Settings":{"a":1},"HANDLERNAME":"mail"})", "", "null"},
  };
  for (const Case& c : cases) {
    entity::EventHandlerMongo h;
    ASSERT_TRUE(json::UnmarshalInto(c.text, h)) << c.text;
    EXPECT_EQ(h.ID, c.id) << c.text;
    EXPECT_EQ(h.Settings, json::Value::parse(c.settings)) << c.text;
  }
  entity::EventHandlerMongo h;
  ASSERT_TRUE(json::UnmarshalInto(R"({"HANDLERNAME":"mail"})", h));
  EXPECT_EQ(h.HandlerName, "mail");
}

TEST(EventHandlerMongo, WrongKindsFailWithTheMembersName) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"_id":5})", "json: cannot unmarshal number into field entity.EventHandlerMongo._id of type string"},
      {R"({"id":{"a":1}})", "json: cannot unmarshal object into field entity.EventHandlerMongo.id of type string"},
      {R"({"settings":[1]})",
       "json: cannot unmarshal array into field entity.EventHandlerMongo.settings of type map[string]interface {}"},
      {R"({"type":true})", "json: cannot unmarshal bool into field entity.EventHandlerMongo.type of type string"},
      {R"([])", "json: cannot unmarshal array into value of type entity.EventHandlerMongo"},
  };
  for (const Case& c : cases) {
    entity::EventHandlerMongo h;
    auto status = json::UnmarshalInto(c.text, h);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().message(), c.error) << c.text;
  }
}

TEST(EventHandlerMongo, JsonFormInRecordOrder) {
  entity::EventHandlerMongo h{.ID = "h1", .HandlerName = "mail", .Event = "alarm", .Settings = nullptr, .Type = "t"};
  EXPECT_EQ(json::Marshal(entity::ToJson(h)).value(),
            R"({"id":"h1","handlerName":"mail","event":"alarm","settings":null,"type":"t"})");
  h.Settings = json::Value::parse(R"({"to":["a"]})");
  entity::EventHandlerMongo back;
  ASSERT_TRUE(json::CopyByJson(&back, &h));
  EXPECT_EQ(back.ID, "h1");
  EXPECT_EQ(back.Settings, h.Settings);
}

}  // namespace
