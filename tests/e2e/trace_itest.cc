// Traces of the real binary in a real collector (Jaeger): each job is one
// trace whose root span carries the job's keys, with a child span for each
// step that takes time (rendering, the platform call, the command), the
// platform told the trace by a traceparent header, and a failed job's
// error as the root span's error status. The collector is named by
// trace.endpoint or, without it, by the standard OTEL_* variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"
#include "tests/support/jaeger.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Json = nlohmann::json;

constexpr char kSender[] = "alarm@example.com";
constexpr char kProject[] = "p-trace";

// A tag of a span in the query API's form ({"key", "type", "value"}).
Json Tag(const Json& span, const std::string& key) {
  for (const Json& t : span["tags"]) {
    if (t["key"] == key) return t["value"];
  }
  return nullptr;
}

// The spans of `trace` by operation name (the first of each name).
// Its value as text: the query API writes 64-bit integers beyond 2^53 as
// texts, smaller ones as numbers.
std::string TagText(const Json& span, const std::string& key) {
  Json v = Tag(span, key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::map<std::string, Json> ByName(const Json& trace) {
  std::map<std::string, Json> spans;
  for (const Json& s : trace["spans"]) spans.try_emplace(s["operationName"].get<std::string>(), s);
  return spans;
}

std::string ParentOf(const Json& span) {
  for (const Json& r : span["references"]) {
    if (r["refType"] == "CHILD_OF") return r["spanID"];
  }
  return "";
}

class Traces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { jaeger_ = new testsupport::Jaeger(); }
  static void TearDownTestSuite() { delete jaeger_; }
  static inline testsupport::Jaeger* jaeger_ = nullptr;
};

TEST_F(Traces, EachJobIsOneTraceInTheCollector) {
  struct Case {
    std::string name;
    std::string yaml;                        // the trace section, if any
    std::map<std::string, std::string> env;  // the service's environment
    std::string service;                     // the name the spans come under
  } cases[] = {
      {"trace.endpoint", "trace:\n  endpoint: " + jaeger_->otlp_endpoint() + "\n", {}, "email"},
      {"OTEL_* variables",
       "",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", jaeger_->otlp_endpoint()}, {"OTEL_SERVICE_NAME", "email-otel"}},
       "email-otel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EmailStack s({.log_level = 4, .smtp = {.user = kSender}, .extra_yaml = c.yaml, .env = c.env});
    s.Project(kProject, s.smtp);
    s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"ops@example.com"}])"));
    const gatewaydouble::JobSpec sent_job{
        .bpmnProcessId = "alarm",
        .elementId = "Task_mail",
        .customHeaders = testsupport::JobHeaders(
            R"({"title":"t","content":"c","selectType":"user","query":{"filter":{}},"users":[{"id":"u1"}]})"),
        .variables = std::string(R"({"#project":")") + kProject + R"("})"};
    const gatewaydouble::Command sent = s.RunJob(sent_job);
    ASSERT_EQ(sent.kind, gatewaydouble::Command::Kind::kComplete) << sent.errorMessage;
    const gatewaydouble::Command failed =
        s.RunJob({.elementId = "Task_2", .customHeaders = testsupport::JobHeaders("{}"), .retries = 1});
    ASSERT_EQ(failed.kind, gatewaydouble::Command::Kind::kFail);
    // Shutting down sends what is still queued.
    ASSERT_EQ(s.StopServices()[0], 0);

    // The completed job: its steps under one root, the platform told.
    Json traces = jaeger_->WaitForTraces(c.service, 1, 10s, {{"job_key", std::to_string(sent.key)}});
    ASSERT_EQ(traces.size(), 1u) << s.service->Stderr();
    auto spans = ByName(traces[0]);
    ASSERT_TRUE(spans.contains("job email")) << traces[0].dump();
    const Json& root = spans["job email"];
    EXPECT_EQ(ParentOf(root), "");
    EXPECT_EQ(TagText(root, "process_instance_key"), std::to_string(sent.key - 1));
    EXPECT_EQ(Tag(root, "element_id"), "Task_mail");
    EXPECT_EQ(Tag(root, "project"), kProject);
    EXPECT_EQ(Tag(root, "span.kind"), "consumer");
    EXPECT_EQ(Tag(root, "error"), nullptr);
    for (const char* step : {"render", "settings", "HTTP GET", "smtp session", "smtp", "complete"}) {
      ASSERT_TRUE(spans.contains(step)) << step << ": " << traces[0].dump();
      EXPECT_EQ(ParentOf(spans[step]), root["spanID"].get<std::string>()) << step;
    }
    EXPECT_EQ(Tag(spans["HTTP GET"], "http.response.status_code"), 200);
    EXPECT_EQ(Tag(spans["settings"], "project"), kProject);
    EXPECT_EQ(Tag(spans["smtp"], "recipients"), 2) << "the user and the sender (Cc)";
    EXPECT_EQ(Tag(spans["smtp"], "server.address"), "localhost");
    EXPECT_EQ(traces[0]["processes"][root["processID"].get<std::string>()]["serviceName"], c.service);
    std::vector<std::string> traceparents;
    for (const Json& r : s.platform.Requests()) traceparents.push_back(r["traceparent"]);
    EXPECT_THAT(traceparents, testing::Contains("00-" + root["traceID"].get<std::string>() + "-" +
                                                spans["HTTP GET"]["spanID"].get<std::string>() + "-01"));

    // The failed job: its error on the root, its fail command a child.
    traces = jaeger_->WaitForTraces(c.service, 1, 10s, {{"job_key", std::to_string(failed.key)}});
    ASSERT_EQ(traces.size(), 1u);
    spans = ByName(traces[0]);
    EXPECT_EQ(Tag(spans["job email"], "error"), true);
    EXPECT_THAT(Tag(spans["job email"], "otel.status_description").get<std::string>(), HasSubstr("未找到项目ID"));
    ASSERT_TRUE(spans.contains("fail")) << traces[0].dump();
    EXPECT_EQ(Tag(spans["fail"], "retries"), 0);
  }
}

}  // namespace
