// The resource catalogue: one member per platform resource and action, each
// a URL and one verb. Path arguments are escaped once as path segments.
#include <fmt/format.h>

#include "service/api/client.h"
#include "service/api/url.h"

namespace api {
namespace {

using Params = std::map<std::string, std::string>;

std::string Join(std::string_view base, std::string_view arg) { return fmt::format("{}/{}", base, PathSegment(arg)); }

Params Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

}  // namespace

Result<URL> Client::QueryURL(Service service, std::string path, const json::Value& query, Params params) const {
  auto text = json::Marshal(query);
  if (!text) return std::unexpected(text.error());
  params["query"] = std::move(*text);
  return MakeURL(service, std::move(path), params);
}

// The standard six for resource R at base path B of service S.
#define API_FIND_QUERY(R, S, B)                                                     \
  Status Client::Find##R##Query(Headers& headers, const json::Value& query, json::Value* result) { \
    auto url = QueryURL(S, B, query);                                               \
    if (!url) return std::unexpected(url.error());                                  \
    return Get(*url, headers, result);                                              \
  }
#define API_FIND_BY_ID(R, S, B)                                                                 \
  Status Client::Find##R##ById(Headers& headers, std::string_view id, json::Value* result) { \
    return Get(MakeURL(S, Join(B, id), {}), headers, result);                                   \
  }
#define API_SAVE(R, S, B)                                                                    \
  Status Client::Save##R(Headers& headers, const json::Value& data, json::Value* result) { \
    return Post(MakeURL(S, B, {}), headers, data, result);                                   \
  }
#define API_DEL_BY_ID(R, S, B)                                                                 \
  Status Client::Del##R##ById(Headers& headers, std::string_view id, json::Value* result) { \
    return Delete(MakeURL(S, Join(B, id), {}), headers, result);                               \
  }
#define API_UPDATE_BY_ID(R, S, B)                                                                                   \
  Status Client::Update##R##ById(Headers& headers, std::string_view id, const json::Value& data, json::Value* result) { \
    return Patch(MakeURL(S, Join(B, id), {}), headers, data, result);                                               \
  }
#define API_REPLACE_BY_ID(R, S, B)                                                                                   \
  Status Client::Replace##R##ById(Headers& headers, std::string_view id, const json::Value& data, json::Value* result) { \
    return Put(MakeURL(S, Join(B, id), {}), headers, data, result);                                                  \
  }
#define API_STANDARD(R, S, B) \
  API_FIND_QUERY(R, S, B)     \
  API_FIND_BY_ID(R, S, B)     \
  API_SAVE(R, S, B)           \
  API_DEL_BY_ID(R, S, B)      \
  API_UPDATE_BY_ID(R, S, B)   \
  API_REPLACE_BY_ID(R, S, B)

API_STANDARD(User, Service::kCore, "core/user")
API_FIND_BY_ID(Department, Service::kCore, "core/department")
API_STANDARD(Model, Service::kCore, "core/model")

API_FIND_QUERY(Node, Service::kCore, "core/node")
API_FIND_BY_ID(Node, Service::kCore, "core/node/_id")
API_SAVE(Node, Service::kCore, "core/node")
API_DEL_BY_ID(Node, Service::kCore, "core/node")
API_UPDATE_BY_ID(Node, Service::kCore, "core/node")
API_REPLACE_BY_ID(Node, Service::kCore, "core/node")
API_FIND_BY_ID(Tags, Service::kCore, "core/node/tag")

API_FIND_QUERY(Setting, Service::kCore, "core/setting")
API_FIND_BY_ID(Setting, Service::kCore, "core/setting")
API_SAVE(Setting, Service::kCore, "core/setting")
API_DEL_BY_ID(Setting, Service::kCore, "core/setting")
Status Client::UpdateSettingById(Headers& headers, const json::Value& data, json::Value* result) {
  return Patch(MakeURL(Service::kCore, "core/setting", {}), headers, data, result);
}
Status Client::ReplaceSettingById(Headers& headers, const json::Value& data, json::Value* result) {
  return Put(MakeURL(Service::kCore, "core/setting", {}), headers, data, result);
}

API_STANDARD(SystemVariable, Service::kCore, "core/systemVariable")
API_STANDARD(Log, Service::kCore, "core/log")
API_STANDARD(Table, Service::kExt, "ext/table")
API_STANDARD(Event, Service::kEvent, "event/event")
API_STANDARD(Handler, Service::kEvent, "event/eventHandler")
API_STANDARD(Gateway, Service::kGateway, "gateway/gateway")
Status Client::FindGatewayByType(Headers& headers, std::string_view typeName, json::Value* result) {
  return Get(MakeURL(Service::kGateway, Join("gateway/gateway/type", typeName), {}), headers, result);
}
API_STANDARD(Flow, Service::kFlow, "flow/flow")
API_FIND_QUERY(FlowTask, Service::kFlow, "flow/flowTask")
API_SAVE(FlowTask, Service::kFlow, "flow/flowTask")
API_DEL_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")
API_UPDATE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")
API_REPLACE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")

