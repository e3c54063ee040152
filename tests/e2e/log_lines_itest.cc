// What an operator's log shipper reads from the real binary: with
// log.format json every line on standard error after the start line is one
// JSON object (the engine client's activation errors while the gateway is
// down, gRPC's own messages, the job frame's lines, a script's console
// output), and the lines of a job carry its keys and project as fields; in
// the text layout the same fields are key=value pairs.
#include <signal.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"
#include "tests/support/stderr.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Process;

constexpr char kSender[] = "alarm@example.com";
constexpr char kProject[] = "p-logs";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

gatewaydouble::JobSpec MailJob(const std::string& title) {
  return {
      .bpmnProcessId = "alarm",
      .elementId = "Task_mail",
      .customHeaders = testsupport::JobHeaders(R"({"title":")" + title + R"(","content":"c","users":[{"id":"u1"}]})"),
      .variables = std::string(R"({"#project":")") + kProject + R"(","n":1})"};
}

class LogLines : public ::testing::Test {
 protected:
  LogLines() : peers_({.smtp = {.user = kSender}}) {
    peers_.Project(kProject, peers_.smtp);
    peers_.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"ops@example.com"}])"));
  }

  // Starts the service logging at debug level in `format`; gRPC writes its
  // informational messages too.
  std::unique_ptr<Process> Start(const std::string& format) {
    testsupport::ServiceConfig config = peers_.Config(5);
    config.log = "log:\n  level: 5\n  format: " + format + "\n";
    auto file = dir_.Write("app.yaml", config.Yaml());
    return std::make_unique<Process>(testsupport::EmailArgs({"-c", file.string()}),
                                     testsupport::ProgramOptions(dir_.path(), {{"GRPC_VERBOSITY", "info"}}));
  }

  // Stops the service and returns its standard error.
  static std::string Stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0);
    return p.Stderr();
  }

  testsupport::EmailPeers peers_;
  testsupport::TempDir dir_;
};

TEST_F(LogLines, JsonLayoutOneObjectPerLineWithTheJobsFields) {
  peers_.gateway.Stop();
  auto service = Start("json");
  // A few activation attempts fail while the gateway is away.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until && testsupport::Count(service->Stderr(), "failed to activate") < 2;) {
    std::this_thread::sleep_for(50ms);
  }
  peers_.gateway.Start();
  const int64_t sent = peers_.gateway.CreateJob(MailJob("t <js>(console.log('from the script'), ${n})</js>"));
  const int64_t failed = peers_.gateway.CreateJob({.elementId = "Task_2", .retries = 1});
  ASSERT_TRUE(testsupport::WaitForCommand(peers_.gateway, sent, 30s)) << service->Stderr();
  ASSERT_TRUE(testsupport::WaitForCommand(peers_.gateway, failed, 30s)) << service->Stderr();
  const std::string err = Stop(*service);

  const auto lines = Lines(err);
  ASSERT_GT(lines.size(), 3u) << err;
  EXPECT_THAT(lines[0], HasSubstr("服务启动")) << "the start line comes before the logger, as text";
  std::map<std::string, int> seen;
  bool sent_has_project = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto v = json::Unmarshal(lines[i]);
    ASSERT_TRUE(v && v->is_object()) << "not a JSON object";
    for (const char* member : {"level", "msg", "time"}) EXPECT_TRUE(v->contains(member)) << member;
    const std::string msg = (*v)["msg"].get<std::string>();
    const std::string key = v->value("job_key", std::string());
    if (msg.starts_with("zeebe: failed to activate jobs for worker default: rpc error: code = Unavailable")) {
      EXPECT_EQ((*v)["level"], "error");
      ++seen["activation"];
    }
    if (v->value("source", std::string()) == "grpc") ++seen["grpc"];
    if (v->value("source", std::string()) == "console") {
      EXPECT_EQ(msg, "from the script");
      EXPECT_EQ(key, std::to_string(sent));
      ++seen["console"];
    }
    if (key == std::to_string(sent)) {
      EXPECT_EQ((*v)["process_instance_key"], std::to_string(sent - 1));
      EXPECT_EQ((*v)["element_id"], "Task_mail");
      sent_has_project |= v->value("project", std::string()) == kProject;
      ++seen["sent"];
    }
    if (key == std::to_string(failed)) {
      EXPECT_EQ((*v)["element_id"], "Task_2");
      if (msg == "流程 [process] 未找到配置字段") ++seen["failed"];
    }
  }
  EXPECT_GE(seen["activation"], 2);
  EXPECT_GE(seen["grpc"], 1);
  EXPECT_EQ(seen["console"], 1) << err;
  EXPECT_GE(seen["sent"], 3) << "the job's debug lines";
  EXPECT_TRUE(sent_has_project);
  EXPECT_EQ(seen["failed"], 1);
  EXPECT_EQ(peers_.smtp.Messages().size(), 1u) << err;
}

TEST_F(LogLines, TextLayoutJobFieldsAsKeyValuePairs) {
  auto service = Start("text");
  const int64_t key = peers_.gateway.CreateJob(
      {.customHeaders = "{}", .variables = std::string(R"({"#project":")") + kProject + R"("})"});
  ASSERT_TRUE(peers_.gateway.WaitForCommands(1, 30s)) << service->Stderr();
  const std::string err = Stop(*service);
  std::string line;
  for (const std::string& l : Lines(err)) {
    if (l.find("未找到配置字段") != std::string::npos) line = l;
  }
  EXPECT_THAT(line, testing::MatchesRegex("time=[^ ]+ level=error msg=\"流程 \\[process\\] 未找到配置字段\" "
                                          "element_id=Task_1 job_key=" +
                                          std::to_string(key) + " process_instance_key=" + std::to_string(key - 1)))
      << err;
}

}  // namespace
