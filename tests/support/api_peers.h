// The API client's peers for the tests: the platform stand-in on loopback,
// a redis-server of its own holding the access tokens in "authToken", and a
// client built over both with `Host` pointing at the stand-in.
#pragma once

#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/http_stand_in.h"

namespace testsupport {

class ApiPeers {
 public:
  // `timeout_s` is the client's Timeout.
  explicit ApiPeers(int64_t timeout_s = 5);
  ~ApiPeers();

  HttpStandIn& platform() { return platform_; }
  redisdb::Client& redis() { return *redis_; }
  std::shared_ptr<redisdb::Client> redis_ptr() { return redis_; }
  api::Client& client() { return *client_; }
  std::shared_ptr<api::Client> client_ptr() { return client_; }
  api::Config config() const;

  // Writes field `project` of "authToken" as it is given.
  void SetTokenText(const std::string& project, const std::string& text);
  // Writes a well-formed token; expiresAt = now + `ttl_s`.
  void SetToken(const std::string& project, const std::string& access_token, int64_t ttl_s = 3600,
                const std::string& type = "Bearer");
  void DeleteToken(const std::string& project);
  // Kills the Redis server: every later read fails.
  void KillRedis();

 private:
  struct Store;
  HttpStandIn platform_;
  std::unique_ptr<Store> server_;
  std::shared_ptr<redisdb::Client> redis_;
  api::Config cfg_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace testsupport