// Work-table records. The bulk update and delete put "many" before the
// table name, the bulk save after it.

Status Client::FindExtQuery(Headers& headers, std::string_view tableName, const json::Value& query,
                            json::Value* result) {
  auto url = QueryURL(Service::kExt, Join("ext/ext", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Get(*url, headers, result);
}
Status Client::FindExtById(Headers& headers, std::string_view tableName, std::string_view id, json::Value* result) {
  return Get(MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, result);
}
Status Client::SaveExt(Headers& headers, std::string_view tableName, const json::Value& data, json::Value* result) {
  return Post(MakeURL(Service::kExt, Join("ext/ext", tableName), {}), headers, data, result);
}
Status Client::SaveManyExt(Headers& headers, std::string_view tableName, const json::Value& data,
                           json::Value* result) {
  return Post(MakeURL(Service::kExt, Join("ext/ext", tableName) + "/many", {}), headers, data, result);
}
Status Client::UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                             const json::Value& data, json::Value* result) {
  return Patch(MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, data, result);
}
Status Client::UpdateManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                             const json::Value& data, json::Value* result) {
  auto url = QueryURL(Service::kExt, Join("ext/ext/many", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Patch(*url, headers, data, result);
}
Status Client::ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                              const json::Value& data, json::Value* result) {
  return Put(MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, data, result);
}
Status Client::DelExtById(Headers& headers, std::string_view tableName, std::string_view id, json::Value* result) {
  return Delete(MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, result);
}
Status Client::DelManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                          json::Value* result) {
  auto url = QueryURL(Service::kExt, Join("ext/ext/many", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Delete(*url, headers, result);
}
Status Client::DelExtAll(Headers& headers, std::string_view tableName, json::Value* result) {
  return Delete(MakeURL(Service::kExt, Join("ext/ext", tableName), {}), headers, result);
}

// Warnings, each with the "archive" parameter.

Status Client::FindWarnQuery(Headers& headers, bool archive, const json::Value& query, json::Value* result) {
  auto url = QueryURL(Service::kWarning, "warning/warning", query, Archive(archive));
  if (!url) return std::unexpected(url.error());
  return Get(*url, headers, result);
}
Status Client::FindWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) {
  return Get(MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, result);
}
Status Client::SaveWarn(Headers& headers, const json::Value& data, bool archive, json::Value* result) {
  return Post(MakeURL(Service::kWarning, "warning/warning", Archive(archive)), headers, data, result);
}
Status Client::DelWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) {
  return Delete(MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, result);
}
Status Client::UpdateWarnById(Headers& headers, std::string_view id, bool archive, const json::Value& data,
                              json::Value* result) {
  return Patch(MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, data, result);
}
Status Client::ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const json::Value& data,
                               json::Value* result) {
  return Put(MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, data, result);
}

// Live and historical data.

Status Client::GetLatest(Headers& headers, const json::Value& query, json::Value* result) {
  auto url = QueryURL(Service::kCore, "core/data/latest", query);
  if (!url) return std::unexpected(url.error());
  return Get(*url, headers, result);
}
Status Client::PostLatest(Headers& headers, const json::Value& query, json::Value* result) {
  return Post(MakeURL(Service::kCore, "core/data/latest", {}), headers, query, result);
}
Status Client::GetQuery(Headers& headers, const json::Value& query, json::Value* result) {
  auto url = QueryURL(Service::kCore, "core/data/query", query);
  if (!url) return std::unexpected(url.error());
  return Get(*url, headers, result);
}
Status Client::PostQuery(Headers& headers, const json::Value& query, json::Value* result) {
  return Post(MakeURL(Service::kCore, "core/data/query", {}), headers, query, result);
}

// Driver commands.

Status Client::ChangeCommand(Headers& headers, std::string_view id, const json::Value& data, json::Value* result) {
  return Post(MakeURL(Service::kDriver, Join("driver/driver", id) + "/command", {}), headers, data, result);
}
Status Client::BatchCommand(Headers& headers, const json::Value& data, json::Value* result) {
  return Post(MakeURL(Service::kDriver, "driver/driver/batchRun", {}), headers, data, result);
}

}  // namespace api
