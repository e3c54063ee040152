// The email job through outages of its peers, one at a time, against the
// real `email` binary: Redis, FerretDB, the SMTP server, the platform's core
// service and the gateway go away while jobs flow, stay away, and come back
// on the same port. While a peer is away every job is answered (failed with
// the text of the step that needs the peer and one retry less) within the
// handler's bounds; once it is back, new jobs are completed and their mails
// delivered within 15 seconds, without restarting the service.
//
// Each peer stays down for EMAIL_OUTAGE_SECONDS (1 to 40; 10 by default).
// With the default the whole file runs in about two and a half minutes.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using Clock = std::chrono::steady_clock;

constexpr char kProject[] = "p-outage";
constexpr char kSender[] = "alarm@example.com";
// The worker's handler threads: a batch of this many keeps them all busy.
constexpr int kHandlers = 4;
// The longest a job may take to be answered while a peer is down: the job's
// 10-second deadline for its own steps, then 10 seconds for the fail
// command, and room for a busy machine.
constexpr auto kAnswerBound = 30s;
// How soon after a peer's return a new job must succeed.
constexpr auto kRecoveryBound = 15s;
// How soon after the gateway's return the jobs waiting at it are done: the
// channel's reconnect pause (at most about 2.5 s) and a lookup of the
// gateway's name (at most one a second), not the rest of an activation
// back-off of up to 10 s.
constexpr auto kGatewayRecoveryBound = 10s;

std::chrono::seconds Downtime() {
  const char* env = std::getenv("EMAIL_OUTAGE_SECONDS");
  int s = env != nullptr && *env != '\0' ? std::atoi(env) : 10;
  return std::chrono::seconds(std::clamp(s, 1, 40));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Job {
  int64_t key = 0;
  std::string subject;
  Clock::time_point offered;
};

struct Answer {
  Job job;
  Command command;
  Clock::duration took{};
};

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Info level: the frame's error lines, not every job's debug lines.
    stack_ = std::make_unique<testsupport::EmailStack>(4, testsupport::SmtpOptions{.user = kSender});
    stack_->Project(kProject, stack_->smtp);
    stack_->platform.SetUsers(kProject, json::Value::parse(R"([{"id": "u1", "email": "ops@example.com"}])"));
  }

  testsupport::EmailStack& S() { return *stack_; }

  // Offers `n` jobs at once, each sending a mail with a subject of its own.
  std::vector<Job> Offer(int n, int32_t retries = 3) {
    std::vector<Job> jobs;
    for (int i = 0; i < n; ++i) {
      Job job;
      job.subject = fmt::format("outage-{:05}", ++serial_);
      const std::string config = R"({"title":")" + job.subject + R"(","content":"x","users":[{"id":"u1"}]})";
      job.offered = Clock::now();
      job.key = S().gateway.CreateJob({.bpmnProcessId = "alarm",
                                       .elementId = "Task_mail",
                                       .customHeaders = testsupport::JobHeaders(config),
                                       .variables = R"({"#project":")" + std::string(kProject) + R"("})",
                                       .retries = retries});
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  // The service's command about each job, in the order of `jobs`; a job
  // without one within `bound` of its offer fails the test.
  std::vector<Answer> Await(const std::vector<Job>& jobs, Clock::duration bound = kAnswerBound) {
    std::vector<Answer> answers(jobs.size());
    std::vector<bool> done(jobs.size(), false);
    size_t left = jobs.size();
    while (left > 0) {
      auto commands = S().gateway.Commands();
      auto now = Clock::now();
      for (size_t i = 0; i < jobs.size(); ++i) {
        if (done[i]) continue;
        auto it =
            std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.key == jobs[i].key; });
        if (it != commands.end()) {
          answers[i] = {jobs[i], *it, now - jobs[i].offered};
          done[i] = true;
          --left;
        } else if (now - jobs[i].offered > bound) {
          ADD_FAILURE() << "job " << jobs[i].subject << " not answered within " << Seconds(bound)
                        << " s; service stderr:\n"
                        << S().service->Stderr();
          return {};
        }
      }
      if (left > 0) std::this_thread::sleep_for(20ms);
    }
    return answers;
  }

  std::vector<Answer> Batch(int n, int32_t retries = 3) { return Await(Offer(n, retries)); }

  // Every job was completed and its mail arrived.
  void ExpectDelivered(const std::vector<Answer>& answers, const std::string& when) {
    ASSERT_FALSE(answers.empty()) << when;
    for (const Answer& a : answers) {
      EXPECT_EQ(a.command.kind, Command::Kind::kComplete) << when << ": " << a.command.errorMessage;
    }
    for (const Answer& a : answers) {
      bool found = false;
      for (int i = 0; i < 250 && !found; ++i) {
        for (const auto& m : S().smtp.Messages())
          found = found || m.data.find("Subject: " + a.job.subject) != std::string::npos;
        if (!found) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(found) << when << ": no mail for " << a.job.subject;
    }
  }

  // A whole outage of one peer:
  //  - a warm-up batch succeeds (the service's pools hold live connections);
  //  - the peer is stopped while a batch is in flight: every job of it is
  //    still answered, completed or failed with one retry less;
  //  - while it is down, batches that keep all handler threads busy fail
  //    with `fail_text` and one retry less, each answered within bounds
  //    (with their last retry, so that the engine does not offer them
  //    again and the time measured is the handler's alone);
  //  - it is started again on the same port: within 15 s a new job is
  //    completed with its mail delivered, and then a whole batch.
  void Through(const std::string& peer, const std::function<void()>& stop, const std::function<void()>& start,
               const testing::Matcher<std::string>& fail_text) {
    ExpectDelivered(Batch(2 * kHandlers), peer + " before the outage");

    auto in_flight = Offer(2 * kHandlers);
    std::this_thread::sleep_for(50ms);
    stop();
    const auto stopped = Clock::now();
    for (const Answer& a : Await(in_flight)) {
      EXPECT_TRUE(a.command.kind == Command::Kind::kComplete || a.command.retries == 2)
          << peer << " in flight: " << a.command.errorMessage;
    }

    Clock::duration slowest{};
    int failed = 0;
    do {
      for (const Answer& a : Batch(kHandlers, 1)) {
        EXPECT_EQ(a.command.kind, Command::Kind::kFail) << peer << " down";
        EXPECT_EQ(a.command.retries, 0) << peer << " down";
        EXPECT_THAT(a.command.errorMessage, fail_text) << peer << " down";
        slowest = std::max(slowest, a.took);
        ++failed;
      }
      std::this_thread::sleep_for(500ms);
    } while (Clock::now() - stopped < Downtime() && !HasFailure());
    ASSERT_GT(failed, 0);

    start();
    const auto back = Clock::now();
    int attempts = 0;
    std::vector<Answer> first;
    while (Clock::now() - back < 2 * kRecoveryBound) {
      first = Batch(1);
      ++attempts;
      if (first.empty() || first[0].command.kind == Command::Kind::kComplete) break;
      std::this_thread::sleep_for(200ms);
    }
    const auto recovered = Clock::now() - back;
    ExpectDelivered(first, peer + " back");
    EXPECT_LT(recovered, kRecoveryBound) << peer;
    ExpectDelivered(Batch(2 * kHandlers), peer + " back, a whole batch");
    fmt::print(
        "{}: down {:.1f} s, {} jobs failed while down (slowest answer {:.2f} s); "
        "first success {:.2f} s after the return ({} attempts)\n",
        peer, Seconds(back - stopped), failed, Seconds(slowest), Seconds(recovered), attempts);
  }

  std::unique_ptr<testsupport::EmailStack> stack_;
  int serial_ = 0;
};

