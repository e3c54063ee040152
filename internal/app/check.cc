#include "internal/app/check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/bll/account.h"
#include "internal/app/check_platform.h"
#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/metrics/server.h"
#include "service/util/mail/send.h"
#include "service/util/mail/smtp.h"
#include "service/util/oauth/grant.h"
#include "service/util/secrets/secrets.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = false;
  std::string text;  // what was found, or the error
};

Outcome Ok(std::string text) { return {true, std::move(text)}; }
Outcome Failed(const std::string& text) { return {false, text}; }

// One line per step: newlines in an error (a decoder lists one error per
// line) would break the one-line-per-step output.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void Print(std::string_view step, std::string_view result, Clock::duration took, const std::string& text) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::fputs(fmt::format("{:<9} {:<4} {:>6} ms  {}\n", step, result, ms, OneLine(text)).c_str(), stdout);
  std::fflush(stdout);
}

// Runs `step` on a thread of its own and waits for it at most the step
// bound. The clients bound their own waits too; this bound holds whatever
// they do. A step that overruns keeps its thread until the process ends.
// `where` (the peer's address, or the file) starts the step's text.
bool Run(std::string_view name, const std::string& where, std::function<Outcome()> step) {
  auto task = std::make_shared<std::packaged_task<Outcome()>>(std::move(step));
  std::future<Outcome> done = task->get_future();
  const auto start = Clock::now();
  std::thread([task] { (*task)(); }).detach();
  Outcome out;
  if (done.wait_for(kCheckStepBound) == std::future_status::ready) {
    out = done.get();
  } else {
    out = Failed(fmt::format("no answer within {} s", kCheckStepBound.count()));
  }
  Print(name, out.ok ? "ok" : "FAIL", Clock::now() - start, where + ": " + out.text);
  return out.ok;
}

void Skip(std::string_view name, const std::string& why) { Print(name, "skip", Clock::duration::zero(), why); }

ctx::Context StepContext() { return ctx::Context::WithTimeout(kCheckStepBound); }

Outcome LoadConfig(const std::string& file) {
  // The loader of a start; MustLoad then fills the record from the same
  // file, so that every later step reads what a start would.
  auto loaded = config::Load({file});
  if (!loaded) {
    // The words of a start's fatal line.
    const char* prefix = loaded.error().kind == config::LoadError::kDecode ? "unable to decode into struct: "
                                                                           : "Fatal error config file: ";
    return Failed(fmt::format("{} {}", prefix, loaded.error().message));
  }
  config::MustLoad({file});
  const config::Config& c = config::C();
  if (auto s = InitScript(); !s) return Failed(s.error().message());
  if (auto s = InitSmtp(); !s) return Failed(s.error().message());
  if (auto s = InitWorker(); !s) return Failed(s.error().message());
  if (!c.Metrics.Addr.empty()) {
    if (auto a = metrics::ParseAddress(c.Metrics.Addr); !a) {
      return Failed(fmt::format("metrics.addr {:?}: {}", c.Metrics.Addr, a.error().message()));
    }
  }
  if (auto t = TraceSettings(""); !t) return Failed(t.error().message());
  if (c.FlowTypeName.empty()) return Failed("flowTypeName is empty: the worker would take no jobs");
  std::string of = fmt::format("jobs of type {:?}", c.FlowTypeName);
  if (!c.Zeebe.TenantIds.empty()) of += fmt::format(" of tenants {}", c.Zeebe.TenantIds);
  if (c.Zeebe.StreamEnabled) of += ", pushed and polled";
  return Ok(of);
}

// The clients the later steps share, each set by the step that opens it
// and read only once that step has reported success in time (the step's
// future orders the write before the read; a step that overran may still
// write its own member, which is then never read).
struct Opened {
  std::shared_ptr<mongodb::Client> mongo;
  std::shared_ptr<redisdb::Client> redis;
  mail::Server account;
};

