// The real binary against the gateway double: jobs failed with the frame's
// texts and retries, the worker's activation policy, shut-down with jobs in
// hand, and an absent gateway.
#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::Gateway;
using gatewaydouble::JobSpec;
using gatewaydouble::JobState;
using testing::HasSubstr;
using testsupport::Process;
using testsupport::TempDir;

// The service, configured for job type "email" at `address`, logging debug;
// `zeebe` adds keys to the zeebe section, `extra` sections of its own.
class Service {
 public:
  explicit Service(const std::string& address, std::string zeebe = "", std::string extra = "")
      : process_(Start(dir_, address, std::move(zeebe), std::move(extra))) {}
  Process& process() { return process_; }

 private:
  static Process Start(const TempDir& dir, const std::string& address, std::string zeebe, std::string extra) {
    auto file = dir.Write(
        "app.yaml",
        testsupport::ServiceConfig{
            .gateway = address, .log = testsupport::LogYaml(5), .zeebe = std::move(zeebe), .extra = std::move(extra)}
            .Yaml());
    return testsupport::StartEmail({"-c", file.string()}, dir.path());
  }
  TempDir dir_;
  Process process_;
};

std::string Headers(const std::string& config) { return testsupport::JobHeaders(config); }

TEST(Jobs, FailWithTheFrameTextAndOneRetryLess) {
  Gateway gateway;
  const std::string vars = R"({"#project":"p1","id":9007199254740993})";
  struct Case {
    JobSpec offered;
    std::string message;
  } cases[] = {
      {{.customHeaders = "[1]", .variables = vars, .retries = 3},
       "获取header错误,json: cannot unmarshal array into value of type map[string]string"},
      // Variables are not read when the header is missing.
      {{.customHeaders = "{}", .variables = "not json", .retries = 1}, "未找到配置字段"},
      {{.customHeaders = Headers("{}"), .variables = "[]", .retries = 3},
       "获取变量错误,json: cannot unmarshal array into value of type map[string]interface {}"},
      {{.customHeaders = Headers("{}"), .variables = R"({"id":1})", .retries = 3}, "未找到项目ID"},
      {{.customHeaders = Headers("{"), .variables = vars, .retries = 3}, "转换配置信息错误,"},
      {{.customHeaders = Headers(R"({"to":"${missing}"})"), .variables = vars, .retries = 3},
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      // The rendered configuration reaches the email handler.
      {{.customHeaders = Headers(R"({"users":"${id}"})"), .variables = R"({"#project":null,"id":1})", .retries = 1},
       "处理结果错误,转换格式错误: unable to unmarshal into dst: json: cannot unmarshal number into field "
       "entity.EmailHandlerConfig.users of type array"},
  };
  std::vector<int64_t> keys;
  for (const auto& c : cases) keys.push_back(gateway.CreateJob(c.offered));

  Service service(gateway.address());
  auto all_answered = [&] {
    auto commands = gateway.Commands();
    return std::all_of(keys.begin(), keys.end(), [&](int64_t key) {
      return std::any_of(commands.begin(), commands.end(), [&](const Command& c) { return c.key == key; });
    });
  };
  for (int i = 0; i < 300 && !all_answered(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(all_answered()) << service.process().Stderr();
  auto commands = gateway.Commands();
  std::string err = service.process().Stderr();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].message);
    auto first = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.key == keys[i]; });
    ASSERT_NE(first, commands.end());
    EXPECT_EQ(first->kind, Command::Kind::kFail);
    EXPECT_EQ(first->retries, cases[i].offered.retries - 1);
    if (cases[i].message.ends_with(",")) {
      EXPECT_TRUE(first->errorMessage.starts_with(cases[i].message)) << first->errorMessage;
    } else {
      EXPECT_EQ(first->errorMessage, cases[i].message);
    }
    EXPECT_THAT(err, HasSubstr("level=error msg=\"流程 [process] " + cases[i].message));
  }
  EXPECT_THAT(err, HasSubstr("level=debug msg=\"流程 [process] 变量数据: map[#project:p1 id:9007199254740993]\""));
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(10s), 0);
}

