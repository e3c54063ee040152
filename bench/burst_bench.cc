// A burst of alarms drained by a worker process: jobs per second, CPU per
// delivered email and peak memory. Each case starts its own stack (Redis,
// FerretDB, the core-service stand-in on four processes, aiosmtpd with implicit TLS and
// PIPELINING announced on four server processes, the gateway double in
// this process) and one worker process, runs one warm-up job, then offers
// its jobs (listed-user jobs, two users each) at once and waits for every
// command. Counters:
//   jobs_per_s          jobs answered per second, from the offer to the last
//                       command;
//   cpu_ms_per_email    CPU time (user + system) of the worker process over
//                       the burst, divided by the emails delivered;
//   peak_rss_mb         the process's peak resident memory (VmHWM);
//   answered_once       1 when every job got exactly one command, all of
//                       them complete.
// The peers run in processes of their own and are not counted.
//
// The workers (the `worker` argument):
//   0  `email` with the defaults (4 handler threads, 32 jobs in hand, a new
//      connection per job);
//   1  `email` with only zeebe.handlerThreads 16 and smtp.reuseConnections;
//   2  `email` with the defaults and smtp.pipelining;
//   3  bench/go-worker (the engine's Go client, go-redis, go-mail; 32 jobs
//      and goroutines), a new connection per job;  4  the same, pooled;
//   5  bench/node-worker/worker.js (zeebe-node, ioredis, undici,
//      nodemailer; 32 jobs in hand), a new connection per job;  6  the
//      same with nodemailer's pool;
//   7  `email` with the defaults under OpenSSL's own key-exchange groups
//      (OPENSSL_CONF=/dev/null: X25519 first, as a stock host has it; this
//      host's configuration prefers P-384, about 20 times dearer);
//   8  `email` for a distant server: zeebe.handlerThreads 64,
//      zeebe.maxJobsActive 128 and smtp.reuseConnections (BM_DelayBurst
//      only: where each message waits on round trips, not on the CPU,
//      more transactions in flight are what raises the rate; twice as
//      many jobs in hand as handlers, as in case 1, so that no handler
//      waits for the next activation).
// ./scripts/bench go and ./scripts/bench node build and install those two
// into build/; without them their cases are skipped.
//
//   BM_Burst/<greeting ms>/<worker>   1,000 jobs against a server whose
//       greeting waits 10, 100 or 300 ms and that answers every command at
//       once (asyncio's sockets have TCP_NODELAY).
//   BM_NagleBurst/<worker>   400 jobs against a server with a 100 ms
//       greeting that writes each reply on its own with Nagle's algorithm
//       on, as many servers do: the replies of a pipelined batch after the
//       first wait for the client's acknowledgement.
//   BM_DelayBurst/<worker>   Postfix in another network namespace, across
//       a link that delays every packet; run by ./scripts/bench netns,
//       which makes the namespaces and the link, runs this benchmark inside
//       the client's namespace and names them in the environment:
//       EMAIL_BENCH_SMTP_NETNS, EMAIL_BENCH_SMTP_ADDR (Postfix's address),
//       EMAIL_BENCH_JOBS (the burst) and EMAIL_BENCH_JOBS_NEW (the burst of
//       the workers that open a connection per job; default the same).
//       Skipped without them.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "service/init/cache/setting/setting.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"
#include "tests/support/email_stack.h"
#include "tests/support/postfix.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kProject[] = "burst";

enum Worker { kDefaults, kTuned, kPipelined, kGo, kGoPooled, kNode, kNodePooled, kDefaultsStockTls, kDistant };

// The platform stand-in answers from this many processes: one Python
// process answers about 2,000 user queries a second, which would cap every
// worker at that rate.
constexpr int kPlatformProcesses = 4;

bool IsEmail(int w) { return w <= kPipelined || w == kDefaultsStockTls || w == kDistant; }

