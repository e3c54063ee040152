// The message keys end to end: the real `email` binary with
// smtp.returnMessageIds and smtp.autoSubmitted, sending through Debian's
// Postfix (run privately), every delivered message read back by Python's
// email package. Threads stay one across jobs, the completed job carries
// the Message-IDs that Postfix delivered, and what cannot be sent (a
// refused header name, a message over the server's SIZE) fails the job
// before anything is sent.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"
#include "tests/support/mime.h"
#include "tests/support/postfix.h"
#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kSender[] = "alarm@example.com";
constexpr int64_t kSizeLimit = 200'000;

class MessageJob : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testsupport::PostfixUnavailable()) {
      skip_ = *why;
      return;
    }
    testsupport::SharedTestCA();
    postfix_ = new testsupport::Postfix({.user = kSender,
                                         .mailboxes = {kSender, "one@example.com", "two@example.com"},
                                         .message_size_limit = kSizeLimit});
    stack_ = new testsupport::EmailStack(
        testsupport::StackOptions{.extra_yaml = "smtp:\n  returnMessageIds: true\n  autoSubmitted: true\n"});
  }
  static void TearDownTestSuite() {
    delete stack_;
    delete postfix_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // A project whose account is Postfix's and whose users are `one` and
  // `two`.
  static void Project(const std::string& project) {
    stack_->Project(project, "localhost", postfix_->smtps_port(), kSender, postfix_->options().password);
    stack_->platform.SetUsers(project, nlohmann::json::parse(R"([
        {"id": "u1", "email": "one@example.com"}, {"id": "u2", "email": "two@example.com"}])"));
  }
  static Command Run(const std::string& project, const std::string& config, const std::string& extra_vars = "") {
    return stack_->RunJob({.bpmnProcessId = "alarm",
                           .elementId = "Task_mail",
                           .customHeaders = testsupport::JobHeaders(config),
                           .variables = R"({"#project":")" + project + R"(")" + extra_vars + "}",
                           .retries = 3});
  }
  // The message Postfix delivered to `mailbox` with this Message-ID, parsed;
  // waits for it.
  static std::optional<testsupport::MimeMessage> Delivered(const std::string& mailbox, const std::string& id) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      for (const std::string& text : postfix_->Delivered(mailbox)) {
        if (text.find("Message-ID: " + id + "\r\n") != std::string::npos ||
            text.find("Message-ID: " + id + "\n") != std::string::npos) {
          return testsupport::ParseMime(text);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // The Message-IDs the completion carries under the job's element id.
  static std::vector<std::string> MessageIds(const Command& c) {
    const json::Value v = json::Value::parse(c.variables);
    if (!v.contains("Task_mail")) return {};
    return v["Task_mail"]["messageIds"].get<std::vector<std::string>>();
  }

  static inline testsupport::Postfix* postfix_ = nullptr;
  static inline testsupport::EmailStack* stack_ = nullptr;
  static inline std::string skip_;
};

// Two jobs of one alarm and one of another: the first two thread together,
// the third apart; each completes with the Message-ID that Postfix
// delivered, and the parts of the configuration arrive as given.
TEST_F(MessageJob, ThreadsHoldAcrossJobsAndTheCompletionCarriesTheDeliveredIds) {
  Project("p-thread");
  const std::string config =
      R"({"title": "${state}: 泵-3", "content": "<p>温度 <b>${t} ℃</b></p>", "text": "${state}: 温度 ${t} ℃",
          "threadKey": "alarm-${alarmId}", "priority": "high", "replyTo": "值班室 <duty@example.com>",
          "headers": {"X-Alarm-Id": "${alarmId}"}, "users": [{"id": "u1"}],
          "attachments": [{"name": "读数.csv", "content": "时间,温度\n10:00,${t}\n"}]})";
  std::vector<std::string> ids, threads;
  for (const char* vars : {R"(,"state":"raised","t":86.5,"alarmId":42)", R"(,"state":"cleared","t":70,"alarmId":42)",
                           R"(,"state":"raised","t":90,"alarmId":43)"}) {
    SCOPED_TRACE(vars);
    const Command c = Run("p-thread", config, vars);
    ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage << stack_->service->Stderr().substr(0, 3000);
    const std::vector<std::string> returned = MessageIds(c);
    ASSERT_EQ(returned.size(), 1u) << c.variables;
    EXPECT_THAT(returned[0], testing::MatchesRegex("<[0-9A-F]{32}@example\\.com>"));
    auto mail = Delivered("one@example.com", returned[0]);
    ASSERT_TRUE(mail) << "Postfix delivered no message " << returned[0] << "\n" << postfix_->Log();
    EXPECT_THAT(mail->defects, testing::IsEmpty());
    EXPECT_EQ(mail->Header("Message-ID"), returned[0]);
    EXPECT_EQ(mail->Header("References"), mail->Header("In-Reply-To"));
    EXPECT_EQ(mail->Header("Auto-Submitted"), "auto-generated");
    EXPECT_EQ(mail->Header("X-Priority"), "1");
    EXPECT_EQ(mail->Header("Reply-To"), "值班室 <duty@example.com>");
    ids.push_back(returned[0]);
    threads.push_back(mail->Header("References"));
    ASSERT_EQ(mail->parts.size(), 3u);
    EXPECT_EQ(mail->parts[0].path, "multipart/mixed > multipart/alternative > text/plain");
    EXPECT_THAT(mail->parts[2].filename, "读数.csv");
  }
  EXPECT_THAT(threads[0], testing::MatchesRegex("<thread\\.[0-9A-F]{32}@example\\.com>"));
  EXPECT_EQ(threads[0], threads[1]) << "one alarm, one thread";
  EXPECT_NE(threads[0], threads[2]) << "another alarm, another thread";
  EXPECT_NE(ids[0], ids[1]);
}

