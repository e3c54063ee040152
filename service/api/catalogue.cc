// The resource catalogue: one member per platform resource and action, each
// a URL and one verb. Path arguments are escaped once as path segments.
#include <fmt/format.h>

#include "service/api/client.h"
#include "service/api/url.h"

namespace api {
namespace {

using Params = std::map<std::string, std::string>;

// Only `arg` is escaped; `base` is copied as it is, so its slashes keep separating segments. That
// is why calls can be nested: the result of an inner Join becomes the base of the outer one and is
// not escaped again.
std::string Join(std::string_view base, std::string_view arg) { return fmt::format("{}/{}", base, PathSegment(arg)); }

// The flag travels as the text "true" or "false", and it is sent in both cases rather than left
// out when false.
Params Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

}  // namespace

// Puts the query, marshalled to JSON text, among the URL parameters under "query", replacing an
// entry of that name in `params`. Other entries stay, so a warning query carries both "archive"
// and "query". MakeURL encodes the parameters, so the text is not escaped here. A query that
// cannot be marshalled gives an error, which callers must check before they use the URL.
Result<URL> Client::QueryURL(Service service, std::string path, const json::Value& query, Params params) const {
  auto text = json::Marshal(query);
  if (!text) return std::unexpected(text.error());
  params["query"] = std::move(*text);
  return MakeURL(service, std::move(path), params);
}

// The standard six for resource R at base path B of service S.
#define API_FIND_QUERY(R, S, B)                                                                                       \
  Status Client::Find##R##Query(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result) { \
    auto url = QueryURL(S, B, query);                                                                                 \
    if (!url) return std::unexpected(url.error());                                                                    \
    return Get(ctx, *url, headers, result);                                                                           \
  }
// The URL needs no error check, unlike that of a query: MakeURL returns a plain URL and nothing
// has to be marshalled. For User and the id 42 the path is "core/user/42".
#define API_FIND_BY_ID(R, S, B)                                                                                 \
  Status Client::Find##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result) { \
    return Get(ctx, MakeURL(S, Join(B, id), {}), headers, result);                                              \
  }
// Posts to the base path itself, with no id in the URL. As with the other verbs that take data,
// null data sends no body and a JSON string is sent as its bare text, without quotes.
#define API_SAVE(R, S, B)                                                                                     \
  Status Client::Save##R(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result) { \
    return Post(ctx, MakeURL(S, B, {}), headers, data, result);                                               \
  }
// Sends no body; `result` can still receive what the platform answers to the deletion.
#define API_DEL_BY_ID(R, S, B)                                                                                 \
  Status Client::Del##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result) { \
    return Delete(ctx, MakeURL(S, Join(B, id), {}), headers, result);                                          \
  }
// Sends PATCH where the Replace form sends PUT, to the same path with the same arguments; the verb
// is the only thing that tells the platform which of the two is meant.
#define API_UPDATE_BY_ID(R, S, B)                                                                \
  Status Client::Update##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, \
                                 const json::Value& data, Target result) {                       \
    return Patch(ctx, MakeURL(S, Join(B, id), {}), headers, data, result);                       \
  }
// The id comes from the argument alone; it is neither read from `data` nor compared with it.
#define API_REPLACE_BY_ID(R, S, B)                                                                \
  Status Client::Replace##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, \
                                  const json::Value& data, Target result) {                       \
    return Put(ctx, MakeURL(S, Join(B, id), {}), headers, data, result);                          \
  }
// Expands to six member definitions, so the class must declare all six for R. A resource that
// lacks an action, or has one under another path or signature, lists the single macros instead.
#define API_STANDARD(R, S, B) \
  API_FIND_QUERY(R, S, B)     \
  API_FIND_BY_ID(R, S, B)     \
  API_SAVE(R, S, B)           \
  API_DEL_BY_ID(R, S, B)      \
  API_UPDATE_BY_ID(R, S, B)   \
  API_REPLACE_BY_ID(R, S, B)

