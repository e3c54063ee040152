// A burst of alarms drained by the real `email` binary: jobs per second,
// CPU per delivered email and peak memory, against an SMTP server whose
// greeting waits 10, 100 or 300 ms (what a new connection costs across a
// real network), with the default settings and with kept connections and
// 16 handler threads.
//
//   BM_Burst/<greeting ms>/<mode>   mode 0: the defaults (4 handler threads,
//                                   32 jobs in hand, one connection per
//                                   job); mode 1: smtp.reuseConnections and
//                                   zeebe.handlerThreads 16 (64 in hand).
// Each case starts its own stack (Redis, FerretDB, the core-service
// stand-in, aiosmtpd with implicit TLS, PIPELINING announced and four
// server processes on its port, the gateway double in this process) and
// one `email` process, runs one warm-up job, then offers kJobs (1,000) listed-user
// jobs at once and waits for every command. Counters:
//   jobs_per_s          jobs answered per second, from the offer to the last
//                       command;
//   cpu_ms_per_email    CPU time (user + system) of the `email` process over
//                       the burst, divided by the emails accepted;
//   peak_rss_mb         the process's peak resident memory (VmHWM);
//   answered_once       1 when every job got exactly one command, all of
//                       them complete.
// The peers run in processes of their own and are not counted. The server
// is not the limit: four processes serve the port, and with the defaults
// four handlers wait on greetings most of the time.

#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr char kProject[] = "burst";
constexpr int kJobs = 1000;

testsupport::StackOptions Options(int greeting_ms, bool reuse) {
  return {.log_level = 4,
          .smtp = {.greeting_delay_ms = greeting_ms, .pipelining = true, .processes = 4},
          .extra_yaml = reuse ? "smtp:\n  reuseConnections: true\n" : "",
          .zeebe_yaml = reuse ? "  handlerThreads: 16\n  maxJobsActive: 64\n" : ""};
}

std::vector<int64_t> Offer(testsupport::EmailStack& s, int n) {
  static const std::string headers =
      *json::Marshal(json::Value{{"config", R"({"title":"泵 ${pump} 温度报警","content":"<p>温度 ${t}℃ 超过上限</p>",)"
                                            R"("users":[{"id":"u1"},{"id":"u2"}]})"}});
  std::vector<int64_t> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back(s.gateway.CreateJob(
        {.customHeaders = headers, .variables = R"({"#project":"burst","pump":"P-7","t":86.5})", .retries = 1}));
  }
  return keys;
}

void BM_Burst(benchmark::State& state) {
  const int greeting_ms = static_cast<int>(state.range(0));
  const bool reuse = state.range(1) != 0;
  testsupport::EmailStack s(Options(greeting_ms, reuse));
  s.Project(kProject, s.smtp);
  s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"},
                                                       {"id":"u2","email":"two@example.com"}])"));
  // One job first, so that start-up and first-use costs are not counted.
  Offer(s, 1);
  if (!s.gateway.WaitForCommands(1, 60s)) {
    state.SkipWithError("the warm-up job was not answered");
    return;
  }
  for (auto _ : state) {
    const size_t mails_before = s.smtp.Messages().size();
    const size_t commands_before = s.gateway.Commands().size();
    const double cpu_before = testsupport::CpuSeconds(s.service->pid());
    const auto start = std::chrono::steady_clock::now();
    std::vector<int64_t> keys = Offer(s, kJobs);
    if (!s.gateway.WaitForCommands(commands_before + kJobs, 600s)) state.SkipWithError("jobs not answered in time");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = testsupport::CpuSeconds(s.service->pid()) - cpu_before;
    const size_t mails = s.smtp.WaitForMessages(mails_before + kJobs, 30s).size() - mails_before;
    std::this_thread::sleep_for(1s);  // a second command, if any, would show now
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    bool once = true;
    for (const auto& c : s.gateway.Commands()) once = once && c.kind == gatewaydouble::Command::Kind::kComplete;
    for (int64_t key : keys) once = once && answers[key] == 1;
    state.counters["jobs_per_s"] = static_cast<double>(kJobs) / seconds;
    state.counters["cpu_ms_per_email"] = mails ? cpu * 1000.0 / static_cast<double>(mails) : 0;
    state.counters["peak_rss_mb"] = testsupport::PeakRssMiB(s.service->pid());
    state.counters["answered_once"] = once && mails == kJobs ? 1 : 0;
  }
}
BENCHMARK(BM_Burst)
    ->ArgNames({"greeting_ms", "reuse16"})
    ->ArgsProduct({{10, 100, 300}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
