// The calls whose wait has no bound of its own end at the client's timeout
// (api.timeout): the project query asked with a timeout of 0, the
// data-source pass-through; and a negative api.timeout means 60 s, not
// "no limit".
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "service/api/client.h"
#include "tests/support/api_peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = testsupport::HttpStandIn::Reply;

// A call of `client` and the error text it ended with ("" when it succeeded).
using Call = std::function<std::string(api::Client& client)>;

std::string ProjectQuery(api::Client& client) {
  api::Headers h{{"x-request-project", "p1"}};
  json::Value result;
  auto r = client.FindProjectQuery(ctx::Context::Background(), h, 0ms, json::Value{{"limit", 1}}, &result);
  return r.Err ? "" : r.Err.error().message();
}

std::string DataSource(api::Client& client) {
  api::Headers h{{"x-request-project", "p1"}};
  auto r = client.DataSourceProxy(ctx::Context::Background(), h, "op", json::Value{{"q", 1}});
  return r ? "" : r.error().message();
}

const char* const kNames[] = {"FindProjectQuery with timeout 0", "DataSourceProxy"};

// Both calls against a platform that answers each after `delay`, at once;
// each one's error text and how long it took.
std::vector<std::pair<std::string, Clock::duration>> RunBoth(int64_t timeout_s, std::chrono::milliseconds delay) {
  testsupport::ApiPeers peers(timeout_s);
  peers.SetToken("p1", "tok-p1");
  peers.SetToken("baseToken", "tok-base");
  peers.platform().Answer("GET", "/spm/project", {200, "application/json", "[]", delay});
  peers.platform().Answer("POST", "/ds/p/op", {200, "application/json", "{}", delay});
  std::vector<std::future<std::pair<std::string, Clock::duration>>> running;
  for (Call call : {Call(ProjectQuery), Call(DataSource)}) {
    running.push_back(std::async(std::launch::async, [&peers, call] {
      auto start = Clock::now();
      std::string error = call(peers.client());
      return std::make_pair(error, Clock::now() - start);
    }));
  }
  std::vector<std::pair<std::string, Clock::duration>> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

TEST(ApiTimeouts, CallsWithoutABoundOfTheirOwnEndAtTheConfiguredOne) {
  auto got = RunBoth(1, 2500ms);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_NE(got[i].first.find("timed out"), std::string::npos) << got[i].first;
    EXPECT_LT(got[i].second, 2400ms);
  }
}

// Sixty seconds: a negative api.timeout is the default bound, so an answer
// that takes 61 s is given up at 60 s (with no bound it would arrive).
TEST(ApiTimeouts, NegativeTimeoutMeansSixtySeconds) {
  auto got = RunBoth(-1, 61500ms);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_NE(got[i].first.find("timed out"), std::string::npos) << got[i].first;
    EXPECT_GE(got[i].second, 59s);
    EXPECT_LT(got[i].second, 61s);
  }
}

}  // namespace