// Handler threads and jobs in hand, by default and as the keys set them:
// the first activation asks for the jobs in hand, no more run at once than
// there are handler threads, and the next activation waits until 30% of
// them or fewer are in hand, asking for the rest.
TEST(Worker, ActivatesAgainAtThresholdAskingForTheRest) {
  struct Case {
    const char* name;
    std::string zeebe;
    int handlers, in_hand, threshold;
  } cases[] = {
      {"defaults", "", 4, 32, 10},
      {"16 handler threads, 64 jobs in hand", "  handlerThreads: 16\n  maxJobsActive: 64\n", 16, 64, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int jobs = c.in_hand + 8;
    Gateway gateway;
    for (int i = 0; i < jobs; ++i) gateway.CreateJob({.customHeaders = "{}", .retries = 1});
    gateway.HoldCommands();  // each job's fail command waits: its handler thread stays busy
    Service service(gateway.address(), c.zeebe);
    ASSERT_TRUE(gateway.WaitForHeld(c.handlers, 15s)) << service.process().Stderr();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gateway.HeldCommands(), c.handlers) << "no more jobs run at once than there are handler threads";
    auto first = gateway.Activations();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].maxJobsToActivate, c.in_hand);
    EXPECT_EQ(first[0].worker, "default");
    EXPECT_EQ(first[0].timeout, 300000);
    EXPECT_EQ(first[0].requestTimeout, 10000);
    EXPECT_TRUE(first[0].fetchVariable.empty());

    const int above = c.in_hand - c.threshold - 1;
    gateway.ReleaseCommands(above);  // one more than the threshold left in hand
    ASSERT_TRUE(gateway.WaitForCommands(above, 10s));
    ASSERT_TRUE(gateway.WaitForHeld(c.handlers, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gateway.Activations().size(), 1u);

    gateway.ReleaseCommands(1);  // the threshold left in hand
    ASSERT_TRUE(gateway.WaitForActivations(2, 5s));
    EXPECT_EQ(gateway.Activations()[1].maxJobsToActivate, c.in_hand - c.threshold);

    gateway.StopHolding();
    ASSERT_TRUE(gateway.WaitForCommands(jobs, 15s));
    service.process().Signal(SIGTERM);
    EXPECT_EQ(service.process().Wait(10s), 0);
  }
}

TEST(Worker, ConcurrencyKeysOutOfBoundsEndStartUp) {
  struct Case {
    std::string zeebe;
    std::string message;
  } cases[] = {
      {"  handlerThreads: -1\n", "zeebe.handlerThreads -1: not between 1 and 256"},
      {"  handlerThreads: 257\n", "zeebe.handlerThreads 257: not between 1 and 256"},
      {"  maxJobsActive: 5000\n", "zeebe.maxJobsActive 5000: not between 1 and 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeebe);
    Service service("127.0.0.1:1", c.zeebe);
    ASSERT_EQ(service.process().Wait(20s), 1);
    EXPECT_THAT(service.process().Stderr(), HasSubstr("level=error msg=\"" + c.message + "\""));
  }
}

// With the defaults a job's activation timeout is 5 minutes and one send
// may take 70 s (10 s to connect, 60 s of exchange): a job handed out with
// less left is dropped without a command, logged and counted.
TEST(Worker, DropsAJobWhoseDeadlineIsNearerThanOneSend) {
  Gateway gateway;
  const int port = testsupport::FreePort();
  const int64_t near = gateway.CreateJob({.customHeaders = "{}", .retries = 1, .reservation = 60s});
  const int64_t ample = gateway.CreateJob({.customHeaders = "{}", .retries = 1, .reservation = 80s});
  Service service(gateway.address(), "", "metrics:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n");
  Process& p = service.process();
  ASSERT_TRUE(gateway.WaitForCommands(1, 20s)) << p.Stderr();
  ASSERT_TRUE(p.WaitForOutput("dropped without a command", 5s)) << p.Stderr();
  std::this_thread::sleep_for(500ms);
  const auto commands = gateway.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].key, ample);
  EXPECT_EQ(gateway.State(near), JobState::kActivated);
  EXPECT_THAT(p.Stderr(), testing::ContainsRegex("level=warning msg=\"zeebe: job " + std::to_string(near) +
                                                 " of process \\[process\\] dropped without a command: its "
                                                 "activation ends in [0-9]+ ms, and one job needs up to 70000 ms"));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("\nemail_jobs_expired_total 1\n"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Shutdown, RunningJobsEndWithACommandQueuedOnesWithout) {
  Gateway gateway;
  std::vector<int64_t> keys;
  for (int i = 0; i < 9; ++i) keys.push_back(gateway.CreateJob({.customHeaders = "{}"}));
  gateway.HoldCommands();
  Service service(gateway.address());
  Process& p = service.process();
  ASSERT_TRUE(gateway.WaitForHeld(4, 15s)) << p.Stderr();  // four running, five queued

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForOutput("接收到信号[terminated]", 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.Running()) << "shut-down waits for the running jobs";
  EXPECT_EQ(p.Stderr().find("服务退出"), std::string::npos);

  gateway.StopHolding();
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("服务退出"));
  EXPECT_EQ(gateway.Commands().size(), 4u);
  int reserved = 0;
  for (int64_t key : keys) reserved += gateway.State(key) == JobState::kActivated;
  EXPECT_EQ(reserved, 5);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Startup, AbsentGatewayDoesNotFailAndErrorsStopWhenItAppears) {
  int port = testsupport::FreePort();
  Service service(fmt::format("127.0.0.1:{}", port));
  Process& p = service.process();
  const std::string error_line = "zeebe: failed to activate jobs for worker default: rpc error: code = Unavailable";
  ASSERT_TRUE(p.WaitForOutput(error_line, 10s)) << p.Stderr();
  EXPECT_TRUE(p.Running());

  Gateway gateway(port);
  gateway.CreateJob({.customHeaders = "{}"});
  ASSERT_TRUE(gateway.WaitForCommands(1, 20s)) << p.Stderr();
  size_t errors = Count(p.Stderr(), error_line);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(p.Stderr(), error_line), errors);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
