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
//
//   BM_NodeBurst/<greeting ms>/<pool>   the same peers and burst drained by
//                                       bench/node-worker/worker.js instead
//                                       (zeebe-node, ioredis, undici,
//                                       nodemailer; 32 jobs in hand); pool 1:
//                                       nodemailer's connection pool. The
//                                       same counters, of the node process.
// ./scripts/bench node installs its modules into build/bench-node and runs
// both workers at a 100 ms greeting side by side; without node or those
// modules the Node cases are skipped.

#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/init/cache/setting/setting.h"
#include "service/init/redisdb/redisdb.h"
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

std::vector<int64_t> Offer(testsupport::EmailPeers& s, int n) {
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

// The project with its account and two listed users.
void Seed(testsupport::EmailPeers& s) {
  s.Project(kProject, s.smtp);
  s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"},
                                                       {"id":"u2","email":"two@example.com"}])"));
}

// One job first, so that start-up and first-use costs are not counted;
// false (with the reason given to `state`) when it did not complete.
bool WarmUp(benchmark::State& state, testsupport::EmailPeers& s, const testsupport::Process& worker) {
  Offer(s, 1);
  if (!s.gateway.WaitForCommands(1, 60s)) {
    state.SkipWithError(("the warm-up job was not answered; worker stderr: " + worker.Stderr()).c_str());
    return false;
  }
  if (const auto c = s.gateway.Commands().front(); c.kind != gatewaydouble::Command::Kind::kComplete) {
    state.SkipWithError(("the warm-up job failed: " + c.errorMessage).c_str());
    return false;
  }
  return true;
}

// Offers kJobs at once to the worker process `pid` over the peers `s` and
// waits for every command; sets the counters.
void Drain(benchmark::State& state, testsupport::EmailPeers& s, pid_t pid) {
  for (auto _ : state) {
    const size_t mails_before = s.smtp.Messages().size();
    const size_t commands_before = s.gateway.Commands().size();
    const double cpu_before = testsupport::CpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int64_t> keys = Offer(s, kJobs);
    if (!s.gateway.WaitForCommands(commands_before + kJobs, 600s)) state.SkipWithError("jobs not answered in time");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = testsupport::CpuSeconds(pid) - cpu_before;
    const size_t mails = s.smtp.WaitForMessages(mails_before + kJobs, 30s).size() - mails_before;
    std::this_thread::sleep_for(1s);  // a second command, if any, would show now
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    bool once = true;
    for (const auto& c : s.gateway.Commands()) once = once && c.kind == gatewaydouble::Command::Kind::kComplete;
    for (int64_t key : keys) once = once && answers[key] == 1;
    state.counters["jobs_per_s"] = static_cast<double>(kJobs) / seconds;
    state.counters["cpu_ms_per_email"] = mails ? cpu * 1000.0 / static_cast<double>(mails) : 0;
    state.counters["peak_rss_mb"] = testsupport::PeakRssMiB(pid);
    state.counters["answered_once"] = once && mails == kJobs ? 1 : 0;
  }
}

void BM_Burst(benchmark::State& state) {
  const int greeting_ms = static_cast<int>(state.range(0));
  const bool reuse = state.range(1) != 0;
  testsupport::EmailStack s(Options(greeting_ms, reuse));
  Seed(s);
  if (WarmUp(state, s, *s.service)) Drain(state, s, s.service->pid());
}
BENCHMARK(BM_Burst)
    ->ArgNames({"greeting_ms", "reuse16"})
    ->ArgsProduct({{10, 100, 300}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- The same burst drained by a Node.js worker ----

// Fills the project's settings mirror in Redis with the service's own
// read-through, as `email`'s warm-up job does: the Node worker reads the
// mirror only.
errors::Status FillSettingsMirror(const testsupport::EmailPeers& s) {
  auto rdb = redisdb::NewRedisDB({.Type = "single", .Addrs = {s.redis.addr()}, .Password = s.redis.password()});
  if (!rdb) return std::unexpected(rdb.error());
  config::Mongo cfg;
  cfg.Addr = s.mongo.uri();
  auto db = mongodb::Connect(cfg);
  entity::Setting setting;
  errors::Status read = db ? setting::Get(ctx::Context::WithTimeout(10s), *rdb->client, *db, kProject, setting)
                           : std::unexpected(db.error());
  cleanup::Run(rdb->cleanup);
  return read;
}

//   BM_NodeBurst/<greeting ms>/<pool>   bench/node-worker/worker.js (node,
//                                       zeebe-node with 32 jobs in hand,
//                                       nodemailer; pool 1: its connection
//                                       pool, 32 connections) over the same
//                                       peers and burst as BM_Burst; its
//                                       modules installed by
//                                       ./scripts/bench node.
void BM_NodeBurst(benchmark::State& state) {
  const int greeting_ms = static_cast<int>(state.range(0));
  const bool pool = state.range(1) != 0;
  const std::filesystem::path modules = std::filesystem::path(EMAIL_BINARY_DIR) / "bench-node" / "node_modules";
  const std::string node = testsupport::Which("node");
  if (node.empty()) return state.SkipWithError("node is not on PATH");
  for (const char* m : {"zeebe-node", "nodemailer", "ioredis", "undici"}) {
    if (!std::filesystem::exists(modules / m)) {
      return state.SkipWithError(
          (std::string("the worker's module ") + m + " is missing: run ./scripts/bench node").c_str());
    }
  }
  // The peers of BM_Burst, without an `email` process.
  testsupport::EmailPeers s({.smtp = Options(greeting_ms, false).smtp});
  Seed(s);
  if (auto filled = FillSettingsMirror(s); !filled) {
    return state.SkipWithError(("settings mirror: " + filled.error().message()).c_str());
  }
  testsupport::ProcessOptions o;
  o.env = {{"NODE_PATH", modules.string()},
           {"ZEEBE_GATEWAY", s.gateway.address()},
           {"REDIS_ADDR", s.redis.addr()},
           {"REDIS_PASSWORD", s.redis.password()},
           {"PLATFORM_URL", "http://" + s.platform.address()},
           {"CA_FILE", testsupport::SharedTestCA().ca_file().string()},
           {"POOL", pool ? "1" : "0"}};
  // The engine client reads these in place of its arguments.
  o.unset_env = {
      "ZEEBE_ADDRESS",        "ZEEBE_CLIENT_ID",         "ZEEBE_CLIENT_SECRET",      "ZEEBE_AUTHORIZATION_SERVER_URL",
      "ZEEBE_TOKEN_AUDIENCE", "ZEEBE_SECURE_CONNECTION", "ZEEBE_INSECURE_CONNECTION"};
  testsupport::Process worker({node, std::string(EMAIL_SOURCE_DIR) + "/bench/node-worker/worker.js"}, o);
  if (WarmUp(state, s, worker)) Drain(state, s, worker.pid());
}
BENCHMARK(BM_NodeBurst)
    ->ArgNames({"greeting_ms", "pool"})
    ->ArgsProduct({{100}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
