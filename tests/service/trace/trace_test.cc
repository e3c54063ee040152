/*
 * Checks the parts of tracing that need no collector: where spans are sent, which headers go
 * along, what spans do while tracing is off, and how they are encoded. The URL, service name and
 * header functions take the environment as a callback, so the tests feed them values without
 * touching the process's own variables. The encoding test builds span data by hand and parses the
 * result back, so spacing and key order in the JSON do not matter.
 */
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "service/trace/exporter.h"
#include "service/trace/otlp.h"
#include "service/trace/span.h"
#include "service/util/json/json.h"

namespace {

// The configured endpoint and the base variable get /v1/traces appended, with a trailing slash not
// doubled, while the traces variable is used as it stands. The check comes after the appending,
// which is why the error for "collector:4318" quotes the longer URL.
TEST(TracesURL, ConfigurationFirstThenTheStandardVariables) {
  struct Case {
    std::string endpoint, traces_env, base_env;
    std::string want;  // "error: ..." for a failure naming its source
  } cases[] = {
      {"", "", "", ""},
      {"http://127.0.0.1:4318", "", "", "http://127.0.0.1:4318/v1/traces"},
      {"https://collector:4318/", "http://other/v1/traces", "http://base", "https://collector:4318/v1/traces"},
      {"", "http://c:4318/custom/path", "http://base:4318", "http://c:4318/custom/path"},
      {"", "", "http://base:4318", "http://base:4318/v1/traces"},
      {"collector:4318", "", "", "error: trace.endpoint \"collector:4318/v1/traces\""},
      {"", "grpc://c:4317", "", "error: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT \"grpc://c:4317\""},
      {"", "", "127.0.0.1:4318", "error: OTEL_EXPORTER_OTLP_ENDPOINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + "|" + c.traces_env + "|" + c.base_env);
    // Both variables are present in each case, so an empty value has to count as not set.
    std::map<std::string, std::string> env{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", c.traces_env},
                                           {"OTEL_EXPORTER_OTLP_ENDPOINT", c.base_env}};
    auto url = trace::TracesURL(c.endpoint, [&](const char* name) { return env[name]; });
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(url.has_value());
      // Skips the 7 characters of "error: " and compares only the start of the message, which must
      // name the setting at fault.
      EXPECT_TRUE(url.error().message().starts_with(c.want.substr(7))) << url.error().message();
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, c.want);
    }
  }
  EXPECT_EQ(trace::ServiceName([](const char*) { return std::string(); }), "email");
  EXPECT_EQ(trace::ServiceName([](const char*) { return std::string("mailer"); }), "mailer");
}

