// The job frame against the gateway double: each failure row with its fail
// message and retries, what the handler sees, what a completion carries, and
// the frame's log lines.
#include "service/flow/flow.h"

#include <mutex>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "service/flow/template.h"
#include "service/init/zeebe/worker.h"
#include "service/logger/logger.h"
#include "tests/support/log_capture.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
using gatewaydouble::Command;
using gatewaydouble::JobSpec;
using testing::HasSubstr;
using testing::StartsWith;

// The process log as the frame writes it (JSON lines), read back as messages.
class LogCapture : public testsupport::LogCapture {
 public:
  // The messages written so far, one per line.
  std::string Text() {
    std::string raw = Raw(), out;
    size_t start = 0;
    for (size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
      out += json::Value::parse(raw.substr(start, end - start)).at("msg").get<std::string>();
      out += '\n';
    }
    return out;
  }
};

// What the handler was called with.
struct Seen {
  int64_t job_key;
  std::string project;
  json::Value config;
};

class Frame : public testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    logger::SetOutput(log_);
    logger::SetFormatter("json");
    logger::SetLevel(logger::kDebug);
    auto r = zeebe::NewZeebe({gateway_.address(), true});
    ASSERT_TRUE(r) << r.error().message();
    client_ = r->first;
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
  }

  // Runs one job through the frame; returns the first command sent for it.
  Command Run(const JobSpec& offered, const flow::Handler& handler) {
    size_t before = gateway_.Commands().size();
    int64_t key = gateway_.CreateJob(offered);
    auto worker = client_->NewJobWorker({.type = offered.type}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
      flow::Flow(flow::Context::WithTimeout(10s), c, job, render_, handler);
    });
    EXPECT_TRUE(gateway_.WaitForCommands(before + 1, 20s));
    worker->Close();
    for (const auto& c : gateway_.Commands()) {
      if (c.key == key) return c;
    }
    ADD_FAILURE() << "no command for job " << key;
    return {};
  }

  flow::Handler Recording(errors::Result<flow::HandlerResult> outcome = flow::HandlerResult{}) {
    return [this, outcome](int64_t job_key, const std::string& project, const json::Value& config) {
      seen_ = Seen{job_key, project, config};
      return outcome;
    };
  }

  gatewaydouble::Gateway gateway_;
  std::shared_ptr<zeebe::Client> client_;
  std::shared_ptr<LogCapture> log_;
  std::optional<Seen> seen_;
  // No platform; tests shorten the script time limit.
  flow::RenderOptions render_;
};

std::string Headers(const std::string& config) {
  json::Value h = {{"config", config}};
  return *json::Marshal(h);
}

