// Extra variables that read platform records and system variables, rendered
// with ConvertVariable through the API client (as the platform of the
// rendering options) against the platform stand-in.
#include <gtest/gtest.h>

#include "internal/app/flow_platform.h"
#include "service/flow/template.h"
#include "tests/support/api_peers.h"

namespace {

using Reply = testsupport::HttpStandIn::Reply;

// Each "#$name" entry points to a platform record by table and id. "colour" is a table the lookup
// doesn't know and "#$blank" has an empty id, both for the failure cases; the slash in "u/1" tests
// path escaping.
constexpr char kDoc[] = R"({"#project":"p1",
  "#$pump":{"id":"A17","_tableName":"node"},
  "#$who":{"id":"u/1","_tableName":"user"},
  "#$thing":{"id":"x","_tableName":"colour"},
  "#$kind":{"id":"M1","_tableName":"model"},
  "#$team":{"id":"D1","_tableName":"department"},
  "#$blank":{"id":"","_tableName":"node"}})";

// GoogleTest builds a new fixture for each test, so answers replaced, tokens cached or contexts
// changed in one test don't reach the next.
class ExtraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.SetToken("p1", "tok-secret-p1");
    peers_.platform().Answer("GET", "/core/node/_id/A17",
                             {200, "application/json", R"({"id":"A17","name":"Pump 7","attrs":{"rpm":1450}})"});
    // The id "u/1" must arrive as "u%2F1"; unescaped, its slash would split the path and this
    // answer wouldn't match.
    peers_.platform().Answer("GET", "/core/user/u%2F1", {200, "application/json", R"({"id":"u/1","name":"Li"})"});
    peers_.platform().Answer("GET", "/core/model/M1", {200, "application/json", R"({"name":"Pump model"})"});
    peers_.platform().Answer("GET", "/core/department/D1", {200, "application/json", R"({"name":"Ops"})"});
    peers_.platform().Answer("GET", "/core/systemVariable",
                             {200, "application/json", R"([{"uid":"rate","type":"number","value":0.5}])"});
  }
  // Reads ctx_ at the time of the call, so a test sets a deadline by assigning ctx_ before
  // rendering.
  errors::Result<json::Value> Render(const std::string& text, std::string_view doc = kDoc) {
    return flow::ConvertVariable(ctx_, render_, doc, json::Value(text));
  }
  // The error's cause, after the rendering's "替换模版[...]数据错误," prefix.
  std::string Cause(const std::string& text, std::string_view doc = kDoc) {
    auto r = Render(text, doc);
    if (r) return "no error";
    const std::string& m = r.error().message();
    // Checked here so that each failure a test looks at through Cause also proves that the
    // project's token stays out of the error text.
    EXPECT_EQ(m.find("tok-secret"), std::string::npos);
    auto comma = m.find("数据错误,");
    return comma == std::string::npos ? m : m.substr(comma + std::string("数据错误,").size());
  }

  // Must stay declared before render_, whose initializer takes the client from it; members are
  // initialized in declaration order.
  testsupport::ApiPeers peers_;
  // The platform as start-up wires it: over the API client.
  const flow::RenderOptions render_{.platform = std::make_shared<app::FlowPlatform>(peers_.client_ptr()), .script = {}};
  flow::Context ctx_ = flow::Context::Background();
};

// A text that is a single "${...}" yields the value with its own type, such as the number 1450,
// while "{{...}}" inside text yields the string "rpm=1450". The uid case needs no request because
// the id already stands in the document.
TEST_F(ExtraTest, WorkedExamples) {
  struct Case {
    std::string text;
    json::Value want;
    size_t requests;
  };
  for (const auto& tc : std::vector<Case>{{"${#$pump.name}", "Pump 7", 1},
                                          {"${#$pump.attrs.rpm}", 1450, 1},
                                          {"${#$pump.uid}", "A17", 0},
                                          {"rpm={{#$pump.attrs.rpm}}", "rpm=1450", 1},
                                          {"${#$who.name}", "Li", 1},
                                          {"${#$kind.name}", "Pump model", 1},
                                          {"${#$team.name}", "Ops", 1},
                                          {"${#$systemVariable.rate}", 0.5, 1},
                                          {"${x.#$systemVariable.rate}", 0.5, 1}}) {
    SCOPED_TRACE(tc.text);
    // Drops the requests recorded so far but keeps the prepared answers, so each case counts from
    // zero. Cases that read the same record again still expect one request, so records are not
    // cached between renderings.
    peers_.platform().Clear();
    auto r = Render(tc.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.want);
    auto reqs = peers_.platform().Requests();
    ASSERT_EQ(reqs.size(), tc.requests);
    for (const auto& req : reqs) {
      EXPECT_EQ(req.Header("x-request-project"), "p1");
      EXPECT_EQ(req.Header("authorization"), "Bearer tok-secret-p1");
    }
  }
  // The system variable is asked for by uid, with its three fields.
  auto reqs = peers_.platform().Requests();
  // These are the last case's requests, since Clear runs at the start of each case. Decoded, the
  // query is {"filter":{"uid":"rate"},"project":{"type":1,"uid":1,"value":1}}.
  EXPECT_EQ(
      reqs[0].query,
      "query=%7B%22filter%22%3A%7B%22uid%22%3A%22rate%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22"
      "value%22%3A1%7D%7D");
}