// R is pasted into the method names, so this line defines FindUserQuery, FindUserById, SaveUser
// and so on. Node is spelled out below because its read by id goes to "core/node/_id/<id>", while
// its delete, update and replace use "core/node/<id>".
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
Status Client::UpdateSettingById(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result) {
  // Despite the method's name there is no id argument: the request goes to the bare "core/setting"
  // path, and only `data` can tell what is to be changed.
  return Patch(ctx, MakeURL(Service::kCore, "core/setting", {}), headers, data, result);
}
Status Client::ReplaceSettingById(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result) {
  // The same path as the update above, without an id; only the verb differs.
  return Put(ctx, MakeURL(Service::kCore, "core/setting", {}), headers, data, result);
}

// S chooses the default address, which MakeURL uses when no host is configured. Event and Handler
// therefore share a service, although their base paths differ.
API_STANDARD(SystemVariable, Service::kCore, "core/systemVariable")
API_STANDARD(Log, Service::kCore, "core/log")
API_STANDARD(Table, Service::kExt, "ext/table")
API_STANDARD(Event, Service::kEvent, "event/event")
API_STANDARD(Handler, Service::kEvent, "event/eventHandler")
API_STANDARD(Gateway, Service::kGateway, "gateway/gateway")
Status Client::FindGatewayByType(const ctx::Context& ctx, Headers& headers, std::string_view typeName, Target result) {
  // The extra "type" segment keeps this lookup apart from FindGatewayById, whose path is
  // "gateway/gateway/<id>".
  return Get(ctx, MakeURL(Service::kGateway, Join("gateway/gateway/type", typeName), {}), headers, result);
}
// FlowTask does not use API_STANDARD because its read by id, FindFlowTaskById, is written by hand
// in client.cc: it returns the HTTP status code along with the error.
API_STANDARD(Flow, Service::kFlow, "flow/flow")
API_FIND_QUERY(FlowTask, Service::kFlow, "flow/flowTask")
API_SAVE(FlowTask, Service::kFlow, "flow/flowTask")
API_DEL_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")
API_UPDATE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")
API_REPLACE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask")

// Work-table records. The bulk update and delete put "many" before the
// table name, the bulk save after it.

Status Client::FindExtQuery(const ctx::Context& ctx, Headers& headers, std::string_view tableName,
                            const json::Value& query, Target result) {
  // The table name belongs to the path and the query to the parameters. A marshalling error
  // returns before any request is sent.
  auto url = QueryURL(Service::kExt, Join("ext/ext", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Get(ctx, *url, headers, result);
}
Status Client::FindExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                           Target result) {
  // Table name and id are escaped separately, so a slash inside either one cannot add a path
  // segment.
  return Get(ctx, MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, result);
}
Status Client::SaveExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& data,
                       Target result) {
  return Post(ctx, MakeURL(Service::kExt, Join("ext/ext", tableName), {}), headers, data, result);
}
Status Client::SaveManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName,
                           const json::Value& data, Target result) {
  // The suffix is appended after Join, because as an argument its slash would be escaped. For a
  // table named orders the path is "ext/ext/orders/many".
  return Post(ctx, MakeURL(Service::kExt, Join("ext/ext", tableName) + "/many", {}), headers, data, result);
}
Status Client::UpdateExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                             const json::Value& data, Target result) {
  return Patch(ctx, MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, data, result);
}
Status Client::UpdateManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName,
                             const json::Value& query, const json::Value& data, Target result) {
  // Two documents travel by different ways: `query`, which selects the records, in the URL, and
  // `data`, the change, as the body. Swapping the two arguments would still compile, as both are
  // json::Value.
  auto url = QueryURL(Service::kExt, Join("ext/ext/many", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Patch(ctx, *url, headers, data, result);
}
Status Client::ReplaceExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName,
                              std::string_view id, const json::Value& data, Target result) {
  return Put(ctx, MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, data, result);
}
Status Client::DelExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                          Target result) {
  return Delete(ctx, MakeURL(Service::kExt, Join(Join("ext/ext", tableName), id), {}), headers, result);
}
Status Client::DelManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName,
                          const json::Value& query, Target result) {
  // The selection goes in the URL because Delete takes no body.
  auto url = QueryURL(Service::kExt, Join("ext/ext/many", tableName), query);
  if (!url) return std::unexpected(url.error());
  return Delete(ctx, *url, headers, result);
}
// Sends neither an id nor a query, so nothing in the request narrows the deletion within the
// table. DelManyExt is the form that takes a selection.
Status Client::DelExtAll(const ctx::Context& ctx, Headers& headers, std::string_view tableName, Target result) {
  return Delete(ctx, MakeURL(Service::kExt, Join("ext/ext", tableName), {}), headers, result);
}

