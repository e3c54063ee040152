#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "internal/app/steps.h"

namespace app {
namespace {

// The signals that Run waits for, in the order they are subscribed.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return strsignal(sig);
  }
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options* o) { o->ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options* o) { o->Version = version; };
}

errors::Result<std::shared_ptr<Injector>> BuildInjector(cleanup::Stack& stack, flow::ScriptOptions script,
                                                        bll::EmailOptions email) {
  // Connections are opened here in order (MongoDB, Redis, engine client),
  // each pushing its clean-up on the stack.
  auto stores = OpenStores(stack);
  if (!stores) return std::unexpected(stores.error());
  auto zbc = InitZBCClient();
  if (!zbc) return std::unexpected(zbc.error());
  auto [zbc_client, zbc_cleanup] = std::move(*zbc);
  stack.Push(std::move(zbc_cleanup));
  auto injector = std::make_shared<Injector>();
  injector->MongoDB = stores->MongoDB;
  injector->RedisDB = stores->RedisDB;
  flow::RenderOptions render = InitRender(stores->API, std::move(script));
  injector->EmailBll = std::make_shared<bll::Email>(zbc_client, stores->API,
                                                    std::make_shared<model::Email>(stores->MongoDB, stores->RedisDB),
                                                    std::move(render), std::move(email));
  return injector;
}

errors::Result<Serving> Init(const logger::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(&o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  // Written before the configured logger takes over: always standard error,
  // text form, info level.
  logger::WithContext(&ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C().RunMode, o.Version,
                                  static_cast<int>(getpid()));

  // What each step opens is pushed here; a step that fails returns, and the
  // stack closes the earlier ones in reverse order.
  cleanup::Stack stack;
  auto logger_cleanup = InitLogger();
  if (!logger_cleanup) return std::unexpected(logger_cleanup.error());
  stack.Push(std::move(*logger_cleanup));

  // A mistyped module directory stops start-up before any connection.
  auto script = InitScript();
  if (!script) return std::unexpected(script.error());
  // A mistyped mail setting stops start-up instead of failing every job.
  auto mail = InitSmtp();
  if (!mail) return std::unexpected(mail.error());
  auto worker = InitWorker();
  if (!worker) return std::unexpected(worker.error());
  auto retry_backoff = InitRetryBackoff();
  if (!retry_backoff) return std::unexpected(retry_backoff.error());

  // Bound before connecting, so that a taken or mistyped address fails
  // start-up before anything else is opened; /readyz says "starting" until
  // the connections exist.
  auto listener = InitMetrics(o.Version);
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<metrics::Server> server = *listener;
  cleanup::Func stop_listener = server ? cleanup::Func([server] { server->Stop(); }) : nullptr;
  stack.Push(stop_listener);

  // After metrics (it counts its spans there), before the worker: its
  // clean-up runs once the last job has ended, and sends the last spans.
  auto tracing = InitTrace(o.Version);
  if (!tracing) return std::unexpected(tracing.error());
  stack.Push(std::move(*tracing));

  auto injector = BuildInjector(stack, std::move(*script),
                                bll::EmailOptions{.mail = std::move(*mail),
                                                  .retry_backoff = *retry_backoff,
                                                  .job_type = config::C().FlowTypeName,
                                                  .extend_job_timeout = worker->extend_timeout,
                                                  .activation_timeout = worker->timeout});
  if (!injector) return std::unexpected(injector.error());
  if (const std::string& to = (*injector)->EmailBll->options().mail.redirect_to; !to.empty()) {
    logger::WithContext(&ctx).Log(
        logger::kWarning, "smtp.redirectTo 已开启: 每封邮件只发往 {}, 不发给原收件人 (X-Intended-To 列出原收件人)", to);
  }
  if (server) ServeReadiness(*server, **injector);

  stack.Push(StartWorker(**injector, std::move(*worker)));
  // The listener goes first at shut-down, so that readiness falls before
  // the worker stops taking jobs (stopping it again further down does
  // nothing).
  stack.Push(stop_listener);
  return Serving{.stop = stack.Release(), .injector = *injector};
}

errors::Error Run(const logger::Context& ctx, const std::vector<Option>& opts) {
  // Subscribe before start-up: a signal that arrives while connecting stays
  // pending and is handled once serving begins. Threads started later
  // inherit the mask, so only this thread ever takes these signals.
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto serving = Init(ctx, opts);
  if (!serving) return serving.error();

  // Serving: everything is connected and the worker takes jobs.
  systemd::Notify("READY=1");
  std::unique_ptr<systemd::Watchdog> watchdog = StartWatchdog(*serving->injector);

  int status = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(&ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGHUP) continue;
    status = (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) ? 0 : 1;
    break;
  }

  systemd::Notify("STOPPING=1");
  if (watchdog) watchdog->Stopping();
  cleanup::Run(serving->stop);
  logger::WithContext(&ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  // Everything is stopped and released; skip static destructors of the
  // libraries, whose order we do not control.
  _exit(status);
}

}  // namespace app
