// The API client's cost per request against the local platform stand-in,
// with pooled connections: a GET whose JSON answer is decoded, the token
// from the client's table.
//
//   ./build/bench/bench_api
//
// "CPU" is the calling thread's CPU per request (the client's own work:
// headers, URL, libcurl, decoding); "requests/s" is wall-clock throughput,
// which includes the in-process stand-in's work. BM_FindUserById/threads:4
// is the four handler threads calling at once over the shared pool.
#include <benchmark/benchmark.h>

#include <memory>

#include "service/api/client.h"
#include "tests/support/api_peers.h"

namespace {

testsupport::ApiPeers& Peers() {
  static auto* peers = [] {
    auto* p = new testsupport::ApiPeers();
    p->SetToken("p1", "bench-token");
    p->platform().AnswerDefault(
        {200, "application/json", R"({"id":"u1","name":"Ann","email":"ann@example.com","dept":["d1","d2"]})"});
    return p;
  }();
  return *peers;
}

void BM_FindUserById(benchmark::State& state) {
  api::Client& c = Peers().client();
  const auto bg = ctx::Context::Background();
  for (auto _ : state) {
    api::Headers h{{"x-request-project", "p1"}};
    json::Value result;
    if (!c.FindUserById(bg, h, "u1", &result)) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(result);
  }
  if (state.thread_index() == 0) Peers().platform().Clear();
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindUserById)->UseRealTime();
BENCHMARK(BM_FindUserById)->Threads(4)->UseRealTime();

}  // namespace
