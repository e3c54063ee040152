// The email job end to end: the real `email` binary against real peers on
// loopback (Redis, FerretDB, aiosmtpd with implicit TLS and a test CA, the
// platform's core-service stand-in, the gateway double). Each test uses a
// project of its own, so the stack is started once for all of them.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "service/util/timex/timex.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::Gateway;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::SmtpServer;

constexpr char kSender[] = "alarm@example.com";

// The stack, and a job run through it.
struct Stack : testsupport::EmailStack {
  Stack() : EmailStack(5, {.user = kSender}) {}

  // Offers one job and waits for the service's command about it.
  Command Run(const std::string& project, const std::string& config, const std::string& extra_vars = "",
              int32_t retries = 3, std::chrono::seconds wait = 30s) {
    std::string vars = R"({"#project":")" + project + R"(")" + extra_vars + "}";
    return RunJob({.bpmnProcessId = "alarm",
                   .elementId = "Task_mail",
                   .customHeaders = testsupport::JobHeaders(config),
                   .variables = vars,
                   .retries = retries},
                  wait);
  }
};

class EmailJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() { delete stack_; }
  static Stack& S() { return *stack_; }
  static inline Stack* stack_ = nullptr;
};

// The mail of `smtp` whose envelope goes to `rcpt` first.
testsupport::ReceivedMail MailTo(const SmtpServer& smtp, const std::string& rcpt) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& m : smtp.Messages()) {
      if (!m.rcpt_tos.empty() && m.rcpt_tos[0] == rcpt) return m;
    }
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "no mail to " << rcpt;
  return {};
}