TEST_F(Outage, Redis) {
  // Redis comes back empty: the platform writes its tokens again, and the
  // settings mirror is filled from MongoDB by the next read.
  const std::string token = S().redis.Cli({"HGET", "authToken", kProject});
  Through(
      "redis", [&] { S().redis.Stop(); },
      [&] {
        S().redis.Start();
        S().redis.Cli({"HSET", "authToken", kProject, token});
      },
      testing::Eq(fmt::format("处理结果错误,获取系统配置缓存失败:dial tcp {}: Connection refused", S().redis.addr())));
  EXPECT_THAT(S().redis.Cli({"HKEYS", std::string(kProject) + "/setting"}), HasSubstr("system"));
}

TEST_F(Outage, FerretDB) {
  // Without the mirror (its lock kept, so nothing writes it again) every
  // settings read goes through to MongoDB.
  ExpectDelivered(Batch(1), "first read");
  S().redis.Cli({"DEL", std::string(kProject) + "/setting"});
  Through(
      "ferretdb", [&] { S().mongo.Stop(); }, [&] { S().mongo.Start(); },
      // The driver says "No suitable servers found" when server selection
      // found nothing, and only the connect error when a server it still
      // had selected refused the connection: which one depends on timing.
      testing::AnyOf(
          testing::Eq(
              fmt::format("处理结果错误,获取系统配置缓存失败:No suitable servers found: "
                          "`serverSelectionTimeoutMS` expired: [Failed to connect to target host: 127.0.0.1:{}]",
                          S().mongo.port())),
          testing::Eq(fmt::format("处理结果错误,获取系统配置缓存失败:Failed to connect to target host: 127.0.0.1:{}",
                                  S().mongo.port()))));
  EXPECT_THAT(S().redis.Cli({"HKEYS", std::string(kProject) + "/setting"}), Not(HasSubstr("system")));
}

TEST_F(Outage, SmtpServer) {
  Through(
      "smtp", [&] { S().smtp.Stop(); }, [&] { S().smtp.Start(); },
      testing::Eq(
          fmt::format("处理结果错误,通过邮件发送报警信息失败:dial tcp localhost:{}: connect: Connection refused",
                      S().smtp.port())));
}

