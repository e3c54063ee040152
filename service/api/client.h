// The platform API client: the authenticated REST client of the platform's
// services, one instance shared by all jobs.
//
// The client never logs in: other parts of the platform write access tokens
// into the Redis hash "authToken" (field = project id, value = the JSON of an
// `AuthToken`), and the client reads and caches them. Every operation takes
// the caller's context and a caller-owned header map whose
// "x-request-project" entry chooses the project (absent: "default" is
// written into the map) and completes that map in place: the client's
// default headers are added where the caller has none, and "Authorization"
// is set to "<tokenType> <accessToken>". One map must not be used by two
// calls at the same time.
//
// Time: the token read from Redis ends by the context's deadline (and
// within the Redis client's own 10 s); the HTTP exchange ends within the
// configured Timeout only, so a slow answer is not cut short by a job's
// deadline.
//
// Tokens: a project's token is kept until 5 s before its expiresAt, and
// dropped at once when the platform answers 401 to a request that carried
// it, so a rotated token is read at the next call. A miss reads Redis once
// per project at a time: concurrent callers that miss the same project wait
// for that one read (each no longer than its own deadline) and take its
// outcome; when the reader gave up at its own deadline, one of those still
// waiting reads in its place. A token read never replaces a cached one that
// expires later.
//
// Decoding targets (`Target`) are a generic JSON value, a reader of the
// caller's (json::Events, for answers too large to hold as a tree), or
// nothing. A body of status 200-203 is decoded whatever its content type,
// and a body that is not JSON fails the call; 204 and empty bodies leave the
// target untouched; 205-299 bodies are decoded when they say they are JSON.
// The plain verbs succeed for statuses 200-204; any other status fails with
// the response body, white space trimmed, as the error text.
//
// Path arguments (ids, table names, ...) are escaped once as one path
// segment each, so "a/b" stays one segment and reaches the service as "a/b".
//
// Nothing here logs but one warning line for a project that has no access
// token (which its error, Redis's own "redis: nil", does not say), and no
// error text carries a token or an Authorization value.
//
// Thread safety: one `Client` serves all job threads. One lock guards the
// token table and is never held while Redis is asked or a request is sent;
// HTTP exchanges run in parallel over a pool of reused connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/error.h"
#include "service/util/ctx/context.h"
#include "service/util/json/json.h"

namespace redisdb {
class Client;
}

namespace api {

using errors::Result;
using errors::Status;

// The API section of the configuration file.
struct Config {
  std::string Schema;   // URL scheme; empty means "http"
  std::string Host;     // host:port of the platform gateway; empty: per-service defaults
  int64_t Timeout = 0;  // seconds per HTTP exchange; 0 means 60
};

using Headers = std::map<std::string, std::string>;

// One access token as the platform stores it in Redis.
struct AuthToken {
  std::string TokenType;    // "tokenType": scheme word in front of the token
  int64_t ExpiresAt = 0;    // "expiresAt": Unix seconds
  std::string AccessToken;  // "accessToken"
};

// A request URL. `Path` is already escaped (see PathSegment); `RawQuery` is
// already form-encoded (see EncodeQuery).
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;

  // scheme://host[/]path[?query]; a "/" is put between host and a path that
  // does not begin with one. Escapes that the path holds are kept as they are.
  std::string String() const;
};

// What an HTTP exchange returned.
struct Response {
  int StatusCode = 0;
  // Header lines of the final response, names as the server sent them.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  // The first value of header `name` (any letter case); empty when absent.
  std::string Get(std::string_view name) const;
};

// Where the body of a success answer goes: into a JSON value, through a
// reader of the caller's, or nowhere (null). Converts from `json::Value*`
// and `json::Events*`; neither is owned, both must outlive the call.
class Target {
 public:
  Target(std::nullptr_t = nullptr) {}
  Target(json::Value* value) : value_(value) {}
  Target(json::Events* events) : events_(events) {}

