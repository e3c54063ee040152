// The API client against a real HTTP stand-in of the platform's services and
// the Redis hash of access tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "service/api/client.h"
#include "service/api/transport.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/api_peers.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandIn;
using Reply = HttpStandIn::Reply;

constexpr char kSecret[] = "tok-secret-1";

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.SetToken("p1", kSecret);
    peers_.SetToken("default", "tok-default");
  }
  // The only request the stand-in received.
  HttpStandIn::Recorded Only() {
    auto reqs = peers_.platform().Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? HttpStandIn::Recorded{} : reqs.front();
  }
  api::URL At(std::string path) { return api::URL{"http", peers_.platform().host(), std::move(path), ""}; }
  // One Redis command of the test's own (administration, statistics).
  redisdb::Reply Redis(std::vector<std::string> args) {
    auto r = peers_.redis().Do(bg_, std::move(args));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : redisdb::Reply{};
  }
  // HGET commands the server ran since its statistics were last reset.
  int HGetCalls() {
    std::string info = Redis({"INFO", "commandstats"}).str;
    auto at = info.find("cmdstat_hget:calls=");
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + std::string("cmdstat_hget:calls=").size()));
  }
  // The server answers no client for `ms` milliseconds (replies come late).
  void PauseRedis(int ms) { Redis({"CLIENT", "PAUSE", std::to_string(ms), "ALL"}); }
  // The Authorization of the last request the stand-in received.
  std::string LastAuthorization() {
    auto reqs = peers_.platform().Requests();
    return reqs.empty() ? "" : reqs.back().Header("authorization");
  }

  testsupport::ApiPeers peers_;
  api::Client& c_ = peers_.client();
  const ctx::Context bg_ = ctx::Context::Background();
};

// Each plain verb under each kind of answer.
TEST_F(ApiClientTest, PlainVerbsJudgeStatusAndDecodeBodies) {
  using Verb = std::function<api::Status(api::Client&, const api::URL&, api::Headers&, json::Value*)>;
  const json::Value data = {{"k", "v"}};
  const std::vector<std::pair<std::string, Verb>> verbs = {
      {"GET", [&](auto& c, auto& u, auto& h, auto* r) { return c.Get(bg_, u, h, r); }},
      {"POST", [&](auto& c, auto& u, auto& h, auto* r) { return c.Post(bg_, u, h, data, r); }},
      {"PUT", [&](auto& c, auto& u, auto& h, auto* r) { return c.Put(bg_, u, h, data, r); }},
      {"PATCH", [&](auto& c, auto& u, auto& h, auto* r) { return c.Patch(bg_, u, h, data, r); }},
      {"DELETE", [&](auto& c, auto& u, auto& h, auto* r) { return c.Delete(bg_, u, h, r); }},
  };
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::string error;   // exact text; "*" = any non-empty text
    json::Value result;  // after the call; "untouched" when not decoded
  };
  const std::vector<Case> cases = {
      {"201 decoded", {201, "application/json", R"({"a":1})"}, true, "", {{"a", 1}}},
      {"204 untouched", {204, "", ""}, true, "", "untouched"},
      {"206 decoded yet failed", {206, "application/json", R"({"a":2})"}, false, R"({"a":2})", {{"a", 2}}},
      {"404 trimmed body", {404, "text/plain", " \n missing \r\n"}, false, "missing", "untouched"},
      {"500 empty body", {500, "", ""}, false, "", "untouched"},
      {"200 JSON labelled text", {200, "text/plain", R"({"a":3})"}, true, "", {{"a", 3}}},
      {"200 HTML page", {200, "text/html", "<html><body>login</body></html>"}, false, "*", "untouched"},
      {"203 claims JSON, is not", {203, "application/json", "{\"a\":"}, false, "*", "untouched"},
  };
  for (const auto& [method, verb] : verbs) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(method + " " + tc.name);
      peers_.platform().Clear();
      peers_.platform().AnswerDefault(tc.reply);
      api::Headers h{{"x-request-project", "p1"}};
      json::Value result = "untouched";
      auto s = verb(c_, At("core/thing"), h, &result);
      ASSERT_EQ(s.has_value(), tc.ok) << (s ? "" : s.error().message());
      if (!tc.ok) {
        if (tc.error == "*") {
          EXPECT_FALSE(s.error().message().empty());
        } else {
          EXPECT_EQ(s.error().message(), tc.error);
        }
        EXPECT_EQ(s.error().message().find(kSecret), std::string::npos);
      }
      EXPECT_EQ(result, tc.result);
      auto req = Only();
      EXPECT_EQ(req.method, method);
      EXPECT_EQ(req.path, "/core/thing");
      bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
      EXPECT_EQ(req.body, has_body ? R"({"k":"v"})" : "");
    }
  }
}

