// The email handler's steps with a real SMTP server (aiosmtpd, implicit TLS,
// test CA); the settings and the platform's user query are given as the
// values those services return.
#include "internal/app/bll/handler.h"

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/smtp.h"
#include "tests/support/timezone.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::SmtpServer;

// Too large for a double to hold exactly: a key that passed through a JSON number read as floating
// point could come back as a neighbouring value. The sent-line test compares the logged key with
// this one digit by digit.
constexpr int64_t kJobKey = 2251799813685249;  // beyond 2^53, as the engine's keys are

// One handler over a real SMTP server; records what the platform was asked.
class HandlerTest : public ::testing::Test {
 public:
  // The lambdas capture this and read the members when they are called, not when they are set. A
  // test can therefore change users_, account_ or an error text at any point before Run, and the
  // next job sees the new value.
  void SetUp() override {
    lines_ = std::make_shared<testsupport::LogCapture>();
    logger::SetOutput(lines_);
    logger::SetLevel(logger::kDebug);
    services_.LoadAccount = [this](const ctx::Context&, const std::string& project,
                                   const redisdb::Reply*) -> errors::Result<mail::Server> {
      // Counted before the error check, so a failed read counts as well.
      ++settings_reads_;
      if (!settings_error_.empty()) return errors::Fail(settings_error_);
      return account_;
    };
    services_.FindUsers = [this](const ctx::Context&, api::Headers& h, const json::Value& q,
                                 api::Target result) -> errors::Status {
      // Headers and query are recorded before the error check, so they show what was asked even
      // when the query is made to fail. Each call overwrites them: after several jobs they hold
      // the last one's query, while user_queries_ adds up.
      headers_ = h;
      query_ = q;
      ++user_queries_;
      if (!users_error_.empty()) return errors::Fail(users_error_);
      // The platform's answer as the client hands its body on.
      return result.Decode(*json::Marshal(answer_.is_null() ? json::Value(users_) : answer_));
    };
    // The fixed clock lets the Date header and the range for 今天 be compared with literal text.
    services_.Now = [] { return std::chrono::system_clock::from_time_t(1715738400); };  // Wed 15 May 2024 10:00 +08
  }
  // Output and level are set through free functions and outlast this fixture, so they are put
  // back; otherwise later tests in the same process would go on logging into this capture at debug
  // level.
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetLevel(logger::kInfo);
  }
  // Each call gets its own 10 s deadline. The text must be valid JSON, since parse throws
  // otherwise; the text null is valid and reaches the handler as a JSON null.
  errors::Status Run(const std::string& config) {
    return bll::HandleEmail(services_, nullptr, ctx::Context::WithTimeout(10s), kJobKey, "p1",
                            json::Value::parse(config));
  }

  // POSIX counts offsets westward, so CST-8 is eight hours ahead of UTC. The +0800 dates and the
  // day borders in the tests depend on it.
  testsupport::ScopedTimeZone tz_{"CST-8"};
  SmtpServer smtp_;
  // Must stay below smtp_: members are initialised in the order of declaration, and these
  // initialisers read the running server's port and login.
  mail::Server account_{.host = "localhost",
                        .port = smtp_.port(),
                        .username = smtp_.options().user,
                        .password = smtp_.options().password};
  // Empty means that the step succeeds.
  std::string settings_error_, users_error_;
  std::vector<json::Value> users_;
  json::Value answer_;  // when set, the answer instead of users_
  bll::EmailServices services_;
  api::Headers headers_;
  json::Value query_;
  int settings_reads_ = 0, user_queries_ = 0;
  std::shared_ptr<testsupport::LogCapture> lines_;
};

