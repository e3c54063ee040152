/*
 * Starts a Redis server, connects to it and builds the API client over that connection, then lets
 * tests write, replace or remove the tokens kept there. Failed set-up or token writes throw, so a
 * test cannot go on with state it did not get.
 */
#include "tests/support/api_peers.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/redis.h"

namespace testsupport {

struct ApiPeers::Store {
  testsupport::RedisServer server;
  cleanup::Func cleanup;
};

ApiPeers::ApiPeers(int64_t timeout_s) : server_(std::make_unique<Store>()) {
  auto opened = redisdb::NewRedisDB({"single", {server_->server.addr()}, server_->server.password(), 4});
  if (!opened) throw std::runtime_error("redis: " + opened.error().message());
  redis_ = opened->client;
  server_->cleanup = opened->cleanup;
  // Host and Timeout must be set before the client is built from this configuration.
  cfg_.Host = platform_.host();
  cfg_.Timeout = timeout_s;
  client_ = api::NewClient(redis_, cfg_);
}

// Users go before what they use: the client, this reference to Redis, then the connection's
// cleanup. The server itself outlives this body, as members are destroyed after it.
ApiPeers::~ApiPeers() {
  client_.reset();
  redis_.reset();
  cleanup::Run(server_->cleanup);
}

void ApiPeers::KillRedis() { server_->server.Kill(); }

api::Config ApiPeers::config() const { return cfg_; }

void ApiPeers::SetTokenText(const std::string& project, const std::string& text) {
  auto r = redis_->HSet(ctx::Context::Background(), "authToken", {{project, text}});
  if (!r) throw std::runtime_error("HSET authToken: " + r.error().message());
}

// A negative `ttl_s` writes a token that has already expired. Values go into the JSON unescaped,
// so they must hold no quotes or backslashes.
void ApiPeers::SetToken(const std::string& project, const std::string& access_token, int64_t ttl_s,
                        const std::string& type) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  SetTokenText(project, fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", type, now + ttl_s,
                                    access_token));
}

void ApiPeers::DeleteToken(const std::string& project) {
  auto r = redis_->HDel(ctx::Context::Background(), "authToken", {project});
  if (!r) throw std::runtime_error("HDEL authToken: " + r.error().message());
}

}  // namespace testsupport
