// The settings record as the platform's services store it: the JSON form
// byte for byte (members in record order, empty lists as null), and what a
// member of the wrong kind fails with, nested records included.
#include "service/init/cache/entity/setting.h"

#include <gtest/gtest.h>

namespace {

// Checks the settings record's JSON conversion in both directions. Sample() feeds the round trip:
// ToJson and Marshal produce the text, and UnmarshalInto reads it back into a fresh record that
// must equal the source. The other two tests skip Sample() and decode handwritten text into
// default records, one for exact error messages, the other for input that must be tolerated.
entity::Setting Sample() {
  entity::Setting s;
  s.ID = "system";
  s.Name = "系统设置";
  s.Warning.WarnTag = true;
  s.Warning.WarningKind = {{.ID = "k1", .Name = "高", .Alert = true, .Handle = false}};
  entity::WarningFilter filter;
  filter.ID = "f1";
  filter.Model = {{.ID = "m1", .Name = "泵"}};
  // Node is left unset beside the filled Model, so the expected text has "node":null in a nested
  // record as well as "to":null in a top-level one.
  s.Warning.WarningFilter = {filter};
  s.Email.Host = "smtp.example.com";
  s.Email.Port = 465;
  s.Email.From = "a@example.com";
  s.Email.Password = "pw";
  s.Sms.AppKey = "k";
  s.LoginLimit = {.Count = 5, .Type = "minute"};
  s.Nodeconfig.Nodekind = {{.ID = "n1", .Name = ""}};
  return s;
}

TEST(SettingRecord, JsonFormByteForByteAndBack) {
  const entity::Setting s = Sample();
  auto text = json::Marshal(entity::ToJson(s));
  ASSERT_TRUE(text.has_value());
  // Compared as text, not as parsed JSON: a moved member or a renamed key, such as
  // rectption_login_page, fails here even if the record would still decode.
  EXPECT_EQ(*text,
            R"({"id":"system","name":"系统设置","warning":{"warnTag":true,"audio":"","warningkind":[{"id":"k1",)"
            R"("name":"高","alert":true,"handle":false}],"warningfilter":[{"id":"f1","name":"","model":[{"id":"m1",)"
            R"("name":"泵"}],"node":null}]},"email":{"host":"smtp.example.com","port":465,"from":"a@example.com",)"
            R"("to":null,"password":"pw"},"wechat":{"appid":"","secret":""},"propTag":"","onlineCheck":false,)"
            R"("dingtalk":{"agentid":"","appKey":"","appSecret":""},"sms":{"appKey":"k","appSecret":""},)"
            R"("rectption_login_page":{"id":"","showCode":false},"notShowCode":false,"notShowCodeAdmin":false,)"
            R"("loginDuration":{"time":0},"loginLimit":{"count":5,"type":"minute"},"loginLimitAdmin":{"count":0,)"
            R"("type":""},"nodeconfig":{"nodekind":[{"id":"n1","name":""}]}})");
  entity::Setting back;
  ASSERT_TRUE(json::UnmarshalInto(*text, back));
  // Equality also needs "to":null and "node":null to come back as empty lists.
  EXPECT_EQ(back, s);
}

TEST(SettingRecord, WrongKindsNameTheFieldOfTheNestedRecord) {
  struct Case {
    const char* text;
    // The message names the innermost record type, not the path from the root: a bad alert under
    // warning.warningkind is reported as WarningKind.alert. When the nested record itself has the
    // wrong kind, as with "nodeconfig":[], only the type is named.
    const char* error;
  } cases[] = {
      {R"({"email":{"port":"465"}})", "json: cannot unmarshal string into field Email.port of type int64"},
      {R"({"email":{"to":"ops@example.com"}})", "json: cannot unmarshal string into field Email.to of type []string"},
      {R"({"warning":{"warningkind":[{"alert":1}]}})",
       "json: cannot unmarshal number into field WarningKind.alert of type bool"},
      {R"({"warning":{"warningfilter":[{"model":[{"id":5}]}]}})",
       "json: cannot unmarshal number into field GeneralIDName.id of type string"},
      {R"({"warning":{"warningfilter":{"id":"f"}}})",
       "json: cannot unmarshal object into field WarningSetting.warningfilter of type array"},
      {R"({"nodeconfig":[]})", "json: cannot unmarshal array into value of type Nodeconfig"},
      {R"({"loginLimit":{"count":1.5}})", "json: cannot unmarshal number into field LoginLimit.count of type int64"},
      // The first wrong member in record order.
      {R"({"sms":{"appSecret":1},"email":{"from":2}})",
       "json: cannot unmarshal number into field Email.from of type string"},
  };
  for (const Case& c : cases) {
    entity::Setting s;
    auto status = json::UnmarshalInto(c.text, s);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().message(), c.error) << c.text;
  }
}

TEST(SettingRecord, NullMembersAndListElementsLeaveDefaults) {
  entity::Setting s;
  // "EMAIL" and "Host" must still reach Email.Host, so keys match regardless of letter case; the
  // unknown "x" is skipped without an error.
  ASSERT_TRUE(json::UnmarshalInto(
      R"({"EMAIL":{"Host":"h","to":null},"nodeconfig":{"nodekind":[null,{"id":"n2"}]},"warning":null,"x":1})", s));
  EXPECT_EQ(s.Email.Host, "h");
  EXPECT_TRUE(s.Email.To.empty());
  // A null element keeps its place in the list as a default record, so n2 stays at index 1.
  ASSERT_EQ(s.Nodeconfig.Nodekind.size(), 2u);
  EXPECT_EQ(s.Nodeconfig.Nodekind[0], entity::GeneralIDName{});
  EXPECT_EQ(s.Nodeconfig.Nodekind[1].ID, "n2");
}

}  // namespace
