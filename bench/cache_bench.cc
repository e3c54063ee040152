// Settings reads through the Redis mirror, against a real redis-server (one
// node) and a real three-master cluster, both started here on 127.0.0.1.
//
//   ./build/bench/bench_cache
//
// BM_SettingHit: the project's "setting" hash exists; one read is one
// HGETALL, the decoding of the cached record and its re-encoding.
// BM_SettingMiss: the hash is absent (a new project each time); one read is
// the HGETALL, the table load (an in-memory table of one settings document
// here, so the figure is the Redis side of a miss: HSETNX of the lock and
// HMSET of the record) and the encoding. items_per_second is reads per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "service/init/cache/entity/setting.h"
#include "service/init/cache/mirror.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;

const char* kSetting =
    R"({"id":"s1","name":"settings","email":{"host":"smtp.example.com","port":465,"from":"alarm@example.com","password":"pw"},)"
    R"("warning":{"warnTag":true,"audio":"a.mp3"},"loginLimit":{"count":5,"type":"lock"}})";

std::shared_ptr<redisdb::Client> Client(int64_t kind) {
  static testsupport::RedisServer* server = nullptr;
  static testsupport::RedisCluster* cluster = nullptr;
  static std::shared_ptr<redisdb::Client> clients[2];
  if (!clients[kind]) {
    config::Redis cfg;
    if (kind == 0) {
      if (!server) server = new testsupport::RedisServer();
      cfg = {"single", {server->addr()}, server->password(), 0};
    } else {
      if (!cluster) cluster = new testsupport::RedisCluster();
      cfg = {"cluster", cluster->addrs(), cluster->password(), 0};
    }
    auto opened = redisdb::NewRedisDB(cfg);
    if (!opened) throw std::runtime_error(opened.error().message());
    clients[kind] = opened->client;
  }
  return clients[kind];
}

void BM_SettingHit(benchmark::State& state) {
  auto rdb = Client(state.range(0));
  auto ctx = ctx::Context::WithTimeout(600s);
  (void)rdb->HSet(ctx, "bench-hit/setting", {{"s1", kSetting}});
  cache::Loader none = [] { return errors::Result<json::Value>(json::Value::array()); };
  for (auto _ : state) {
    auto text = cache::ReadThrough(ctx, *rdb, "bench-hit", "setting", none);
    entity::Setting s;
    if (!text || !json::UnmarshalInto(*text, s)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "single node" : "cluster");
}

void BM_SettingMiss(benchmark::State& state) {
  auto rdb = Client(state.range(0));
  auto ctx = ctx::Context::WithTimeout(600s);
  json::Value table = json::Value::array({*json::Unmarshal(kSetting)});
  cache::Loader load = [&] { return errors::Result<json::Value>(table); };
  static std::atomic<int64_t> run{0};
  std::string prefix = "bench-miss-" + std::to_string(run++) + "-";
  int64_t n = 0;
  for (auto _ : state) {
    auto text = cache::ReadThrough(ctx, *rdb, prefix + std::to_string(n++), "setting", load);
    entity::Setting s;
    if (!text || !json::UnmarshalInto(*text, s)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "single node" : "cluster");
}

BENCHMARK(BM_SettingHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingMiss)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
