// The exporter against an HTTP collector stand-in: the spans of a job's
// trace arrive linked and batched; a collector that refuses, fails or
// hangs costs dropped spans, counted, never a wait in the job's thread,
// and shutting down stays within its bound.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/trace/exporter.h"
#include "service/trace/span.h"
#include "service/util/json/json.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/stderr.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::HttpStandIn;

// Every span the stand-in received, by name.
std::map<std::string, json::Value> SpansByName(const HttpStandIn& collector) {
  std::map<std::string, json::Value> spans;
  for (const auto& r : collector.Requests()) {
    EXPECT_EQ(r.path, "/v1/traces");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    json::Value body = json::Value::parse(r.body);
    for (const json::Value& rs : body["resourceSpans"]) {
      for (const json::Value& ss : rs["scopeSpans"]) {
        for (const json::Value& s : ss["spans"]) spans[s["name"].get<std::string>()] = s;
      }
    }
  }
  return spans;
}

std::string Attribute(const json::Value& span, const std::string& key) {
  for (const json::Value& a : span["attributes"]) {
    if (a["key"] == key) return a["value"].begin().value().get<std::string>();
  }
  return "<none>";
}

class Tracing : public ::testing::Test {
 protected:
  std::shared_ptr<trace::Exporter> Install(const std::string& url, trace::ExporterOptions options = {}) {
    options.url = url;
    options.service_name = "email";
    options.version = "v-test";
    auto exporter = std::make_shared<trace::Exporter>(options);
    trace::Install(exporter);
    return exporter;
  }
  void TearDown() override { trace::Install(nullptr); }
};

TEST_F(Tracing, AJobsSpansArriveLinkedInOneBatch) {
  HttpStandIn collector;
  auto exporter = Install("http://" + collector.host() + "/v1/traces", {.headers = {{"api-key", "k3y"}}});
  std::string traceparent, child_traceparent;
  {
    trace::Span job = trace::StartRoot("job email", trace::Kind::kConsumer);
    ASSERT_TRUE(job.recording());
    job.SetAttribute("job_key", int64_t{2251799813685249});
    trace::Scope in_job(job);
    traceparent = trace::CurrentTraceparent();
    {
      trace::Span call = trace::Start("HTTP GET", trace::Kind::kClient);
      trace::Scope in_call(call);
      child_traceparent = trace::CurrentTraceparent();
      trace::Span inner = trace::Start("inner");
      inner.SetAttribute("big", std::string(5000, 'x'));
    }
    EXPECT_EQ(trace::CurrentTraceparent(), traceparent) << "the inner scope has ended";
    trace::SetCurrentAttribute("project", std::string("p1"));
    trace::SetCurrentError("处理结果错误,redis: nil");
    // Work on another thread is no part of the job unless it says so.
    std::thread([] { EXPECT_FALSE(trace::Start("elsewhere").recording()); }).join();
  }
  EXPECT_EQ(trace::CurrentTraceparent(), "");
  exporter->Shutdown(5s);
  EXPECT_EQ(exporter->stats().exported, 3u);
  EXPECT_EQ(exporter->stats().dropped, 0u);
  ASSERT_EQ(collector.Requests().size(), 1u) << "one batch";
  EXPECT_EQ(collector.Requests()[0].Header("api-key"), "k3y");

  auto spans = SpansByName(collector);
  ASSERT_EQ(spans.size(), 3u);
  const json::Value& job = spans["job email"];
  EXPECT_THAT(traceparent, testing::MatchesRegex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"));
  EXPECT_EQ(traceparent, "00-" + job["traceId"].get<std::string>() + "-" + job["spanId"].get<std::string>() + "-01");
  EXPECT_EQ(spans["HTTP GET"]["parentSpanId"], job["spanId"]);
  EXPECT_EQ(child_traceparent.substr(36, 16), spans["HTTP GET"]["spanId"].get<std::string>());
  EXPECT_EQ(spans["inner"]["parentSpanId"], spans["HTTP GET"]["spanId"]);
  for (const auto& [name, s] : spans) EXPECT_EQ(s["traceId"], job["traceId"]) << name;
  EXPECT_EQ(Attribute(job, "job_key"), "2251799813685249");
  EXPECT_EQ(Attribute(job, "project"), "p1");
  EXPECT_EQ(job["status"]["code"], 2);
  EXPECT_EQ(job["status"]["message"], "处理结果错误,redis: nil");
  EXPECT_EQ(spans["HTTP GET"]["kind"], 3);
  EXPECT_LE(Attribute(spans["inner"], "big").size(), trace::kMaxTextBytes);
}

// A collector that is away in each way it can be: the spans are dropped
// and counted, the job's thread never waits for it, one warning line says
// so, and shutting down ends within its bound even while a request hangs.
TEST_F(Tracing, ACollectorAwayCostsDroppedSpansNotWaits) {
  HttpStandIn failing;
  failing.AnswerDefault({.status = 503, .body = "overloaded"});
  testsupport::SilentListener silent;
  const int refused = testsupport::FreePort();
  struct Case {
    std::string name, url, warning;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused) + "/v1/traces", "Couldn't connect to server"},
      {"503", "http://" + failing.host() + "/v1/traces", "HTTP status 503: \\\"overloaded"},
      {"silent", "http://" + silent.address() + "/v1/traces", "Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testsupport::LogCapture>();
    logger::SetOutput(log);
    auto exporter = Install(c.url, {.max_queued = 16, .max_batch = 4, .flush_interval = 50ms, .post_timeout = 500ms});
    constexpr int kSpans = 200;
    for (int i = 0; i < kSpans; ++i) {
      trace::Span s = trace::StartRoot("job");
      s.SetAttribute("i", int64_t{i});
    }
    // The exporter's thread has had time to try, and fail, at least once.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && log->Raw().find("trace export") == std::string::npos;) {
      std::this_thread::sleep_for(20ms);
    }
    const auto start = std::chrono::steady_clock::now();
    exporter->Shutdown(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "shutdown overran its bound";
    logger::SetOutput(logger::Stderr());
    const auto stats = exporter->stats();
    EXPECT_EQ(stats.exported, 0u);
    EXPECT_EQ(stats.dropped, static_cast<uint64_t>(kSpans)) << "every span is accounted for";
    EXPECT_EQ(testsupport::Count(log->Raw(), "trace export to"), 1u) << log->Raw();
    EXPECT_THAT(log->Raw(), HasSubstr(c.warning));
    trace::Install(nullptr);
  }
}

// Once the collector answers again, spans flow again and one line says so.
TEST_F(Tracing, ExportResumesWhenTheCollectorAnswersAgain) {
  HttpStandIn collector;
  collector.AnswerDefault({.status = 503});
  auto log = std::make_shared<testsupport::LogCapture>();
  logger::SetOutput(log);
  auto exporter = Install("http://" + collector.host() + "/v1/traces", {.max_batch = 1, .flush_interval = 20ms});
  trace::StartRoot("lost").End();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && exporter->stats().dropped == 0;) {
    std::this_thread::sleep_for(10ms);
  }
  collector.AnswerDefault({.status = 200});
  trace::StartRoot("kept").End();
  exporter->Shutdown(5s);
  logger::SetOutput(logger::Stderr());
  EXPECT_EQ(exporter->stats().dropped, 1u);
  EXPECT_EQ(exporter->stats().exported, 1u);
  EXPECT_THAT(log->Raw(), HasSubstr("works again"));
}

}  // namespace