// The gateway's address as the engine client resolves it (ZEEBE_*
// variables over the configuration); empty when they cannot be resolved,
// which building the client then reports.
std::string GatewayAddress(const config::Zeebe& cfg) {
  auto settings = zeebe::ResolveSettings(cfg, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  return settings ? settings->address : "";
}

// The gateway's OAuth credentials as the engine client resolves them; none
// without OAuth or when they cannot be resolved (building the client then
// reports it).
std::optional<oauth::Credentials> GatewayOAuth(const config::Zeebe& cfg) {
  auto settings = zeebe::ResolveSettings(cfg, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  return settings ? settings->oauth : std::nullopt;
}

// One grant at the token endpoint; what is printed is the token's size and
// lifetime, never the token.
Outcome TokenStep(const oauth::Credentials& creds) {
  auto answer = oauth::Exchange(creds);
  if (!answer) return Failed(answer.error().message());
  return Ok(fmt::format("{} grant for client {:?}: a token of {} bytes{}", oauth::GrantName(creds.grant()),
                        creds.client_id, answer->access_token.size(),
                        answer->expires_in.count() > 0 ? fmt::format(", valid {} s", answer->expires_in.count())
                                                       : std::string(", no lifetime given")));
}

}  // namespace

void Check(const CheckOptions& options) {
  const bool config_ok = Run("config", options.ConfigFile, [file = options.ConfigFile] { return LoadConfig(file); });
  if (!config_ok) {
    std::fflush(stdout);
    _exit(1);
  }
  const config::Config& c = config::C();
  auto opened = std::make_shared<Opened>();

  // The stores are opened one at a time, as OpenStores opens them at
  // start-up, each as a step of its own. MongoDB's ping is bounded by the
  // step here, where start-up lets it wait for the URI's server selection.
  const bool mongo_ok = Run("mongodb", secrets::MaskURI(c.Mongo.Addr), [opened, cfg = c.Mongo] {
    auto client = mongodb::Connect(cfg);
    if (!client) return Failed("创建Mongo客户端错误: " + client.error().message());
    if (auto s = (*client)->Ping(StepContext()); !s) return Failed("Mongo客户端Ping错误: " + s.error().message());
    opened->mongo = *client;
    return Ok("ping answered");
  });

  const bool redis_ok = Run("redis", fmt::format("{}", fmt::join(c.Redis.Addrs, ",")), [opened] {
    auto client = InitRedisDB();
    if (!client) return Failed(client.error().message());
    opened->redis = client->client;
    return Ok("PING answered");
  });

  bool all = mongo_ok && redis_ok;
  if (auto oauth = GatewayOAuth(c.Zeebe)) {
    all &= Run("gw-token", oauth->Endpoint(), [creds = *oauth] { return TokenStep(creds); });
  }
  all &= Run("gateway", GatewayAddress(c.Zeebe), [cfg = c.Zeebe] {
    auto built = zeebe::NewZeebe(cfg);
    if (!built) return Failed(built.error().message());
    std::shared_ptr<zeebe::Client> client = built->first;
    auto stub = client->Stub();
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCheckStepBound);
    if (auto token = client->Authorize(call); !token) return Failed(token.error().message());
    gateway_protocol::TopologyResponse topology;
    grpc::Status status = stub->Topology(&call, gateway_protocol::TopologyRequest(), &topology);
    if (!status.ok()) return Failed("topology: " + zeebe::StatusText(status));
    return Ok(fmt::format("topology: {} broker(s), {} partition(s), gateway version {:?}", topology.brokers_size(),
                          topology.partitionscount(), topology.gatewayversion()));
  });

  // The platform, as a job reaches it: its access token and one read.
  const std::string platform = PlatformAddress(c.API);
  auto found = [](PlatformFinding f) { return f.ok ? Ok(std::move(f.text)) : Failed(f.text); };
  if (options.Project.empty()) {
    all &= Run("platform", platform, [cfg = c.API, found] { return found(ReachPlatform(cfg, kCheckStepBound)); });
  } else if (!redis_ok) {
    all = false;
    Skip("platform", "needs redis (the access token)");
  } else {
    all &= Run("platform", platform, [opened, cfg = c.API, project = options.Project, found] {
      return found(CheckProjectOnPlatform(cfg, opened->redis, project, kCheckStepBound));
    });
  }

  // The trace collector, when traces are on: one request without spans.
  if (auto tracing = TraceSettings(""); tracing && *tracing) {
    trace::ExporterOptions probe = std::move(**tracing);
    probe.post_timeout = kCheckStepBound;
    const std::string where = secrets::MaskURI(probe.url);
    all &= Run("trace", where, [probe] {
      auto answer = trace::Probe(probe);
      return answer ? Ok(*answer) : Failed(answer.error().message());
    });
  }

  if (!options.Project.empty()) {
    if (!mongo_ok || !redis_ok) {
      all = false;
      Skip("settings", "needs mongodb and redis");
      Skip("smtp", "needs the settings");
    } else {
      const std::string project = fmt::format("project {:?}", options.Project);
      const bool read = Run("settings", project, [opened, project = options.Project] {
        auto account = bll::ReadAccount(bll::SettingsAccounts(opened->redis, opened->mongo), StepContext(), project);
        if (!account) return Failed(account.error().message());
        if (account->host.empty()) return Failed("the settings hold no SMTP server");
        opened->account = *account;
        return Ok(fmt::format("SMTP server {}:{}, sender {}", account->host, account->port, account->username));
      });
      all &= read;
      if (!read) {
        Skip("smtp", "needs the settings");
      } else {
        const mail::Server& account = opened->account;
        all &= Run("smtp", fmt::format("{}:{}", account.host, account.port), [opened] {
          // The client as the worker would speak to this server.
          auto settings = InitSmtp();
          if (!settings) return Failed(settings.error().message());
          const mail::Limits limits{.connect = kCheckStepBound, .exchange = kCheckStepBound};
          if (auto s = mail::Greet(opened->account, limits, settings->smtp); !s) return Failed(s.error().message());
          return Ok("greeting, EHLO and AUTH accepted; nothing sent");
        });
      }
    }
  }

  std::fflush(stdout);
  std::fflush(stderr);
  // Clients and step threads that overran are left as they are.
  _exit(all ? 0 : 1);
}

}  // namespace app
