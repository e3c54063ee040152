// The start-up steps, one file each. Each returns what it opened together
// with the clean-up function that releases it, or pushes that function on
// the caller's clean-up stack.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "internal/app/bll/handler.h"
#include "internal/app/bll/oauth.h"
#include "internal/app/injector.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/script.h"
#include "service/flow/template.h"
#include "service/init/cleanup.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/systemd/notify.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/server.h"
#include "service/trace/exporter.h"

namespace app {

// Sets up the process logger from the Log section.
errors::Result<cleanup::Func> InitLogger();

// Connects MongoDB from the Mongo section and proves it with a ping.
errors::Result<mongodb::Opened> InitMongoDB();

// Connects Redis from the Redis section and proves it with a PING.
errors::Result<redisdb::Opened> InitRedisDB();

// The stores a job works over, shared by the job threads: MongoDB, Redis,
// and the platform API client, which reads its access tokens from Redis.
struct Stores {
  std::shared_ptr<mongodb::Client> MongoDB;
  std::shared_ptr<redisdb::Client> RedisDB;
  std::shared_ptr<api::Client> API;
};

// Opens MongoDB, then Redis (InitMongoDB, InitRedisDB), each proved with a
// ping, pushing each one's clean-up on `stack`, and builds the API client
// over Redis. Both programs open their stores through it: `email` at
// start-up, `email-preview` with a service configuration. Error: that of
// the step that failed; what was opened before it is on `stack`.
errors::Result<Stores> OpenStores(cleanup::Stack& stack);

// The options of every script evaluation: the default bounds and the
// directory of script modules (script.moduleDir, made absolute; an empty
// setting allows none). Fails when the setting names something that is not
// a directory.
errors::Result<flow::ScriptOptions> InitScript();

// How the email job writes and sends its messages, from the smtp section:
// STARTTLS ports, AUTH mechanism, EHLO name, transfer encoding, and how
// messages reach their recipients (hidden, split, redirected, paced). Fails
// when a value is not one the client knows, a port, count or rate is out of
// range, the EHLO name is neither a host name nor an address literal
// ("smtp.heloName %q: ...") or smtp.redirectTo is not a bare address.
errors::Result<bll::MailSettings> InitSmtp();

// The mailboxes' OAuth clients (smtp.oauth2, smtp.oauth2TokenHosts), their
// secret files read now; errors name the entry ("smtp.oauth2[1]: ...").
errors::Result<bll::MailboxOAuth> InitMailboxOAuth();

// The back-off of every fail command, zeebe.retryBackoff (seconds; at most
// config::kMostRetryBackoff, a week). Error: "zeebe.retryBackoff: ...".
errors::Result<std::chrono::milliseconds> InitRetryBackoff();

// The longest a stop can take, from the code's own bounds (stop.cc): every
// job in hand finishes and answers the engine, then the listener and the
// connections close and the process pauses a second. TimeoutStopSec= of
// the systemd unit is this, rounded up to ten seconds (config-keys checks).
std::chrono::seconds StopBound();

// Creates the workflow-engine client from the Zeebe section.
errors::Result<std::pair<std::shared_ptr<zeebe::Client>, cleanup::Func>> InitZBCClient();

// Builds the platform API client over the Redis client from the API
// section; it connects to nothing yet, so it cannot fail.
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> rdb);

// What every job's rendering reaches: the platform through `api` (for "#$"
// names) and the script options.
flow::RenderOptions InitRender(std::shared_ptr<api::Client> api, flow::ScriptOptions script);

// Opens the operators' listener on metrics.addr and switches metrics on;
// null when the key is empty. `version` labels email_build_info. Error: the
// address is malformed or cannot be bound ("metrics.addr %q: ...").
errors::Result<std::shared_ptr<metrics::Server>> InitMetrics(const std::string& version);

// Turns tracing on when trace.endpoint or the OTEL_EXPORTER_OTLP_*
// variables name a collector (service/trace), with service.name from
// OTEL_SERVICE_NAME ("email" without it) and `version`; returns the clean-up
// that sends what is still queued (within a few seconds) and turns it off.
// Nothing when neither names one. Error: the URL is not http(s)
// ("trace.endpoint %q: ...").
errors::Result<cleanup::Func> InitTrace(const std::string& version);
// What InitTrace would export with (none: traces off), and its errors.
errors::Result<std::optional<trace::ExporterOptions>> TraceSettings(const std::string& version);

// Makes the listener's /readyz ask the job worker whether its last
// activation call reached the gateway, and ping Redis and MongoDB, each
// bounded by a second (the metrics email_ready and email_gateway_reachable
// give the same answers), and its /healthz follow the activation loop's
// promise (bll::Email::LoopAlive).
void ServeReadiness(metrics::Server& server, const Injector& injector);

// The job worker's concurrency from the zeebe section: handler threads
// (zeebe.handlerThreads, default 4) and jobs in hand (zeebe.maxJobsActive,
// default 32; the activation threshold stays at 30% of it). Fails when a
// value is negative or beyond its bound ("zeebe.handlerThreads 1000: ...").
errors::Result<zeebe::WorkerOptions> InitWorker();

// Registers and opens the job worker with `options`; returns its stop
// function.
cleanup::Func StartWorker(Injector& injector, zeebe::WorkerOptions options);

// When the service manager asks for keep-alives (WatchdogSec=), sends them
// while the job worker's activation loop keeps its promise to go round
// (service/init/zeebe/worker.h); null when it asks none.
std::unique_ptr<systemd::Watchdog> StartWatchdog(const Injector& injector);

}  // namespace app