  bool empty() const { return value_ == nullptr && events_ == nullptr; }
  // Decodes `body` into the target: a value is replaced by the decoded
  // one (and left as it was on failure); a reader gets the body's events.
  // Nothing to do for an empty target.
  Status Decode(std::string_view body) const;

 private:
  json::Value* value_ = nullptr;
  json::Events* events_ = nullptr;
};

// The platform services, told apart by the first segment of their paths.
enum class Service { kCore, kDriver, kExt, kEvent, kWarning, kGateway, kProject, kFlow, kDataSource };

// The outcome of the members that report the HTTP status beside the error.
struct CodeStatus {
  int Code = 0;
  Status Err;
};

// The standard six operations of a resource R. The Update and Replace forms
// without an id are those of Setting.
#define API_FIND_QUERY(R) \
  Status Find##R##Query(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result);
#define API_FIND_BY_ID(R) \
  Status Find##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result);
#define API_SAVE(R) Status Save##R(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result);
#define API_DEL_BY_ID(R) \
  Status Del##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result);
#define API_UPDATE_BY_ID(R)                                                                                       \
  Status Update##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, const json::Value& data, \
                         Target result);
#define API_REPLACE_BY_ID(R)                                                                                       \
  Status Replace##R##ById(const ctx::Context& ctx, Headers& headers, std::string_view id, const json::Value& data, \
                          Target result);
#define API_STANDARD(R) \
  API_FIND_QUERY(R) API_FIND_BY_ID(R) API_SAVE(R) API_DEL_BY_ID(R) API_UPDATE_BY_ID(R) API_REPLACE_BY_ID(R)

class Client {
 public:
  virtual ~Client() = default;

