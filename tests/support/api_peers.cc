#include "tests/support/api_peers.h"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace testsupport {

// Until the Redis client is built, tokens live in a map behind the same
// interface; only the commands the API client sends are served.
struct ApiPeers::RedisServer {};

namespace {

class MemoryRedis final : public redisdb::Client {
 public:
  errors::Result<std::string> HGet(const ctx::Context&, const std::string& key, const std::string& field) override {
    std::lock_guard lock(mu_);
    auto it = hashes_[key].find(field);
    if (it == hashes_[key].end()) return errors::Fail(std::string(redisdb::kNil));
    return it->second;
  }
  errors::Result<int64_t> HSet(const ctx::Context&, const std::string& key, const redisdb::FieldValues& values) override {
    std::lock_guard lock(mu_);
    for (const auto& [f, v] : values) hashes_[key][f] = v;
    return static_cast<int64_t>(values.size());
  }
  errors::Result<int64_t> HDel(const ctx::Context&, const std::string& key, const std::vector<std::string>& fields) override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& f : fields) n += static_cast<int64_t>(hashes_[key].erase(f));
    return n;
  }
  errors::Result<int64_t> Del(const ctx::Context&, const std::vector<std::string>&) override { return Unsupported(); }
  errors::Result<int64_t> Exists(const ctx::Context&, const std::vector<std::string>&) override { return Unsupported(); }
  errors::Result<std::string> Get(const ctx::Context&, const std::string&) override { return Unsupported(); }
  errors::Result<std::map<std::string, std::string>> HGetAll(const ctx::Context&, const std::string&) override {
    return Unsupported();
  }
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const ctx::Context&, const std::string&,
                                                                const std::vector<std::string>&) override {
    return Unsupported();
  }
  errors::Result<bool> HMSet(const ctx::Context&, const std::string&, const redisdb::FieldValues&) override {
    return Unsupported();
  }
  errors::Result<bool> HSetNX(const ctx::Context&, const std::string&, const std::string&, const std::string&) override {
    return Unsupported();
  }
  std::unique_ptr<redisdb::Pipeline> NewPipeline() override { return nullptr; }
  errors::Result<std::string> Set(const ctx::Context&, const std::string&, const std::string&,
                                  std::chrono::milliseconds) override {
    return Unsupported();
  }
  errors::Result<bool> SetNX(const ctx::Context&, const std::string&, const std::string&,
                             std::chrono::milliseconds) override {
    return Unsupported();
  }
  std::unique_ptr<redisdb::Pipeline> NewTxPipeline() override { return nullptr; }
  errors::Result<redisdb::Reply> Do(const ctx::Context&, std::vector<std::string>) override { return Unsupported(); }

 private:
  static std::unexpected<errors::Error> Unsupported() { return errors::Fail("unsupported"); }
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> hashes_;
};

}  // namespace

ApiPeers::ApiPeers(int64_t timeout_s) : redis_(std::make_shared<MemoryRedis>()) {
  cfg_.Host = platform_.host();
  cfg_.Timeout = timeout_s;
  client_ = api::NewClient(redis_, cfg_);
}

ApiPeers::~ApiPeers() = default;

api::Config ApiPeers::config() const { return cfg_; }

void ApiPeers::SetTokenText(const std::string& project, const std::string& text) {
  auto r = redis_->HSet(ctx::Context::Background(), "authToken", {{project, text}});
  if (!r) throw std::runtime_error("HSET authToken: " + r.error().message());
}

void ApiPeers::SetToken(const std::string& project, const std::string& access_token, int64_t ttl_s,
                        const std::string& type) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  SetTokenText(project, fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", type, now + ttl_s,
                                    access_token));
}

void ApiPeers::DeleteToken(const std::string& project) {
  auto r = redis_->HDel(ctx::Context::Background(), "authToken", {project});
  if (!r) throw std::runtime_error("HDEL authToken: " + r.error().message());
}

}  // namespace testsupport
