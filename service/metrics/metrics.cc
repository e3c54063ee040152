/*
 * Keeps the service's Prometheus instruments and turns hook calls into counter, gauge and
 * histogram updates. Enable builds one Instruments object and publishes its pointer; the hooks
 * fetch that pointer through On and do nothing while it is null, so events before Enable are lost,
 * not saved up. Exposition is the reading side: it runs the two health functions left by
 * SetHealth, stores their answers in gauges, collects the registry, appends the process families
 * and serializes it all to text. The health functions live apart from the instruments, so
 * SetHealth works before or after Enable.
 */
#include "service/metrics/metrics.h"

#include <array>
#include <atomic>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "service/metrics/process.h"
#include "service/util/sync/mutex.h"

namespace metrics {
namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Lists each Step once. Its size is also the size of jobs_failed, which is indexed by the enum
// value, so a new Step must be added here too, and the enum values must run from 0 without gaps.
constexpr std::array kSteps = {Step::kHeader, Step::kVariables, Step::kProject, Step::kConfig,
                               Step::kRender, Step::kHandler,   Step::kComplete};
// The order is fixed by the index arithmetic in ApiRequest: status / 100 - 2 picks the first four,
// and index 4 is the fallback.
constexpr std::array kStatusClasses = {"2xx", "3xx", "4xx", "5xx", "error"};
// In the order of SmtpConnection.
constexpr std::array kConnectionEvents = {"opened", "reused", "replaced"};
// Both the label values of the token counters and the exact words TokenRequest compares its
// arguments with; a caller using another spelling is not counted.
constexpr std::array kTokenSides = {"engine", "mailbox"};
constexpr std::array kTokenResults = {"ok", "refused", "failed"};

// A job has 10 s, an SMTP exchange up to 60 s after connecting.
const Histogram::BucketBoundaries kExchangeBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// From activation to command: a job's reservation lasts 5 minutes.
const Histogram::BucketBoundaries kLatencyBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
// One evaluation is bounded by 5 s and usually takes a millisecond or two.
const Histogram::BucketBoundaries kScriptBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   0.5,   1,    5};

// The registry owns the family and the family owns its series, so the references and pointers
// taken here stay valid as long as the registry does.
prometheus::Family<Counter>& CounterFamily(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

// Adds the single series without labels; families with labels go through CounterFamily and add one
// series per label value.
Counter* NewCounter(prometheus::Registry& r, const char* name, const char* help) {
  return &CounterFamily(r, name, help).Add({});
}

Gauge* NewGauge(prometheus::Registry& r, const char* name, const char* help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
}

// The buckets are upper bounds in ascending order. Prometheus adds a last one without limit, so
// with kExchangeBuckets a value of 70 s counts only there, above the 60 s bound.
Histogram* NewHistogram(prometheus::Registry& r, const char* name, const char* help,
                        const Histogram::BucketBoundaries& buckets) {
  return &prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, buckets);
}

