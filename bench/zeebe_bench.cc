// One command to the engine as a handler thread sends it: a blocking
// CompleteJob over the client's channel to the gateway double on loopback.
//
//   ./build/bench/bench_zeebe
//
// Time is the round trip; the counter thread_cpu_us is the CPU the calling
// thread spends per command (gRPC's own threads and the double are not in
// it). The double refuses the unknown key, which costs it what an accepted
// command costs.
#include <time.h>

#include <benchmark/benchmark.h>

#include "service/init/zeebe/zeebe.h"
#include "tools/gateway/double.h"

namespace {

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_CompleteJob(benchmark::State& state) {
  gatewaydouble::Gateway gateway;
  auto client = zeebe::NewZeebe({gateway.address(), true});
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  auto& engine = *client->first;
  (void)engine.CompleteJob(1, "{}");  // connects
  const double cpu_before = ThreadCpuMicros();
  int64_t key = 2;
  for (auto _ : state) benchmark::DoNotOptimize(engine.CompleteJob(key++, R"({"sent":true})"));
  state.counters["thread_cpu_us"] = (ThreadCpuMicros() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CompleteJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
