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
// HMSET of the record) and the encoding.
// BM_SettingReadThrough: a whole miss with the table in MongoDB (a FerretDB
// server started here): HGETALL, the aggregation, HSETNX, HMSET; the mirror
// and its lock are removed between reads, outside the timing.
// items_per_second is reads per second (wall time; the servers share the
// core the benchmark is pinned to).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "service/init/cache/entity/setting.h"
#include "service/init/cache/mirror.h"
#include "service/init/cache/setting/setting.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/ferretdb.h"
#include "tests/support/redis.h"

namespace {

using namespace std::chrono_literals;

const char* kSetting =
    R"({"id":"s1","name":"settings","email":{"host":"smtp.example.com","port":465,"from":"alarm@example.com","password":"pw"},)"
    R"("warning":{"warnTag":true,"audio":"a.mp3"},"loginLimit":{"count":5,"type":"lock"}})";

std::shared_ptr<redisdb::Client> Client(int64_t kind) {
  static std::shared_ptr<redisdb::Client> clients[2];
  if (!clients[kind]) {
    auto opened = redisdb::NewRedisDB(testsupport::RedisKindTest::Config(kind == 0 ? "single" : "cluster"));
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

void BM_SettingReadThrough(benchmark::State& state) {
  static std::unique_ptr<testsupport::FerretDB> ferret = testsupport::StartFerretDB();
  static std::shared_ptr<mongodb::Client> mongo = [] {
    config::Mongo cfg;
    cfg.Addr = ferret->uri();
    auto opened = mongodb::NewMongoDB(cfg);
    if (!opened) throw std::runtime_error(opened.error().message());
    return opened->client;
  }();
  auto rdb = Client(state.range(0));
  auto ctx = ctx::Context::WithTimeout(600s);
  static bool seeded = false;
  if (!seeded) {
    (void)mongodb::SaveOne(ctx, mongodb::Collection{mongo, "benchdb", "setting"}, *json::Unmarshal(kSetting));
    seeded = true;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)rdb->Del(ctx, {"benchdb/setting", "benchdb/setting/lock"});
    state.ResumeTiming();
    entity::Setting s;
    if (!setting::Get(ctx, *rdb, mongo, "benchdb", s)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "single node" : "cluster");
}

BENCHMARK(BM_SettingHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SettingMiss)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SettingReadThrough)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
