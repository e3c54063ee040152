// The operators' kit against a running worker: every metric that the alert
// rules and the dashboard in deploy/ name is served, and the health gauges
// they rest on tell a quiet platform (polling, no jobs) from an unreachable
// gateway.
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;

std::string Scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  auto res = client.Get("/metrics");
  return res && res->status == 200 ? res->body : "";
}

// The value of one series (name with its labels, if any); -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Polls the scrape until `series` reads at least `least` and at most
// `most`; the last value read.
double WaitForSample(int port, const std::string& series, double least, double most, std::chrono::seconds wait) {
  double got = -1;
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    got = Sample(Scrape(port), series);
    if (got >= least && got <= most) break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

// The names of the samples in an exposition (histograms give _bucket,
// _sum and _count).
std::set<std::string> SampleNames(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return out;
}

// Every metric name a file mentions.
std::set<std::string> MetricNames(const std::string& relative) {
  std::ifstream in(testsupport::SourceDir() + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::set<std::string> out;
  static const std::regex kName(R"(\bemail_[a-z0-9_]+)");
  for (std::sregex_iterator it(s.begin(), s.end(), kName), end; it != end; ++it) out.insert(it->str());
  return out;
}

struct Stack : testsupport::EmailStack {
  explicit Stack(int port) : EmailStack(4, {}, "metrics:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n") {}
};

TEST(Deploy, EveryMetricOfTheAlertsAndTheDashboardIsServed) {
  const int port = testsupport::FreePort();
  Stack s(port);
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 30s; text.empty() && std::chrono::steady_clock::now() < end;) {
    text = Scrape(port);
    if (text.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(text.empty()) << s.service->Stderr();
  const std::set<std::string> served = SampleNames(text);
  for (const char* file : {"deploy/prometheus/email-rules.yml", "deploy/grafana/email-dashboard.json"}) {
    SCOPED_TRACE(file);
    const std::set<std::string> named = MetricNames(file);
    EXPECT_FALSE(named.empty());
    for (const std::string& name : named) EXPECT_TRUE(served.contains(name)) << name << " is not served:\n" << text;
  }
}

TEST(Deploy, HealthGaugesTellAQuietPlatformFromAnUnreachableGateway) {
  const int port = testsupport::FreePort();
  Stack s(port);
  ASSERT_EQ(WaitForSample(port, "email_ready", 1, 1, 30s), 1) << s.service->Stderr();
  EXPECT_EQ(WaitForSample(port, "email_gateway_reachable", 1, 1, 10s), 1);

  // No job at all: the long-polling calls end empty every 10 s, and each
  // counts, so a quiet platform reads as polling.
  EXPECT_GE(WaitForSample(port, "email_activation_calls_total", 2, 1e9, 30s), 2);
  const std::string text = Scrape(port);
  EXPECT_EQ(Sample(text, "email_jobs_activated_total"), 0);
  const double last = Sample(text, "email_activation_last_call_timestamp_seconds");
  EXPECT_NEAR(last, static_cast<double>(std::time(nullptr)), 15);

  s.gateway.Stop();
  EXPECT_EQ(WaitForSample(port, "email_gateway_reachable", 0, 0, 30s), 0);
  EXPECT_EQ(WaitForSample(port, "email_ready", 0, 0, 10s), 0);

  s.gateway.Start();
  EXPECT_EQ(WaitForSample(port, "email_gateway_reachable", 1, 1, 30s), 1) << s.service->Stderr();
  EXPECT_EQ(WaitForSample(port, "email_ready", 1, 1, 10s), 1);
}

// The worker's load as the gauges show it: six jobs whose rendering holds
// its handler for about 2 s, with four handler threads, keep all four busy
// and six in hand; afterwards none, and the latency histogram holds each
// job's time from its activation to its command, the waiting included.
TEST(Deploy, LoadGaugesAndLatencyFollowTheJobsInHand) {
  const int port = testsupport::FreePort();
  Stack s(port);
  ASSERT_EQ(WaitForSample(port, "email_handler_threads", 4, 4, 30s), 4) << s.service->Stderr();
  s.Project("p-load", s.smtp);
  s.platform.SetUsers("p-load", json::Value::parse(R"([{"id": "u1", "email": "one@example.com"}])"));
  // A script that spins for 2 s (scripts may run 5 s).
  const std::string headers = testsupport::JobHeaders(
      R"({"title":"load {# (function(){ var e = Date.now() + 2000; while (Date.now() < e) {} return ${n}; })() #}",)"
      R"("users":[{"id":"u1"}]})");
  std::vector<int64_t> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(s.gateway.CreateJob({.customHeaders = headers, .variables = R"({"#project":"p-load","n":1})"}));
  }
  EXPECT_EQ(WaitForSample(port, "email_handlers_busy", 4, 4, 10s), 4);
  EXPECT_EQ(Sample(Scrape(port), "email_jobs_in_hand"), 6);
  for (int64_t key : keys) {
    auto c = testsupport::WaitForCommand(s.gateway, key, 30s);
    ASSERT_TRUE(c.has_value()) << s.service->Stderr();
    EXPECT_EQ(c->kind, gatewaydouble::Command::Kind::kComplete) << c->errorMessage;
  }
  EXPECT_EQ(WaitForSample(port, "email_job_latency_seconds_count", 6, 6, 10s), 6);
  const std::string text = Scrape(port);
  EXPECT_EQ(Sample(text, "email_handlers_busy"), 0);
  EXPECT_EQ(Sample(text, "email_jobs_in_hand"), 0);
  // Two rounds of 2 s: every job took 2 s at least, the last two waited for
  // a handler first (the upper bucket leaves room for a loaded machine).
  EXPECT_EQ(Sample(text, R"(email_job_latency_seconds_bucket{le="1"})"), 0) << text;
  EXPECT_EQ(Sample(text, R"(email_job_latency_seconds_bucket{le="10"})"), 6) << text;
  EXPECT_GE(Sample(text, "email_job_latency_seconds_sum"), 6 * 2 + 2 * 2 - 1);
}

}  // namespace
