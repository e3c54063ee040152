// What tracing costs a job: the spans of one job (the root with its keys,
// render, settings, one platform call with its traceparent, one SMTP
// transaction, the complete command), first with tracing off (no
// trace.endpoint), then on with the exporter queueing them for a collector
// on loopback (a stand-in that answers 200), on one thread and on four at
// once as the handler threads run. The collector's side runs on the
// exporter's own thread and is not counted here beyond the shared lock.
//
//   ./build/bench/bench_trace
//
// Off must stay in the nanoseconds; on is what a job's thread pays.
#include <benchmark/benchmark.h>

#include "service/trace/exporter.h"
#include "service/trace/span.h"
#include "tests/support/http_stand_in.h"

namespace {

void OneJobOfSpans() {
  trace::Span job = trace::StartRoot("job email", trace::Kind::kConsumer);
  job.SetAttribute("job_key", int64_t{2251799813685249});
  job.SetAttribute("process_instance_key", int64_t{2251799813685248});
  job.SetAttribute("element_id", std::string("Task_mail"));
  trace::Scope scope(job);
  trace::Start("render").End();
  trace::Start("settings").End();
  {
    trace::Span call = trace::Start("HTTP GET", trace::Kind::kClient);
    call.SetAttribute("url.full", std::string("http://core:9000/core/user?query=%7B%7D"));
    benchmark::DoNotOptimize(call.Traceparent());
    call.SetAttribute("http.response.status_code", int64_t{200});
  }
  trace::Start("smtp", trace::Kind::kClient).End();
  trace::Start("complete", trace::Kind::kClient).End();
}

void BM_JobSpansOff(benchmark::State& state) {
  for (auto _ : state) OneJobOfSpans();
}
BENCHMARK(BM_JobSpansOff);

std::shared_ptr<trace::Exporter> exporter;
testsupport::HttpStandIn* collector = nullptr;

void BM_JobSpansOn(benchmark::State& state) {
  if (state.thread_index() == 0 && !exporter) {
    collector = new testsupport::HttpStandIn();
    exporter = std::make_shared<trace::Exporter>(
        trace::ExporterOptions{.url = "http://" + collector->host() + "/v1/traces", .service_name = "email"});
    trace::Install(exporter);
  }
  for (auto _ : state) OneJobOfSpans();
  if (state.thread_index() == 0) {
    const auto stats = exporter->stats();
    state.counters["dropped"] = static_cast<double>(stats.dropped);
  }
}
BENCHMARK(BM_JobSpansOn)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
