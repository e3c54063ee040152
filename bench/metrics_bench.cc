// What the metrics cost the job path: the hooks one successful job calls
// (one activation, the frame's completion with its duration, one SMTP
// exchange, one script evaluation, one API request, one settings read),
// first with metrics off (no metrics.addr), then on, on one thread and on
// four at once as the handler threads run; and one scrape of /metrics.
//
//   ./build/bench/bench_metrics
//
// Off must stay in the nanoseconds; on is what a job pays with a listener.
// The "off" benchmarks run first: switching metrics on cannot be undone.
#include <benchmark/benchmark.h>

#include "service/metrics/metrics.h"

namespace {

void OneJobOfHooks() {
  metrics::JobsActivated(1);
  metrics::SettingsReadDone(metrics::SettingsRead::kHit);
  metrics::ScriptEvaluated(true, 0.0008);
  metrics::ApiRequest(200);
  metrics::SmtpExchange(true, 0.004);
  metrics::JobCompleted(0.012);
}

void BM_JobHooksOff(benchmark::State& state) {
  for (auto _ : state) OneJobOfHooks();
}
BENCHMARK(BM_JobHooksOff);

void BM_JobHooksOn(benchmark::State& state) {
  if (state.thread_index() == 0) metrics::Enable("bench");
  for (auto _ : state) OneJobOfHooks();
}
BENCHMARK(BM_JobHooksOn)->Threads(1)->Threads(4);

void BM_Scrape(benchmark::State& state) {
  metrics::Enable("bench");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics::Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace
