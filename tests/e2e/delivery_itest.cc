// Delivery at scale, end to end: the real `email` binary against real peers
// (Redis, FerretDB, aiosmtpd with implicit TLS, the platform stand-in, the
// gateway double). A job never sends its message twice (a lost completion,
// a process that stops before its completion), fail commands carry the
// configured back-off, large recipient lists are hidden and split over
// transactions (and a retry sends only what was not accepted), a staging
// redirect, and a sending rate shared by two instances over one Redis.
#include <algorithm>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::EmailStack;
using testsupport::ReceivedMail;

constexpr char kSender[] = "alarm@example.com";

gatewaydouble::JobSpec Job(const std::string& project, const std::string& config, int32_t retries = 3) {
  return {.bpmnProcessId = "alarm",
          .elementId = "Task_mail",
          .customHeaders = testsupport::JobHeaders(config),
          .variables = R"({"#project":")" + project + R"(","n":1})",
          .retries = retries};
}

// The commands about `key` once there are `n`; fewer when `wait` passes.
std::vector<Command> CommandsFor(const gatewaydouble::Gateway& gateway, int64_t key, size_t n,
                                 std::chrono::milliseconds wait) {
  std::vector<Command> out;
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    out.clear();
    for (const Command& c : gateway.Commands()) {
      if (c.key == key) out.push_back(c);
    }
    if (out.size() >= n) break;
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

std::vector<ReceivedMail> MailsTo(const testsupport::SmtpServer& smtp, const std::string& rcpt) {
  std::vector<ReceivedMail> out;
  for (const auto& m : smtp.Messages()) {
    if (std::ranges::find(m.rcpt_tos, rcpt) != m.rcpt_tos.end()) out.push_back(m);
  }
  return out;
}

void SeedUsers(EmailStack& s, const std::string& project, int n) {
  s.Project(project, s.smtp);
  json::Value users = json::Value::array();
  for (int i = 1; i <= n; ++i) {
    users.push_back({{"id", "u" + std::to_string(i)}, {"email", project + "-" + std::to_string(i) + "@example.com"}});
  }
  s.platform.SetUsers(project, users);
}

std::string UsersConfig(int n) {
  std::string users;
  for (int i = 1; i <= n; ++i) users += std::string(i > 1 ? "," : "") + R"({"id":"u)" + std::to_string(i) + R"("})";
  return R"({"title":"t","content":"c","users":[)" + users + "]}";
}

// ---- Never twice for one job; the fail command's back-off ----

class Guard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new EmailStack({.log_level = 5, .smtp = {.user = kSender}, .zeebe_yaml = "  retryBackoff: 7\n"});
  }
  static void TearDownTestSuite() { delete stack_; }
  static EmailStack& S() { return *stack_; }
  static inline EmailStack* stack_ = nullptr;
};

TEST_F(Guard, ALostCompletionIsSentAgainAndTheJobIsNeverFailed) {
  SeedUsers(S(), "p-lost", 1);
  S().gateway.LoseCompletions(2);
  const int64_t key = S().gateway.CreateJob(Job("p-lost", UsersConfig(1)));
  auto commands = CommandsFor(S().gateway, key, 1, 30s);
  ASSERT_EQ(commands.size(), 1u) << S().service->Stderr();
  EXPECT_EQ(commands[0].kind, Command::Kind::kComplete) << commands[0].errorMessage;
  EXPECT_EQ(S().gateway.LostCompletions(), 2);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testsupport::CommandsPerJob(S().gateway)[key], 1);
  EXPECT_EQ(MailsTo(S().smtp, "p-lost-1@example.com").size(), 1u);
}