// A lookup does not end at the job context's deadline (a slow answer is
// waited for within the client's own Timeout), but a token it must read
// from Redis is not read past that deadline.
TEST_F(ExtraTest, LookupsWaitForSlowAnswersButReadNoTokenPastTheJobsDeadline) {
  using namespace std::chrono_literals;
  peers_.platform().Answer("GET", "/core/node/_id/A17", {200, "application/json", R"({"name":"Pump 7"})", 800ms});
  // The context has already expired and no token is cached yet, so the lookup fails at the token
  // read and the platform sees no request.
  ctx_ = flow::Context::WithTimeout(-1ms);
  std::string cause = Cause("${#$pump.name}");
  EXPECT_TRUE(cause.starts_with("项目[p1]变量[#$pump.name]查询资产错误,")) << cause;
  EXPECT_NE(cause.find("context deadline exceeded"), std::string::npos) << cause;
  EXPECT_TRUE(peers_.platform().Requests().empty());

  ctx_ = flow::Context::Background();
  ASSERT_TRUE(Render("${#$systemVariable.rate}"));  // the token is cached now
  peers_.platform().Clear();
  // The 300 ms deadline passes well before the 800 ms answer arrives, so success shows that the
  // request itself isn't bound by the job's context.
  ctx_ = flow::Context::WithTimeout(300ms);
  auto r = Render("${#$pump.name}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Pump 7");
  EXPECT_EQ(peers_.platform().Requests().size(), 1u);
}

// The first group fails on the document or on a missing field; the rest replace the platform's
// answers one by one, so their order matters.
TEST_F(ExtraTest, FailuresNameProjectAndPath) {
  const std::string null_project = R"({"#project":null,"#$pump":{"id":"A17","_tableName":"node"}})";
  struct Case {
    std::string text, cause;
    std::string doc = kDoc;
  };
  for (const auto& tc : std::vector<Case>{
           {"${#$other}", "变量[#$other]配置格式不正确"},
           {"${#$pump.colour}", "项目[p1]变量[#$pump.colour]变量不存在"},
           {"${#$thing.name}", "项目[p1]变量[#$thing.name]变量不存在"},
           {"${#$blank.name}", "项目[p1]变量[#$blank.name]ID变量为空"},
           {"${#$pump.name}", "项目ID变量为空", null_project},
           {"${#$systemVariable.rate}", "项目ID变量为空", null_project},
       }) {
    SCOPED_TRACE(tc.text);
    peers_.platform().Clear();
    EXPECT_EQ(Cause(tc.text, tc.doc), tc.cause);
    // Only this case has to fetch the record to learn that the field is missing. The others must
    // fail before anything is sent.
    if (tc.text != "${#$pump.colour}") {
      EXPECT_TRUE(peers_.platform().Requests().empty());
    }
  }
  // The time names still work without a project.
  EXPECT_TRUE(Render("${#$time,date}", null_project));

  peers_.platform().Answer("GET", "/core/systemVariable", {200, "application/json", "[]"});
  EXPECT_EQ(Cause("${#$systemVariable.rate}"), "项目[p1]系统变量[rate]未找到");
  // A record without a value has the value null.
  peers_.platform().Answer("GET", "/core/systemVariable", {200, "application/json", R"([{"uid":"rate"}])"});
  // Uses Render and not Cause, because a null value is a success and has to be told apart from the
  // not-found error above.
  auto null_value = Render("${#$systemVariable.rate}");
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
  peers_.platform().Answer("GET", "/core/systemVariable", {200, "text/html", "<html>"});
  EXPECT_TRUE(Cause("${#$systemVariable.rate}").starts_with("项目[p1]查询系统变量[#$systemVariable.rate]错误,"));
  peers_.platform().Answer("GET", "/core/node/_id/A17", {500, "text/plain", " boom \n"});
  // The body of a failed answer becomes the cause with its outer whitespace trimmed: " boom \n"
  // ends up as "boom".
  EXPECT_EQ(Cause("${#$pump.name}"), "项目[p1]变量[#$pump.name]查询资产错误,boom");
  peers_.platform().Answer("GET", "/core/node/_id/A17", {200, "application/json", "[1,2]"});
  EXPECT_TRUE(
      Cause("${#$pump.name}").starts_with("项目[p1]变量[#$pump.name]查询资产错误,json: cannot unmarshal array"));
  const std::string no_token = R"({"#project":"p2","#$who":{"id":"u/1","_tableName":"user"}})";
  // SetUp gives a token to p1 only, so for p2 the lookup ends with the missing-key error of the
  // token read.
  EXPECT_EQ(Cause("${#$who.name}", no_token), "项目[p2]变量[#$who.name]查询用户错误,redis: nil");
}

}  // namespace