TEST_F(Frame, EachFailingStepFailsTheJobWithItsText) {
  const std::string ok_headers = Headers(R"({"to":"${who}"})");
  const std::string ok_vars = R"({"#project":"p1","who":"ann"})";
  struct Case {
    const char* name;
    std::string headers, variables;
    std::string message;  // exact, or the start of it when `prefix`
    bool prefix = false;
    bool handler_fails = false;
  } cases[] = {
      {"headers not JSON", "{", ok_vars, "获取header错误,", true},
      {"header value not a text", R"({"config":1})", ok_vars,
       "获取header错误,json: cannot unmarshal number into value of type string"},
      {"headers an array", "[]", ok_vars,
       "获取header错误,json: cannot unmarshal array into value of type map[string]string"},
      // The variables are not read when "config" is missing.
      {"no config header", R"({"other":"x"})", "not json", "未找到配置字段"},
      {"variables not JSON", ok_headers, "{\"a\":", "获取变量错误,", true},
      {"variables an array", ok_headers, "[1]",
       "获取变量错误,json: cannot unmarshal array into value of type map[string]interface {}"},
      {"variables null", ok_headers, "null", "未找到项目ID"},
      {"no project", ok_headers, R"({"who":"ann"})", "未找到项目ID"},
      // The job's own configuration and variables are the author's text: their
      // errors show where they broke off.
      {"config not JSON", Headers(R"({"to": oops})"), ok_vars,
       R"(转换配置信息错误,parse error at line 1, column 8: syntax error while parsing value - invalid literal; )"
       R"(last read: '"to": o')"},
      {"variables cut short", ok_headers, R"({"#project":"p1","who":"an)",
       R"(获取变量错误,parse error at line 1, column 27: syntax error while parsing value - invalid string: )"
       R"(missing closing quote; last read: '"an')"},
      {"rendering fails", Headers(R"({"to":"${nobody}"})"), ok_vars,
       "变量替换错误,替换模版[${nobody}]数据错误,变量值[nobody]不存在或格式不正确"},
      {"handler fails", ok_headers, ok_vars, "处理结果错误,smtp down", false, true},
      // A null header is an empty text, which is no configuration.
      {"config header null", R"({"config":null})", ok_vars, "转换配置信息错误,", true},
      // A lone surrogate reads as U+FFFD, which is no configuration either.
      {"lone surrogate in headers", R"({"config":"\ud800"})", ok_vars, "转换配置信息错误,", true},
      {"config nested too deep", Headers(std::string(100000, '[')), ok_vars, "转换配置信息错误,", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.reset();
    auto handler = c.handler_fails ? Recording(errors::Fail("smtp down")) : Recording();
    // A type of its own: the failed jobs of earlier rows come back and must not reach this row's worker.
    Command cmd = Run({.type = c.name, .customHeaders = c.headers, .variables = c.variables, .retries = 3}, handler);
    EXPECT_EQ(cmd.kind, Command::Kind::kFail);
    EXPECT_EQ(cmd.retries, 2);
    if (c.prefix) {
      EXPECT_THAT(cmd.errorMessage, StartsWith(c.message));
      EXPECT_GT(cmd.errorMessage.size(), c.message.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(cmd.errorMessage, c.message);
    }
    EXPECT_EQ(seen_.has_value(), c.handler_fails);
    EXPECT_THAT(log_->Text(), HasSubstr("流程 [process] " + cmd.errorMessage + "\n"));
  }
}

// A fail message is cut to what every gateway takes: a cause of 6 MiB (a
// platform's error page quoted in full, say) reaches the engine as at most
// kMaxFailMessageBytes of valid UTF-8, with a marker saying how much was
// left out, instead of a command the gateway refuses.
TEST_F(Frame, HugeFailMessagesAreCutWithAMarker) {
  // Three-byte characters, so that the cut falls inside one, after a byte
  // that is no UTF-8 at all.
  std::string cause = "\xFF";
  while (cause.size() < (size_t{6} << 20)) cause += "报警";
  Command cmd = Run({.customHeaders = Headers("{}"), .variables = R"({"#project":"p1"})", .retries = 3},
                    Recording(errors::Fail(cause)));
  ASSERT_EQ(cmd.kind, Command::Kind::kFail);
  const std::string& message = cmd.errorMessage;
  EXPECT_LE(message.size(), zeebe::kMaxFailMessageBytes);
  EXPECT_GT(message.size(), zeebe::kMaxFailMessageBytes - 40) << "the bound is used, not wasted";
  EXPECT_EQ(json::ValidUtf8(message), message);
  EXPECT_THAT(message, StartsWith("处理结果错误,\uFFFD报警报警"));
  // What was sent and what was cut add up to the whole message.
  std::smatch marker;
  ASSERT_TRUE(std::regex_search(message, marker, std::regex(R"(\.\.\.\((\d+) bytes cut\)$)")))
      << message.substr(message.size() - 60);
  const size_t whole = std::string("处理结果错误,\uFFFD").size() + cause.size() - 1;
  EXPECT_EQ(message.size() - marker.length(0) + std::stoul(marker[1]), whole);
}

TEST_F(Frame, LastRetryGoesToZero) {
  Command cmd = Run({.customHeaders = "{}", .retries = 1}, Recording());
  EXPECT_EQ(cmd.kind, Command::Kind::kFail);
  EXPECT_EQ(cmd.retries, 0);
  EXPECT_EQ(cmd.errorMessage, "未找到配置字段");
}

TEST_F(Frame, CompletesWithExactlyTheJobsVariables) {
  // Keys of the engine are beyond 2^53; doubles, nesting and escapes survive too.
  const std::string vars =
      R"({"#project":"p1","big":9007199254740993,"f":1.5,"neg":-9223372036854775808,"n":{"a":[1,2.25,"x<y"]},"u":18446744073709551615})";
  Command cmd = Run({.customHeaders = Headers(R"({"id":"${big}","to":"${n.a.2}"})"), .variables = vars}, Recording());
  ASSERT_EQ(cmd.kind, Command::Kind::kComplete) << cmd.errorMessage;
  EXPECT_EQ(
      cmd.variables,
      R"({"#project":"p1","big":9007199254740993,"f":1.5,"n":{"a":[1,2.25,"x\u003cy"]},"neg":-9223372036854775808,"u":18446744073709551615})");
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->job_key, cmd.key);  // the job's own key reaches the handler
  EXPECT_EQ(seen_->project, "p1");
  EXPECT_EQ(seen_->config, json::Value::parse(R"({"id":9007199254740993,"to":"x<y"})"));

  std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr(R"(流程 [process] 头数据: map[config:{"id":"${big}","to":"${n.a.2}"}])"
                             "\n"));
  EXPECT_THAT(log,
              HasSubstr("流程 [process] 变量数据: map[#project:p1 big:9007199254740993 f:1.5 n:map[a:[1 2.25 x<y]] "
                        "neg:-9223372036854775808 u:18446744073709551615]\n"));
  EXPECT_THAT(log, HasSubstr("处理后的数据: map[id:9007199254740993 to:x<y]\n"));
  EXPECT_THAT(log, HasSubstr("执行任务 [process] 成功\n"));
}

TEST_F(Frame, LoneSurrogatesReadAsReplacementCharacters) {
  Command cmd = Run({.customHeaders = Headers(R"({"to":"\ud800${who}","x":"\udc00\ud83d\ude00"})"),
                     .variables = R"({"#project":"p1","who":"\ud800a\\ud800"})"},
                    Recording());
  ASSERT_EQ(cmd.kind, Command::Kind::kComplete) << cmd.errorMessage;
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->config, json::Value::parse("{\"to\":\"\uFFFD\uFFFDa\\\\ud800\",\"x\":\"\uFFFD😀\"}"));
  EXPECT_EQ(cmd.variables, "{\"#project\":\"p1\",\"who\":\"\uFFFDa\\\\ud800\"}");
}

// A regular expression that backtracks for minutes inside the interpreter's
// matcher ends at the script's time limit, and the job fails with the text
// of that step; the worker's close is not held up.
TEST_F(Frame, RunawayRegexpEndsAtTheScriptTimeLimit) {
  render_.script.timeout = std::chrono::milliseconds(300);
  const std::string block = R"({#/^(?:[a-z\u0100-\uffff]+[a-z]+)+z$/i.test(${S})#})";
  json::Value config = {{"v", block}};
  Command cmd = Run({.customHeaders = Headers(json::Marshal(config).value()),
                     .variables = R"({"#project":"p","S":")" + std::string(40, 'X') + R"(y"})"},
                    Recording());
  EXPECT_EQ(cmd.kind, Command::Kind::kFail);
  EXPECT_EQ(cmd.errorMessage, "变量替换错误,替换模版[" + block +
                                  "]数据错误,脚本函数执行错误,RangeError: execution timeout (limit 300 ms)");
}

// Nesting just inside the decoder's bound goes through every walker of the
// frame (decoding, encoding, rendering, log lines, completion) on the job
// thread; its stack is sized for that whatever the process's stack limit.
TEST_F(Frame, DeepNestingJustInsideTheBoundCompletes) {
  constexpr int kDepth = 9990;
  const std::string deep = std::string(kDepth, '[') + "\"${who}\"" + std::string(kDepth, ']');
  const std::string vars =
      R"({"#project":"p1","deep":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"who":"ann"})";
  Command cmd = Run({.customHeaders = Headers(R"({"to":)" + deep + "}"), .variables = vars}, Recording());
  ASSERT_EQ(cmd.kind, Command::Kind::kComplete) << cmd.errorMessage;
  ASSERT_TRUE(seen_);
  const json::Value* v = &seen_->config.at("to");
  int depth = 0;
  for (; v->is_array(); v = &v->at(0)) ++depth;
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(*v, "ann");
  EXPECT_EQ(cmd.variables, vars);
}

TEST_F(Frame, ProjectIdIsTheTextFormOfTheVariable) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"#project":null})", ""},
      {R"({"#project":42})", "42"},
      {R"({"#project":{"a":1}})", R"({"a":1})"},
  };
  for (const auto& [vars, project] : cases) {
    SCOPED_TRACE(vars);
    seen_.reset();
    Command cmd = Run({.customHeaders = Headers("{}"), .variables = vars}, Recording());
    EXPECT_EQ(cmd.kind, Command::Kind::kComplete) << cmd.errorMessage;
    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->project, project);
  }
}

TEST_F(Frame, NonEmptyResultReplacesTheVariableNamedByTheElementId) {
  flow::HandlerResult result{{"sent", 3}, {"id", json::Value(9007199254740993LL)}};
  Command cmd = Run(
      {.elementId = "Task_1", .customHeaders = Headers("{}"), .variables = R"({"#project":"p","Task_1":"old","x":1})"},
      Recording(result));
  ASSERT_EQ(cmd.kind, Command::Kind::kComplete) << cmd.errorMessage;
  EXPECT_EQ(cmd.variables, R"({"#project":"p","Task_1":{"id":9007199254740993,"sent":3},"x":1})");
}

TEST_F(Frame, FailedCompleteIsFailedAndAFailedFailIsLogged) {
  gateway_.SetCommandError(static_cast<int>(grpc::StatusCode::UNAVAILABLE), "gateway going away");
  int64_t key = gateway_.CreateJob({.customHeaders = Headers("{}"), .variables = R"({"#project":"p"})"});
  auto worker = client_->NewJobWorker({.type = "email"}, [&](zeebe::JobClient& c, const zeebe::Job& job) {
    flow::Flow(flow::Context::WithTimeout(10s), c, job, render_, Recording());
  });
  const std::string fail_line = fmt::format(
      "流程 [process] 失败请求错误,fail job {}: rpc error: code = Unavailable desc = gateway going away", key);
  for (int i = 0; i < 100 && log_->Text().find(fail_line) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  worker->Close();
  std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr("流程 [process] 发请求错误,rpc error: code = Unavailable desc = gateway going away\n"));
  EXPECT_THAT(log, HasSubstr(fail_line));
  EXPECT_TRUE(gateway_.Commands().empty());
}

TEST_F(Frame, HandlerFaultStillEndsWithAFailCommand) {
  Command cmd = Run({.customHeaders = Headers("{}"), .variables = R"({"#project":"p"})"},
                    [](int64_t, const std::string&, const json::Value&) -> errors::Result<flow::HandlerResult> {
                      throw std::runtime_error("bug");
                    });
  EXPECT_EQ(cmd.kind, Command::Kind::kFail);
  EXPECT_EQ(cmd.errorMessage, "bug");
}

TEST(LogValue, PrintsNumbersAsTheLogShowsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"1000000.0", "1e+06"}, {"123456.0", "123456"},   {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},   {"2.5", "2.5"},           {"-0.0", "-0"},
      {"1e21", "1e+21"},      {"12345678", "12345678"}, {"[true,null,\"\"]", "[true <nil> ]"},
      {"{}", "map[]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(flow::FormatLogValue(json::Value::parse(in)), out) << in;
}

}  // namespace