testsupport::StackOptions EmailOptions(int worker, testsupport::SmtpOptions smtp) {
  testsupport::StackOptions o{.log_level = 4, .smtp = std::move(smtp), .platform_processes = kPlatformProcesses};
  if (worker == kTuned) {
    o.extra_yaml = "smtp:\n  reuseConnections: true\n";
    o.zeebe_yaml = "  handlerThreads: 16\n";
  }
  if (worker == kDistant) {
    o.extra_yaml = "smtp:\n  reuseConnections: true\n";
    o.zeebe_yaml = "  handlerThreads: 64\n  maxJobsActive: 128\n";
  }
  if (worker == kPipelined) o.extra_yaml = "smtp:\n  pipelining: true\n";
  // No OpenSSL configuration file: OpenSSL's own group order (X25519
  // first), not this host's, which prefers P-384.
  if (worker == kDefaultsStockTls) o.env = {{"OPENSSL_CONF", "/dev/null"}};
  return o;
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

// Fills the project's settings mirror in Redis with the service's own
// read-through, as `email`'s warm-up job does: the Go and Node workers read
// the mirror only.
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

// The SMTP account of the project: the stack's aiosmtpd, or Postfix.
struct Account {
  std::string host;
  int port;
  std::string user, password;
};

// The project with its account and two listed users.
void Seed(testsupport::EmailPeers& s, const Account& a) {
  s.Project(kProject, a.host, a.port, a.user, a.password);
  s.platform.SetUsers(kProject, json::Value::parse(R"([{"id":"u1","email":"one@example.com"},
                                                       {"id":"u2","email":"two@example.com"}])"));
}

// The peers and one worker process of kind `worker` over them, seeded.
class Bench {
 public:
  Bench(benchmark::State& state, int worker, testsupport::SmtpOptions smtp, const Account* account) {
    if (IsEmail(worker)) {
      stack_ = std::make_unique<testsupport::EmailStack>(EmailOptions(worker, std::move(smtp)));
      Seed(*stack_, account ? *account : AccountOf(stack_->smtp));
      process_ = stack_->service.get();
      return;
    }
    const bool go = worker == kGo || worker == kGoPooled;
    const fs::path build = EMAIL_BINARY_DIR;
    std::vector<std::string> argv;
    if (go) {
      argv = {(build / "bench-go" / "worker").string()};
      if (!fs::exists(argv[0])) {
        Skip(state, "the Go worker is not built: run ./scripts/bench go");
        return;
      }
    } else {
      const fs::path modules = build / "bench-node" / "node_modules";
      const std::string node = testsupport::Which("node");
      if (node.empty()) {
        Skip(state, "node is not on PATH");
        return;
      }
      for (const char* m : {"zeebe-node", "nodemailer", "ioredis", "undici"}) {
        if (!fs::exists(modules / m)) {
          Skip(state, std::string("the Node worker's module ") + m + " is missing: run ./scripts/bench node");
          return;
        }
      }
      argv = {node, std::string(EMAIL_SOURCE_DIR) + "/bench/node-worker/worker.js"};
      env_["NODE_PATH"] = modules.string();
    }
    peers_ = std::make_unique<testsupport::EmailPeers>(
        testsupport::PeerOptions{.smtp = std::move(smtp), .platform_processes = kPlatformProcesses});
    Seed(*peers_, account ? *account : AccountOf(peers_->smtp));
    if (auto filled = FillSettingsMirror(*peers_); !filled) {
      Skip(state, "settings mirror: " + filled.error().message());
      return;
    }
    testsupport::ProcessOptions o;
    o.env = env_;
    o.env.insert({{"ZEEBE_GATEWAY", peers_->gateway.address()},
                  {"REDIS_ADDR", peers_->redis.addr()},
                  {"REDIS_PASSWORD", peers_->redis.password()},
                  {"PLATFORM_URL", "http://" + peers_->platform.address()},
                  {"CA_FILE", testsupport::SharedTestCA().ca_file().string()},
                  {"POOL", worker == kGoPooled || worker == kNodePooled ? "1" : "0"}});
    // The engine clients read these in place of their arguments.
    o.unset_env = {"ZEEBE_ADDRESS",
                   "ZEEBE_CLIENT_ID",
                   "ZEEBE_CLIENT_SECRET",
                   "ZEEBE_TOKEN_AUDIENCE",
                   "ZEEBE_SECURE_CONNECTION",
                   "ZEEBE_INSECURE_CONNECTION",
                   "ZEEBE_HOST",
                   "ZEEBE_PORT",
                   "ZEEBE_AUTHORIZATION_SERVER_URL",
                   "ZEEBE_CA_CERTIFICATE_PATH"};
    own_ = std::make_unique<testsupport::Process>(argv, o);
    process_ = own_.get();
  }

  // Nothing to measure (the reason given to the state).
  bool skipped() const { return process_ == nullptr; }
  testsupport::EmailPeers& peers() { return stack_ ? *stack_ : *peers_; }
  testsupport::Process& process() { return *process_; }

 private:
  static Account AccountOf(const testsupport::SmtpServer& smtp) {
    return {"localhost", smtp.port(), smtp.options().user, smtp.options().password};
  }
  void Skip(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

  std::map<std::string, std::string> env_;
  std::unique_ptr<testsupport::EmailStack> stack_;
  std::unique_ptr<testsupport::EmailPeers> peers_;
  std::unique_ptr<testsupport::Process> own_;
  testsupport::Process* process_ = nullptr;
};

// One job first, so that start-up and first-use costs are not counted;
// false (with the reason given to `state`) when it did not complete.
bool WarmUp(benchmark::State& state, Bench& b) {
  Offer(b.peers(), 1);
  if (!b.peers().gateway.WaitForCommands(1, 60s)) {
    state.SkipWithError(("the warm-up job was not answered; worker stderr: " + b.process().Stderr()).c_str());
    return false;
  }
  if (const auto c = b.peers().gateway.Commands().front(); c.kind != gatewaydouble::Command::Kind::kComplete) {
    state.SkipWithError(("the warm-up job failed: " + c.errorMessage).c_str());
    return false;
  }
  return true;
}

// Offers `jobs` at once to the worker and waits for every command; sets the
// counters. `delivered` counts the messages the server has taken so far.
void Drain(benchmark::State& state, Bench& b, int jobs, const std::function<size_t()>& delivered) {
  if (!WarmUp(state, b)) return;
  // Postfix delivers after it has accepted: the warm-up's message must be
  // in before the burst's are counted.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       delivered() < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  auto& s = b.peers();
  const pid_t pid = b.process().pid();
  for (auto _ : state) {
    const size_t mails_before = delivered();
    const size_t commands_before = s.gateway.Commands().size();
    const double cpu_before = testsupport::CpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int64_t> keys = Offer(s, jobs);
    if (!s.gateway.WaitForCommands(commands_before + jobs, 900s)) state.SkipWithError("jobs not answered in time");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = testsupport::CpuSeconds(pid) - cpu_before;
    size_t mails = delivered() - mails_before;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         mails < static_cast<size_t>(jobs) && std::chrono::steady_clock::now() < until;
         mails = delivered() - mails_before) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);  // a second command, if any, would show now
    std::map<int64_t, int> answers = testsupport::CommandsPerJob(s.gateway);
    bool once = true;
    for (const auto& c : s.gateway.Commands()) {
      const bool complete = c.kind == gatewaydouble::Command::Kind::kComplete;
      if (!complete && once) state.SetLabel("a job failed: " + c.errorMessage);
      once = once && complete;
    }
    for (int64_t key : keys) once = once && answers[key] == 1;
    state.counters["jobs_per_s"] = static_cast<double>(jobs) / seconds;
    state.counters["cpu_ms_per_email"] = mails ? cpu * 1000.0 / static_cast<double>(mails) : 0;
    state.counters["peak_rss_mb"] = testsupport::PeakRssMiB(pid);
    state.counters["answered_once"] = once && mails == static_cast<size_t>(jobs) ? 1 : 0;
    if (once && mails != static_cast<size_t>(jobs)) {
      state.SetLabel(std::to_string(mails) + " messages delivered for " + std::to_string(jobs) + " jobs");
    }
  }
}

