// The email job on loopback with the real `email` binary and the local
// stack (Redis, FerretDB, aiosmtpd with implicit TLS, the core-service
// stand-in, the gateway double in this process).
//
//   BM_CpuPerEmail     500 listed-user jobs offered at once; the counter
//                      cpu_ms_per_email is the CPU time (user + system) of
//                      the `email` process from the first job offered to
//                      the last one completed, divided by the emails the
//                      SMTP server accepted.
//   BM_BurstOf1000     1,000 jobs offered at once; peak_rss_mb is the
//                      process's peak resident memory (VmHWM) afterwards;
//                      answered_once is 1 when every job got exactly one
//                      complete or fail command.
// The peers run in their own processes and are not counted.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr char kProject[] = "bench";

struct Stack : testsupport::EmailStack {
  Stack() : EmailStack(4) {
    Project(kProject, smtp);
    platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"},
                                                       {"id":"u2","email":"two@example.com"}])"));
    // One job first, so that start-up and first-use costs are not counted.
    Offer(1);
    gateway.WaitForCommands(1, 30s);
  }

  std::vector<int64_t> Offer(int n) {
    static const std::string headers = *json::Marshal(
        json::Value{{"config", R"({"title":"泵 ${pump} 温度报警","content":"<p>温度 ${t}℃ 超过上限</p>",)"
                               R"("users":[{"id":"u1"},{"id":"u2"}]})"}});
    std::vector<int64_t> keys;
    for (int i = 0; i < n; ++i) {
      keys.push_back(gateway.CreateJob(
          {.customHeaders = headers, .variables = R"({"#project":"bench","pump":"P-7","t":86.5})", .retries = 1}));
    }
    return keys;
  }
};

Stack& TheStack() {
  static Stack stack;
  return stack;
}

void BM_CpuPerEmail(benchmark::State& state) {
  Stack& s = TheStack();
  for (auto _ : state) {
    size_t mails_before = s.smtp.Messages().size();
    size_t commands_before = s.gateway.Commands().size();
    double cpu_before = testsupport::CpuSeconds(s.service->pid());
    s.Offer(500);
    if (!s.gateway.WaitForCommands(commands_before + 500, 300s)) state.SkipWithError("jobs not answered in time");
    double cpu = testsupport::CpuSeconds(s.service->pid()) - cpu_before;
    size_t mails = s.smtp.WaitForMessages(mails_before + 500, 30s).size() - mails_before;
    state.counters["emails"] = static_cast<double>(mails);
    state.counters["cpu_ms_per_email"] = mails ? cpu * 1000.0 / static_cast<double>(mails) : 0;
  }
}
BENCHMARK(BM_CpuPerEmail)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BurstOf1000(benchmark::State& state) {
  Stack& s = TheStack();
  for (auto _ : state) {
    size_t commands_before = s.gateway.Commands().size();
    std::vector<int64_t> keys = s.Offer(1000);
    if (!s.gateway.WaitForCommands(commands_before + 1000, 600s)) state.SkipWithError("jobs not answered in time");
    std::this_thread::sleep_for(1s);  // a second command, if any, would show now
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    bool once = true;
    for (int64_t key : keys) once = once && answers[key] == 1;
    state.counters["answered_once"] = once ? 1 : 0;
    state.counters["peak_rss_mb"] = testsupport::PeakRssMiB(s.service->pid());
  }
}
BENCHMARK(BM_BurstOf1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