// Warnings, each with the "archive" parameter.

Status Client::FindWarnQuery(const ctx::Context& ctx, Headers& headers, bool archive, const json::Value& query,
                             Target result) {
  // QueryURL adds "query" to the map that Archive builds, so both parameters end up in one query
  // string.
  auto url = QueryURL(Service::kWarning, "warning/warning", query, Archive(archive));
  if (!url) return std::unexpected(url.error());
  return Get(ctx, *url, headers, result);
}
Status Client::FindWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                            Target result) {
  return Get(ctx, MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, result);
}
Status Client::SaveWarn(const ctx::Context& ctx, Headers& headers, const json::Value& data, bool archive,
                        Target result) {
  // The flag stays in the URL for writes too; it is not merged into `data`.
  return Post(ctx, MakeURL(Service::kWarning, "warning/warning", Archive(archive)), headers, data, result);
}
Status Client::DelWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                           Target result) {
  return Delete(ctx, MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, result);
}
// `archive` comes before `data` here and in the replace, but after it in SaveWarn.
Status Client::UpdateWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                              const json::Value& data, Target result) {
  return Patch(ctx, MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, data, result);
}
Status Client::ReplaceWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                               const json::Value& data, Target result) {
  return Put(ctx, MakeURL(Service::kWarning, Join("warning/warning", id), Archive(archive)), headers, data, result);
}

// Live and historical data.

Status Client::GetLatest(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result) {
  // The query becomes URL text here, whereas PostLatest sends it as the request body to the same
  // path.
  auto url = QueryURL(Service::kCore, "core/data/latest", query);
  if (!url) return std::unexpected(url.error());
  return Get(ctx, *url, headers, result);
}
Status Client::PostLatest(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result) {
  // No QueryURL and no check for a marshalling error: Post encodes the body itself and returns
  // such an error. A null query therefore sends no body at all.
  return Post(ctx, MakeURL(Service::kCore, "core/data/latest", {}), headers, query, result);
}
Status Client::GetQuery(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result) {
  auto url = QueryURL(Service::kCore, "core/data/query", query);
  if (!url) return std::unexpected(url.error());
  return Get(ctx, *url, headers, result);
}
// Pairs with GetQuery as PostLatest does with GetLatest: same path, with the query in the body,
// which keeps a long one out of the URL.
Status Client::PostQuery(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result) {
  return Post(ctx, MakeURL(Service::kCore, "core/data/query", {}), headers, query, result);
}

// Driver commands.

Status Client::ChangeCommand(const ctx::Context& ctx, Headers& headers, std::string_view id, const json::Value& data,
                             Target result) {
  // The id sits in the middle of the path, so the fixed ending is added after Join has escaped it:
  // the id 7 gives "driver/driver/7/command".
  return Post(ctx, MakeURL(Service::kDriver, Join("driver/driver", id) + "/command", {}), headers, data, result);
}
Status Client::BatchCommand(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result) {
  // The path names no driver, so whatever the batch addresses has to be in `data`.
  return Post(ctx, MakeURL(Service::kDriver, "driver/driver/batchRun", {}), headers, data, result);
}

}  // namespace api