TEST_F(ApiClientTest, ResponseVerbsLeaveTheStatusToTheCaller) {
  peers_.platform().AnswerDefault({404, "text/plain", " gone "});
  api::Headers h{{"x-request-project", "p1"}};
  json::Value result = "untouched";
  auto resp = c_.GetResp(bg_, At("core/thing"), h, &result);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_EQ(resp->Body, " gone ");
  EXPECT_EQ(resp->Get("content-type"), "text/plain");
  EXPECT_EQ(result, "untouched");

  peers_.platform().AnswerDefault({200, "text/plain", R"([1,2])"});
  auto posted = c_.PostResp(bg_, At("core/thing"), h, json::Value{{"x", 1}}, &result);
  ASSERT_TRUE(posted);
  EXPECT_EQ(result, json::Value::parse("[1,2]"));
  peers_.platform().AnswerDefault({200, "text/html", "<p>"});
  EXPECT_FALSE(c_.DeleteResp(bg_, At("core/thing"), h, &result));
}

// Arguments reach the service escaped once, as one segment, and decode back.
TEST_F(ApiClientTest, PathArgumentsAreEscapedOnceAsOneSegment) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a/b", "a%2Fb"}, {"a?b", "a%3Fb"},  {"泵 1", "%E6%B3%B5%201"}, {"50%", "50%25"}, {"a#b;c,d", "a%23b%3Bc%2Cd"},
      {"..", "%2E%2E"}, {"x:y@z", "x:y@z"}};
  for (const auto& [id, escaped] : ids) {
    SCOPED_TRACE(id);
    peers_.platform().Clear();
    api::Headers h{{"x-request-project", "p1"}};
    json::Value result;
    ASSERT_TRUE(c_.FindNodeById(bg_, h, id, &result));
    auto req = Only();
    EXPECT_EQ(req.path, "/core/node/_id/" + escaped);
    EXPECT_EQ(PercentDecode(req.path), "/core/node/_id/" + id);
  }
  // Table name and id each stay one segment.
  peers_.platform().Clear();
  api::Headers h{{"x-request-project", "p1"}};
  ASSERT_TRUE(c_.FindExtById(bg_, h, "t/1", "i/2", nullptr));
  EXPECT_EQ(Only().path, "/ext/ext/t%2F1/i%2F2");
}

TEST_F(ApiClientTest, HeadersAreMergedIntoTheCallersMap) {
  api::Headers h{{"Content-Type", "text/plain"}, {"Authorization", "Basic mine"}, {"X-Custom", "1"}};
  ASSERT_TRUE(c_.Post(bg_, At("core/thing"), h, json::Value("raw text"), nullptr));
  // The caller's map: project "default" written in, Authorization replaced,
  // the caller's Content-Type kept, the missing default added.
  EXPECT_EQ(h, (api::Headers{{"Authorization", "Bearer tok-default"},
                             {"Content-Type", "text/plain"},
                             {"Request-Type", "service"},
                             {"X-Custom", "1"},
                             {"x-request-project", "default"}}));
  auto req = Only();
  EXPECT_EQ(req.Header("authorization"), "Bearer tok-default");
  EXPECT_EQ(req.Header("content-type"), "text/plain");
  EXPECT_EQ(req.Header("request-type"), "service");
  EXPECT_EQ(req.Header("x-request-project"), "default");
  EXPECT_EQ(req.headers.count("authorization"), 1u);
  EXPECT_EQ(req.body, "raw text");  // a text body goes out as it is

  peers_.platform().Clear();
  api::Headers j{{"x-request-project", "p1"}};
  ASSERT_TRUE(c_.Get(bg_, At("core/thing"), j, nullptr));
  auto get = Only();
  EXPECT_EQ(get.Header("content-type"), "application/json");
  EXPECT_EQ(get.Header("accept"), "application/json");  // repeats a JSON Content-Type
  EXPECT_EQ(get.Header("authorization"), std::string("Bearer ") + kSecret);
}

