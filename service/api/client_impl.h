// The client record behind api::Client; shared by client.cc (tokens, the
// verbs) and catalogue.cc (the resource members). Internal to service/api.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "service/api/client.h"
#include "service/api/transport.h"
#include "service/api/url.h"
#include "service/util/sync/mutex.h"

namespace api {

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg);

  Result<std::shared_ptr<const AuthToken>> FindToken(const ctx::Context& ctx, const std::string& project) override;

  Status Get(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) override;
  Result<Response> GetResp(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) override;
  Status Post(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
              Target result) override;
  Result<Response> PostResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                            Target result) override;
  Status Put(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
             Target result) override;
  Result<Response> PutResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                           Target result) override;
  Status Patch(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
               Target result) override;
  Result<Response> PatchResp(const ctx::Context& ctx, const URL& url, Headers& headers, const json::Value& data,
                             Target result) override;
  Status Delete(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) override;
  Result<Response> DeleteResp(const ctx::Context& ctx, const URL& url, Headers& headers, Target result) override;

  CodeStatus FindFlowTaskById(const ctx::Context& ctx, Headers& headers, std::string_view id, Target result) override;

  Result<std::string> DriverConfig(const ctx::Context& ctx, Headers& headers, std::string_view driverId,
                                   std::string_view serviceId) override;
  CodeStatus FindProjectQuery(const ctx::Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                              const json::Value& query, Target result) override;
  Result<Response> DataSourceProxy(const ctx::Context& ctx, Headers& headers, std::string_view opName,
                                   const json::Value& data) override;

 private:
  using Token = std::shared_ptr<const AuthToken>;

  // How the client's default headers meet the caller's.
  enum class Defaults { kCallerWins, kClientWins };

  // One read of a project's token from Redis, awaited by the callers that
  // missed the same project meanwhile. Guarded by mu_.
  struct Flight {
    bool done = false;
    // The outcome holds for the waiters too; false when the read got no
    // answer from Redis (the reader's own deadline, Redis away), so that a
    // waiter with time left reads instead.
    bool shared = false;
    Result<Token> outcome = Token();
  };

  // A project's entry in the token table. Guarded by mu_.
  struct Slot {
    Token token;                     // the cached token; null: none
    std::shared_ptr<Flight> flight;  // the read in progress; null: none
  };

  URL MakeURL(Service service, std::string path, const std::map<std::string, std::string>& params) const override;

  // Reads the project's token from Redis and decodes it; no lock held.
  // `answered`: Redis replied (a value or no field), whatever the outcome.
  Result<Token> ReadToken(const ctx::Context& ctx, const std::string& project, bool& answered) EMAIL_EXCLUDES(mu_);
  // Ends `flight`, the read for `project`, with `outcome` (for its waiters
  // too when `shared`): a token is cached unless the cached one expires
  // later, which is then the outcome.
  Result<Token> Land(const std::string& project, const std::shared_ptr<Flight>& flight, Result<Token> outcome,
                     bool shared) EMAIL_EXCLUDES(mu_);
  // Drops `token` from the cache when it is still the project's: the
  // platform refused it.
  void Drop(const std::string& project, const Token& token) EMAIL_EXCLUDES(mu_);

  // Steps shared by every request: the project ("default" when the map has
  // none), its token, the default headers and Authorization. Returns the
  // token sent.
  Result<Token> Authorize(const ctx::Context& ctx, Headers& headers, const std::string& project, Defaults defaults);
  // Sends one request with the completed headers, ending by the nearer of
  // `timeout` and the context's deadline; decodes the body into `result`
  // by the success rules.
  Result<Response> Send(const ctx::Context& ctx, std::string_view method, const URL& url, const Headers& headers,
                        const json::Value* data, Target result, std::chrono::milliseconds timeout);
  // Authorize for the map's project, then Send with the configured time
  // limit; a 401 answer drops the token it carried.
  Result<Response> Do(const ctx::Context& ctx, std::string_view method, const URL& url, Headers& headers,
                      const json::Value* data, Target result, Defaults defaults = Defaults::kCallerWins);
  // Do, then the plain verbs' status rule (200-204).
  Status Plain(const ctx::Context& ctx, std::string_view method, const URL& url, Headers& headers,
               const json::Value* data, Target result);

  syncx::Mutex mu_;        // never held while Redis or the platform is asked
  syncx::CondVar landed_;  // a Flight ended
  std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Config cfg_;
  std::unordered_map<std::string, Slot> tokens_ EMAIL_GUARDED_BY(mu_);
  Transport transport_;
};

// `s` without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace api