// More recipients than one transaction takes: one Message-ID per
// transaction, in order.
TEST_F(MessageJob, EveryTransactionsIdIsReturnedInOrder) {
  Project("p-batches");
  testsupport::EmailStack batched(
      testsupport::StackOptions{.extra_yaml = "smtp:\n  returnMessageIds: true\n  maxRecipientsPerMessage: 1\n"});
  batched.Project("p-batches", "localhost", postfix_->smtps_port(), kSender, postfix_->options().password);
  batched.platform.SetUsers("p-batches", nlohmann::json::parse(R"([
      {"id": "u1", "email": "one@example.com"}, {"id": "u2", "email": "two@example.com"}])"));
  const Command c = batched.RunJob({.bpmnProcessId = "alarm",
                                    .elementId = "Task_mail",
                                    .customHeaders = testsupport::JobHeaders(
                                        R"({"title": "分批", "content": "x", "users": [{"id": "u1"}, {"id": "u2"}]})"),
                                    .variables = R"({"#project":"p-batches"})",
                                    .retries = 3});
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  const std::vector<std::string> returned = MessageIds(c);
  ASSERT_EQ(returned.size(), 3u) << c.variables;  // one, two, and the sender's copy
  EXPECT_TRUE(Delivered("one@example.com", returned[0]));
  EXPECT_TRUE(Delivered("two@example.com", returned[1]));
  EXPECT_TRUE(Delivered(kSender, returned[2]));
}

// A job offered again after its message went out is completed from its
// sent record, without a second message, and still carries the Message-ID
// that Postfix delivered.
TEST_F(MessageJob, AJobCompletedFromItsRecordCarriesTheDeliveredIds) {
  Project("p-again");
  auto& gateway = stack_->gateway;
  gateway.HoldCommands();
  const int64_t key = gateway.CreateJob(
      {.bpmnProcessId = "alarm",
       .elementId = "Task_mail",
       .customHeaders = testsupport::JobHeaders(R"({"title": "再次", "content": "x", "users": [{"id": "u2"}]})"),
       .variables = R"({"#project":"p-again"})",
       .retries = 3});
  ASSERT_TRUE(gateway.WaitForHeld(1, 30s)) << stack_->service->Stderr();
  testsupport::KillAndWait(*stack_->service);
  gateway.StopHolding();
  gateway.Reoffer(key);
  std::string id;
  for (auto until = std::chrono::steady_clock::now() + 20s; id.empty() && std::chrono::steady_clock::now() < until;) {
    for (const std::string& text : postfix_->Delivered("two@example.com")) {
      const auto parsed = testsupport::ParseMime(text);
      if (parsed.Header("Subject") == "再次") id = parsed.Header("Message-ID");
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(id.empty()) << postfix_->Log();
  const size_t delivered = postfix_->Delivered("two@example.com").size();

  stack_->service =
      std::make_unique<testsupport::Process>(testsupport::EmailArgs({"-c", stack_->config_file().string()}),
                                             testsupport::ProgramOptions(stack_->config_file().parent_path()));
  auto c = testsupport::WaitForCommand(gateway, key, 30s);
  ASSERT_TRUE(c) << stack_->service->Stderr();
  ASSERT_EQ(c->kind, Command::Kind::kComplete) << c->errorMessage;
  EXPECT_THAT(MessageIds(*c), ElementsAre(id));
  EXPECT_THAT(stack_->service->Stderr(), HasSubstr("不再发送"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postfix_->Delivered("two@example.com").size(), delivered);
}

// What cannot be sent fails the job with its text before anything is
// sent; a line break inside a header value starts no header.
TEST_F(MessageJob, WhatCannotBeSentFailsBeforeSendingAndValuesStartNoHeader) {
  Project("p-refused");
  const size_t before_one = postfix_->Delivered("one@example.com").size();
  struct Case {
    const char* config;
    std::string error;  // prefix
  } cases[] = {
      {R"({"title": "t", "content": "x", "users": [{"id": "u1"}], "headers": {"Bcc": "two@example.com"}})",
       "邮件配置错误: headers \"Bcc\": written by the worker itself or used in delivery"},
      {R"({"title": "t", "content": "x", "users": [{"id": "u1"}], "headers": {"X-A:B": "x"}})",
       "邮件配置错误: headers \"X-A:B\": not a header name"},
      {R"({"title": "t", "content": "x", "users": [{"id": "u1"}],
           "attachments": [{"name": "a.png", "encoding": "base64", "content": "not*base64"}]})",
       "邮件配置错误: attachments[0].content: not base64"},
      {R"({"title": "t", "content": "x", "users": [{"id": "u1"}],
           "attachments": [{"name": "big.bin", "content": "${big}"}]})",
       "通过邮件发送报警信息失败:smtp: the message is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const Command got = Run("p-refused", c.config, R"(,"big":")" + std::string(250'000, 'x') + "\"");
    ASSERT_EQ(got.kind, Command::Kind::kFail);
    EXPECT_THAT(got.errorMessage, StartsWith("处理结果错误," + c.error));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postfix_->Delivered("one@example.com").size(), before_one);

  const size_t before_two = postfix_->Delivered("two@example.com").size();
  const Command c = Run("p-refused", R"({"title": "t", "content": "x", "users": [{"id": "u1"}],
      "headers": {"X-Alarm": "A-17\r\nBcc: two@example.com"}})");
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  auto mail = Delivered("one@example.com", MessageIds(c).at(0));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Header("X-Alarm"), "A-17\r\nBcc: two@example.com");
  EXPECT_EQ(mail->Count("Bcc"), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postfix_->Delivered("two@example.com").size(), before_two);
}

}  // namespace