TEST_F(ApiClientTest, HeaderValueWithLineBreakIsRefused) {
  api::Headers h{{"x-request-project", "p1"}, {"X-Note", "a\r\nX-Injected: 1"}};
  auto s = c_.Get(bg_, At("core/thing"), h, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find(kSecret), std::string::npos);
  EXPECT_TRUE(peers_.platform().Requests().empty());
}

// Cached until 5 s before expiry: at now+5 the cache serves, at now+4 Redis
// is read again. A second boundary passing mid-way makes a run inconclusive,
// so it is repeated.
TEST_F(ApiClientTest, TokenIsCachedUntilFiveSecondsBeforeExpiry) {
  for (auto [ttl, reread] : {std::pair{5, false}, std::pair{4, true}}) {
    SCOPED_TRACE(ttl);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5);
      std::string project = "ttl" + std::to_string(ttl) + "-" + std::to_string(attempt);
      int64_t before = Now();
      peers_.SetToken(project, "first", ttl);
      auto first = c_.FindToken(bg_, project);
      ASSERT_TRUE(first) << first.error().message();
      peers_.SetToken(project, "second", 3600);
      auto again = c_.FindToken(bg_, project);
      ASSERT_TRUE(again);
      if (Now() != before) continue;
      EXPECT_EQ((*again)->AccessToken, reread ? "second" : "first");
      break;
    }
  }
}

TEST_F(ApiClientTest, ExpiredTokenFromRedisIsStillSentThenReread) {
  peers_.SetToken("old", "expired", -100);
  api::Headers h{{"x-request-project", "old"}};
  ASSERT_TRUE(c_.Get(bg_, At("core/thing"), h, nullptr));
  EXPECT_EQ(Only().Header("authorization"), "Bearer expired");
  peers_.SetToken("old", "renewed", 3600);
  peers_.platform().Clear();
  api::Headers h2{{"x-request-project", "old"}};
  ASSERT_TRUE(c_.Get(bg_, At("core/thing"), h2, nullptr));
  EXPECT_EQ(Only().Header("authorization"), "Bearer renewed");
}

TEST_F(ApiClientTest, TokenFailuresSendNothingAndShowNoToken) {
  ASSERT_TRUE(c_.FindToken(bg_, "p1"));
  peers_.SetTokenText("bad-json", R"({"accessToken":"tok-secret-1", "expiresAt": )");
  peers_.SetTokenText("bad-type", R"({"accessToken":"tok-secret-1","expiresAt":"soon"})");
  struct Case {
    std::string project, prefix;
  };
  for (const auto& tc : std::vector<Case>{{"missing", "redis: nil"},
                                          {"bad-json", "token解析错误: "},
                                          {"bad-type", "token解析错误: json: cannot unmarshal string into field"}}) {
    SCOPED_TRACE(tc.project);
    api::Headers h{{"x-request-project", tc.project}};
    auto s = c_.Get(bg_, At("core/thing"), h, nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(tc.prefix)) << s.error().message();
    EXPECT_EQ(s.error().message().find("tok-secret"), std::string::npos) << s.error().message();
    EXPECT_FALSE(h.contains("Authorization"));
  }
  EXPECT_EQ(peers_.platform().Requests().size(), 0u);
  // A stale cache entry stays when Redis loses the field.
  peers_.SetToken("gone", "short", 4);
  ASSERT_TRUE(c_.FindToken(bg_, "gone"));
  peers_.DeleteToken("gone");
  auto s = c_.FindToken(bg_, "gone");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "redis: nil");
  // Redis gone: the read fails with the client's reason, never the token.
  peers_.KillRedis();
  auto down = c_.FindToken(bg_, "never-cached");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("token查询错误: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find("s3cret"), std::string::npos);
  // A cached token still serves.
  api::Headers h{{"x-request-project", "p1"}};
  EXPECT_TRUE(c_.Get(bg_, At("core/thing"), h, nullptr));
}