// The To header has an entry for each answer record with an id and a text address, in the answer's
// order: b, a, b, s. As b is listed twice, its later address b2 stands in both places. The records
// without an email, with a number for one, or without an id drop out. The envelope then names each
// address once.
TEST_F(HandlerTest, ListedUsersGetOneEmail) {
  users_ = json::Value::parse(R"([
    {"id": "b", "email": "b@example.com"}, {"id": "a", "email": "a@example.com"}, {"id": "c"},
    {"id": "d", "email": 5}, {"email": "no-id@example.com"}, {"id": "b", "email": "b2@example.com"},
    {"id": "s", "email": "sender@example.com"}])")
               .get<std::vector<json::Value>>();
  ASSERT_TRUE(Run(R"({"users": [{"id": "a"}, {"id": "b"}, {"id": "a"}, {"id": ""}], "department": [{"id": "d1"}],
                      "title": "", "content": "a\\nb\nc"})"));

  EXPECT_EQ(headers_, (api::Headers{{"x-request-project", "p1"}}));
  // The ids go out as configured, with the repeated a and the empty one; the department adds
  // nothing to the filter.
  EXPECT_EQ(query_, json::Value::parse(
                        R"({"filter": {"_id": {"$in": ["a", "b", "a", ""]}}, "project": {"email": 1, "id": 1}})"));
  auto got = smtp_.WaitForMessages(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "sender@example.com");
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("b2@example.com", "a@example.com", "sender@example.com"));
  auto mail = testsupport::ParseMail(got[0].data);
  EXPECT_EQ(mail.Header("To"), "b2@example.com, a@example.com, b2@example.com, sender@example.com");
  EXPECT_EQ(mail.Header("Cc"), "sender@example.com");
  // An empty title is replaced by this subject.
  EXPECT_EQ(mail.Header("Subject"), "无题");
  EXPECT_EQ(mail.Header("Date"), "Wed, 15 May 2024 10:00:00 +0800");
  // After JSON decoding the content holds a backslash and an n between a and b, and a real line
  // feed between b and c. The first becomes <br>, the second stays as it is.
  EXPECT_EQ(mail.body, "a<br>b\nc\n");
}

TEST_F(HandlerTest, RangeFilterSendsTheRewrittenQuery) {
  users_ = {json::Value{{"id", "u"}, {"email", "u@example.com"}}};
  // With this selectType the filter comes from the stored query and the listed users are ignored.
  // The @# before $or is removed, 今天 becomes the half-open range from local midnight to the next,
  // and the stored limit is not passed on.
  ASSERT_TRUE(Run(R"({"selectType": "范围筛选", "users": [{"id": "ignored"}], "title": "温度报警",
                      "query": {"filter": {"@#$or": [{"createTime": "今天"}, {"name": "x"}]}, "limit": 1}})"));
  EXPECT_EQ(query_, json::Value::parse(R"({"filter": {"$or": [
      {"createTime": {"$gte": "2024-05-15T00:00:00+08:00", "$lt": "2024-05-16T00:00:00+08:00"}}, {"name": "x"}]},
      "project": {"email": 1, "id": 1}})"));
  auto got = smtp_.WaitForMessages(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testsupport::ParseMail(got[0].data).Header("Subject"), "温度报警");

  // Without a stored query the platform gets a null filter; with no user
  // found the sender alone gets the email.
  users_.clear();
  ASSERT_TRUE(Run(R"({"selectType": "范围筛选"})"));
  EXPECT_EQ(query_, json::Value::parse(R"({"filter": null, "project": {"email": 1, "id": 1}})"));
  // The server keeps the first job's email, so the second one brings the total to two. The loop
  // tells them apart by the number of recipients and not by their position.
  got = smtp_.WaitForMessages(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    if (m.rcpt_tos.size() == 1) {
      EXPECT_THAT(m.rcpt_tos, ElementsAre("sender@example.com"));
    }
  }
}

