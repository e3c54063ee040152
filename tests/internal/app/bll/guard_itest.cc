// The never-twice guard over one real Redis: a job whose record says its
// message went out is completed from it with its variables document and
// sends nothing; a partial record lets the job run and tells it what was
// accepted; a record that cannot be read keeps the job from sending; and the
// commit point lets a transaction begin only when the send can end before the
// job's activation deadline, asking the deadline hook first.
#include "internal/app/bll/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/delivery.h"
#include "service/init/cache/setting/setting.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

ctx::Context Ctx() { return ctx::Context::WithTimeout(10s); }

// Records the commands; complete answers as `complete` says.
class Engine : public zeebe::JobClient {
 public:
  errors::Status complete;
  std::vector<std::string> completed;  // the variables of each complete command
  int fails = 0;
  errors::Status CompleteJob(int64_t, const std::string& variables) override {
    completed.push_back(variables);
    return complete;
  }
  errors::Status FailJob(int64_t, int32_t, const std::string&, std::chrono::milliseconds) override {
    ++fails;
    return {};
  }
};

zeebe::Job MakeJob(std::string variables) {
  zeebe::Job job;
  job.set_key(71);
  job.set_processinstancekey(70);
  job.set_bpmnprocessid("alarm");
  job.set_variables(std::move(variables));
  return job;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<testsupport::LogCapture>();
    logger::SetOutput(lines_);
  }
  void TearDown() override { logger::SetOutput(logger::Stderr()); }

  testsupport::RedisServer server_;
  std::shared_ptr<redisdb::Client> redis_ = server_.Connect();
  std::shared_ptr<testsupport::LogCapture> lines_;
};

TEST_F(GuardTest, ARecordedJobIsCompletedFromItsRecordAndAPartialOneRuns) {
  const zeebe::Job job = MakeJob(R"({"n": 1, "#project": "p", "big": 12345678901234567890})");
  const std::string key = bll::SentKey(job.processinstancekey(), job.key());
  struct Case {
    std::string name;
    bool last_done;  // the second transaction's write ends the message
    bool completed;
  };
  for (const Case& c : {Case{"partial", false, false}, Case{"done", true, true}}) {
    SCOPED_TRACE(c.name);
    server_.Cli({"DEL", key});
    ASSERT_TRUE(bll::WriteSent(*redis_, Ctx(), key, "<a@x>", {"a@x.cn", "b@x.cn"}, ""));
    ASSERT_TRUE(bll::WriteSent(*redis_, Ctx(), key, "<b@x>", {"c@x.cn"}, c.last_done ? "<a@x> <b@x>" : ""));

    Engine engine;
    bll::JobAnswer answer(engine, job, 0ms);
    bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), Ctx(), job, answer);
    ASSERT_TRUE(delivery.sent);
    EXPECT_EQ(delivery.sent->recipients, (std::set<std::string>{"a@x.cn", "b@x.cn", "c@x.cn"}));
    EXPECT_EQ(bll::CompleteFromRecord(delivery, job), c.completed);
    EXPECT_EQ(answer.delivered(), c.completed);
    if (c.completed) {
      // The frame's own variables document: the 64-bit number unchanged.
      ASSERT_EQ(engine.completed.size(), 1u);
      EXPECT_EQ(engine.completed[0], R"({"#project":"p","big":12345678901234567890,"n":1})");
      EXPECT_THAT(lines_->Raw(), HasSubstr("不再发送"));
      EXPECT_THAT(lines_->Raw(), HasSubstr("<a@x> <b@x>"));
    } else {
      EXPECT_TRUE(engine.completed.empty());
    }
    EXPECT_EQ(engine.fails, 0);
  }
}

TEST_F(GuardTest, ACompleteThatIsRefusedIsLoggedWithTheFramesTextAndNeverFailed) {
  const zeebe::Job job = MakeJob(R"({"#project": "p"})");
  ASSERT_TRUE(bll::WriteSent(*redis_, Ctx(), bll::SentKey(70, 71), "<a@x>", {"a@x.cn"}, "<a@x>"));
  Engine engine;
  engine.complete = errors::Fail(errors::Rejected("rpc error: code = NotFound desc = no job"));
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), Ctx(), job, answer);
  EXPECT_TRUE(bll::CompleteFromRecord(delivery, job));
  EXPECT_EQ(engine.completed.size(), 1u);
  EXPECT_EQ(engine.fails, 0);
  EXPECT_THAT(lines_->Raw(), HasSubstr("流程 [alarm] 发请求错误,rpc error: code = NotFound desc = no job"));
}

TEST_F(GuardTest, VariablesThatAreNoDocumentLeaveTheJobToTheFrame) {
  const zeebe::Job job = MakeJob("[1, 2]");
  ASSERT_TRUE(bll::WriteSent(*redis_, Ctx(), bll::SentKey(70, 71), "<a@x>", {"a@x.cn"}, "<a@x>"));
  Engine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), Ctx(), job, answer);
  EXPECT_FALSE(bll::CompleteFromRecord(delivery, job));
  EXPECT_TRUE(engine.completed.empty());
  EXPECT_FALSE(answer.delivered());
}