TEST_F(Guard, AJobOfferedAgainAfterItsMessageWentOutIsCompletedFromItsRecord) {
  SeedUsers(S(), "p-again", 2);
  // The completion is lost and then the process stops before sending it
  // again: the engine offers the job again.
  S().gateway.HoldCommands();
  const int64_t key = S().gateway.CreateJob(Job("p-again", UsersConfig(2)));
  ASSERT_TRUE(S().gateway.WaitForHeld(1, 30s)) << S().service->Stderr();
  testsupport::KillAndWait(*S().service);
  S().gateway.StopHolding();
  S().gateway.Reoffer(key);
  ASSERT_EQ(MailsTo(S().smtp, "p-again-1@example.com").size(), 1u);
  const std::string id =
      testsupport::ParseMail(MailsTo(S().smtp, "p-again-1@example.com")[0].data).Header("Message-ID");
  ASSERT_FALSE(id.empty());

  S().service = std::make_unique<testsupport::Process>(testsupport::EmailArgs({"-c", S().config_file().string()}),
                                                       testsupport::ProgramOptions(S().config_file().parent_path()));
  auto commands = CommandsFor(S().gateway, key, 1, 30s);
  ASSERT_EQ(commands.size(), 1u) << S().service->Stderr();
  EXPECT_EQ(commands[0].kind, Command::Kind::kComplete);
  EXPECT_EQ(json::Value::parse(commands[0].variables), json::Value::parse(R"({"#project":"p-again","n":1})"));
  EXPECT_EQ(MailsTo(S().smtp, "p-again-1@example.com").size(), 1u);
  EXPECT_THAT(S().service->Stderr(), HasSubstr("不再发送"));
  EXPECT_THAT(S().service->Stderr(), HasSubstr(id));
}

TEST_F(Guard, FailCommandsCarryTheConfiguredBackoff) {
  // Nothing is known of this project: the job fails.
  Command c = S().RunJob(Job("p-nothing", UsersConfig(1)));
  ASSERT_EQ(c.kind, Command::Kind::kFail);
  EXPECT_THAT(c.errorMessage, HasSubstr("处理结果错误,"));
  EXPECT_EQ(c.retries, 2);
  EXPECT_EQ(c.retryBackOff, 7000);
}

// ---- Large recipient lists ----

TEST(LargeLists, HiddenAndSplitOverTransactionsARetrySendsOnlyWhatWasNotAccepted) {
  // The server takes two recipients per transaction, and refuses the
  // second message it receives (once).
  EmailStack s({.log_level = 5,
                .smtp = {.user = kSender, .max_recipients = 2, .refuse_data = 2},
                .extra_yaml = "smtp:\n  hideRecipients: true\n  maxRecipientsPerMessage: 2\n"});
  SeedUsers(s, "p-large", 4);
  const int64_t key = s.gateway.CreateJob(Job("p-large", UsersConfig(4)));
  auto commands = CommandsFor(s.gateway, key, 2, 30s);
  ASSERT_EQ(commands.size(), 2u) << s.service->Stderr();
  EXPECT_EQ(commands[0].kind, Command::Kind::kFail);
  EXPECT_THAT(commands[0].errorMessage, HasSubstr("451"));
  EXPECT_EQ(commands[1].kind, Command::Kind::kComplete) << commands[1].errorMessage;

  // 1 accepted, 2 refused; the retry: 2 and 3 again.
  auto mails = s.smtp.WaitForMessages(3, 10s);
  ASSERT_EQ(mails.size(), 3u);
  std::multiset<std::string> reached;
  std::set<std::string> ids;
  for (const auto& m : mails) {
    EXPECT_LE(m.rcpt_tos.size(), 2u);
    reached.insert(m.rcpt_tos.begin(), m.rcpt_tos.end());
    auto parsed = testsupport::ParseMail(m.data);
    EXPECT_EQ(parsed.Header("To"), "undisclosed-recipients:;");
    EXPECT_THAT(m.data, Not(HasSubstr("p-large-1@example.com")));
    ids.insert(parsed.Header("Message-ID"));
  }
  EXPECT_EQ(reached, (std::multiset<std::string>{"p-large-1@example.com", "p-large-2@example.com",
                                                 "p-large-3@example.com", "p-large-4@example.com", kSender}));
  EXPECT_EQ(ids.size(), 3u);
}

// ---- Staging redirect ----

TEST(Redirect, EveryMessageGoesToTheOneAddressAndNamesTheOthers) {
  EmailStack s({.log_level = 4, .smtp = {.user = kSender}, .extra_yaml = "smtp:\n  redirectTo: qa@staging.example\n"});
  ASSERT_TRUE(s.service->WaitForOutput("smtp.redirectTo", 20s));
  SeedUsers(s, "p-stage", 2);
  Command c = s.RunJob(Job("p-stage", UsersConfig(2)));
  ASSERT_EQ(c.kind, Command::Kind::kComplete) << c.errorMessage;
  auto mails = s.smtp.WaitForMessages(1, 10s);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].rcpt_tos, ElementsAre("qa@staging.example"));
  auto parsed = testsupport::ParseMail(mails[0].data);
  EXPECT_EQ(parsed.Header("To"), "qa@staging.example");
  EXPECT_EQ(parsed.Count("Cc"), 0u);
  EXPECT_EQ(parsed.Header("X-Intended-To"), "p-stage-1@example.com, p-stage-2@example.com, alarm@example.com");

  // An invalid address fails the job as it would without the redirect.
  s.platform.SetUsers("p-stage", json::Value::parse(R"([{"id":"u1","email":"bad address"}])"));
  Command bad = s.RunJob(Job("p-stage", UsersConfig(1)));
  ASSERT_EQ(bad.kind, Command::Kind::kFail);
  EXPECT_THAT(bad.errorMessage, HasSubstr("通过邮件发送报警信息失败:invalid address"));
  EXPECT_EQ(s.smtp.Messages().size(), 1u);
}

// ---- A sending rate shared by two instances ----

TEST(SharedRate, TwoInstancesOverOneRedisKeepTheRateTogether) {
  EmailStack s({.log_level = 4, .smtp = {.user = kSender}, .instances = 2, .extra_yaml = "smtp:\n  maxPerSecond: 4\n"});
  SeedUsers(s, "p-rate", 1);
  constexpr int kJobs = 9;
  const auto started = std::chrono::steady_clock::now();
  std::vector<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) keys.push_back(s.gateway.CreateJob(Job("p-rate", UsersConfig(1))));
  for (int64_t key : keys) {
    auto c = CommandsFor(s.gateway, key, 1, 60s);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, Command::Kind::kComplete) << c[0].errorMessage;
  }
  // Nine turns a quarter of a second apart span at least two seconds,
  // however the jobs spread over the instances.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(s.smtp.Messages().size(), static_cast<size_t>(kJobs));
}

}  // namespace
