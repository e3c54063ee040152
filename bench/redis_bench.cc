// The Redis client's handling of large and hostile replies.
//
//   ./build/bench/bench_redis
//
// BM_ClusterSlots/R/N/W: reading a CLUSTER SLOTS reply of R ranges over N
// nodes into the slot map (the reply is built beforehand, no server
// involved). W=1: range i holds slot i mod 16384 alone; W=0: every range
// claims all 16384 slots (a hostile map). Time per reply; a map over the
// node index's capacity is refused, which the label says.
// BM_LargeReply/K/S: one command answered by a peer on 127.0.0.1 with a
// reply that is really sent whole: K=0 a bulk string of S MiB, K=1 an array
// of S thousand integers. peak_rss_MB is how far the process's peak
// resident memory rose above what it held before the command (the peak is
// reset before each command); the label says whether the reply was read or
// refused.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/cluster.h"
#include "tests/support/redis_peer.h"

namespace {

using namespace std::chrono_literals;
using redisdb::Reply;
using testsupport::ArrayReply;
using testsupport::IntegerReply;
using testsupport::TextReply;

Reply SlotsReply(int64_t ranges, int64_t nodes, bool one_slot) {
  std::vector<Reply> out;
  out.reserve(ranges);
  for (int64_t i = 0; i < ranges; ++i) {
    int64_t n = i % nodes;
    int64_t slot = i % redisdb::kSlots;
    std::string host = fmt::format("10.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255);
    out.push_back(ArrayReply({IntegerReply(one_slot ? slot : 0), IntegerReply(one_slot ? slot : redisdb::kSlots - 1),
                              ArrayReply({TextReply(host), IntegerReply(6379), TextReply("id")})}));
  }
  return ArrayReply(std::move(out));
}

void BM_ClusterSlots(benchmark::State& state) {
  Reply reply = SlotsReply(state.range(0), state.range(1), state.range(2) == 1);
  bool refused = false;
  for (auto _ : state) {
    auto m = redisdb::ParseClusterSlots(reply, "127.0.0.1:7000");
    refused = !m;
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(refused ? "refused" : "read");
}

long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_LargeReply(benchmark::State& state) {
  const bool bulk = state.range(0) == 0;
  const int64_t size = state.range(1);
  testsupport::RedisPeer peer([&](const std::vector<std::string>&) {
    testsupport::RedisPeer::Answer a;
    if (bulk) {
      a.unit = std::string(1 << 16, 'x');
      a.repeat = static_cast<uint64_t>(size) * 16;  // 64 KiB units
      a.head = fmt::format("${}\r\n", a.repeat * a.unit.size());
      a.tail = "\r\n";
    } else {
      a.unit = ":1\r\n";
      a.repeat = static_cast<uint64_t>(size) * 1000;
      a.head = fmt::format("*{}\r\n", a.repeat);
    }
    return a;
  });
  redisdb::RedisClient client(peer.addr(), {});
  bool read = false;
  double peak_mb = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    long before = StatusKB("VmRSS");
    auto r = client.Do(ctx::Context::WithTimeout(60s), {"GET", "k"});
    peak_mb = static_cast<double>(StatusKB("VmHWM") - before) / 1024.0;
    read = r.has_value();
    if (!read) state.SetLabel(r.error().message().substr(0, 120));
  }
  state.counters["peak_rss_MB"] = peak_mb;
  if (read) state.SetLabel("read");
}

BENCHMARK(BM_ClusterSlots)
    ->Args({2000, 400, 1})
    ->Args({16384, 4000, 1})
    ->Args({16384, 16384, 1})
    ->Args({50000, 10000, 1})
    ->Args({50000, 10000, 0})
    ->Args({200000, 32768, 1})
    ->Args({200000, 40000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeReply)
    ->Args({0, 32})
    ->Args({0, 256})
    ->Args({1, 500})
    ->Args({1, 2000})
    ->Args({0, 1024})
    ->Args({1, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
