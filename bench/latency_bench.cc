// Alarm latency: from a job's creation at the engine to the SMTP server's
// acceptance of its message, polling alone against the job stream
// (zeebe.streamEnabled), over an engine of several partitions.
//
// Each case starts its own stack (Redis, FerretDB, the core-service
// stand-in, aiosmtpd with implicit TLS, the gateway double in this process)
// and one `email` process with the defaults (4 handler threads, 32 jobs in
// hand, a new SMTP connection per message), runs one warm-up job, then
// creates jobs one at a time at a steady rate (one listed user each) and
// reads, for each message, the moment the server took it (the server's own
// clock, just before its 250 reply).
//
// What the double models (tools/gateway/double.h, SetPartitions): the
// engine's jobs are spread over `partitions` partitions in turn; a waiting
// long poll visits one partition per `turn` (a request from the gateway to
// that partition's broker and back), round them, and finds a job only when
// it reaches the job's partition; a pushed job reaches its stream one
// `turn` after it is made (the broker's push through the gateway). A double
// that answered a poll the instant a job existed would flatter polling:
// the engine's gateway does not see every partition at once.
//
//   BM_Latency/<partitions>/<stream>   300 jobs at 20 a second, turn 10 ms;
//       stream 0: polling alone (the default), 1: the stream beside it.
// Counters: p50_ms, p99_ms, max_ms (creation to acceptance), jobs (with a
// message), answered_once (1 when every job got exactly one complete).
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr char kProject[] = "latency";
constexpr int kJobs = 300;
constexpr auto kSpacing = 50ms;  // 20 jobs a second
constexpr auto kTurn = 10ms;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Job(testsupport::EmailPeers& s, int n) {
  static const std::string headers = *json::Marshal(
      json::Value{{"config", R"({"title":"latency ${n}","content":"<p>alarm ${n}</p>","users":[{"id":"u1"}]})"}});
  return s.gateway.CreateJob(
      {.customHeaders = headers, .variables = R"({"#project":"latency","n":)" + std::to_string(n) + "}", .retries = 1});
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

void BM_Latency(benchmark::State& state) {
  const int partitions = static_cast<int>(state.range(0));
  const bool stream = state.range(1) != 0;
  testsupport::StackOptions o{.log_level = 4};
  if (stream) o.zeebe_yaml = "  streamEnabled: true\n";
  testsupport::EmailStack s(o);
  s.Project(kProject, s.smtp);
  s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"}])"));
  s.gateway.SetPartitions(partitions, kTurn);
  // The warm-up job: start-up, the first connection, the stream opened.
  Job(s, -1);
  if (!s.gateway.WaitForCommands(1, 60s)) {
    state.SkipWithError(("the warm-up job was not answered: " + s.service->Stderr()).c_str());
    return;
  }
  if (stream && !s.gateway.WaitForOpenStreams(1, 10s)) {
    state.SkipWithError("the stream did not open");
    return;
  }
  s.smtp.WaitForMessages(1, 10s);
  for (auto _ : state) {
    std::map<int, int64_t> made;  // job number -> creation, Unix ns
    std::vector<int64_t> keys;
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < kJobs; ++n) {
      std::this_thread::sleep_until(next);
      made[n] = NowNs();
      keys.push_back(Job(s, n));
      next += kSpacing;
    }
    if (!s.gateway.WaitForCommands(kJobs + 1, 120s)) state.SkipWithError("jobs not answered in time");
    s.smtp.WaitForMessages(kJobs + 1, 30s);
    std::this_thread::sleep_for(1s);  // a second command, if any, would show now
    std::vector<double> ms;
    for (const auto& m : s.smtp.Messages()) {
      const std::string subject = testsupport::ParseMail(m.data).Header("Subject");
      constexpr std::string_view kPrefix = "latency ";
      if (!subject.starts_with(kPrefix)) continue;
      const int n = std::stoi(subject.substr(kPrefix.size()));
      if (auto it = made.find(n); it != made.end()) {
        ms.push_back(static_cast<double>(m.received_ns - it->second) / 1e6);
      }
    }
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    bool once = ms.size() == static_cast<size_t>(kJobs);
    for (int64_t key : keys) once = once && answers[key] == 1;
    for (const auto& c : s.gateway.Commands()) once = once && c.kind == gatewaydouble::Command::Kind::kComplete;
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    state.counters["jobs"] = static_cast<double>(ms.size());
    state.counters["answered_once"] = once ? 1 : 0;
  }
}
BENCHMARK(BM_Latency)
    ->ArgNames({"partitions", "stream"})
    ->ArgsProduct({{3, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
