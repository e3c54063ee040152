#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/util/formatx/ascii.h"
#include "service/util/json/record.h"

namespace api {
namespace {

constexpr std::string_view kTokenHash = "authToken";
constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kAuthorization = "Authorization";

// application/json, text/json, application/<x>+json, application/json-<x>.
bool NamesJSON(std::string_view content_type) {
  std::string ct;
  for (char c : content_type.substr(0, content_type.find(';'))) {
    if (c != ' ' && c != '\t') ct += formatx::AsciiLower(c);
  }
  auto slash = ct.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(ct).substr(0, slash), sub = std::string_view(ct).substr(slash + 1);
  if (type != "application" && type != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The body of a success decoded into `result`: always for 200-203 (whatever
// the declared type, so that a mislabelled JSON answer is read and an HTML
// page is refused rather than taken for an empty answer), for 205-299 when
// the response says JSON; never for 204 or an empty body.
Status DecodeSuccess(const Response& resp, const Target& result) {
  if (result.empty() || resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) return {};
  if (IsBlank(resp.Body)) return {};
  if (resp.StatusCode > 203 && !NamesJSON(resp.Get("Content-Type"))) return {};
  return result.Decode(resp.Body);
}

// The request body: none for null, a text as it is, anything else as JSON.
Result<std::optional<std::string>> EncodeBody(const json::Value* data) {
  if (data == nullptr || data->is_null()) return std::nullopt;
  if (data->is_string()) return data->get<std::string>();
  auto text = json::Marshal(*data);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long a caller waiting for another's token read sleeps before it looks
// at its own context again (a cancelled context is not announced).
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

Status Target::Decode(std::string_view body) const {
  if (events_ != nullptr) return json::Parse(body, *events_);
  if (value_ == nullptr) return {};
  auto v = json::Unmarshal(body);
  if (!v) return std::unexpected(v.error());
  *value_ = std::move(*v);
  return {};
}

// Decodes a stored token; keys are matched without regard to case.
json::Status FromJson(const json::Value& v, AuthToken& out) {
  return json::RecordReader(v, "api.AuthToken")
      .Field("tokenType", out.TokenType)
      .Field("expiresAt", out.ExpiresAt)
      .Field("accessToken", out.AccessToken)
      .status();
}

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
  if (cfg.Timeout <= 0) cfg.Timeout = kDefaultTimeout.count();
  return std::make_shared<client>(std::move(cli), std::move(cfg));
}

client::client(std::shared_ptr<redisdb::Client> cli, Config cfg)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(std::move(cfg)) {}

Result<client::Token> client::FindToken(const ctx::Context& ctx, const std::string& project) {
  syncx::MutexLock lock(mu_);
  std::shared_ptr<Flight> flight;
  while (true) {
    Slot& slot = tokens_[project];
    if (slot.token != nullptr && NowUnix() <= slot.token->ExpiresAt - 5) return slot.token;
    if (slot.flight == nullptr) break;
    // Another caller is reading this project's token: wait for its outcome,
    // but no longer than this caller may.
    flight = slot.flight;
    while (!flight->done) {
      if (ctx.Done()) return errors::Failf("token查询错误: {}", errors::DeadlineExceeded().message());
      landed_.WaitFor(mu_, ctx.Remaining(kWaitSlice));
    }
    if (flight->shared) return flight->outcome;
    // Its read got no answer; the token may be cached by now, or the next
    // in line reads.
  }
  // This caller reads, without the lock: a slow Redis holds up only the
  // callers of this project, each until its own deadline.
  flight = std::make_shared<Flight>();
  tokens_[project].flight = flight;
  lock.Unlock();
  Result<Token> outcome = Token();
  bool answered = false;
  try {
    outcome = ReadToken(ctx, project, answered);
  } catch (...) {
    // Not left pending, or every later caller of the project would wait
    // for it until its deadline. The outcome is only for the waiters: this
    // caller rethrows.
    (void)Land(project, flight, errors::Fail("token查询错误: read abandoned"), false);
    throw;
  }
  // What Redis answered holds for everyone; a read that got no answer (this
  // caller's time ran out, Redis is away) says nothing to the waiters, which
  // read again, each within its own time.
  return Land(project, flight, std::move(outcome), answered);
}

Result<client::Token> client::ReadToken(const ctx::Context& ctx, const std::string& project, bool& answered) {
  if (cli_ == nullptr) return errors::Fail("token查询错误: redis client is nil");
  auto raw = cli_->HGet(ctx, std::string(kTokenHash), project);
  answered = raw.has_value() || raw.error().IsNil();
  if (!raw) {
    if (raw.error().IsNil()) {
      // The job fails with Redis's own word for it ("redis: nil"); this
      // line says what is missing, and where.
      logger::Write(logger::kWarning, {{"project", project}},
                    fmt::format("project {:?} has no access token: the Redis hash {} has no field {:?}", project,
                                kTokenHash, project));
      return std::unexpected(raw.error());
    }
    return errors::Failf("token查询错误: {}", raw.error().message());
  }
  auto token = std::make_shared<AuthToken>();
  if (auto s = json::UnmarshalInto(*raw, *token); !s) {
    return errors::Failf("token解析错误: {}", s.error().message());
  }
  return Token(std::move(token));
}

Result<client::Token> client::Land(const std::string& project, const std::shared_ptr<Flight>& flight,
                                   Result<Token> outcome, bool shared) {
  syncx::MutexLock lock(mu_);
  auto it = tokens_.try_emplace(project).first;
  Slot& slot = it->second;
  slot.flight = nullptr;
  if (outcome) {
    // Reads of one project never overlap, yet Redis may hand back an older
    // token than the one cached (a writer that put an old one back, a
    // replica behind): the later expiry is kept.
    if (slot.token == nullptr || slot.token->ExpiresAt <= (*outcome)->ExpiresAt) {
      slot.token = *outcome;
    } else {
      outcome = slot.token;
    }
  }
  // Projects without a token keep no entry: ids that name no project
  // (they come from job variables) do not pile up.
  if (slot.token == nullptr) tokens_.erase(it);
  flight->done = true;
  flight->shared = shared;
  flight->outcome = outcome;
  landed_.NotifyAll();
  return outcome;
}

void client::Drop(const std::string& project, const Token& token) {
  syncx::MutexLock lock(mu_);
  auto it = tokens_.find(project);
  if (it == tokens_.end() || it->second.token != token) return;
  it->second.token = nullptr;
  if (it->second.flight == nullptr) tokens_.erase(it);
}

URL client::MakeURL(Service service, std::string path, const std::map<std::string, std::string>& params) const {
  return URL{cfg_.Schema, cfg_.Host.empty() ? std::string(DefaultAddress(service)) : cfg_.Host, std::move(path),
             EncodeQuery(params)};
}

Result<client::Token> client::Authorize(const ctx::Context& ctx, Headers& headers, const std::string& project,
                                        Defaults defaults) {
  auto token = FindToken(ctx, project);
  if (!token) return token;
  for (const auto& [name, value] : headers_) {
    if (defaults == Defaults::kClientWins) {
      headers[name] = value;
    } else {
      headers.try_emplace(name, value);
    }
  }
  headers[std::string(kAuthorization)] = fmt::format("{} {}", (*token)->TokenType, (*token)->AccessToken);
  return token;
}

Result<Response> client::Send(const ctx::Context& ctx, std::string_view method, const URL& url, const Headers& headers,
                              const json::Value* data, Target result, std::chrono::milliseconds timeout) {
  // The exchange is bounded by the client's own limit only: a job's
  // deadline does not cut a slow platform answer short (rendering and the
  // user query run past it by design). The context bounds the token read.
  auto body = EncodeBody(data);
  if (!body) return std::unexpected(body.error());
  Request req{std::string(method), url.String(), {}, std::move(*body), timeout};
  // Names go out in canonical form; of two names that differ only in case,
  // the later in the map's order wins.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  if (!canonical.contains("Accept")) {
    if (auto ct = canonical.find("Content-Type"); ct != canonical.end() && NamesJSON(ct->second)) {
      canonical["Accept"] = ct->second;
    }
  }
  req.headers.assign(canonical.begin(), canonical.end());
  auto resp = transport_.Exchange(req);
  if (!resp) return resp;
  if (auto s = DecodeSuccess(*resp, result); !s) return std::unexpected(s.error());
  return resp;
}

Result<Response> client::Do(const ctx::Context& ctx, std::string_view method, const URL& url, Headers& headers,
                            const json::Value* data, Target result, Defaults defaults) {
  auto [it, added] = headers.try_emplace(std::string(kProjectHeader), "default");
  const std::string project = it->second;
  auto token = Authorize(ctx, headers, project, defaults);
  if (!token) return std::unexpected(token.error());
  auto resp = Send(ctx, method, url, headers, data, result, std::chrono::seconds(cfg_.Timeout));
  // The platform no longer takes this token (rotated, revoked): the next
  // call reads Redis again instead of sending it until it expires.
  if (resp && resp->StatusCode == 401) Drop(project, *token);
  return resp;
}

Status client::Plain(const ctx::Context& ctx, std::string_view method, const URL& url, Headers& headers,
                     const json::Value* data, Target result) {
  auto resp = Do(ctx, method, url, headers, data, result);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {};
  return std::unexpected(errors::New(TrimSpace(resp->Body)));
}

// The verbs, each in its plain form and its response form.
#define API_VERB(Name, METHOD)                                                                                    \
  Status client::Name(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) {                 \
    return Plain(ctx, METHOD, url, headers, nullptr, result);                                                     \
  }                                                                                                               \
  Result<Response> client::Name##Resp(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) { \
    return Do(ctx, METHOD, url, headers, nullptr, result);                                                        \
  }
#define API_VERB_WITH_BODY(Name, METHOD)                                                                  \
  Status client::Name(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data, \
                      Target result) {                                                                    \
    return Plain(ctx, METHOD, url, headers, &data, result);                                               \
  }                                                                                                       \
  Result<Response> client::Name##Resp(const ctx::Context& ctx, const URL& url, Headers& headers,          \
                                      const json::Value& data, Target result) {                           \
    return Do(ctx, METHOD, url, headers, &data, result);                                                  \
  }

API_VERB(Get, "GET")
API_VERB_WITH_BODY(Post, "POST")
API_VERB_WITH_BODY(Put, "PUT")
API_VERB_WITH_BODY(Patch, "PATCH")
API_VERB(Delete, "DELETE")

#undef API_VERB
#undef API_VERB_WITH_BODY

Result<std::string> client::DriverConfig(const ctx::Context& ctx, Headers& headers, std::string_view driverId,
                                         std::string_view serviceId) {
  URL url = MakeURL(Service::kDriver,
                    fmt::format("driver/driver/{}/{}/config", PathSegment(driverId), PathSegment(serviceId)), {});
  auto resp = Do(ctx, "GET", url, headers, nullptr, nullptr, Defaults::kClientWins);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return errors::Failf("请求状态:{},响应:{}", resp->StatusCode, TrimSpace(resp->Body));
  return std::move(resp->Body);
}

CodeStatus client::FindProjectQuery(const ctx::Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                    const json::Value& query, Target result) {
  constexpr std::string_view kBaseToken = "baseToken";
  auto url = QueryURL(Service::kProject, "spm/project", query);
  if (!url) return {400, std::unexpected(url.error())};
  auto token = FindToken(ctx, std::string(kBaseToken));
  if (!token) {
    if (token.error().IsNil()) return {200, {}};
    return {400, std::unexpected(token.error())};
  }
  headers[std::string(kAuthorization)] = fmt::format("{} {}", (*token)->TokenType, (*token)->AccessToken);
  // A zero limit would let a stalled service hold the caller for ever; the
  // configured limit applies instead.
  if (timeout.count() <= 0) timeout = std::chrono::seconds(cfg_.Timeout);
  auto resp = Send(ctx, "GET", *url, headers, nullptr, result, timeout);
  if (!resp) return {500, std::unexpected(resp.error())};
  if (resp->StatusCode == 401) Drop(std::string(kBaseToken), *token);
  if (resp->StatusCode == 200) return {200, {}};
  return {resp->StatusCode, std::unexpected(errors::New(TrimSpace(resp->Body)))};
}

CodeStatus client::FindFlowTaskById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result) {
  URL url = MakeURL(Service::kFlow, "flow/flowTask/" + PathSegment(id), {});
  auto resp = Do(ctx, "GET", url, headers, nullptr, result);
  if (!resp) return {400, std::unexpected(resp.error())};
  if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {resp->StatusCode, {}};
  return {resp->StatusCode, std::unexpected(errors::New(TrimSpace(resp->Body)))};
}

Result<Response> client::DataSourceProxy(const ctx::Context& ctx, Headers& headers, std::string_view opName,
                                         const json::Value& data) {
  URL url = MakeURL(Service::kDataSource, "/ds/p/" + PathSegment(opName), {});
  // Bounded by the configured limit like every other exchange, so that a
  // stalled data source cannot hold the caller for ever.
  auto resp = Do(ctx, "POST", url, headers, &data, nullptr);
  if (!resp) return resp;
  if (resp->StatusCode < 400) return resp;
  return std::unexpected(errors::New(TrimSpace(resp->Body)));
}

}  // namespace api
