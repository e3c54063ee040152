/*
 * Probes the platform over HTTP and turns the outcome into a finding that holds a verdict and one
 * text to print. Without a project a bare transport is enough, and an answer of whatever status
 * passes; with one, the token lookup must succeed before the user query is sent, and the query's
 * status decides. Both paths build their address from the same scheme and host defaults, so the
 * address shown is the one asked.
 */
#include "internal/app/check_platform.h"

#include <ctime>

#include <fmt/format.h>

#include "service/api/transport.h"
#include "service/api/url.h"

namespace app {
namespace {

// Works on a copy, in whole seconds: with a bound of 10 s, a timeout of 30 or 0 becomes 10, while
// 5 stays.
api::Config Bounded(api::Config cfg, std::chrono::milliseconds bound) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  if (cfg.Timeout <= 0 || cfg.Timeout > seconds) cfg.Timeout = seconds;
  return cfg;
}

std::string Scheme(const api::Config& cfg) { return cfg.Schema.empty() ? "http" : cfg.Schema; }

std::string Host(const api::Config& cfg) {
  return cfg.Host.empty() ? std::string(api::DefaultAddress(api::Service::kCore)) : cfg.Host;
}

}  // namespace

std::string PlatformAddress(const api::Config& cfg) { return Scheme(cfg) + "://" + Host(cfg); }

PlatformFinding ReachPlatform(const api::Config& cfg, std::chrono::milliseconds bound) {
  api::Transport transport;
  auto answer = transport.Exchange(api::Request{
      .method = "GET", .url = PlatformAddress(cfg) + "/", .headers = {}, .body = std::nullopt, .timeout = bound});
  if (!answer) return {false, answer.error().message()};
  return {true, fmt::format("answered HTTP {} (name a project with --check-project to try its access token)",
                            answer->StatusCode)};
}

PlatformFinding CheckProjectOnPlatform(const api::Config& cfg, std::shared_ptr<redisdb::Client> redis,
                                       const std::string& project, std::chrono::milliseconds bound) {
  std::shared_ptr<api::Client> client = api::NewClient(std::move(redis), Bounded(cfg, bound));
  // One context serves both the token lookup and the query, so time spent on the first is taken
  // from the second.
  const ctx::Context ctx = ctx::Context::WithTimeout(bound);
  auto token = client->FindToken(ctx, project);
  if (!token) {
    if (token.error().IsNil()) {
      return {false, fmt::format("project {:?} has no access token: the Redis hash authToken has no field {:?}; its "
                                 "jobs fail with \"处理结果错误,redis: nil\"",
                                 project, project)};
    }
    return {false, token.error().message()};
  }
  std::string expiry;
  // A past expiry does not end the step: the query still goes out, and the note is added to the
  // refusal or success text.
  if (const int64_t at = (*token)->ExpiresAt; at < static_cast<int64_t>(std::time(nullptr))) {
    expiry = fmt::format(", though it expired at {} (Unix time)", at);
  }
  api::Headers headers{{"x-request-project", project}};
  const api::URL url{Scheme(cfg), Host(cfg), "core/user", api::EncodeQuery({{"query", R"({"limit":1})"}})};
  auto answer = client->GetResp(ctx, url, headers, nullptr);
  if (!answer) return {false, answer.error().message()};
  const int status = answer->StatusCode;
  if (status == 401 || status == 403) {
    return {false, fmt::format("the platform refused project {:?}'s access token{}: HTTP {} for the user query",
                               project, expiry, status)};
  }
  // 204 passes, while 206 or a redirect such as 302 fails.
  if (status < 200 || status > 204) return {false, fmt::format("HTTP {} for the user query", status)};
  return {true, fmt::format("access token of project {:?} found{}; the user query answered HTTP {}", project, expiry,
                            status)};
}

}  // namespace app
