/*
 * Turns a templating lookup into one API client call and hands back the client's status. The
 * answer is written by the client straight into the caller's `answer`, and the project travels as
 * a request header, not in the query.
 */
#include "internal/app/flow_platform.h"

namespace app {

api::Status FlowPlatform::SystemVariables(const ctx::Context& ctx, const std::string& project, std::string_view uid,
                                          json::Value& answer) const {
  api::Headers headers{{"x-request-project", project}};
  // For uid "u1" this gives {"filter":{"uid":"u1"},"project":{"uid":1,"type":1,"value":1}}.
  const json::Value query = {{"filter", {{"uid", uid}}}, {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}};
  return client_->FindSystemVariableQuery(ctx, headers, query, &answer);
}

api::Status FlowPlatform::Record(const ctx::Context& ctx, const std::string& project, flow::Table table,
                                 const std::string& id, json::Value& answer) const {
  api::Headers headers{{"x-request-project", project}};
  switch (table) {
    case flow::Table::kNode: return client_->FindNodeById(ctx, headers, id, &answer);
    case flow::Table::kUser: return client_->FindUserById(ctx, headers, id, &answer);
    case flow::Table::kModel: return client_->FindModelById(ctx, headers, id, &answer);
    case flow::Table::kDepartment: return client_->FindDepartmentById(ctx, headers, id, &answer);
  }
  // Reached only by a value outside the four cases; no request is sent and `answer` stays
  // untouched.
  return errors::Fail("unknown table");
}

}  // namespace app
