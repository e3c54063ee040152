// `email --check` as an operator runs it: against a running stack every
// step holds and no mail is sent; a wrong mail password, a project without
// settings, silent peers and a broken configuration each fail their own
// step, within its bound, with no secret in the output.
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/email_stack.h"
#include "tests/support/http_stand_in.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Process;

struct Line {
  std::string step, result;
  long ms = -1;
  std::string text;
};

// The check's lines: "<step> <result> <n> ms  <text>".
std::vector<Line> Lines(const std::string& out) {
  static const std::regex kLine(R"(^(\S+)\s+(ok|FAIL|skip)\s+(\d+) ms  (.*)$)");
  std::vector<Line> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, kLine)) {
      lines.push_back({m[1], m[2], std::stol(m[3]), m[4]});
    } else {
      lines.push_back({"?", "?", -1, l});
    }
  }
  return lines;
}

std::string Results(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.step + "=" + l.result + " ";
  return out;
}

std::unique_ptr<Process> RunCheck(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
  return std::make_unique<Process>(testsupport::EmailArgs(std::move(args)), testsupport::ProgramOptions(cwd));
}

// The line of `step`; an empty one when there is none.
Line Of(const std::vector<Line>& lines, const std::string& step) {
  for (const Line& l : lines) {
    if (l.step == step) return l;
  }
  return {};
}

