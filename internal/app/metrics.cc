#include <chrono>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "internal/app/steps.h"
#include "service/init/zeebe/worker.h"
#include "service/metrics/metrics.h"

namespace app {
namespace {

// How long one readiness check waits for the peers' answers.
constexpr auto kReadyBound = std::chrono::seconds(1);

// Why the gateway does not count as reachable; empty when it does. An
// activation call long-polls for up to 10 s: while one is open, an
// established connection stands for its answer.
std::string GatewayProblem(const zeebe::Client& zbc, const bll::Email& email) {
  std::shared_ptr<const zeebe::JobWorker> worker = email.Worker();
  switch (worker ? worker->gateway_contact() : zeebe::GatewayContact::kUnknown) {
    case zeebe::GatewayContact::kReached: return "";
    case zeebe::GatewayContact::kUnknown:
      return zbc.Connected() ? "" : "gateway: no activation call has reached it yet";
    case zeebe::GatewayContact::kUnreachable:
      return zbc.Connected() ? "" : "gateway: the last activation call did not reach it";
  }
  return "";
}

}  // namespace

errors::Result<std::shared_ptr<metrics::Server>> InitMetrics(const std::string& version) {
  const std::string& addr = config::C().Metrics.Addr;
  if (addr.empty()) return std::shared_ptr<metrics::Server>();
  auto address = metrics::ParseAddress(addr);
  if (!address) return errors::Failf("metrics.addr {:?}: {}", addr, address.error().message());
  metrics::Enable(version);
  auto server = metrics::Server::Listen(*address);
  if (!server) return errors::Failf("metrics.addr {:?}: {}", addr, server.error().message());
  return std::shared_ptr<metrics::Server>(std::move(*server));
}

void ServeReadiness(metrics::Server& server, const Injector& injector) {
  std::shared_ptr<bll::Email> email = injector.EmailBll;
  std::shared_ptr<zeebe::Client> zbc = email->ZbcClient;
  std::shared_ptr<redisdb::Client> rdb = injector.RedisDB;
  std::shared_ptr<mongodb::Client> mongo = injector.MongoDB;
  auto redis_probe = std::make_shared<metrics::Probe>("redis", [rdb] {
    auto reply = rdb->Do(ctx::Context::WithTimeout(kReadyBound), {"PING"});
    if (!reply) return errors::Status(std::unexpected(reply.error()));
    if (reply->type == redisdb::Reply::Type::kError) return errors::Status(errors::Fail(reply->str));
    return errors::Status();
  });
  auto mongo_probe = std::make_shared<metrics::Probe>(
      "mongodb", [mongo] { return mongo->Ping(ctx::Context::WithTimeout(kReadyBound)); });
  metrics::ReadyCheck check = [email, zbc, redis_probe, mongo_probe]() -> std::string {
    // Both pings run at once; the check waits for them together.
    auto redis_ticket = redis_probe->Begin();
    auto mongo_ticket = mongo_probe->Begin();
    const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
    std::string redis = redis_probe->Wait(redis_ticket, deadline);
    std::string mongo = mongo_probe->Wait(mongo_ticket, deadline);
    if (std::string gateway = GatewayProblem(*zbc, *email); !gateway.empty()) return gateway;
    if (!redis.empty()) return redis;
    return mongo;
  };
  server.SetReadyCheck(check);
  server.SetAliveCheck([email] { return email->LoopAlive(); });
  // The same answers as gauges, for alerts that need no probe of their own.
  metrics::SetHealth(check, [zbc, email] { return GatewayProblem(*zbc, *email).empty(); });
}

}  // namespace app
