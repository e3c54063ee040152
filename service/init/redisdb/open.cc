// NewRedisDB (redisdb.h): the one place that knows both kinds of client, so
// that the interface itself depends on neither.
#include "service/init/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/cluster.h"
#include "service/logger/logger.h"
#include "service/util/formatx/ascii.h"

namespace redisdb {

errors::Result<Opened> NewRedisDB(const config::Redis& cfg) {
  const std::string type = formatx::AsciiUpper(cfg.Type);
  Options o;
  o.password = cfg.Password;
  o.pool_size = cfg.PoolSize > 0 && cfg.PoolSize < 1'000'000 ? static_cast<int>(cfg.PoolSize) : 0;

  std::vector<std::string> addrs;
  for (const auto& a : cfg.Addrs) {
    if (!a.empty()) addrs.push_back(a);
  }

  std::shared_ptr<CommandClient> client;
  if (type == "CLUSTER") {
    client = std::make_shared<RedisClusterClient>(addrs, o);
  } else {
    client = std::make_shared<RedisClient>(addrs.empty() ? std::string() : addrs.front(), o);
  }
  cleanup::Func clean = [client] {
    if (auto s = client->Close(); !s) logger::Errorf("redis close error: {}", s.error().message());
  };

  errors::Status ping;
  if (addrs.empty()) {
    // Nothing to connect to: say so, in the words of a failed PING, rather
    // than guessing a default server.
    ping = errors::Fail("redis: no address configured (redis.addrs is empty)");
  } else {
    auto r = client->Do(ctx::Context::Background(), {"PING"});
    if (!r) ping = std::unexpected(r.error());
  }
  if (!ping) {
    return std::unexpected(errors::Error(fmt::format("Redis客户端Ping错误: {}", ping.error().Detailed())));
  }
  return Opened{client, std::move(clean)};
}

}  // namespace redisdb
