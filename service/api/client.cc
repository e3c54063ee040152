/*
 * Sends authenticated requests to the platform's services, using access tokens read from Redis and
 * cached per project. A verb goes through Do, which completes the caller's headers in Authorize
 * and hands over to Send; Send encodes the body, settles the header names, makes the exchange and
 * decodes a success. Plain sits above Do and turns a status outside 200-204 into an error, while
 * the Resp forms leave the status to the caller. The operations at the end call Send themselves,
 * since their header, token or status rules differ. The token table is shared between threads
 * under mu_.
 */
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/record.h"

namespace api {
namespace {

constexpr std::string_view kTokenHash = "authToken";
constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kAuthorization = "Authorization";

// application/json, text/json, application/<x>+json, application/json-<x>.
bool NamesJSON(std::string_view content_type) {
  // Parameters, blanks and letter case are dropped before comparing: "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json" and passes by its suffix. Without a ';' the
  // whole text is taken.
  std::string ct;
  for (char c : content_type.substr(0, content_type.find(';'))) {
    if (c != ' ' && c != '\t') ct += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto slash = ct.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(ct).substr(0, slash), sub = std::string_view(ct).substr(slash + 1);
  if (type != "application" && type != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

// The body of a success decoded into `result`: always for 200-203 (whatever
// the declared type, so that a mislabelled JSON answer is read and an HTML
// page is refused rather than taken for an empty answer), for 205-299 when
// the response says JSON; never for 204 or an empty body.
Status DecodeSuccess(const Response& resp, json::Value* result) {
  // An error status is no failure here; judging it is left to the callers. Without a target the
  // body is never parsed, so even a 200 that is not JSON succeeds.
  if (result == nullptr || resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) return {};
  if (TrimSpace(resp.Body).empty()) return {};
  if (resp.StatusCode > 203 && !NamesJSON(resp.Get("Content-Type"))) return {};
  auto v = json::Unmarshal(resp.Body);
  // The target is assigned only after a successful parse, so a bad body leaves it as it was.
  if (!v) return std::unexpected(v.error());
  *result = std::move(*v);
  return {};
}

// The request body: none for null, a text as it is, anything else as JSON.
Result<std::optional<std::string>> EncodeBody(const json::Value* data) {
  if (data == nullptr || data->is_null()) return std::nullopt;
  // The text of the JSON string goes out without quotes or escapes; Marshal would add them.
  if (data->is_string()) return data->get<std::string>();
  auto text = json::Marshal(*data);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// Reads the wall clock, because the result is compared with ExpiresAt, which is in Unix seconds.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Decodes a stored token; keys are matched without regard to case.
json::Status FromJson(const json::Value& v, AuthToken& out) {
  return json::RecordReader(v, "api.AuthToken")
      .Field("tokenType", out.TokenType)
      .Field("expiresAt", out.ExpiresAt)
      .Field("accessToken", out.AccessToken)
      .status();
}

// Text of white space alone gives an empty string. Once a first other character is found, a last
// one must exist: for "  abc\n" first is 2 and last is 4, so 3 characters are copied.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  // A negative timeout would reach curl as "no limit at all".
  if (cfg.Timeout <= 0) cfg.Timeout = 60;
  return std::make_shared<client>(std::move(cli), std::move(cfg));
}

client::client(std::shared_ptr<redisdb::Client> cli, Config cfg)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(std::move(cfg)) {}

// Looks in the table first and asks Redis only on a miss. A token just read is returned whatever
// its expiry; one too close to its end fails the check at the next call and is read again.
Result<std::shared_ptr<const AuthToken>> client::FindToken(const std::string& project) {
  {
    std::lock_guard lock(mu_);
    // With ExpiresAt 1000 the cached token serves up to second 995; from 996 on it counts as
    // missing. The margin leaves time for the request to arrive before the token ends.
    if (auto it = tokens_.find(project); it != tokens_.end() && NowUnix() <= it->second->ExpiresAt - 5) {
      // The caller shares ownership, so its token stays valid when another thread replaces the
      // table's entry.
      return it->second;
    }
  }
  // Read without the lock: a slow Redis must not hold up the requests of
  // every other project whose token is at hand. Two threads missing the
  // same token both read it; the later one's copy stays.
  if (cli_ == nullptr) return errors::Fail("token查询错误: redis client is nil");
  auto raw = cli_->HGet(ctx::Context::Background(), std::string(kTokenHash), project);
  if (!raw) {
    // The nil error must pass unwrapped: FindProjectQuery tests for it with IsNil to tell an
    // absent token from a failed read.
    if (redisdb::IsNil(raw.error())) return std::unexpected(raw.error());
    return errors::Failf("token查询错误: {}", raw.error().message());
  }
  // Filled in before it enters the table. From then on it is shared and must not be changed;
  // renewal puts a new object in its place.
  auto token = std::make_shared<AuthToken>();
  if (auto s = json::UnmarshalInto(*raw, *token); !s) {
    return errors::Failf("token解析错误: {}", s.error().message());
  }
  {
    std::lock_guard lock(mu_);
    tokens_[project] = token;
  }
  return std::shared_ptr<const AuthToken>(std::move(token));
}

URL client::MakeURL(Service service, std::string path, const std::map<std::string, std::string>& params) const {
  // A configured host takes the requests of all services; the per-service address is used only
  // when it is empty.
  return URL{cfg_.Schema, cfg_.Host.empty() ? std::string(DefaultAddress(service)) : cfg_.Host, std::move(path),
             EncodeQuery(params)};
}

Status client::Authorize(Headers& headers, const std::string& project, Defaults defaults) {
  auto token = FindToken(project);
  // Returns before the defaults or Authorization are written, so a failed lookup adds neither to
  // the caller's map.
  if (!token) return std::unexpected(token.error());
  for (const auto& [name, value] : headers_) {
    if (defaults == Defaults::kClientWins) {
      headers[name] = value;
    } else {
      headers.try_emplace(name, value);
    }
  }
  headers[std::string(kAuthorization)] = fmt::format("{} {}", (*token)->TokenType, (*token)->AccessToken);
  return {};
}

Status client::Authorize(Headers& headers, Defaults defaults) {
  // The project is looked up under this exact lower-case name. The reference to the entry's value
  // stays valid while the other overload adds headers, because inserting into a std::map does not
  // move its elements.
  auto [it, added] = headers.try_emplace(std::string(kProjectHeader), "default");
  return Authorize(headers, it->second, defaults);
}

Result<Response> client::Send(std::string_view method, const URL& url, const Headers& headers,
                              const json::Value* data, json::Value* result, std::chrono::milliseconds timeout) {
  // A body that cannot be encoded fails the call before anything is sent.
  auto body = EncodeBody(data);
  if (!body) return std::unexpected(body.error());
  Request req{std::string(method), url.String(), {}, std::move(*body), timeout};
  // Names go out in canonical form; of two names that differ only in case,
  // the later in the map's order wins.
  std::map<std::string, std::string> canonical;
  // The caller's map tells letter cases apart, so it can hold both the default "Content-Type" and
  // a caller's "content-type". Upper case sorts first, so the caller's value is written last and
  // stays.
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  // A caller's own Accept is kept. Otherwise a JSON request asks for its own type back: the
  // default Content-Type gives Accept "application/json".
  if (!canonical.contains("Accept")) {
    if (auto ct = canonical.find("Content-Type"); ct != canonical.end() && NamesJSON(ct->second)) {
      canonical["Accept"] = ct->second;
    }
  }
  req.headers.assign(canonical.begin(), canonical.end());
  auto resp = transport_.Exchange(req);
  if (!resp) return resp;
  // A decoding failure replaces the response, so even the Resp forms then return an error without
  // the status.
  if (auto s = DecodeSuccess(*resp, result); !s) return std::unexpected(s.error());
  return resp;
}

Result<Response> client::Do(std::string_view method, const URL& url, Headers& headers, const json::Value* data,
                            json::Value* result) {
  if (auto s = Authorize(headers, Defaults::kCallerWins); !s) return std::unexpected(s.error());
  return Send(method, url, headers, data, result, std::chrono::seconds(cfg_.Timeout));
}

// The status is judged after Send has decoded: a 206 that says it is JSON has already filled the
// result, yet is reported as an error with its body as the text.
Status client::Plain(std::string_view method, const URL& url, Headers& headers, const json::Value* data,
                     json::Value* result) {
  auto resp = Do(method, url, headers, data, result);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {};
  return std::unexpected(errors::New(TrimSpace(resp->Body)));
}

Status client::Get(const URL& url, Headers& headers, json::Value* result) {
  return Plain("GET", url, headers, nullptr, result);
}
// Fails only when the token, the exchange or the decoding fails; a 404 comes back as a response.
Result<Response> client::GetResp(const URL& url, Headers& headers, json::Value* result) {
  return Do("GET", url, headers, nullptr, result);
}
Status client::Post(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Plain("POST", url, headers, &data, result);
}
Result<Response> client::PostResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Do("POST", url, headers, &data, result);
}
Status client::Put(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Plain("PUT", url, headers, &data, result);
}
Result<Response> client::PutResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Do("PUT", url, headers, &data, result);
}
Status client::Patch(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Plain("PATCH", url, headers, &data, result);
}
Result<Response> client::PatchResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) {
  return Do("PATCH", url, headers, &data, result);
}
Status client::Delete(const URL& url, Headers& headers, json::Value* result) {
  return Plain("DELETE", url, headers, nullptr, result);
}
Result<Response> client::DeleteResp(const URL& url, Headers& headers, json::Value* result) {
  return Do("DELETE", url, headers, nullptr, result);
}

Result<std::string> client::DriverConfig(Headers& headers, std::string_view driverId, std::string_view serviceId) {
  // The client's defaults replace the caller's values here, so a Content-Type set by the caller is
  // lost.
  if (auto s = Authorize(headers, Defaults::kClientWins); !s) return std::unexpected(s.error());
  URL url = MakeURL(Service::kDriver, fmt::format("driver/driver/{}/{}/config", PathSegment(driverId), PathSegment(serviceId)), {});
  // With no target the body is not parsed and reaches the caller byte for byte, JSON or not.
  auto resp = Send("GET", url, headers, nullptr, nullptr, std::chrono::seconds(cfg_.Timeout));
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return errors::Failf("请求状态:{},响应:{}", resp->StatusCode, TrimSpace(resp->Body));
  return std::move(resp->Body);
}

// Skips Authorize, so neither the default headers nor a project entry are added to the caller's
// map. Code 400 marks a failure before sending, unless the service itself answered 400.
CodeStatus client::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout, const json::Value& query,
                                    json::Value* result) {
  auto url = QueryURL(Service::kProject, "spm/project", query);
  if (!url) return {400, std::unexpected(url.error())};
  auto token = FindToken("baseToken");
  if (!token) {
    // The result stays untouched in this case, so code 200 alone does not show that projects were
    // read.
    if (redisdb::IsNil(token.error())) return {200, {}};
    return {400, std::unexpected(token.error())};
  }
  headers[std::string(kAuthorization)] = fmt::format("{} {}", (*token)->TokenType, (*token)->AccessToken);
  // A zero limit would let a stalled service hold the caller for ever; the
  // configured limit applies instead.
  if (timeout.count() <= 0) timeout = std::chrono::seconds(cfg_.Timeout);
  auto resp = Send("GET", *url, headers, nullptr, result, timeout);
  // Covers a failed decoding too: a 200 whose body is not JSON is reported as 500 when a result is
  // wanted.
  if (!resp) return {500, std::unexpected(resp.error())};
  if (resp->StatusCode == 200) return {200, {}};
  return {resp->StatusCode, std::unexpected(errors::New(TrimSpace(resp->Body)))};
}

CodeStatus client::FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) {
  if (auto s = Authorize(headers, Defaults::kCallerWins); !s) return {400, s};
  URL url = MakeURL(Service::kFlow, "flow/flowTask/" + PathSegment(id), {});
  auto resp = Send("GET", url, headers, nullptr, result, std::chrono::seconds(cfg_.Timeout));
  // Shares code 400 with a missing token and with a 400 from the service; only the error text
  // tells them apart.
  if (!resp) return {400, std::unexpected(resp.error())};
  if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {resp->StatusCode, {}};
  return {resp->StatusCode, std::unexpected(errors::New(TrimSpace(resp->Body)))};
}

Result<Response> client::DataSourceProxy(Headers& headers, std::string_view opName, const json::Value& data) {
  URL url = MakeURL(Service::kDataSource, "/ds/p/" + PathSegment(opName), {});
  if (auto s = Authorize(headers, Defaults::kCallerWins); !s) return std::unexpected(s.error());
  // Bounded by the configured limit like every other exchange, so that a
  // stalled data source cannot hold the caller for ever.
  auto resp = Send("POST", url, headers, &data, nullptr, std::chrono::seconds(cfg_.Timeout));
  if (!resp) return resp;
  // Redirect statuses count as responses too: a 302 that arrives here is returned, not turned into
  // an error. The body is left undecoded for the caller.
  if (resp->StatusCode < 400) return resp;
  return std::unexpected(errors::New(TrimSpace(resp->Body)));
}

}  // namespace api