TEST(Check, AgainstTheRunningStackGreetsWithoutSending) {
  testsupport::EmailStack s;
  s.Project("p-ok", s.smtp);
  s.Project("p-bad", s.smtp, "wrong-password");
  // Settings and an SMTP account, but no access token; a token the
  // platform does not know.
  s.Project("p-notoken", s.smtp);
  s.redis.Cli({"HDEL", "authToken", "p-notoken"});
  s.Project("p-badtoken", s.smtp);
  s.redis.Cli({"HSET", "authToken", "p-badtoken",
               R"({"tokenType":"Bearer","accessToken":"stale-t0ken","expiresAt":4102444800})"});
  struct Case {
    std::vector<std::string> project;  // the --check-project flag, if any
    int status;
    std::string results;
    std::string step, has;  // what that step's line says
  } cases[] = {
      {{}, 0, "config=ok mongodb=ok redis=ok gateway=ok platform=ok ", "gateway", "gateway version \"double\""},
      {{}, 0, "config=ok mongodb=ok redis=ok gateway=ok platform=ok ", "platform", "answered HTTP "},
      {{"--check-project", "p-ok"},
       0,
       "config=ok mongodb=ok redis=ok gateway=ok platform=ok settings=ok smtp=ok ",
       "smtp",
       "greeting, EHLO and AUTH accepted; nothing sent"},
      {{"--check-project", "p-ok"},
       0,
       "config=ok mongodb=ok redis=ok gateway=ok platform=ok settings=ok smtp=ok ",
       "platform",
       "access token of project \"p-ok\" found; the user query answered HTTP 200"},
      {{"--check-project=p-bad"},
       1,
       "config=ok mongodb=ok redis=ok gateway=ok platform=ok settings=ok smtp=FAIL ",
       "smtp",
       "535 5.7.8 Authentication credentials invalid"},
      {{"--check-project", "p-none"},
       1,
       "config=ok mongodb=ok redis=ok gateway=ok platform=FAIL settings=FAIL smtp=skip ",
       "smtp",
       "needs the settings"},
      {{"--check-project", "p-notoken"},
       1,
       "config=ok mongodb=ok redis=ok gateway=ok platform=FAIL settings=ok smtp=ok ",
       "platform",
       "project \"p-notoken\" has no access token: the Redis hash authToken has no field \"p-notoken\"; its jobs "
       "fail with \"处理结果错误,redis: nil\""},
      {{"--check-project", "p-badtoken"},
       1,
       "config=ok mongodb=ok redis=ok gateway=ok platform=FAIL settings=ok smtp=ok ",
       "platform",
       "the platform refused project \"p-badtoken\"'s access token: HTTP 401 for the user query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.project));
    std::vector<std::string> args{"--check", "-c", s.config_file().string()};
    args.insert(args.end(), c.project.begin(), c.project.end());
    auto p = RunCheck(args);
    ASSERT_EQ(p->Wait(60s), c.status) << p->Stdout() << p->Stderr();
    const std::string out = p->Stdout();
    const auto lines = Lines(out);
    EXPECT_EQ(Results(lines), c.results) << out;
    EXPECT_THAT(Of(lines, c.step).text, HasSubstr(c.has)) << out;
    for (const std::string& secret : {s.smtp.options().password, std::string("wrong-password"), s.redis.password(),
                                      std::string("stale-t0ken"), std::string("tok-p-ok")}) {
      EXPECT_THAT(out + p->Stderr(), Not(HasSubstr(secret)));
    }
  }
  EXPECT_TRUE(s.smtp.Messages().empty());
  EXPECT_TRUE(s.gateway.Commands().empty());
}

// With the platform's services down, the platform step fails within its
// bound, with or without a project, and says what could not be reached.
TEST(Check, ThePlatformDownFailsItsStep) {
  testsupport::EmailStack s;
  s.Project("p-ok", s.smtp);
  s.platform.Stop();
  for (const std::vector<std::string>& project : {std::vector<std::string>{}, {"--check-project", "p-ok"}}) {
    SCOPED_TRACE(testing::PrintToString(project));
    std::vector<std::string> args{"--check", "-c", s.config_file().string()};
    args.insert(args.end(), project.begin(), project.end());
    auto p = RunCheck(args);
    ASSERT_EQ(p->Wait(60s), 1) << p->Stdout() << p->Stderr();
    const auto lines = Lines(p->Stdout());
    const Line platform = Of(lines, "platform");
    EXPECT_EQ(platform.result, "FAIL") << p->Stdout();
    EXPECT_THAT(platform.text, HasSubstr("http://" + s.platform.address())) << p->Stdout();
    EXPECT_THAT(platform.text, HasSubstr("Couldn't connect")) << p->Stdout();
    EXPECT_LE(platform.ms, 10'500);
    EXPECT_EQ(Of(lines, "gateway").result, "ok");
  }
  s.platform.Start();
}

// With traces on, a step of its own sends the collector one request
// without spans: taken, or not reached.
TEST(Check, TheTraceCollectorIsTriedWhenTracesAreOn) {
  testsupport::HttpStandIn collector;
  struct Case {
    std::string endpoint;
    int status;
    std::string result, has;
  } cases[] = {
      {"http://" + collector.host(), 0, "ok", "a request without spans taken (HTTP status 200)"},
      {"http://127.0.0.1:" + std::to_string(testsupport::FreePort()), 1, "FAIL", "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    testsupport::EmailStack s(4, {}, "trace:\n  endpoint: " + c.endpoint + "\n");
    auto p = RunCheck({"--check", "-c", s.config_file().string()});
    ASSERT_EQ(p->Wait(60s), c.status) << p->Stdout() << p->Stderr();
    const Line trace = Of(Lines(p->Stdout()), "trace");
    EXPECT_EQ(trace.result, c.result) << p->Stdout();
    EXPECT_EQ(trace.text, c.endpoint + "/v1/traces: " + c.has) << p->Stdout();
  }
  bool probed = false;
  for (const auto& r : collector.Requests())
    probed |= r.path == "/v1/traces" && r.body.find("\"spans\":[]") != std::string::npos;
  EXPECT_TRUE(probed);
}

// Peers that accept a connection and never answer: each step ends at its
// bound of 10 s, even MongoDB's, whose URI would let it wait a minute.
TEST(Check, SilentPeersFailEachStepWithinItsBound) {
  testsupport::SilentListener silent;
  const std::string at = silent.address();

  testsupport::TempDir dir;
  dir.Write("app.yaml",
            "flowTypeName: email\n"
            "mongo:\n  addr: mongodb://check-user:m0ngo-secret@" +
                at +
                "/?serverSelectionTimeoutMS=60000\n"
                "redis:\n  addrs: " +
                at +
                "\n  password: r3dis-secret\n"
                "zeebe:\n  gatewayAddress: " +
                at + "\n  usePlaintextConnection: true\n  tenantIds: [acme, globex]\n");
  const auto start = std::chrono::steady_clock::now();
  auto p = RunCheck({"--check", "-c", "./app.yaml", "--check-project", "p"}, dir.path());
  ASSERT_EQ(p->Wait(60s), 1) << p->Stdout() << p->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);

  const std::string out = p->Stdout();
  const auto lines = Lines(out);
  EXPECT_EQ(Results(lines), "config=ok mongodb=FAIL redis=FAIL gateway=FAIL platform=skip settings=skip smtp=skip ")
      << out;
  for (const Line& l : lines) EXPECT_LE(l.ms, 10'500) << l.step;
  EXPECT_THAT(out, HasSubstr("mongodb://******:******@" + at));
  EXPECT_THAT(out, HasSubstr(R"(jobs of type "email" of tenants ["acme", "globex"])"));
  for (const char* secret : {"m0ngo-secret", "check-user", "r3dis-secret"}) {
    EXPECT_THAT(out + p->Stderr(), Not(HasSubstr(secret)));
  }
}

TEST(Check, ConfigurationErrorsStopAtTheFirstStep) {
  testsupport::TempDir dir;
  dir.Write("nojobs.yaml", "runMode: x\n");
  dir.Write("badaddr.yaml", "flowTypeName: email\nmetrics:\n  addr: \"9464\"\n");
  dir.Write("badtype.yaml", "flowTypeName: email\nmongo:\n  poolSize: many\n");
  dir.Write("badtrace.yaml", "flowTypeName: email\ntrace:\n  endpoint: collector:4318\n");
  dir.Write("badtenant.yaml", "flowTypeName: email\nzeebe:\n  tenantIds: [acme, \"a b\"]\n");
  struct Case {
    std::vector<std::string> args;
    std::string has;
  } cases[] = {
      {{"--check", "-c", "./missing.yaml"}, "config    FAIL"},
      {{"--check", "-c", "./missing.yaml"}, "Fatal error config file:  Config File \"missing\" Not Found"},
      {{"--check", "-c", "./badtype.yaml"}, "unable to decode into struct: "},
      {{"--check", "-c", "./nojobs.yaml"}, "flowTypeName is empty: the worker would take no jobs"},
      {{"--check", "-c", "./badaddr.yaml"}, "metrics.addr \"9464\": want host:port"},
      {{"--check", "-c", "./badtrace.yaml"},
       "trace.endpoint \"collector:4318/v1/traces\": not an http:// or https:// URL"},
      {{"--check", "-c", "./badtenant.yaml"}, "zeebe.tenantIds: \"a b\": a tenant id is 1 to 31 letters"},
      {{"-c", "./nojobs.yaml", "--check-project", "p"}, "Incorrect Usage. flag -check-project needs -check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = RunCheck(c.args, dir.path());
    ASSERT_EQ(p->Wait(20s), 1);
    EXPECT_THAT(p->Stdout(), HasSubstr(c.has)) << p->Stdout();
    if (c.args.front() == "--check") {
      EXPECT_EQ(Lines(p->Stdout()).size(), 1u) << p->Stdout();
    }
  }
}

}  // namespace