TEST_F(ApiClientTest, QueryParametersAreSortedAndFormEncoded) {
  api::Headers h{{"x-request-project", "p1"}};
  json::Value query = {{"filter", {{"name", "a b&c"}}}, {"project", {{"email", 1}, {"id", 1}}}};
  ASSERT_TRUE(c_.FindUserQuery(bg_, h, query, nullptr));
  auto req = Only();
  EXPECT_EQ(req.path, "/core/user");
  EXPECT_EQ(req.query,
            "query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%5Cu0026c%22%7D%2C%22project%22%3A%7B%22email%22%3A1%2C%"
            "22id%22%3A1%7D%7D");

  peers_.platform().Clear();
  ASSERT_TRUE(c_.FindWarnQuery(bg_, h, true, json::Value{{"limit", 1}}, nullptr));
  EXPECT_EQ(Only().query, "archive=true&query=%7B%22limit%22%3A1%7D");

  peers_.platform().Clear();
  json::Value unencodable = {{"x", std::nan("")}};
  EXPECT_FALSE(c_.FindUserQuery(bg_, h, unencodable, nullptr));
  EXPECT_TRUE(peers_.platform().Requests().empty());
}

TEST_F(ApiClientTest, DriverConfigAcceptsOnly200AndReturnsRawBytes) {
  peers_.platform().Answer("GET", "/driver/driver/d%2F1/s1/config", {200, "text/plain", " raw config "});
  api::Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}};
  auto body = c_.DriverConfig(bg_, h, "d/1", "s1");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, " raw config ");
  EXPECT_EQ(h["Content-Type"], "application/json");  // the client's defaults win here
  EXPECT_EQ(Only().Header("content-type"), "application/json");

  peers_.platform().Answer("GET", "/driver/driver/d/s/config", {201, "text/plain", "\n created \n"});
  api::Headers h2{{"x-request-project", "p1"}};
  auto failed = c_.DriverConfig(bg_, h2, "d", "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "请求状态:201,响应:created");
}

TEST_F(ApiClientTest, FindProjectQueryUsesTheBaseTokenAndOnly200) {
  api::Headers h{{"X-Own", "1"}};
  json::Value result = "untouched";
  // No base token: success without a request.
  auto none = c_.FindProjectQuery(bg_, h, std::chrono::seconds(2), json::Value{{"limit", 1}}, &result);
  EXPECT_EQ(none.Code, 200);
  EXPECT_TRUE(none.Err);
  EXPECT_TRUE(peers_.platform().Requests().empty());
  EXPECT_EQ(result, "untouched");

  peers_.SetToken("baseToken", "base-tok");
  peers_.platform().Answer("GET", "/spm/project", {200, "application/json", R"([{"id":"p1"}])"});
  auto ok = c_.FindProjectQuery(bg_, h, std::chrono::seconds(2), json::Value{{"limit", 1}}, &result);
  EXPECT_EQ(ok.Code, 200);
  EXPECT_TRUE(ok.Err);
  EXPECT_EQ(result, json::Value::parse(R"([{"id":"p1"}])"));
  auto req = Only();
  EXPECT_EQ(req.Header("authorization"), "Bearer base-tok");
  EXPECT_EQ(req.Header("x-own"), "1");
  EXPECT_EQ(req.headers.count("x-request-project"), 0u);
  EXPECT_EQ(req.headers.count("request-type"), 0u);
  EXPECT_EQ(h, (api::Headers{{"Authorization", "Bearer base-tok"}, {"X-Own", "1"}}));

  peers_.platform().Answer("GET", "/spm/project", {204, "", ""});
  auto no_content = c_.FindProjectQuery(bg_, h, std::chrono::seconds(2), json::Value::object(), &result);
  EXPECT_EQ(no_content.Code, 204);
  ASSERT_FALSE(no_content.Err);
  EXPECT_EQ(no_content.Err.error().message(), "");

  json::Value bad = {{"x", std::nan("")}};
  EXPECT_EQ(c_.FindProjectQuery(bg_, h, std::chrono::seconds(2), bad, &result).Code, 400);
}

TEST_F(ApiClientTest, FindFlowTaskByIdReportsTheStatus) {
  api::Headers h{{"x-request-project", "p1"}};
  peers_.platform().Answer("GET", "/flow/flowTask/t1", {204, "", ""});
  auto r = c_.FindFlowTaskById(bg_, h, "t1", nullptr);
  EXPECT_EQ(r.Code, 204);
  EXPECT_TRUE(r.Err);
  peers_.platform().Answer("GET", "/flow/flowTask/t2", {404, "text/plain", " no such task "});
  r = c_.FindFlowTaskById(bg_, h, "t2", nullptr);
  EXPECT_EQ(r.Code, 404);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "no such task");
  api::Headers nobody{{"x-request-project", "nobody"}};
  r = c_.FindFlowTaskById(bg_, nobody, "t1", nullptr);
  EXPECT_EQ(r.Code, 400);
  EXPECT_EQ(r.Err.error().message(), "redis: nil");
}