// Every series is created up front, so that a rate over a series that has
// not moved yet reads 0 instead of nothing.
struct Instruments {
  // The registry is made in the initializer list because the body registers everything in it.
  // Pointer members without an initializer are indeterminate until the body assigns them, so a new
  // instrument must be created here before a hook may use it.
  explicit Instruments(const std::string& version) : registry(std::make_shared<prometheus::Registry>()) {
    auto& r = *registry;
    // No pointer is kept: the value is set once to 1 and the information is in the version label.
    prometheus::BuildGauge()
        .Name("email_build_info")
        .Help("Build information of the running email service; always 1")
        .Register(r)
        .Add({{"version", version}})
        .Set(1);
    jobs_activated =
        NewCounter(r, "email_jobs_activated_total", "Jobs received from the workflow engine by polling (ActivateJobs)");
    jobs_pushed = NewCounter(r, "email_jobs_pushed_total",
                             "Jobs pushed by the workflow engine to the worker's stream (StreamActivatedJobs)");
    job_stream_errors = NewCounter(r, "email_job_stream_errors_total",
                                   "Job streams that ended in an error (each is opened again after a back-off)");
    auto& extensions = CounterFamily(r, "email_job_timeout_extensions_total",
                                     "Requests to the workflow engine to reserve a job for longer, by answer "
                                     "(extended, refused)");
    extensions_ok = &extensions.Add({{"result", "extended"}});
    extensions_refused = &extensions.Add({{"result", "refused"}});
    activation_errors = NewCounter(r, "email_activation_errors_total", "Job activation calls that failed");
    activation_calls =
        NewCounter(r, "email_activation_calls_total", "Job activation calls that ended, answered or not");
    last_activation_call = NewGauge(r, "email_activation_last_call_timestamp_seconds",
                                    "Unix time at which the last activation call ended (until one has: the time "
                                    "metrics were switched on)");
    // Starts at the present time because a gauge begins at 0, which would read as a last call in
    // 1970 and make the time since then look enormous before the first call ends.
    last_activation_call->SetToCurrentTime();
    ready = NewGauge(r, "email_ready", "1 while the service is ready (the check of /readyz passes), else 0");
    gateway_reachable = NewGauge(r, "email_gateway_reachable",
                                 "1 while the workflow engine's gateway is reachable (the last activation call "
                                 "reached it, or a connection to it is open), else 0");
    jobs_expired = NewCounter(r, "email_jobs_expired_total",
                              "Jobs dropped without a command before they started, their activation deadline "
                              "passed or too near");
    jobs_completed = NewCounter(r, "email_jobs_completed_total", "Jobs completed at the workflow engine");
    auto& failed = CounterFamily(r, "email_jobs_failed_total", "Jobs failed, by the step of the job frame that failed");
    // Stored under the enum value, not the position in kSteps, so JobFailed can index with the
    // step it is given.
    for (Step s : kSteps) jobs_failed[static_cast<size_t>(s)] = &failed.Add({{"step", std::string(StepName(s))}});
    job_duration = NewHistogram(r, "email_job_duration_seconds",
                                "Time from the start of a job to its complete or fail command", kExchangeBuckets);
    job_latency = NewHistogram(r, "email_job_latency_seconds",
                               "Time from a job's activation to its complete or fail command (waiting in hand and "
                               "running)",
                               kLatencyBuckets);
    jobs_in_hand =
        NewGauge(r, "email_jobs_in_hand", "Jobs received from the engine and not finished, queued or running");
    handlers_busy = NewGauge(r, "email_handlers_busy", "Handler threads running a job");
    handler_threads = NewGauge(r, "email_handler_threads", "Handler threads of the job worker (zeebe.handlerThreads)");
    messages_sent = NewCounter(r, "email_messages_sent_total", "Messages accepted by the SMTP server");
    smtp_failures = NewCounter(r, "email_smtp_failures_total", "SMTP exchanges that did not deliver their message");
    smtp_duration = NewHistogram(r, "email_smtp_exchange_seconds",
                                 "Duration of one SMTP exchange, connection to the end of DATA", kExchangeBuckets);
    auto& connections = CounterFamily(r, "email_smtp_connections_total",
                                      "SMTP connections: opened (logged in), reused (a kept one carried another "
                                      "message), replaced (a kept one found dead before MAIL FROM was accepted)");
    // Position i must equal the SmtpConnection value with that meaning, since SmtpConnectionEvent
    // indexes by the enum.
    for (size_t i = 0; i < smtp_connections.size(); ++i) {
      smtp_connections[i] = &connections.Add({{"event", kConnectionEvents[i]}});
    }
    auto& scripts = CounterFamily(r, "email_script_evaluations_total", "Script evaluations, by result");
    script_ok = &scripts.Add({{"result", "ok"}});
    script_error = &scripts.Add({{"result", "error"}});
    script_duration =
        NewHistogram(r, "email_script_evaluation_seconds", "Duration of one script evaluation", kScriptBuckets);
    auto& api =
        CounterFamily(r, "email_api_requests_total", "Platform API requests, by HTTP status class (error: no answer)");
    for (size_t i = 0; i < kStatusClasses.size(); ++i) api_requests[i] = &api.Add({{"code", kStatusClasses[i]}});
    auto& settings = CounterFamily(r, "email_settings_reads_total", "Project settings reads, by how they were served");
    // The indices are the values of SettingsRead: kHit 0, kReadThrough 1, kError 2. Reordering the
    // enum would move counts to the wrong label.
    settings_reads[0] = &settings.Add({{"result", "hit"}});
    settings_reads[1] = &settings.Add({{"result", "read_through"}});
    settings_reads[2] = &settings.Add({{"result", "error"}});
    trace_exported = NewCounter(r, "email_trace_spans_exported_total", "Trace spans the collector took");
    trace_dropped = NewCounter(r, "email_trace_spans_dropped_total",
                               "Trace spans dropped: the export queue was full or the collector did not take them");
    auto& tokens = CounterFamily(r, "email_oauth_token_requests_total",
                                 "Requests to OAuth token endpoints, by side (engine, mailbox) and result (ok; "
                                 "refused: the endpoint refused the client or grant; failed: no usable answer)");
    // Creates the full grid of two sides by three results, six series, with the side as the first
    // index.
    for (size_t s = 0; s < kTokenSides.size(); ++s) {
      for (size_t r2 = 0; r2 < kTokenResults.size(); ++r2) {
        token_requests[s][r2] = &tokens.Add({{"side", kTokenSides[s]}, {"result", kTokenResults[r2]}});
      }
    }
  }