// With the job's project the record and the project's settings mirror come
// in one round trip, and the account is read from that reply: the settings
// read works with Redis gone. A reply that is no hash (here a key of the
// wrong type) is not used: the ordinary read runs and reports its error.
TEST_F(GuardTest, TheRecordAndTheProjectsSettingsComeInOneRoundTrip) {
  const zeebe::Job job = MakeJob(R"({"#project": "p"})");
  const std::string record_key = bll::SentKey(70, 71);
  ASSERT_TRUE(bll::WriteSent(*redis_, Ctx(), record_key, "<a@x>", {"a@x.cn"}, ""));
  ASSERT_TRUE(redis_->HSet(Ctx(), "p/setting", {{"s1", R"({"email":{"host":"smtp.example.com","port":465}})"}}));
  Engine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), Ctx(), job, answer, "p");
  ASSERT_TRUE(delivery.sent);
  EXPECT_EQ(delivery.sent->message_ids, std::vector<std::string>{"<a@x>"});
  ASSERT_NE(delivery.SettingsMirror("p"), nullptr);
  EXPECT_EQ(delivery.SettingsMirror("q"), nullptr) << "another project's settings are read as before";

  server_.Kill();
  entity::Setting setting;
  auto read = setting::Get(Ctx(), *redis_, nullptr, "p", setting, delivery.SettingsMirror("p"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(setting.Email.Host, "smtp.example.com");
  EXPECT_EQ(setting.Email.Port, 465);
}

TEST_F(GuardTest, RepliesThatAreNoHashFallBackToTheOrdinaryReads) {
  const zeebe::Job job = MakeJob(R"({"#project": "p"})");
  server_.Cli({"SET", bll::SentKey(70, 71), "not a hash"});
  server_.Cli({"SET", "p/setting", "not a hash"});
  Engine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), Ctx(), job, answer, "p");
  EXPECT_FALSE(delivery.sent);
  EXPECT_THAT(lines_->Raw(), HasSubstr("任务 71 的发送记录读取失败: WRONGTYPE"));
  entity::Setting setting;
  auto read = setting::Get(Ctx(), *redis_, nullptr, "p", setting, delivery.SettingsMirror("p"));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("WRONGTYPE"));
}

TEST_F(GuardTest, AnUnreadableRecordKeepsTheJobFromSending) {
  const zeebe::Job job = MakeJob(R"({"#project": "p"})");
  Engine engine;
  bll::JobAnswer answer(engine, job, 0ms);
  server_.Kill();
  // Read alone, and with the project's settings.
  for (const std::string project : {"", "p"}) {
    SCOPED_TRACE("project \"" + project + "\"");
    const size_t before = lines_->Raw().size();
    bll::JobDelivery unread = bll::BeginDelivery(redis_.get(), ctx::Context::WithTimeout(3s), job, answer, project);
    EXPECT_FALSE(unread.sent);
    EXPECT_EQ(unread.SettingsMirror("p"), nullptr);
    EXPECT_THAT(lines_->Raw().substr(before), HasSubstr("任务 71 的发送记录读取失败"));
    EXPECT_FALSE(bll::CompleteFromRecord(unread, job));
  }
  bll::JobDelivery delivery = bll::BeginDelivery(redis_.get(), ctx::Context::WithTimeout(3s), job, answer);

  // Deliver reads it again before anything else, and fails: nothing listens
  // at port 1, and nothing may be tried there.
  bll::EmailServices services;
  services.Redis = redis_.get();
  mail::Message m;
  m.from = "alarm@example.com";
  m.to = {"a@example.com"};
  auto sent = bll::Deliver(services, &delivery, {.host = "127.0.0.1", .port = 1}, m);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("the sent record of job 71 cannot be read"));
}

TEST(CommitPoint, ATransactionBeginsOnlyWhenTheSendEndsBeforeTheDeadline) {
  using std::chrono::system_clock;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> deadline_in;  // none: the job carries none
    std::chrono::seconds ends_in;
    // The hook's answer: none for no hook; a deadline from now, or a failure.
    std::optional<std::optional<std::chrono::seconds>> extend_to;
    std::string error;  // "" when the transaction may begin
  };
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, 600s, std::nullopt, ""},
      {"ends well before", 90s, 70s, std::nullopt, ""},
      {"ends after", 60s, 70s, std::nullopt, "may take 70.0 s"},
      {"moved later", 60s, 70s, std::optional<std::chrono::seconds>(120s), ""},
      {"moved, not far enough", 60s, 70s, std::optional<std::chrono::seconds>(65s), "nothing more is sent"},
      {"could not be moved", 60s, 70s, std::optional<std::chrono::seconds>(), "could not be moved: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bll::JobDelivery delivery;
    if (c.deadline_in) delivery.deadline = system_clock::now() + *c.deadline_in;
    std::optional<std::chrono::milliseconds> asked;
    if (c.extend_to) {
      delivery.extend = [&](std::chrono::milliseconds needed) -> errors::Result<system_clock::time_point> {
        asked = needed;
        if (!*c.extend_to) return errors::Fail("refused");
        return system_clock::now() + **c.extend_to;
      };
    }
    auto s = bll::CommitPoint(&delivery, now + c.ends_in);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    }
    if (asked) {
      EXPECT_NEAR(std::chrono::duration<double>(*asked).count(), 70.0, 1.0);
    }
    if (c.extend_to && *c.extend_to && c.error.empty()) {
      EXPECT_GT(*delivery.deadline, system_clock::now() + 100s);
    }
  }
  EXPECT_TRUE(bll::CommitPoint(nullptr, now + 600s));
}

}  // namespace
