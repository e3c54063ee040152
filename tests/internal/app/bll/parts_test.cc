// The message keys of a job configuration, decoded and added to the
// message (bll::DecodeConfig, ComposeMessage, AddParts): what each key
// becomes, and the text a job fails with when one cannot be sent.
#include "internal/app/bll/parts.h"

#include "internal/app/bll/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Fixed, so that the date is the same in every composed message.
const auto kNow = std::chrono::system_clock::from_time_t(1715738400);

// The message a job with `config` gets under `settings`, or the error.
errors::Result<mail::Message> Compose(const std::string& config, bll::MailSettings settings = {},
                                      const std::string& project = "p1") {
  // The steps depend on each other: the decoded configuration feeds both later ones, and AddParts
  // changes the message that ComposeMessage made. The first error ends the chain and is returned
  // as it is, so a test sees the text of the step that failed.
  auto decoded = bll::DecodeConfig(json::Value::parse(config));
  if (!decoded) return std::unexpected(decoded.error());
  auto message = bll::ComposeMessage(*decoded, "ops@plant.example", {"a@example.com"}, kNow, settings.encoding);
  if (!message) return message;
  if (auto s = bll::AddParts(*decoded, settings, project, *message); !s) return std::unexpected(s.error());
  return message;
}

// The second message is a copy of the first, so a difference in the composed text could come only
// from AddParts. With default settings and none of its keys present it has to leave the message
// unchanged.
TEST(AddParts, AJobWithoutTheKeysGetsTheMessageItAlwaysDid) {
  auto decoded = bll::DecodeConfig(json::Value::parse(R"({"title": "t", "content": "<p>a</p>"})"));
  ASSERT_TRUE(decoded);
  auto before = bll::ComposeMessage(*decoded, "ops@plant.example", {"a@example.com"}, kNow, {});
  ASSERT_TRUE(before);
  mail::Message after = *before;
  ASSERT_TRUE(bll::AddParts(*decoded, {}, "p1", after));
  EXPECT_EQ(mail::Compose(after), mail::Compose(*before));
}