void BM_Burst(benchmark::State& state) {
  Bench b(state, static_cast<int>(state.range(1)),
          {.greeting_delay_ms = static_cast<int>(state.range(0)), .pipelining = true, .processes = 4}, nullptr);
  if (!b.skipped()) Drain(state, b, 1000, [&] { return b.peers().smtp.Messages().size(); });
}
BENCHMARK(BM_Burst)
    ->ArgNames({"greeting_ms", "worker"})
    ->ArgsProduct({{10, 100, 300}, {kDefaults, kTuned, kPipelined, kDefaultsStockTls}})
    ->ArgsProduct({{100}, {kGo, kGoPooled, kNode, kNodePooled}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_NagleBurst(benchmark::State& state) {
  Bench b(state, static_cast<int>(state.range(0)),
          {.greeting_delay_ms = 100, .pipelining = true, .processes = 4, .nagle = true}, nullptr);
  if (!b.skipped()) Drain(state, b, 400, [&] { return b.peers().smtp.Messages().size(); });
}
BENCHMARK(BM_NagleBurst)
    ->ArgNames({"worker"})
    ->DenseRange(kDefaults, kDefaultsStockTls)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void BM_DelayBurst(benchmark::State& state) {
  const std::string netns = Env("EMAIL_BENCH_SMTP_NETNS"), address = Env("EMAIL_BENCH_SMTP_ADDR");
  if (netns.empty() || address.empty()) return state.SkipWithError("run by ./scripts/bench netns only");
  // Workers that open a connection per job are slower by far: they may get
  // a burst of their own size.
  const int worker = static_cast<int>(state.range(0));
  const bool kept = worker == kTuned || worker == kDistant || worker == kGoPooled || worker == kNodePooled;
  const std::string own = Env("EMAIL_BENCH_JOBS_NEW");
  const int jobs = std::max(1, std::atoi((kept || own.empty() ? Env("EMAIL_BENCH_JOBS") : own).c_str()));
  testsupport::Postfix postfix(
      {.mailboxes = {"sender@example.com", "one@example.com", "two@example.com"}, .address = address, .netns = netns});
  const Account account{address, postfix.smtps_port(), postfix.options().user, postfix.options().password};
  Bench b(state, worker, {}, &account);
  if (!b.skipped()) Drain(state, b, jobs, [&] { return postfix.DeliveredCount("one@example.com"); });
}
BENCHMARK(BM_DelayBurst)
    ->ArgNames({"worker"})
    ->Args({kDefaults})
    ->Args({kPipelined})
    ->Args({kTuned})
    ->Args({kDistant})
    ->Args({kGoPooled})
    ->Args({kNodePooled})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