  std::shared_ptr<prometheus::Registry> registry;
  Counter* jobs_activated;
  Counter* jobs_pushed;
  Counter* job_stream_errors;
  Counter* extensions_ok;
  Counter* extensions_refused;
  Counter* activation_errors;
  Counter* activation_calls;
  Gauge* last_activation_call;
  Gauge* ready;
  Gauge* gateway_reachable;
  Counter* jobs_expired;
  Counter* jobs_completed;
  std::array<Counter*, kSteps.size()> jobs_failed{};
  Histogram* job_duration;
  Histogram* job_latency;
  Gauge* jobs_in_hand;
  Gauge* handlers_busy;
  Gauge* handler_threads;
  Counter* messages_sent;
  Counter* smtp_failures;
  Histogram* smtp_duration;
  std::array<Counter*, 3> smtp_connections{};
  Counter* script_ok;
  Counter* script_error;
  Histogram* script_duration;
  std::array<Counter*, kStatusClasses.size()> api_requests{};
  std::array<Counter*, 3> settings_reads{};
  Counter* trace_exported;
  Counter* trace_dropped;
  std::array<std::array<Counter*, kTokenResults.size()>, kTokenSides.size()> token_requests{};
};

// Null means metrics are off. It is set once, by Enable, and never reset or freed, so a hook may
// go on using a pointer it has loaded.
std::atomic<Instruments*> g_instruments{nullptr};

// What SetHealth stores and Exposition reads; mu guards both functions so that a scrape never
// copies one while it is being replaced.
struct HealthSources {
  syncx::Mutex mu;
  std::function<std::string()> ready EMAIL_GUARDED_BY(mu);
  std::function<bool()> gateway EMAIL_GUARDED_BY(mu);
};
// Created on first use, which the language makes thread-safe, and never destroyed, so a scrape
// during process exit still finds a live mutex.
HealthSources& Health() {
  static auto* h = new HealthSources();  // lives as long as the process
  return *h;
}

// The acquire load pairs with the release store in Enable: a thread that sees the pointer also
// sees the fully built instruments behind it.
Instruments* On() { return g_instruments.load(std::memory_order_acquire); }

}  // namespace

// The names become values of the step label, so changing one starts a new series. They are
// literals, so the returned view never dangles. The last return covers a value outside the enum.
std::string_view StepName(Step step) {
  switch (step) {
    case Step::kHeader: return "header";
    case Step::kVariables: return "variables";
    case Step::kProject: return "project";
    case Step::kConfig: return "config";
    case Step::kRender: return "render";
    case Step::kHandler: return "handler";
    case Step::kComplete: return "complete";
  }
  return "unknown";
}

// The first caller's version is the one that stays in the label; a later call with another version
// gets the existing registry unchanged.
std::shared_ptr<prometheus::Registry> Enable(const std::string& version) {
  static syncx::Mutex mu;  // one registry, however many callers
  syncx::MutexLock lock(mu);
  // Checked under the lock, so two callers arriving together cannot both build instruments and
  // split the counts over two registries.
  if (Instruments* m = On()) return m->registry;
  auto* m = new Instruments(version);  // lives as long as the process
  // Stored only after the constructor has finished; a hook running at the same moment sees either
  // null or the complete object.
  g_instruments.store(m, std::memory_order_release);
  return m->registry;
}