TEST_F(EmailJob, ListedUsersGetOneEmailAndTheJobKeepsItsVariables) {
  S().Project("p-listed", S().smtp);
  S().platform.SetUsers("p-listed", json::Value::parse(R"([
      {"id": "u1", "email": "one@example.com"}, {"id": "u2", "email": "two@example.com"},
      {"id": "u3", "phone": "1380000"}, {"id": "u4", "email": "one@example.com"},
      {"id": "u5", "email": "alarm@example.com"}, {"id": "u9", "email": "not-chosen@example.com"}])"));
  const std::string extra = R"(,"big":9007199254740993,"t":86.5,"name":"3号泵")";
  Command c = S().Run("p-listed",
                      R"({"title":"${name} 温度报警\r\nBcc: victim@example.com","content":"温度 ${t}\\n请处理",)"
                      R"("users":[{"id":"u4"},{"id":"u1"},{"id":"u2"},{"id":"u3"},{"id":"u5"}]})",
                      extra);
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  EXPECT_EQ(json::Value::parse(c.variables), json::Value::parse(R"({"#project":"p-listed")" + extra + "}"));
  EXPECT_THAT(c.variables, HasSubstr("9007199254740993"));

  // The platform's order; the repeated address and the sender once each.
  auto mail = MailTo(S().smtp, "one@example.com");
  EXPECT_EQ(mail.login, kSender);
  EXPECT_EQ(mail.mail_from, kSender);
  EXPECT_THAT(mail.rcpt_tos, ElementsAre("one@example.com", "two@example.com", kSender));
  auto parsed = testsupport::ParseMail(mail.data);
  EXPECT_EQ(parsed.Header("To"), "one@example.com, two@example.com, one@example.com, alarm@example.com");
  EXPECT_EQ(parsed.Header("Cc"), kSender);
  EXPECT_EQ(parsed.Header("Subject"), "3号泵 温度报警\r\nBcc: victim@example.com");
  EXPECT_EQ(parsed.Count("Bcc"), 0u);
  EXPECT_THAT(mail.data, HasSubstr("Subject: =?UTF-8?q?"));
  EXPECT_EQ(parsed.body, "温度 86.5<br>请处理\n");

  auto asked = S().platform.Requests().back();
  EXPECT_EQ(asked["query"], json::Value::parse(R"({"filter":{"_id":{"$in":["u4","u1","u2","u3","u5"]}},
                                                   "project":{"email":1,"id":1}})"));
  EXPECT_TRUE(asked["authorized"].get<bool>());
  // The settings were read from MongoDB into the Redis mirror.
  EXPECT_THAT(S().redis.Cli({"HKEYS", "p-listed/setting"}), HasSubstr("system"));
  EXPECT_THAT(S().redis.Cli({"HKEYS", "p-listed/setting/lock"}), HasSubstr("system"));
}

TEST_F(EmailJob, RangeFilterWithRelativeDates) {
  const auto now = std::chrono::system_clock::now();
  const std::string today = timeutil::FormatDate(now), tomorrow = timeutil::FormatDate(now + 24h);
  const int year = std::stoi(today.substr(0, 4));
  const std::string last_year = std::to_string(year - 1) + "-06-01T00:00:00Z";
  S().Project("p-range", S().smtp);
  S().platform.SetUsers("p-range", json::Value::parse(R"([
      {"id": "old", "email": "old@example.com", "createTime": "2001-01-01T00:00:00Z"},
      {"id": "wang", "name": "王工", "email": "wang@example.com", "createTime": "2001-01-01T00:00:00Z"},
      {"id": "li", "name": "李工", "email": "li@example.com", "createTime": ")" +
                                                      last_year + R"("}])"));
  Command c = S().Run("p-range", R"({"title":"range","selectType":"范围筛选","users":[{"id":"old"}],
      "query":{"filter":{"@#$or":[{"createTime":"今天"},{"name":"李工"}],"createTime":"去年"},"limit":5}})");
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  auto filter = S().platform.Requests().back()["query"]["filter"];
  ASSERT_TRUE(filter["$or"].is_array()) << filter;
  const auto& day = filter["$or"][0]["createTime"];
  EXPECT_THAT(day["$gte"].get<std::string>(), StartsWith(today + "T00:00:00")) << filter;
  EXPECT_THAT(day["$lt"].get<std::string>(), StartsWith(tomorrow + "T00:00:00")) << filter;
  EXPECT_EQ(filter["$or"][1], json::Value::parse(R"({"name":"李工"})"));
  // Last year: 1 January to 1 January.
  EXPECT_THAT(filter["createTime"]["$gte"].get<std::string>(),
              StartsWith(std::to_string(year - 1) + "-01-01T00:00:00"));
  EXPECT_THAT(filter["createTime"]["$lt"].get<std::string>(), StartsWith(std::to_string(year) + "-01-01T00:00:00"));
  EXPECT_FALSE(filter.contains("limit"));
  // The listed user plays no part; the platform matched 李工 alone.
  auto mail = MailTo(S().smtp, "li@example.com");
  EXPECT_THAT(mail.rcpt_tos, ElementsAre("li@example.com", kSender));
}

TEST_F(EmailJob, NoRecipientsCompletesWithoutMail) {
  S().Project("p-none", S().smtp);
  size_t before = S().smtp.Messages().size();
  Command c = S().Run("p-none", R"({"title":"x","users":[],"department":[{"id":"d1"}],"sendTo":"all"})");
  EXPECT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(S().smtp.Messages().size(), before);
}

TEST_F(EmailJob, FailuresCarryExactTextsAndOneRetryLess) {
  SmtpServer other_host({.user = kSender, .san = "DNS:other.example"});
  S().Project("p-empty", S().smtp);
  S().platform.SetUsers("p-empty",
                        json::Value::parse(R"([{"id": "a", "email": "a@example.com"}, {"id": "b", "email": ""}])"));
  S().Project("p-cert", other_host);
  S().Project("p-pass", S().smtp, "wrong-password");
  S().platform.SetUsers("p-cert", json::Value::parse(R"([{"id": "a", "email": "a@example.com"}])"));
  S().platform.SetUsers("p-pass", json::Value::parse(R"([{"id": "a", "email": "a@example.com"}])"));
  const size_t delivered = S().smtp.Messages().size();
  const std::string users = R"({"users":[{"id":"a"},{"id":"b"}]})";
  struct Case {
    const char* project;
    std::string error;  // prefix of the fail message
  } cases[] = {
      {"p-empty", "处理结果错误,通过邮件发送报警信息失败:invalid address \"\": no address"},
      {"p-cert", "处理结果错误,通过邮件发送报警信息失败:tls: failed to verify certificate: "},
      {"p-pass", "处理结果错误,通过邮件发送报警信息失败:535 "},
  };
  for (const Case& c : cases) {
    Command got = S().Run(c.project, users, "", 3);
    EXPECT_EQ(got.kind, Command::Kind::kFail) << c.project;
    EXPECT_EQ(got.retries, 2) << c.project;
    EXPECT_THAT(got.errorMessage, StartsWith(c.error)) << c.project;
  }
  EXPECT_EQ(S().smtp.Messages().size(), delivered);
  EXPECT_TRUE(other_host.Messages().empty());
  const std::string log = S().service->Stderr();
  EXPECT_THAT(log, Not(HasSubstr(S().smtp.options().password)));
  EXPECT_THAT(log, Not(HasSubstr("wrong-password")));
  EXPECT_THAT(log, Not(HasSubstr("tok-p-")));
  EXPECT_THAT(log, Not(HasSubstr(S().redis.password())));
}

TEST_F(EmailJob, ProjectWithoutATokenAndAnHtmlAnswerSendNothing) {
  S().Project("p-html", S().smtp);
  S().redis.Cli({"HSET", "p-notoken/setting", "system",
                 R"({"id":"system","email":{"host":"localhost","port":1,"from":"a@example.com"}})"});
  const size_t delivered = S().smtp.Messages().size();
  Command no_token = S().Run("p-notoken", R"({"users":[{"id":"a"}]})", "", 1);
  EXPECT_EQ(no_token.kind, Command::Kind::kFail);
  EXPECT_EQ(no_token.retries, 0);
  EXPECT_EQ(no_token.errorMessage, "处理结果错误,redis: nil");
  // The fail text is Redis's; the log says what is missing.
  EXPECT_THAT(S().service->Stderr(),
              testing::ContainsRegex("level=warning msg=\"project \\\\\"p-notoken\\\\\" has no access token: the "
                                     "Redis hash authToken has no field [^ ]+ .*project=p-notoken"));

  S().platform.AnswerHtml(true);
  Command html = S().Run("p-html", R"({"users":[{"id":"a"}]})", "", 2);
  S().platform.AnswerHtml(false);
  EXPECT_EQ(html.kind, Command::Kind::kFail);
  EXPECT_EQ(html.retries, 1);
  // The HTML page is no user list: the decoder's error, not "no users"
  // (and without the page's bytes: a peer's answer is not quoted).
  EXPECT_EQ(html.errorMessage,
            "处理结果错误,parse error at line 1, column 1: syntax error while parsing value - invalid literal");
  EXPECT_THAT(S().service->Stderr(), HasSubstr("查询用户列表失败:parse error at line 1"));
  EXPECT_EQ(S().smtp.Messages().size(), delivered);
}

// A settings record in the Redis mirror that cannot be decoded fails the
// job with the place where it broke off, never with the bytes there: they
// are the SMTP password, and the fail text is shown to every user of the
// workflow engine.
TEST_F(EmailJob, AnUndecodableSettingsRecordShowsNoPassword) {
  const std::string password = "smtp-pw-mirror-3c9e1f";
  const std::string head = R"({"id":"system","email":{"host":"localhost","port":1,"from":"a@example.com","password":")";
  struct Case {
    const char* project;
    std::string record;
    std::string error;
  } cases[] = {
      {"p-mirror-cut", head + password,
       "处理结果错误,获取系统配置缓存失败:parse error at line 1, column 109: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"p-mirror-escape", head + password + R"(\x"}})",
       "处理结果错误,获取系统配置缓存失败:parse error at line 1, column 110: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {"p-mirror-control", head + password + "\x02\"}}",
       "处理结果错误,获取系统配置缓存失败:parse error at line 1, column 109: syntax error while parsing value - "
       "invalid string: control character U+0002 (STX) must be escaped to \\u0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    S().Project(c.project, S().smtp);
    S().redis.Cli({"HSET", std::string(c.project) + "/setting", "system", c.record});
    Command got = S().Run(c.project, R"({"users":[{"id":"a"}]})", "", 1);
    EXPECT_EQ(got.kind, Command::Kind::kFail);
    EXPECT_EQ(got.errorMessage, c.error);
  }
  EXPECT_THAT(S().service->Stderr(), HasSubstr("获取系统配置缓存失败:parse error at line 1"));
  EXPECT_THAT(S().service->Stderr(), Not(HasSubstr(password.substr(0, 10))));
}

// Sixty seconds: the whole SMTP exchange after connecting is bounded, so a
// server that never answers after its greeting fails the job and frees the
// handler thread.
TEST_F(EmailJob, AStalledServerFailsWithinTheBound) {
  SmtpServer stalled({.user = kSender, .stall = true});
  S().Project("p-stall", stalled);
  S().platform.SetUsers("p-stall", json::Value::parse(R"([{"id": "a", "email": "a@example.com"}])"));
  auto start = std::chrono::steady_clock::now();
  Command c = S().Run("p-stall", R"({"users":[{"id":"a"}]})", "", 3, 90s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.kind, Command::Kind::kFail);
  EXPECT_EQ(c.errorMessage,
            "处理结果错误,通过邮件发送报警信息失败:smtp: the server did not finish the exchange within 60s");
  EXPECT_LT(took, 75s);
  // The thread is free again: the next job is served.
  S().Project("p-after", S().smtp);
  EXPECT_EQ(S().Run("p-after", R"({"users":[]})").kind, Command::Kind::kComplete);
}

}  // namespace
