// Memory of the real `email` binary when the platform's user list is large:
// four jobs at once, each answered with a 61 MiB user list (about 1.3
// million users, near the 64 MiB answer bound), with the local stack
// (Redis, FerretDB, aiosmtpd, the core-service stand-in serving the list
// from a file, the gateway double in this process).
//
//   BM_FourJobsWith61MiBUsers/4   log level 4 (info)
//   BM_FourJobsWith61MiBUsers/5   log level 5 (debug)
//
// Counters, of the `email` process alone (a fresh one per case):
//   peak_rss_mb    peak resident memory (VmHWM) over the four jobs;
//   idle_rss_mb    resident memory (VmRSS) before the jobs;
//   after_rss_mb   resident memory (VmRSS) 3 s after the last job was
//                  answered;
//   completed      jobs completed (4 when all went well).
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "service/util/json/json.h"
#include "tests/support/email_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr char kProject[] = "big";
constexpr size_t kAnswerBytes = size_t{61} << 20;

// Users with an id, a name and no address, but for the first and the last:
// the mail goes to two users and the sender.
std::string UserList() {
  std::string out = "[";
  for (int i = 0; out.size() < kAnswerBytes - 64; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"email":null,"id":"u{:07}","name":"user {:07}"}})", i, i);
  }
  out += R"(,{"email":"last@example.com","id":"last","name":"last"}])";
  out.replace(out.find("null"), 4, R"("first@example.com")");
  return out;
}

void BM_FourJobsWith61MiBUsers(benchmark::State& state) {
  testsupport::EmailStack s(static_cast<int>(state.range(0)));
  s.Project(kProject, s.smtp);
  s.platform.SetRawAnswer(kProject, "/core/user", UserList());
  const std::string headers = *json::Marshal(json::Value{
      {"config", R"({"title":"大名单","content":"<p>x</p>","selectType":"范围筛选","query":{"filter":{}}})"}});
  for (auto _ : state) {
    state.counters["idle_rss_mb"] = testsupport::RssMiB(s.service->pid());
    for (int i = 0; i < 4; ++i) {
      s.gateway.CreateJob({.customHeaders = headers, .variables = R"({"#project":"big"})", .retries = 1});
    }
    if (!s.gateway.WaitForCommands(4, 300s)) state.SkipWithError("jobs not answered in time");
    std::this_thread::sleep_for(3s);
    int completed = 0;
    for (const auto& c : s.gateway.Commands()) {
      if (c.kind == gatewaydouble::Command::Kind::kComplete) {
        ++completed;
      } else {
        state.SetLabel(c.errorMessage.substr(0, 200));
      }
    }
    state.counters["completed"] = completed;
    state.counters["peak_rss_mb"] = testsupport::PeakRssMiB(s.service->pid());
    state.counters["after_rss_mb"] = testsupport::RssMiB(s.service->pid());
  }
}
BENCHMARK(BM_FourJobsWith61MiBUsers)->Arg(4)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