// Every message carries a Message-ID of its own at the sender's domain, and
// the line that reports it sent names the job and that Message-ID; the
// smtp settings reach the message and the exchange.
TEST_F(HandlerTest, TheSentLineNamesTheJobAndTheMessageId) {
  users_ = {json::Value{{"id", "a"}, {"email", "a@example.com"}}};
  services_.Mail.smtp.helo_name = "worker-3.example.test";
  services_.Mail.encoding = mail::TransferEncoding::kAuto;
  const std::string config = R"({"users": [{"id": "a"}], "title": "t", "content": "设备温度超过上限，请立即处理。"})";
  ASSERT_TRUE(Run(config));
  ASSERT_TRUE(Run(config));
  auto got = smtp_.WaitForMessages(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> ids;
  for (const auto& m : got) {
    auto mail = testsupport::ParseMail(m.data);
    const std::string id = mail.Header("Message-ID");
    EXPECT_THAT(id, testing::MatchesRegex("<[0-9A-F]{32}@example\\.com>"));
    ids.insert(id);
    // The doubled brace is fmt's escape for a single one. It is not closed here because the logged
    // line goes on after the sender.
    EXPECT_THAT(lines_->Raw(), HasSubstr(fmt::format("通过邮件发送报警信息成功:{{JobKey:{} MessageID:{} From:{}",
                                                     kJobKey, id, account_.username)));
    EXPECT_EQ(m.ehlo, "worker-3.example.test");
    EXPECT_EQ(mail.Header("Content-Transfer-Encoding"), "base64");
  }
  // Both jobs share the configuration, the job key and the fixed clock, so two different ids show
  // that none of these determines the Message-ID.
  EXPECT_EQ(ids.size(), 2u);
}

// An empty users list ends the job as a success after the settings are read and before the
// platform is asked; role and sendTo do not supply recipients. Not even the sender gets a copy,
// unlike a range filter that finds nobody.
TEST_F(HandlerTest, NoListedUsersCompletesWithoutAnEmail) {
  ASSERT_TRUE(Run(R"({"users": [], "role": [{"id": "r"}], "sendTo": "everyone"})"));
  EXPECT_EQ(settings_reads_, 1);
  EXPECT_EQ(user_queries_, 0);
  EXPECT_THAT(lines_->Raw(), HasSubstr("记录选择长度为0"));
  // An absence cannot be waited for, so a stray email gets 200 ms to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(smtp_.Messages().empty());
}

// The cases follow the job's steps: configuration, settings, user query, its answer, addresses,
// login, connection. The settings case has an empty users list and still fails, which shows that
// the settings are read before the list's length matters.
TEST_F(HandlerTest, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(HandlerTest&)> setup;
    std::string error;  // prefix
  } cases[] = {
      {"null configuration", "null", nullptr, "转换格式错误: src cannot be nil"},
      {"users as a text", R"({"users": "a,b"})", nullptr, "转换格式错误: unable to unmarshal into dst: "},
      {"settings unreadable", R"({"users": []})", [](HandlerTest& t) { t.settings_error_ = "redis: down"; },
       "获取系统配置缓存失败:redis: down"},
      {"user query fails", R"({"users": [{"id": "a"}]})", [](HandlerTest& t) { t.users_error_ = "未找到令牌"; },
       "未找到令牌"},
      {"answer not a list", R"({"users": [{"id": "a"}]})",
       [](HandlerTest& t) {
         t.answer_ = json::Value{{"id", "a"}};
       },
       "json: cannot unmarshal object into value of type []map[string]interface {}"},
      {"answer with a text for a record", R"({"users": [{"id": "a"}]})",
       [](HandlerTest& t) { t.answer_ = json::Value::array({json::Value("a@example.com")}); },
       "json: cannot unmarshal string into value of type map[string]interface {}"},
      {"empty address", R"({"users": [{"id": "a"}, {"id": "b"}]})",
       [](HandlerTest& t) {
         // One empty address fails the whole job, although a has a usable one.
         t.users_ = json::Value::parse(R"([{"id": "a", "email": "a@example.com"}, {"id": "b", "email": ""}])")
                        .get<std::vector<json::Value>>();
       },
       "通过邮件发送报警信息失败:invalid address \"\": no address"},
      {"wrong password", R"({"users": [{"id": "a"}]})",
       [](HandlerTest& t) {
         t.users_ = {json::Value{{"id", "a"}, {"email", "a@example.com"}}};
         t.account_.password = "wrong";
       },
       "通过邮件发送报警信息失败:535 "},
      {"no SMTP settings", R"({"users": [{"id": "a"}]})",
       [](HandlerTest& t) {
         t.users_ = {json::Value{{"id", "a"}, {"email", "a@example.com"}}};
         // An empty server has no host and port 0, hence the address :0 in the error.
         t.account_ = {};
       },
       "通过邮件发送报警信息失败:dial tcp :0: "},
  };
  // account_ is not reset between cases, so the two that change it stand last; a case added after
  // them would run with their broken account.
  for (const Case& c : cases) {
    settings_error_.clear();
    users_error_.clear();
    users_.clear();
    answer_ = nullptr;
    if (c.setup) c.setup(*this);
    auto s = Run(c.config);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.error)) << c.name;
  }
  // The job's error carries the bare text of the query failure; the prefix that says which step
  // failed appears in the log.
  EXPECT_THAT(lines_->Raw(), HasSubstr("查询用户列表失败:未找到令牌"));
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(HandlerTest, DebugLinesShowRecordsWithoutSecrets) {
  users_ = json::Value::parse(R"([{"id": "a", "email": "a@example.com", "password": "user-hash-123",
                                   "apiToken": "tok-456"}])")
               .get<std::vector<json::Value>>();
  ASSERT_TRUE(Run(R"({"users": [{"id": "a", "name": "甲"}], "title": "t",
                      "query": {"token": "tok-789"}, "content": "<b>x</b>"})"));
  const std::string log = lines_->Raw();
  // These lines have to be present for the check below to mean something: a secret would also be
  // missing from a log that never showed the records.
  for (const char* line :
       {"settings:", "userInfoListRaw:", "receivedDataMap:", "邮件content:", "通过邮件发送报警信息成功:"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(log, HasSubstr("ID:a Name:甲"));
  for (const std::string& secret :
       {account_.password, std::string("user-hash-123"), std::string("tok-456"), std::string("tok-789")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