// Can take as long as the two health functions do, since it calls them on the scraping thread.
std::string Exposition() {
  Instruments* m = On();
  if (m == nullptr) return "";
  std::function<std::string()> ready;
  std::function<bool()> gateway;
  {
    // Copies the functions under the lock, so SetHealth can replace them while the copies are
    // running.
    HealthSources& health = Health();
    syncx::MutexLock lock(health.mu);
    ready = health.ready;
    gateway = health.gateway;
  }
  // Evaluated outside the lock: the readiness check waits for the peers.
  m->ready->Set(ready && ready().empty() ? 1 : 0);
  // Tests the function before calling it, because calling an empty std::function throws; an unset
  // one gives 0. Both gauges are set before Collect so that this scrape carries the fresh values.
  m->gateway_reachable->Set(gateway && gateway() ? 1 : 0);
  std::vector<prometheus::MetricFamily> families = m->registry->Collect();
  // The process families are read anew for each scrape and are not in the registry, so they are
  // joined to the list here.
  for (auto& f : ProcessFamilies()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// A poll that brought no jobs passes 0 and changes nothing.
void JobsActivated(int n) {
  if (Instruments* m = On(); m && n > 0) m->jobs_activated->Increment(n);
}

void JobsPushed(int n) {
  if (Instruments* m = On(); m && n > 0) m->jobs_pushed->Increment(n);
}

void JobStreamFailed() {
  if (Instruments* m = On()) m->job_stream_errors->Increment();
}

void JobTimeoutExtended(bool agreed) {
  if (Instruments* m = On()) (agreed ? m->extensions_ok : m->extensions_refused)->Increment();
}

// The timestamp moves on failed calls too; ActivationFailed counts failures separately.
void ActivationCallEnded() {
  if (Instruments* m = On()) {
    m->activation_calls->Increment();
    m->last_activation_call->SetToCurrentTime();
  }
}

void ActivationFailed() {
  if (Instruments* m = On()) m->activation_errors->Increment();
}

void JobExpired() {
  if (Instruments* m = On()) m->jobs_expired->Increment();
}

// Shares the duration histogram with JobFailed, so the histogram's count is completed and failed
// jobs together.
void JobCompleted(double seconds) {
  if (Instruments* m = On()) {
    m->jobs_completed->Increment();
    m->job_duration->Observe(seconds);
  }
}

void JobFailed(Step step, double seconds) {
  if (Instruments* m = On()) {
    m->jobs_failed[static_cast<size_t>(step)]->Increment();
    m->job_duration->Observe(seconds);
  }
}

// Sets the absolute number, so a missed update is corrected by the next call.
void JobsInHand(int n) {
  if (Instruments* m = On()) m->jobs_in_hand->Set(n);
}

// Moves the gauge by one, unlike JobsInHand, so each true needs one matching false. Enable has to
// come before the first true: if only the false were seen, the gauge would drop to -1.
void HandlerBusy(bool busy) {
  if (Instruments* m = On()) busy ? m->handlers_busy->Increment() : m->handlers_busy->Decrement();
}

// An absolute value that is lost if set before Enable; the gauge then stays 0 until the next call.
void HandlerThreads(int n) {
  if (Instruments* m = On()) m->handler_threads->Set(n);
}

void JobAnswered(double seconds) {
  if (Instruments* m = On()) m->job_latency->Observe(seconds);
}

// The duration is observed for failed exchanges as well, so the histogram mixes both outcomes.
void SmtpExchange(bool delivered, double seconds) {
  if (Instruments* m = On()) {
    (delivered ? m->messages_sent : m->smtp_failures)->Increment();
    m->smtp_duration->Observe(seconds);
  }
}

void SmtpConnectionEvent(SmtpConnection event) {
  if (Instruments* m = On()) m->smtp_connections[static_cast<size_t>(event)]->Increment();
}

void ScriptEvaluated(bool ok, double seconds) {
  if (Instruments* m = On()) {
    (ok ? m->script_ok : m->script_error)->Increment();
    m->script_duration->Observe(seconds);
  }
}

// Takes any number: 204 gives 2 - 2 = 0, "2xx"; 404 gives 4 - 2 = 2, "4xx"; 0 or 101 stays at 4,
// "error". The range check keeps the index inside the array.
void ApiRequest(long status) {
  Instruments* m = On();
  if (m == nullptr) return;
  size_t cls = 4;  // no answer, or a status outside 200..599
  if (status >= 200 && status < 600) cls = static_cast<size_t>(status / 100 - 2);
  m->api_requests[cls]->Increment();
}

void SettingsReadDone(SettingsRead result) {
  if (Instruments* m = On()) m->settings_reads[static_cast<size_t>(result)]->Increment();
}

// Both arguments are amounts to add to the counters, not running totals.
void TraceSpans(uint64_t exported, uint64_t dropped) {
  Instruments* m = On();
  if (m == nullptr) return;
  if (exported > 0) m->trace_exported->Increment(static_cast<double>(exported));
  if (dropped > 0) m->trace_dropped->Increment(static_cast<double>(dropped));
}

// At most one pair matches: "mailbox" with "refused" increments token_requests[1][1]. An unknown
// word matches none and is dropped without a sign.
void TokenRequest(std::string_view side, std::string_view result) {
  Instruments* m = On();
  if (m == nullptr) return;
  for (size_t s = 0; s < kTokenSides.size(); ++s) {
    for (size_t r = 0; r < kTokenResults.size(); ++r) {
      if (side == kTokenSides[s] && result == kTokenResults[r]) m->token_requests[s][r]->Increment();
    }
  }
}

// Replaces both functions together. A scrape that copied the old ones may still be running them
// after this returns, so what they refer to must outlive that scrape.
void SetHealth(std::function<std::string()> ready, std::function<bool()> gateway) {
  HealthSources& health = Health();
  syncx::MutexLock lock(health.mu);
  health.ready = std::move(ready);
  health.gateway = std::move(gateway);
}

}  // namespace metrics
