// The client record behind api::Client; shared by client.cc (tokens, the
// verbs) and catalogue.cc (the resource members). Internal to service/api.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/api/client.h"
#include "service/api/transport.h"
#include "service/api/url.h"

namespace api {

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg);

  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  Status Get(const URL& url, Headers& headers, json::Value* result) override;
  Result<Response> GetResp(const URL& url, Headers& headers, json::Value* result) override;
  Status Post(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Result<Response> PostResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Status Put(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Result<Response> PutResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Status Patch(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Result<Response> PatchResp(const URL& url, Headers& headers, const json::Value& data, json::Value* result) override;
  Status Delete(const URL& url, Headers& headers, json::Value* result) override;
  Result<Response> DeleteResp(const URL& url, Headers& headers, json::Value* result) override;

  CodeStatus FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) override;

  Result<std::string> DriverConfig(Headers& headers, std::string_view driverId, std::string_view serviceId) override;
  CodeStatus FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout, const json::Value& query,
                              json::Value* result) override;
  Result<Response> DataSourceProxy(Headers& headers, std::string_view opName, const json::Value& data) override;

 private:
  // How the client's default headers meet the caller's.
  enum class Defaults { kCallerWins, kClientWins, kNone };

  URL MakeURL(Service service, std::string path, const std::map<std::string, std::string>& params) const override;

  // Steps shared by every request: the project ("default" when the map has
  // none), its token, the default headers and Authorization.
  Status Authorize(Headers& headers, const std::string& project, Defaults defaults);
  Status Authorize(Headers& headers, Defaults defaults);
  // Sends one request with the completed headers; decodes the body into
  // `result` by the success rules.
  Result<Response> Send(std::string_view method, const URL& url, const Headers& headers, const json::Value* data,
                        json::Value* result, std::chrono::milliseconds timeout);
  // Authorize, then Send with the configured time limit.
  Result<Response> Do(std::string_view method, const URL& url, Headers& headers, const json::Value* data,
                      json::Value* result);
  // Do, then the plain verbs' status rule (200-204).
  Status Plain(std::string_view method, const URL& url, Headers& headers, const json::Value* data,
               json::Value* result);

  std::mutex mu_;  // guards tokens_
  std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Config cfg_;
  std::unordered_map<std::string, std::shared_ptr<const AuthToken>> tokens_;
  Transport transport_;
};

// `s` without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace api