  // The project's token: from the cache while now <= ExpiresAt - 5 s, else
  // read from Redis (once per project at a time, see above) and cached. No
  // field: the Redis nil error ("redis: nil") unchanged; other Redis
  // failures, and the deadline passing while another caller's read is
  // awaited, "token查询错误: %s"; a value that is not a token
  // "token解析错误: %s".
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const ctx::Context& ctx, const std::string& project) = 0;

  // The ten verbs. The plain ones succeed for 200-204 only; the *Resp ones
  // return whatever response arrived and leave the status to the caller.
  virtual Status Get(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) = 0;
  virtual Result<Response> GetResp(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) = 0;
  virtual Status Post(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                      Target result) = 0;
  virtual Result<Response> PostResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                                    Target result) = 0;
  virtual Status Put(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                     Target result) = 0;
  virtual Result<Response> PutResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                                   Target result) = 0;
  virtual Status Patch(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                       Target result) = 0;
  virtual Result<Response> PatchResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                                     Target result) = 0;
  virtual Status Delete(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) = 0;
  virtual Result<Response> DeleteResp(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) = 0;

  // The resource catalogue, built on the verbs above and `MakeURL`.
  // `query` travels JSON-encoded as the URL parameter "query" (an encoding
  // failure is returned before anything is sent); `data` is the request
  // body (a JSON text value is sent as it is, anything else JSON-encoded,
  // null sends no body).
  API_STANDARD(User)
  API_FIND_BY_ID(Department)
  API_STANDARD(Model)
  API_STANDARD(Node)  // FindNodeById reads core/node/_id/<id>
  Status FindTagsById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result);
  API_FIND_QUERY(Setting)
  API_FIND_BY_ID(Setting)
  API_SAVE(Setting)
  API_DEL_BY_ID(Setting)
  Status UpdateSettingById(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result);
  Status ReplaceSettingById(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result);
  API_STANDARD(SystemVariable)
  API_STANDARD(Log)
  API_STANDARD(Table)
  API_STANDARD(Event)
  API_STANDARD(Handler)
  API_STANDARD(Gateway)
  Status FindGatewayByType(const ctx::Context& ctx, Headers& headers, std::string_view typeName, Target result);
  API_STANDARD(Flow)
  API_FIND_QUERY(FlowTask)
  API_SAVE(FlowTask)
  API_DEL_BY_ID(FlowTask)
  API_UPDATE_BY_ID(FlowTask)
  API_REPLACE_BY_ID(FlowTask)
  // Status 200-204: that status and success; a token or sending failure:
  // 400 and the error; any other status: it and the trimmed body as error.
  virtual CodeStatus FindFlowTaskById(const ctx::Context& ctx, Headers& headers, std::string_view id,
                                      Target result) = 0;

  // Work-table records of table `tableName`.
  Status FindExtQuery(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& query,
                      Target result);
  Status FindExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                     Target result);
  Status SaveExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& data,
                 Target result);
  Status SaveManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& data,
                     Target result);
  Status UpdateExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                       const json::Value& data, Target result);
  Status UpdateManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& query,
                       const json::Value& data, Target result);
  Status ReplaceExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                        const json::Value& data, Target result);
  Status DelExtById(const ctx::Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                    Target result);
  Status DelManyExt(const ctx::Context& ctx, Headers& headers, std::string_view tableName, const json::Value& query,
                    Target result);
  Status DelExtAll(const ctx::Context& ctx, Headers& headers, std::string_view tableName, Target result);

  // Warnings; `archive` is sent as the URL parameter "archive".
  Status FindWarnQuery(const ctx::Context& ctx, Headers& headers, bool archive, const json::Value& query,
                       Target result);
  Status FindWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive, Target result);
  Status SaveWarn(const ctx::Context& ctx, Headers& headers, const json::Value& data, bool archive, Target result);
  Status DelWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive, Target result);
  Status UpdateWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                        const json::Value& data, Target result);
  Status ReplaceWarnById(const ctx::Context& ctx, Headers& headers, std::string_view id, bool archive,
                         const json::Value& data, Target result);

  // Live and historical data; the Post forms send `query` as the body.
  Status GetLatest(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result);
  Status PostLatest(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result);
  Status GetQuery(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result);
  Status PostQuery(const ctx::Context& ctx, Headers& headers, const json::Value& query, Target result);

  // Driver commands and configuration.
  Status ChangeCommand(const ctx::Context& ctx, Headers& headers, std::string_view id, const json::Value& data,
                       Target result);
  Status BatchCommand(const ctx::Context& ctx, Headers& headers, const json::Value& data, Target result);
  // The raw configuration body on status 200; the client's default headers
  // replace the caller's; any other status fails with
  // "请求状态:%d,响应:%s".
  virtual Result<std::string> DriverConfig(const ctx::Context& ctx, Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) = 0;

  // Projects, with the platform-level token ("baseToken" of "authToken")
  // and exactly the caller's headers plus Authorization. No base token:
  // 200 and success without a request. The exchange ends within `timeout`
  // (zero: the configured one).
  virtual CodeStatus FindProjectQuery(const ctx::Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                      const json::Value& query, Target result) = 0;

  // POSTs `data` to the data-source operation `opName`; any response below
  // 400 is returned, 400 and above fail with the trimmed body.
  virtual Result<Response> DataSourceProxy(const ctx::Context& ctx, Headers& headers, std::string_view opName,
                                           const json::Value& data) = 0;

 protected:
  // The URL of `path` (its arguments already escaped) at `service`'s
  // address, or at the configured Host, with the form-encoded `params`.
  virtual URL MakeURL(Service service, std::string path, const std::map<std::string, std::string>& params) const = 0;
  // The same with the "query" parameter holding the JSON text of `query`;
  // fails with the encoder's error.
  Result<URL> QueryURL(Service service, std::string path, const json::Value& query,
                       std::map<std::string, std::string> params = {}) const;
};

#undef API_FIND_QUERY
#undef API_FIND_BY_ID
#undef API_SAVE
#undef API_DEL_BY_ID
#undef API_UPDATE_BY_ID
#undef API_REPLACE_BY_ID
#undef API_STANDARD

// The bound of one exchange when Config::Timeout is 0 or negative.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// Builds the client over the Redis client `cli` (shared, not owned).
// Defaults: Schema "http", Timeout kDefaultTimeout; Host stays as given.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace api