TEST_F(ApiClientTest, DataSourceProxyPassesAnswersBelow400) {
  api::Headers h{{"x-request-project", "p1"}};
  peers_.platform().Answer("POST", "/ds/p/op%201", {399, "text/plain", "almost"});
  auto r = c_.DataSourceProxy(bg_, h, "op 1", json::Value{{"q", 1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StatusCode, 399);
  EXPECT_EQ(r->Body, "almost");
  auto req = Only();
  EXPECT_EQ(req.body, R"({"q":1})");
  EXPECT_EQ(req.Header("request-type"), "service");
  peers_.platform().Answer("POST", "/ds/p/op", {400, "text/plain", " refused "});
  auto bad = c_.DataSourceProxy(bg_, h, "op", json::Value{{"q", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "refused");
}

// Without Host each service is asked at its own address: the request goes
// through a proxy (the stand-in), which sees the absolute URL.
TEST_F(ApiClientTest, EmptyHostUsesEachServicesOwnAddress) {
  auto cfg = peers_.config();
  cfg.Host = "";
  cfg.Schema = "";
  auto direct = api::NewClient(peers_.redis_ptr(), cfg);
  setenv("http_proxy", ("http://" + peers_.platform().host()).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  api::Headers h{{"x-request-project", "p1"}};
  auto s1 = direct->FindUserById(bg_, h, "u1", nullptr);
  auto s2 = direct->DataSourceProxy(bg_, h, "op", json::Value::object());
  auto s3 = direct->FindWarnById(bg_, h, "w1", false, nullptr);
  unsetenv("http_proxy");
  ASSERT_TRUE(s1) << s1.error().message();
  ASSERT_TRUE(s2) << s2.error().message();
  ASSERT_TRUE(s3) << s3.error().message();
  auto reqs = peers_.platform().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "http://core:9000/core/user/u1");
  EXPECT_EQ(reqs[0].Header("host"), "core:9000");
  EXPECT_EQ(reqs[1].target, "http://ds:9000/ds/p/op");
  EXPECT_EQ(reqs[2].target, "http://warning:9000/warning/warning/w1?archive=false");
}

TEST_F(ApiClientTest, UnreachablePlatformAndTimeOutFailWithoutToken) {
  auto cfg = peers_.config();
  cfg.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto unreachable = api::NewClient(peers_.redis_ptr(), cfg);
  api::Headers h{{"x-request-project", "p1"}};
  auto s = unreachable->FindUserById(bg_, h, "u1", nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("GET \"http://" + cfg.Host + "/core/user/u1\""), std::string::npos)
      << s.error().message();
  EXPECT_EQ(s.error().message().find("tok-secret"), std::string::npos);

  cfg = peers_.config();
  cfg.Timeout = 1;
  auto impatient = api::NewClient(peers_.redis_ptr(), cfg);
  peers_.platform().Answer("GET", "/core/user/slow", {200, "application/json", "{}", std::chrono::milliseconds(2500)});
  api::Headers h2{{"x-request-project", "p1"}};
  auto start = std::chrono::steady_clock::now();
  auto t = impatient->FindUserById(bg_, h2, "slow", nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("timed out"), std::string::npos) << t.error().message();
  EXPECT_EQ(t.error().message().find("tok-secret"), std::string::npos);
  EXPECT_LT(took, std::chrono::milliseconds(2400));
}

// The caller's context bounds the token read, not the exchange: a job's
// deadline does not cut a slow platform answer short (the configured
// Timeout, 5 s, does), but a token that must be read from Redis is not read
// past it.
TEST_F(ApiClientTest, TheTokenReadEndsByTheCallersDeadlineTheExchangeByItsOwnLimit) {
  ASSERT_TRUE(c_.FindToken(bg_, "p1"));  // cached: only the exchange is left
  peers_.platform().Answer("GET", "/core/user/slow", {200, "application/json", "{}", 800ms});
  struct Case {
    std::string name, project;
    std::chrono::milliseconds deadline;
    std::string error;  // a part of the error text; empty: the call succeeds
    size_t requests;
  };
  for (const auto& tc : std::vector<Case>{
           {"deadline passed, token cached", "p1", -1ms, "", 1},
           {"deadline nearer than the answer", "p1", 300ms, "", 1},
           {"deadline passed, token not cached", "default", -1ms, "token查询错误: ", 0},
       }) {
    SCOPED_TRACE(tc.name);
    peers_.platform().Clear();
    api::Headers h{{"x-request-project", tc.project}};
    auto s = c_.FindUserById(ctx::Context::WithTimeout(tc.deadline), h, "slow", nullptr);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(tc.error), std::string::npos) << s.error().message();
      EXPECT_EQ(s.error().message().find("tok-"), std::string::npos) << s.error().message();
    }
    EXPECT_EQ(peers_.platform().Requests().size(), tc.requests);
  }
  // A Redis that does not answer holds the token read only until the
  // deadline.
  PauseRedis(2000);
  auto token = c_.FindToken(ctx::Context::WithTimeout(300ms), "default");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("token查询错误: ")) << token.error().message();
}

// A 401 drops the token it carried, on every path that sends one, so a
// token rotated in Redis is picked up by the next call instead of failing
// every call until the old one expires.
TEST_F(ApiClientTest, RefusedTokenIsDroppedAndTheRotatedOneReadNext) {
  struct Case {
    std::string name, project, path;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"plain verb", "rot1", "/core/thing",
       [&] {
         api::Headers h{{"x-request-project", "rot1"}};
         (void)c_.Get(bg_, At("core/thing"), h, nullptr);
       }},
      {"response verb", "rot2", "/core/thing",
       [&] {
         api::Headers h{{"x-request-project", "rot2"}};
         (void)c_.DeleteResp(bg_, At("core/thing"), h, nullptr);
       }},
      {"project list with the base token", "baseToken", "/spm/project",
       [&] {
         api::Headers h;
         (void)c_.FindProjectQuery(bg_, h, 2s, json::Value::object(), nullptr);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peers_.platform().Clear();
    peers_.SetToken(tc.project, "old");
    peers_.platform().Answer("*", tc.path, {200, "application/json", "{}"});
    tc.call();
    EXPECT_EQ(LastAuthorization(), "Bearer old");
    peers_.SetToken(tc.project, "new");  // rotated: the platform takes only the new one
    peers_.platform().Answer("*", tc.path, {401, "application/json", R"({"error":"unauthorized"})"});
    tc.call();
    EXPECT_EQ(LastAuthorization(), "Bearer old");
    peers_.platform().Answer("*", tc.path, {200, "application/json", "{}"});
    tc.call();
    EXPECT_EQ(LastAuthorization(), "Bearer new");
  }
}

// A 401 that arrives late for a token already replaced does not drop the
// replacement.
TEST_F(ApiClientTest, LateRefusalKeepsTheNewerToken) {
  peers_.SetToken("race", "old");
  peers_.platform().Answer("GET", "/core/late", {401, "application/json", "{}", 800ms});
  peers_.platform().Answer("GET", "/core/now", {401, "application/json", "{}"});
  auto get = [&](const std::string& path) {
    api::Headers h{{"x-request-project", "race"}};
    return c_.Get(bg_, At(path), h, nullptr);
  };
  std::thread late([&] { (void)get("core/late"); });  // carries "old", answered 401 after 800 ms
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(get("core/now"));  // "old" refused and dropped
  peers_.SetToken("race", "new");
  ASSERT_TRUE(get("core/thing"));  // "new" read and cached
  late.join();                     // the late 401 names "old"
  peers_.SetToken("race", "newer");
  ASSERT_TRUE(get("core/thing"));
  EXPECT_EQ(LastAuthorization(), "Bearer new");
}

// A token read never replaces a cached one that expires later: Redis
// handing back an older token (a writer putting an old one back, a replica
// behind) does not undo a newer one.
TEST_F(ApiClientTest, OlderTokenDoesNotReplaceANewerOne) {
  peers_.SetToken("aging", "newer", 3);  // within its last 5 s: every call reads Redis
  auto first = c_.FindToken(bg_, "aging");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ((*first)->AccessToken, "newer");
  peers_.SetToken("aging", "older", 1);
  auto again = c_.FindToken(bg_, "aging");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->AccessToken, "newer");
  // A later one does replace it.
  peers_.SetToken("aging", "latest", 4);
  auto latest = c_.FindToken(bg_, "aging");
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)->AccessToken, "latest");
}