TEST_F(Outage, PlatformService) {
  const std::string port = std::to_string(S().platform.port());
  Through(
      "platform", [&] { S().platform.Stop(); }, [&] { S().platform.Start(); },
      MatchesRegex("处理结果错误,GET \"http://127\\.0\\.0\\.1:" + port +
                   "/core/user\\?query=[^\"]+\": Failed to connect to 127\\.0\\.0\\.1 port " + port +
                   " after [0-9]+ ms: Couldn't connect to server"));
  // The text log writes the quotes of the message escaped.
  EXPECT_THAT(S().service->Stderr(),
              HasSubstr(R"(查询用户列表失败:GET \"http://127.0.0.1:)" + port + "/core/user?query="));
}

// The gateway goes while two jobs wait for their completion (their mails
// are out): neither is failed; each sends its complete command again, with
// a line per failed attempt, until the gateway is back and takes it. Jobs
// created while it is away wait at the engine and are done soon after it is
// back: the channel reconnects within its capped pause, and the activation,
// which has kept trying all along (one line per attempt, at most 10 s
// apart), notices the new connection without waiting its back-off out.
TEST_F(Outage, Gateway) {
  const std::string kActivation = "zeebe: failed to activate jobs for worker default: rpc error: code = Unavailable";
  ExpectDelivered(Batch(2 * kHandlers), "gateway before the outage");

  S().gateway.HoldCommands();
  auto in_flight = Offer(2);
  ASSERT_TRUE(S().gateway.WaitForHeld(2, kAnswerBound));
  S().gateway.Stop();
  const auto stopped = Clock::now();
  S().gateway.StopHolding();
  for (const Job& job : in_flight) {
    const std::string line = fmt::format("流程 [alarm] 任务 {} 的邮件已发送", job.key);
    bool logged = false;
    while (!logged && Clock::now() - stopped < kAnswerBound) {
      const std::string log = S().service->Stderr();
      const size_t at = log.find(line);
      logged = at != std::string::npos && log.find("完成请求第 1 次失败", at) != std::string::npos;
      if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged) << line << "\n" << S().service->Stderr();
  }
  EXPECT_THAT(S().service->Stderr(), Not(HasSubstr("失败请求错误")));

  auto waiting = Offer(2 * kHandlers);
  std::this_thread::sleep_until(stopped + Downtime());
  size_t attempts = 0;
  {
    const std::string during = S().service->Stderr();
    for (size_t p = during.find(kActivation); p != std::string::npos; p = during.find(kActivation, p + 1)) ++attempts;
  }
  // Polling every 100 ms would have written one line per 100 ms.
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 8 + static_cast<size_t>(Downtime().count()) / 9) << attempts << " activation errors";

  S().gateway.Start();
  const auto back = Clock::now();
  ExpectDelivered(Await(in_flight, std::chrono::duration_cast<Clock::duration>(Downtime()) + kAnswerBound),
                  "gateway back: the jobs whose completion waited");
  auto answers = Await(waiting, std::chrono::duration_cast<Clock::duration>(Downtime()) + kAnswerBound);
  const auto recovered = Clock::now() - back;
  ExpectDelivered(answers, "gateway back: the jobs that waited");
  EXPECT_LT(recovered, kGatewayRecoveryBound);
  ExpectDelivered(Batch(2 * kHandlers), "gateway back, a new batch");
  fmt::print("gateway: down {:.1f} s, {} activation error lines; the {} waiting jobs done {:.2f} s after the return\n",
             Seconds(back - stopped), attempts, waiting.size(), Seconds(recovered));
}

// A shut-down signal while a peer is down still stops the service in order:
// the worker waits for the jobs in hand (which fail within their bounds),
// and the process ends with status 0 and the usual lines.
class ShutDownDuringOutage : public Outage, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShutDownDuringOutage, EndsInOrderWithStatusZero) {
  ExpectDelivered(Batch(kHandlers), "before the outage");
  if (GetParam() == "gateway") {
    S().gateway.Stop();
    // Long enough for the activation back-off to be waiting seconds.
    std::this_thread::sleep_for(5s);
  } else {
    S().redis.Stop();
    Offer(2 * kHandlers);
    std::this_thread::sleep_for(100ms);
  }
  const auto signalled = Clock::now();
  S().service->Signal(SIGTERM);
  auto status = S().service->Wait(kAnswerBound);
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << S().service->Stderr();
  EXPECT_EQ(*status, 0);
  const std::string err = S().service->Stderr();
  const auto signal_line = err.find("msg=\"接收到信号[terminated]\"");
  const auto exit_line = err.find("msg=\"服务退出\"");
  ASSERT_NE(signal_line, std::string::npos) << err;
  ASSERT_NE(exit_line, std::string::npos) << err;
  EXPECT_LT(signal_line, exit_line);
  EXPECT_EQ(err.find("level=error", exit_line), std::string::npos) << "nothing after the exit line:\n" << err;
  fmt::print("{} down: ended {:.2f} s after SIGTERM (1 s of it the exit pause)\n", GetParam(),
             Seconds(Clock::now() - signalled));
}

INSTANTIATE_TEST_SUITE_P(Peers, ShutDownDuringOutage, testing::Values("gateway", "redis"));

}  // namespace
