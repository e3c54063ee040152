// The job frame's own cost per job, without the handler's work and without
// the network: decode headers and variables, re-encode the variables, read
// the project id, render a configuration that holds no placeholders, call a
// handler that does nothing, and build and serialise the complete request.
//
//   ./build/bench/bench_frame
//
// The time per iteration is the overhead per job (reported in µs).
#include <benchmark/benchmark.h>

#include <string>

#include "proto/gateway.pb.h"
#include "service/flow/flow.h"
#include "service/logger/logger.h"

namespace {

// Stands in for the engine client: builds the request as the client does
// and stops short of sending it.
class Serialising : public zeebe::JobClient {
 public:
  errors::Status CompleteJob(int64_t key, const std::string& variables) override {
    gateway_protocol::CompleteJobRequest req;
    req.set_jobkey(key);
    req.set_variables(variables);
    wire_.clear();
    req.SerializeToString(&wire_);
    benchmark::DoNotOptimize(wire_.data());
    return {};
  }
  errors::Status FailJob(int64_t, int32_t, const std::string&, std::chrono::milliseconds) override {
    return errors::Fail("unexpected");
  }

 private:
  std::string wire_;
};

// A job as a process hands it out: about 2 KB of variables, an email
// configuration in the "config" header.
zeebe::Job SampleJob() {
  json::Value vars = {{"#project", "625f6dbf5433487131f09ff7"},
                      {"processKey", int64_t{2251799813685249}},
                      {"device", {{"id", "dev-0001"}, {"name", "Boiler 1"}, {"online", true}}},
                      {"alarm", {{"level", 3}, {"value", 87.25}, {"threshold", 80}, {"unit", "°C"}}}};
  for (int i = 0; i < 20; ++i) {
    vars["point" + std::to_string(i)] = {{"value", i * 1.5}, {"time", "2024-05-01T08:00:00+08:00"}, {"ok", i % 2 == 0}};
  }
  json::Value config = {
      {"title", "Boiler alarm"},
      {"content", "<p>The boiler temperature is above its threshold.</p>"},
      {"selectType", "users"},
      {"users", json::Value::array({{{"id", "u1"}, {"name", "Ann"}}, {{"id", "u2"}, {"name", "Bo"}}})}};
  zeebe::Job job;
  job.set_key(2251799813685251);
  job.set_bpmnprocessid("alarm-mail");
  job.set_elementid("Task_1");
  job.set_retries(3);
  job.set_customheaders(*json::Marshal(json::Value{{"config", *json::Marshal(config)}}));
  job.set_variables(*json::Marshal(vars));
  return job;
}

void BM_FrameOverhead(benchmark::State& state) {
  logger::SetLevel(logger::kInfo);  // the frame's debug lines are off, as in production
  const zeebe::Job job = SampleJob();
  Serialising client;
  const flow::RenderOptions render;  // no platform, the default script options
  const flow::Handler handler = [](int64_t, const std::string&, const json::Value&) {
    return errors::Result<flow::HandlerResult>(flow::HandlerResult{});
  };
  for (auto _ : state) {
    auto ctx = flow::Context::WithTimeout(std::chrono::seconds(10));
    auto s = flow::flowHandler(ctx, client, job, render, handler);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.counters["variables_bytes"] = static_cast<double>(job.variables().size());
}
BENCHMARK(BM_FrameOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
