// Script evaluation: one block evaluated as a job would, with a fresh
// interpreter every time.
//
// Figures: the per-evaluation median and 99th percentile of the elapsed
// time (counters median_ms and p99_ms) and the median CPU time of the
// evaluating thread (cpu_median_ms, which other load on the machine does not
// inflate), for a body that uses both libraries, each alone, and neither. The two diagnostic lines of each evaluation
// go to /dev/null while the loop runs; writing them is part of the measured cost.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/flow/template.h"

namespace {

constexpr std::string_view kDoc =
    R"({"a":2,"d":"2024-03-05T10:20:30Z","items":[{"n":"pump","v":3},{"n":"fan","v":7},{"n":"valve","v":1}],"t":"x"})";

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void Evaluate(benchmark::State& state, std::string_view text) {
  auto ctx = flow::Context::Background();
  const flow::RenderOptions render;  // no platform, the default script options
  std::vector<double> ms, cpu_ms;
  {
    QuietStdout quiet;
    // The first evaluation compiles the libraries once for the process.
    if (!flow::TemplateParse(ctx, render, text, kDoc)) {
      state.SkipWithError("evaluation failed");
      return;
    }
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      double cpu_start = ThreadCpuMs();
      auto r = flow::TemplateParse(ctx, render, text, kDoc);
      cpu_ms.push_back(ThreadCpuMs() - cpu_start);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(r);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["cpu_median_ms"] = cpu_ms[cpu_ms.size() / 2];
}

void BM_ScriptWithoutLibraries(benchmark::State& state) { Evaluate(state, "{#${a} * 1.5 + ${items}.length#}"); }
BENCHMARK(BM_ScriptWithoutLibraries)->Unit(benchmark::kMillisecond);

void BM_ScriptWithLodashAndMoment(benchmark::State& state) {
  Evaluate(
      state,
      R"({#_.map(_.sortBy(${items}, "v"), "n").join(",") + " " + moment.utc(${d}).add(${a}, "days").format("YYYY-MM-DD")#})");
}
BENCHMARK(BM_ScriptWithLodashAndMoment)->Unit(benchmark::kMillisecond);

void BM_ScriptWithMomentOnly(benchmark::State& state) { Evaluate(state, R"({#moment.utc(${d}).format("YYYY")#})"); }
BENCHMARK(BM_ScriptWithMomentOnly)->Unit(benchmark::kMillisecond);

void BM_ScriptWithLodashOnly(benchmark::State& state) { Evaluate(state, R"({#_.sumBy(${items}, "v")#})"); }
BENCHMARK(BM_ScriptWithLodashOnly)->Unit(benchmark::kMillisecond);

}  // namespace