// Entries split at commas, and empty ones are skipped. Blanks around names and values are trimmed
// and percent escapes decoded, so "x-team = ops" gives "ops". The traces variable replaces the
// general one rather than merging with it, and a value that decodes to a line break is refused.
TEST(RequestHeaders, TheStandardVariablesFormWithoutQuotingValues) {
  struct Case {
    std::string traces, all;
    trace::Headers want;
    std::string error;  // a failure's text starts so
  } cases[] = {
      {"", "", {}, ""},
      {"", "api-key=s3cr%3Dt, x-team = ops", {{"api-key", "s3cr=t"}, {"x-team", "ops"}}, ""},
      {"authorization=Bearer%20tok", "api-key=other", {{"authorization", "Bearer tok"}}, ""},
      {"", "a=1,,b=2,", {{"a", "1"}, {"b", "2"}}, ""},
      {"", "api-key", {}, "OTEL_EXPORTER_OTLP_HEADERS: entry 1 is not name=value"},
      {"x=%0D%0Ainjected: yes", "", {}, "OTEL_EXPORTER_OTLP_TRACES_HEADERS: header \"x\" cannot be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traces + "|" + c.all);
    std::map<std::string, std::string> env{{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", c.traces},
                                           {"OTEL_EXPORTER_OTLP_HEADERS", c.all}};
    auto h = trace::RequestHeaders([&](const char* name) { return env[name]; });
    if (!c.error.empty()) {
      ASSERT_FALSE(h.has_value());
      // Compared whole, so a message that also quoted the header's value would fail here.
      EXPECT_EQ(h.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(*h, c.want);
  }
}

// Without an installed exporter nothing records, and no job code needs to
// know: the calls just do nothing.
TEST(Span, NothingRecordsWhileTracingIsOff) {
  trace::Span root = trace::StartRoot("job");
  EXPECT_FALSE(root.recording());
  root.SetAttribute("k", int64_t{1});
  root.SetError("x");
  EXPECT_EQ(root.Traceparent(), "");
  // A scope over a span that does not record must leave no current trace, so the child does not
  // record either.
  trace::Scope scope(root);
  EXPECT_FALSE(trace::Start("child").recording());
  EXPECT_EQ(trace::CurrentTraceparent(), "");
}

TEST(EncodeOTLP, ResourceScopeSpansAndValuesAsTheProtocolMapsThem) {
  trace::SpanData root;
  root.trace_id = {0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd, 0x84, 0x48, 0xeb, 0x21, 0x1c, 0x80, 0x31, 0x9c};
  root.span_id = {0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};
  root.name = "job email";
  root.kind = trace::Kind::kConsumer;
  // The last digit matters: a double cannot hold this number exactly, so the check for the string
  // ending in 1 catches a detour through floating point.
  root.start_unix_ns = 1704067200000000001;
  root.end_unix_ns = 1704067200500000000;
  root.attributes = {{"job_key", int64_t{2251799813685249}},
                     {"element_id", std::string("Task_<1>")},
                     {"ratio", 0.5},
                     {"nan", std::nan("")},
                     {"ok", true}};
  root.error = true;
  root.status_message = "处理结果错误,redis: nil";
  // The copy shares the trace id, the times and the status message; the lines below change what
  // must differ.
  trace::SpanData child = root;
  child.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  child.parent_id = root.span_id;
  child.name = "render";
  child.kind = trace::Kind::kInternal;
  child.attributes.clear();
  // The status message stays set, so the missing status checked at the end shows that the error
  // flag alone decides.
  child.error = false;
  const trace::SpanData spans[] = {root, child};

  auto request = json::Unmarshal(trace::EncodeOTLP(spans, "email", "v3.0.14"));
  ASSERT_TRUE(request.has_value());
  const json::Value& rs = (*request)["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"], json::Value::parse(R"([{"key":"service.name","value":{"stringValue":"email"}},
                                   {"key":"service.version","value":{"stringValue":"v3.0.14"}}])"));
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "email");
  const json::Value& s = rs["scopeSpans"][0]["spans"];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["traceId"], "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(s[0]["spanId"], "b7ad6b7169203331");
  // The root's parent_id was left at its default, which must drop the key rather than write an
  // empty parent.
  EXPECT_FALSE(s[0].contains("parentSpanId"));
  EXPECT_EQ(s[0]["kind"], 5);
  EXPECT_EQ(s[0]["startTimeUnixNano"], "1704067200000000001");
  EXPECT_EQ(s[0]["endTimeUnixNano"], "1704067200500000000");
  EXPECT_EQ(s[0]["status"], json::Value::parse(R"({"code":2,"message":"处理结果错误,redis: nil"})"));
  // Attributes keep their order. 64-bit integers travel as strings, and NaN does too because JSON
  // has no number for it.
  EXPECT_EQ(s[0]["attributes"], json::Value::parse(R"([
      {"key":"job_key","value":{"intValue":"2251799813685249"}},
      {"key":"element_id","value":{"stringValue":"Task_<1>"}},
      {"key":"ratio","value":{"doubleValue":0.5}},
      {"key":"nan","value":{"doubleValue":"NaN"}},
      {"key":"ok","value":{"boolValue":true}}])"));
  EXPECT_EQ(s[1]["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ(s[1]["traceId"], s[0]["traceId"]);
  EXPECT_FALSE(s[1].contains("status"));
}

}  // namespace