// Concurrent misses of one project send one Redis read and all take its
// token. Redis is paused so that every caller misses while the read is out.
TEST_F(ApiClientTest, ConcurrentMissesReadRedisOnce) {
  peers_.SetToken("burst", "tok-burst");  // "burst-none" has no field
  for (const std::string project : {"burst", "burst-none"}) {
    SCOPED_TRACE(project);
    Redis({"CONFIG", "RESETSTAT"});
    PauseRedis(500);
    constexpr int kCallers = 8;
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto t = c_.FindToken(ctx::Context::WithTimeout(5s), project);
        got[i] = t ? (*t)->AccessToken : t.error().message();
      });
    }
    for (auto& t : callers) t.join();
    // No field is an answer too: every caller gets it from the one read.
    for (const auto& g : got) EXPECT_EQ(g, project == "burst" ? "tok-burst" : "redis: nil");
    EXPECT_EQ(HGetCalls(), 1);
  }
}

// Each caller waits for another's read only until its own deadline; a
// reader whose own deadline passes does not fail the callers that still
// have time: one of them reads.
TEST_F(ApiClientTest, WaitersStopAtTheirOwnDeadlines) {
  peers_.SetToken("lead", "tok-lead");
  PauseRedis(1500);
  std::atomic<bool> leader_done{false};
  std::string leader_got;
  std::thread leader([&] {
    auto t = c_.FindToken(ctx::Context::WithTimeout(5s), "lead");
    leader_got = t ? (*t)->AccessToken : t.error().message();
    leader_done = true;
  });
  std::this_thread::sleep_for(100ms);  // the leader's read is out
  auto impatient = c_.FindToken(ctx::Context::WithTimeout(300ms), "lead");
  EXPECT_FALSE(leader_done.load());  // it stopped at its own deadline, not the leader's end
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().message(), "token查询错误: context deadline exceeded");
  leader.join();
  EXPECT_EQ(leader_got, "tok-lead");

  peers_.SetToken("handover", "tok-handover");
  PauseRedis(1000);
  std::string hasty_got = "-";
  std::thread hasty([&] {
    auto t = c_.FindToken(ctx::Context::WithTimeout(300ms), "handover");
    hasty_got = t ? (*t)->AccessToken : "failed";
  });
  std::this_thread::sleep_for(100ms);  // the hasty reader's read is out
  auto patient = c_.FindToken(ctx::Context::WithTimeout(5s), "handover");
  hasty.join();
  EXPECT_EQ(hasty_got, "failed");
  ASSERT_TRUE(patient) << patient.error().message();
  EXPECT_EQ((*patient)->AccessToken, "tok-handover");
}