TEST(AddParts, EachKeyBecomesItsPart) {
  auto m = Compose(R"({"content": "<p>温度</p>", "text": "温度\\n86.5 ℃",
      "replyTo": "值班 <duty@plant.example>", "priority": "Low", "threadKey": "alarm-42",
      "headers": {"X-Alarm-Id": "A-17"},
      "attachments": [
        {"name": "chart.png", "content": "iVBORw0KGgo=", "encoding": "base64", "inline": true, "contentId": "chart"},
        {"name": "r.csv", "content": "a,b\n", "contentType": "text/plain"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->text, "温度\n86.5 ℃") << "the escape text \\n is a line feed, as in the body";
  EXPECT_THAT(m->reply_to, ElementsAre("值班 <duty@plant.example>"));
  EXPECT_EQ(m->priority, mail::Priority::kLow);
  // The thread id is derived from project, key and sender address, and the same three give the
  // same id. That is what lets separate jobs for one alarm share a thread.
  EXPECT_EQ(m->thread_id, mail::ThreadId("p1", "alarm-42", "ops@plant.example"));
  ASSERT_EQ(m->headers.size(), 1u);
  EXPECT_EQ(m->headers[0].name, "X-Alarm-Id");
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_TRUE(m->attachments[0].base64);
  EXPECT_TRUE(m->attachments[0].inline_part);
  EXPECT_EQ(m->attachments[0].content_id, "chart");
  EXPECT_FALSE(m->attachments[1].base64);
  // The given contentType is kept, although the name ends in .csv.
  EXPECT_EQ(m->attachments[1].content_type, "text/plain");
  EXPECT_FALSE(m->auto_submitted);

  // replyTo may be a single text, as above, or a list.
  auto list = Compose(R"({"replyTo": ["a@plant.example", "b@plant.example"]})");
  ASSERT_TRUE(list);
  EXPECT_THAT(list->reply_to, ElementsAre("a@plant.example", "b@plant.example"));
  // A whole-text placeholder of a number renders as the number; as a
  // header value or a thread key it reads as its text.
  auto numbers = Compose(R"({"threadKey": 42, "headers": {"X-Alarm-Id": 42, "X-Acked": true}})");
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_EQ(numbers->thread_id, mail::ThreadId("p1", "42", "ops@plant.example"));
  // The headers come out sorted by name and not as written: X-Acked precedes X-Alarm-Id, so the
  // boolean's text is at index 0.
  ASSERT_EQ(numbers->headers.size(), 2u);
  EXPECT_EQ(numbers->headers[0].value, "true");
  EXPECT_EQ(numbers->headers[1].value, "42");
  // Another project's key is another thread.
  auto other = Compose(R"({"threadKey": "alarm-42"})", {}, "p2");
  ASSERT_TRUE(other);
  EXPECT_NE(other->thread_id, m->thread_id);
}

// These settings are the operator's and not the job's: no key in the configuration asks for the
// derived text or the automatic mark.
TEST(AddParts, SettingsThatShapeEveryMessage) {
  bll::MailSettings derive;
  derive.text_from_html = true;
  derive.auto_submitted = true;
  auto m = Compose(R"({"content": "<p>泵-3</p><p>86.5 ℃</p>"})", derive);
  ASSERT_TRUE(m);
  // Each paragraph becomes its own block, with an empty line between the two.
  EXPECT_EQ(m->text, "泵-3\n\n86.5 ℃");
  EXPECT_TRUE(m->auto_submitted);
  // A text of the job's own wins.
  m = Compose(R"({"content": "<p>x</p>", "text": "own"})", derive);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "own");
  // Off by default: no text part.
  m = Compose(R"({"content": "<p>x</p>"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "");
}

// The prefix tells two kinds of failure apart. 转换格式错误 stands for a value of the wrong JSON type,
// such as a number for replyTo; 邮件配置错误 for a value of the right type that cannot be used, or a
// required one that is missing, and it names the key and, for attachments, the index. One bad
// replyTo address fails the job even beside a good one, and reserved header names are refused in
// lower case too.
TEST(AddParts, WhatCannotBeSentFailsTheJobAndIsNamed) {
  struct Case {
    const char* config;
    // Some cases give the text only as far as the key, which leaves the wording of the reason
    // open.
    std::string error;  // prefix
  } cases[] = {
      {R"({"replyTo": 5})", "转换格式错误: "},
      {R"({"headers": {"X-A": [5]}})", "转换格式错误: "},
      {R"({"headers": "X-A"})", "转换格式错误: "},
      {R"({"threadKey": {"a": 1}})", "转换格式错误: "},
      {R"({"attachments": {"name": "a"}})", "转换格式错误: "},
      {R"({"attachments": [{"name": "a.txt"}]})", "邮件配置错误: attachments[0].content: required"},
      {R"({"attachments": [{"name": "a.txt", "content": "x", "encoding": "hex"}]})",
       "邮件配置错误: attachments[0].encoding \"hex\": not one of text, base64"},
      {R"({"attachments": [{"name": "a.png", "content": "not base64!", "encoding": "base64"}]})",
       "邮件配置错误: attachments[0].content: not base64"},
      {R"({"attachments": [{"content": "x"}]})", "邮件配置错误: attachments[0].name \"\": required"},
      {R"({"attachments": [{"name": "x/../a.txt", "content": "x"}]})", "邮件配置错误: attachments[0].name"},
      {R"({"headers": {"Bcc": "x@example.com"}})", "邮件配置错误: headers \"Bcc\": written by the worker itself"},
      {R"({"headers": {"content-type": "text/plain"}})", "邮件配置错误: headers \"content-type\""},
      {R"({"priority": "urgent"})", "邮件配置错误: priority \"urgent\": not one of high, normal, low"},
      {R"({"replyTo": ["ok@plant.example", "not an address"]})", "邮件配置错误: replyTo: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto m = Compose(c.config);
    // Checked before the error is read, because a result that holds a message has none.
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message(), StartsWith(c.error));
  }
}

}  // namespace
