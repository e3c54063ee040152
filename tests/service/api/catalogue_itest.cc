// Every member of the resource catalogue against the platform stand-in: the
// request each one sends (verb, path as sent, query, body) in one table.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "service/api/client.h"
#include "tests/support/api_peers.h"

namespace {

bool Ok(const api::Status& s) { return s.has_value(); }
// Err holds the outcome, not only a failure: it has a value when the call succeeded. Code is left
// out of the verdict, so a FindFlowTaskById answered with 204 counts as success on the strength of
// Err alone.
bool Ok(const api::CodeStatus& s) { return s.Err.has_value(); }
// Covers the calls that hand back a payload, such as DriverConfig with its raw bytes and
// DataSourceProxy with its response. T is deduced from the argument, so a row just writes Ok(...)
// whatever the payload type is.
template <class T>
bool Ok(const api::Result<T>& r) {
  // Only the presence of a value counts; the payload is dropped, and an empty one still passes.
  return r.has_value();
}

// A new client member needs a new row and a higher count in the last check. The columns are
// written out as literals rather than built from the client's own path or escaping code, so a
// change there shows up as a mismatch instead of moving both sides together.
TEST(ApiCatalogueTest, EveryMemberSendsItsRequest) {
  testsupport::ApiPeers peers;
  // Must match the project named in the header map below. Without a stored token the client fails
  // with "redis: nil" and sends nothing, so the row would have no request to compare.
  peers.SetToken("p1", "tok-p1");
  // Read by FindProjectQuery alone. Without it that call reports success but sends no request, so
  // the check for exactly one request would fail, not the check of the result.
  peers.SetToken("baseToken", "tok-base");
  // The key differs from the one in kData, so a call that takes both, such as UpdateManyExt,
  // cannot swap query and body unnoticed. PostLatest and PostQuery send this value as their body,
  // which is why their rows expect {"q":1} there.
  const json::Value kQuery = {{"q", 1}};
  // Passed wherever a member takes a document to store or a command to run; it should arrive as
  // the request body without any wrapping.
  const json::Value kData = {{"d", 1}};
  const std::string kQ = "query=%7B%22q%22%3A1%7D";
  // Compact JSON with no space after the colon; the body is compared byte for byte, so a change in
  // the serialiser's spacing would fail here.
  const std::string kD = R"({"d":1})";
  // The background context carries no deadline, so the token read is not cut short by the caller.
  // The lambdas capture this and the constants above by reference, so these locals must be
  // declared before the table and outlive it.
  const auto bg = ctx::Context::Background();
  // Rows are filled by position, and the last four columns are all strings. Swapping two of them
  // still compiles and only shows when the row runs, so keep the order verb, path, query, body.
  struct Row {
    // Used as the failure label, as the key for counting distinct rows, and to pick out the one
    // row with another token. Nothing ties it to the function the lambda calls, so the two must be
    // kept in step by hand.
    std::string member;
    // Hides the differing argument lists and return types behind one signature. The headers come
    // in as a non-const reference because the client writes into the caller's map.
    std::function<bool(api::Client&, api::Headers&)> call;
    // The path is the escaped form: id "i/1" becomes i%2F1 and table "t 1" becomes t%201, so an
    // argument stays one segment. An empty query or body is a real expectation, namely that none
    // was sent.
    std::string method, path, query, body;
  };
  // One row per member, each on one line so that the table reads down.
  // clang-format off
  const std::vector<Row> rows = {
      {"FindUserQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindUserQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/user", kQ, ""},
      {"FindUserById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindUserById(bg, h, "i/1", nullptr)); }, "GET", "/core/user/i%2F1", "", ""},
      {"SaveUser", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveUser(bg, h, kData, nullptr)); }, "POST", "/core/user", "", kD},
      {"DelUserById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelUserById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/user/i%2F1", "", ""},
      {"UpdateUserById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateUserById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/core/user/i%2F1", "", kD},
      {"ReplaceUserById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceUserById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/core/user/i%2F1", "", kD},
      {"FindModelQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindModelQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/model", kQ, ""},
      {"FindModelById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindModelById(bg, h, "i/1", nullptr)); }, "GET", "/core/model/i%2F1", "", ""},
      {"SaveModel", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveModel(bg, h, kData, nullptr)); }, "POST", "/core/model", "", kD},
      {"DelModelById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelModelById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/model/i%2F1", "", ""},
      {"UpdateModelById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateModelById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/core/model/i%2F1", "", kD},
      {"ReplaceModelById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceModelById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/core/model/i%2F1", "", kD},
      {"FindNodeQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindNodeQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/node", kQ, ""},
      {"FindNodeById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindNodeById(bg, h, "i/1", nullptr)); }, "GET", "/core/node/_id/i%2F1", "", ""},
      {"SaveNode", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveNode(bg, h, kData, nullptr)); }, "POST", "/core/node", "", kD},
      {"DelNodeById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelNodeById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/node/i%2F1", "", ""},
      {"UpdateNodeById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateNodeById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/core/node/i%2F1", "", kD},
      {"ReplaceNodeById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceNodeById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/core/node/i%2F1", "", kD},
      {"FindSettingQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindSettingQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/setting", kQ, ""},
      {"FindSettingById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindSettingById(bg, h, "i/1", nullptr)); }, "GET", "/core/setting/i%2F1", "", ""},
      {"SaveSetting", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveSetting(bg, h, kData, nullptr)); }, "POST", "/core/setting", "", kD},
      {"DelSettingById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelSettingById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/setting/i%2F1", "", ""},
      {"UpdateSettingById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateSettingById(bg, h, kData, nullptr)); }, "PATCH", "/core/setting", "", kD},
      {"ReplaceSettingById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceSettingById(bg, h, kData, nullptr)); }, "PUT", "/core/setting", "", kD},
      {"FindSystemVariableQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindSystemVariableQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/systemVariable", kQ, ""},
      {"FindSystemVariableById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindSystemVariableById(bg, h, "i/1", nullptr)); }, "GET", "/core/systemVariable/i%2F1", "", ""},
      {"SaveSystemVariable", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveSystemVariable(bg, h, kData, nullptr)); }, "POST", "/core/systemVariable", "", kD},
      {"DelSystemVariableById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelSystemVariableById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/systemVariable/i%2F1", "", ""},
      {"UpdateSystemVariableById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateSystemVariableById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/core/systemVariable/i%2F1", "", kD},
      {"ReplaceSystemVariableById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceSystemVariableById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/core/systemVariable/i%2F1", "", kD},
      {"FindLogQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindLogQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/log", kQ, ""},
      {"FindLogById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindLogById(bg, h, "i/1", nullptr)); }, "GET", "/core/log/i%2F1", "", ""},
      {"SaveLog", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveLog(bg, h, kData, nullptr)); }, "POST", "/core/log", "", kD},
      {"DelLogById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelLogById(bg, h, "i/1", nullptr)); }, "DELETE", "/core/log/i%2F1", "", ""},
      {"UpdateLogById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateLogById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/core/log/i%2F1", "", kD},
      {"ReplaceLogById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceLogById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/core/log/i%2F1", "", kD},
      {"FindTableQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindTableQuery(bg, h, kQuery, nullptr)); }, "GET", "/ext/table", kQ, ""},
      {"FindTableById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindTableById(bg, h, "i/1", nullptr)); }, "GET", "/ext/table/i%2F1", "", ""},
      {"SaveTable", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveTable(bg, h, kData, nullptr)); }, "POST", "/ext/table", "", kD},
      {"DelTableById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelTableById(bg, h, "i/1", nullptr)); }, "DELETE", "/ext/table/i%2F1", "", ""},
      {"UpdateTableById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateTableById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/ext/table/i%2F1", "", kD},
      {"ReplaceTableById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceTableById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/ext/table/i%2F1", "", kD},
      {"FindEventQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindEventQuery(bg, h, kQuery, nullptr)); }, "GET", "/event/event", kQ, ""},
      {"FindEventById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindEventById(bg, h, "i/1", nullptr)); }, "GET", "/event/event/i%2F1", "", ""},
      {"SaveEvent", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveEvent(bg, h, kData, nullptr)); }, "POST", "/event/event", "", kD},
      {"DelEventById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelEventById(bg, h, "i/1", nullptr)); }, "DELETE", "/event/event/i%2F1", "", ""},
      {"UpdateEventById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateEventById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/event/event/i%2F1", "", kD},
      {"ReplaceEventById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceEventById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/event/event/i%2F1", "", kD},
      {"FindHandlerQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindHandlerQuery(bg, h, kQuery, nullptr)); }, "GET", "/event/eventHandler", kQ, ""},
      {"FindHandlerById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindHandlerById(bg, h, "i/1", nullptr)); }, "GET", "/event/eventHandler/i%2F1", "", ""},
      {"SaveHandler", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveHandler(bg, h, kData, nullptr)); }, "POST", "/event/eventHandler", "", kD},
      {"DelHandlerById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelHandlerById(bg, h, "i/1", nullptr)); }, "DELETE", "/event/eventHandler/i%2F1", "", ""},
      {"UpdateHandlerById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateHandlerById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/event/eventHandler/i%2F1", "", kD},
      {"ReplaceHandlerById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceHandlerById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/event/eventHandler/i%2F1", "", kD},
      {"FindGatewayQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindGatewayQuery(bg, h, kQuery, nullptr)); }, "GET", "/gateway/gateway", kQ, ""},
      {"FindGatewayById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindGatewayById(bg, h, "i/1", nullptr)); }, "GET", "/gateway/gateway/i%2F1", "", ""},
      {"SaveGateway", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveGateway(bg, h, kData, nullptr)); }, "POST", "/gateway/gateway", "", kD},
      {"DelGatewayById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelGatewayById(bg, h, "i/1", nullptr)); }, "DELETE", "/gateway/gateway/i%2F1", "", ""},
      {"UpdateGatewayById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateGatewayById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/gateway/gateway/i%2F1", "", kD},
      {"ReplaceGatewayById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceGatewayById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/gateway/gateway/i%2F1", "", kD},
      {"FindFlowQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindFlowQuery(bg, h, kQuery, nullptr)); }, "GET", "/flow/flow", kQ, ""},
      {"FindFlowById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindFlowById(bg, h, "i/1", nullptr)); }, "GET", "/flow/flow/i%2F1", "", ""},
      {"SaveFlow", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveFlow(bg, h, kData, nullptr)); }, "POST", "/flow/flow", "", kD},
      {"DelFlowById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelFlowById(bg, h, "i/1", nullptr)); }, "DELETE", "/flow/flow/i%2F1", "", ""},
      {"UpdateFlowById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateFlowById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/flow/flow/i%2F1", "", kD},
      {"ReplaceFlowById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceFlowById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/flow/flow/i%2F1", "", kD},
      {"FindFlowTaskQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindFlowTaskQuery(bg, h, kQuery, nullptr)); }, "GET", "/flow/flowTask", kQ, ""},
      {"FindFlowTaskById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindFlowTaskById(bg, h, "i/1", nullptr)); }, "GET", "/flow/flowTask/i%2F1", "", ""},
      {"SaveFlowTask", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveFlowTask(bg, h, kData, nullptr)); }, "POST", "/flow/flowTask", "", kD},
      {"DelFlowTaskById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelFlowTaskById(bg, h, "i/1", nullptr)); }, "DELETE", "/flow/flowTask/i%2F1", "", ""},
      {"UpdateFlowTaskById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateFlowTaskById(bg, h, "i/1", kData, nullptr)); }, "PATCH", "/flow/flowTask/i%2F1", "", kD},
      {"ReplaceFlowTaskById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceFlowTaskById(bg, h, "i/1", kData, nullptr)); }, "PUT", "/flow/flowTask/i%2F1", "", kD},
      {"FindDepartmentById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindDepartmentById(bg, h, "i/1", nullptr)); }, "GET", "/core/department/i%2F1", "", ""},
      {"FindTagsById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindTagsById(bg, h, "i/1", nullptr)); }, "GET", "/core/node/tag/i%2F1", "", ""},
      {"FindGatewayByType", [&](api::Client& c, api::Headers& h) { return Ok(c.FindGatewayByType(bg, h, "t/1", nullptr)); }, "GET", "/gateway/gateway/type/t%2F1", "", ""},
      {"FindExtQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindExtQuery(bg, h, "t 1", kQuery, nullptr)); }, "GET", "/ext/ext/t%201", kQ, ""},
      {"FindExtById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindExtById(bg, h, "t 1", "i/1", nullptr)); }, "GET", "/ext/ext/t%201/i%2F1", "", ""},
      {"SaveExt", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveExt(bg, h, "t 1", kData, nullptr)); }, "POST", "/ext/ext/t%201", "", kD},
      {"SaveManyExt", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveManyExt(bg, h, "t 1", kData, nullptr)); }, "POST", "/ext/ext/t%201/many", "", kD},
      {"UpdateExtById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateExtById(bg, h, "t 1", "i/1", kData, nullptr)); }, "PATCH", "/ext/ext/t%201/i%2F1", "", kD},
      {"UpdateManyExt", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateManyExt(bg, h, "t 1", kQuery, kData, nullptr)); }, "PATCH", "/ext/ext/many/t%201", kQ, kD},
      {"ReplaceExtById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceExtById(bg, h, "t 1", "i/1", kData, nullptr)); }, "PUT", "/ext/ext/t%201/i%2F1", "", kD},
      {"DelExtById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelExtById(bg, h, "t 1", "i/1", nullptr)); }, "DELETE", "/ext/ext/t%201/i%2F1", "", ""},
      {"DelManyExt", [&](api::Client& c, api::Headers& h) { return Ok(c.DelManyExt(bg, h, "t 1", kQuery, nullptr)); }, "DELETE", "/ext/ext/many/t%201", kQ, ""},
      {"DelExtAll", [&](api::Client& c, api::Headers& h) { return Ok(c.DelExtAll(bg, h, "t 1", nullptr)); }, "DELETE", "/ext/ext/t%201", "", ""},
      {"FindWarnQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindWarnQuery(bg, h, true, kQuery, nullptr)); }, "GET", "/warning/warning", "archive=true&" + kQ, ""},
      {"FindWarnById", [&](api::Client& c, api::Headers& h) { return Ok(c.FindWarnById(bg, h, "i/1", false, nullptr)); }, "GET", "/warning/warning/i%2F1", "archive=false", ""},
      {"SaveWarn", [&](api::Client& c, api::Headers& h) { return Ok(c.SaveWarn(bg, h, kData, true, nullptr)); }, "POST", "/warning/warning", "archive=true", kD},
      {"DelWarnById", [&](api::Client& c, api::Headers& h) { return Ok(c.DelWarnById(bg, h, "i/1", false, nullptr)); }, "DELETE", "/warning/warning/i%2F1", "archive=false", ""},
      {"UpdateWarnById", [&](api::Client& c, api::Headers& h) { return Ok(c.UpdateWarnById(bg, h, "i/1", true, kData, nullptr)); }, "PATCH", "/warning/warning/i%2F1", "archive=true", kD},
      {"ReplaceWarnById", [&](api::Client& c, api::Headers& h) { return Ok(c.ReplaceWarnById(bg, h, "i/1", false, kData, nullptr)); }, "PUT", "/warning/warning/i%2F1", "archive=false", kD},
      {"GetLatest", [&](api::Client& c, api::Headers& h) { return Ok(c.GetLatest(bg, h, kQuery, nullptr)); }, "GET", "/core/data/latest", kQ, ""},
      {"PostLatest", [&](api::Client& c, api::Headers& h) { return Ok(c.PostLatest(bg, h, kQuery, nullptr)); }, "POST", "/core/data/latest", "", R"({"q":1})"},
      {"GetQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.GetQuery(bg, h, kQuery, nullptr)); }, "GET", "/core/data/query", kQ, ""},
      {"PostQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.PostQuery(bg, h, kQuery, nullptr)); }, "POST", "/core/data/query", "", R"({"q":1})"},
      {"ChangeCommand", [&](api::Client& c, api::Headers& h) { return Ok(c.ChangeCommand(bg, h, "i/1", kData, nullptr)); }, "POST", "/driver/driver/i%2F1/command", "", kD},
      {"BatchCommand", [&](api::Client& c, api::Headers& h) { return Ok(c.BatchCommand(bg, h, kData, nullptr)); }, "POST", "/driver/driver/batchRun", "", kD},
      {"DriverConfig", [&](api::Client& c, api::Headers& h) { return Ok(c.DriverConfig(bg, h, "d/1", "s 1")); }, "GET", "/driver/driver/d%2F1/s%201/config", "", ""},
      {"FindProjectQuery", [&](api::Client& c, api::Headers& h) { return Ok(c.FindProjectQuery(bg, h, std::chrono::seconds(5), kQuery, nullptr)); }, "GET", "/spm/project", kQ, ""},
      {"DataSourceProxy", [&](api::Client& c, api::Headers& h) { return Ok(c.DataSourceProxy(bg, h, "op/1", kData)); }, "POST", "/ds/p/op%2F1", "", kD},
  };
  // clang-format on
  std::set<std::string> members;
  // Rows run in table order on the same client, so a token read for an early row may be served
  // from the client's cache in later ones.
  for (const auto& row : rows) {
    // Adds the member's name to any failure in this pass; without it the messages would all point
    // at the same few lines below.
    SCOPED_TRACE(row.member);
    // A set collapses repeats: a row copied without changing its name leaves 100 rows but only 99
    // names, and the final count fails.
    members.insert(row.member);
    // Must come before the call. Otherwise the second row would find two requests, and index 0
    // would still be the first row's.
    peers.platform().Clear();
    // Built anew for each row because the client adds Authorization and default headers to it,
    // which would otherwise carry over into the next call. Without the project entry the client
    // would fall back to project "default", which has no token here.
    api::Headers h{{"x-request-project", "p1"}};
    EXPECT_TRUE(row.call(peers.client(), h));
    // Taken after the call has returned, as a separate copy that the next Clear does not touch.
    auto reqs = peers.platform().Requests();
    // Fatal on purpose of the index below: reading element 0 of an empty list would be undefined.
    // It also catches a call that sends twice. When it fails, the test function returns, so the
    // remaining rows and the final count are not run.
    ASSERT_EQ(reqs.size(), 1u);
    // The verb is what separates many rows: finding, deleting, updating and replacing a user by id
    // all go to /core/user/i%2F1.
    EXPECT_EQ(reqs[0].method, row.method);
    // Compared without decoding, so an unescaped i/1 and a doubly escaped i%252F1 both fail. Some
    // paths break the common pattern: FindNodeById has an extra _id segment, updating or replacing
    // a setting carries no id, and "many" follows the table name in SaveManyExt but precedes it in
    // UpdateManyExt and DelManyExt.
    EXPECT_EQ(reqs[0].path, row.path);
    // Parameter order matters in this comparison: archive=true&query=... passes, the reverse does
    // not.
    EXPECT_EQ(reqs[0].query, row.query);
    // The GET and DELETE rows expect an empty body, so a stray "null" or "{}" would fail.
    EXPECT_EQ(reqs[0].body, row.body);
    // This call authenticates with the base token even though the header map names project p1, so
    // its row needs a different expected value.
    bool base = row.member == "FindProjectQuery";
    // The two tokens have different texts, so a call that picks the wrong one is caught.
    EXPECT_EQ(reqs[0].Header("authorization"), base ? "Bearer tok-base" : "Bearer tok-p1");
    // Holds for FindProjectQuery as well: that call does not add a project header itself, but it
    // passes on the one the caller supplied.
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
  }
  // The catalogue has 100 members; each row names a different one.
  EXPECT_EQ(members.size(), 100u);
}

}  // namespace