// A peer that answers without end fails the call at the body bound instead
// of filling memory.
TEST_F(ApiClientTest, OversizedAnswerFailsAtTheBodyBound) {
  peers_.platform().Answer("GET", "/driver/driver/d/big/config",
                           {200, "text/plain", std::string(api::Transport::kMaxBody + 1, 'x')});
  api::Headers h{{"x-request-project", "p1"}};
  auto body = c_.DriverConfig(bg_, h, "d", "big");
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("响应体超过"), std::string::npos) << body.error().message();
}

// Four handler threads at once: one token table, pooled connections.
TEST_F(ApiClientTest, ConcurrentCallersShareConnectionsAndTokens) {
  for (int p = 0; p < 4; ++p) peers_.SetToken("cp" + std::to_string(p), "tok-" + std::to_string(p));
  constexpr int kCalls = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string project = "cp" + std::to_string((t + i) % 4);
        api::Headers h{{"x-request-project", project}};
        json::Value result;
        if (!c_.FindUserById(bg_, h, project, &result) || h["Authorization"] != "Bearer tok-" + project.substr(2)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = peers_.platform().Requests();
  ASSERT_EQ(reqs.size(), 4u * kCalls);
  std::set<int> connections;
  for (const auto& r : reqs) {
    connections.insert(r.remote_port);
    EXPECT_EQ(r.Header("authorization"),
              "Bearer tok-" + PercentDecode(r.path).substr(std::string("/core/user/cp").size()));
  }
  // Connections are reused: a handful serve all requests.
  EXPECT_LE(connections.size(), 8u);
}

}  // namespace
