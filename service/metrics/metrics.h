// The service's operational metrics: what the job path counts and times for
// the operators' Prometheus scrapes.
//
// The hooks below are called from the existing seams of the job path (the
// worker's activation, the job frame, the SMTP client, the script runner,
// the API transport, the settings cache). Until `Enable` has run (and it
// runs only when the configuration names a listener) every hook is one
// atomic load and a return, so a service without metrics pays nothing
// measurable. Once enabled, a hook updates a prometheus-cpp counter or
// histogram: lock-free for counters, one short mutex for a histogram; no
// hook ever waits on the listener or on a scrape.
//
// All of it is process-wide and thread-safe. `Enable` is meant for start-up
// (before the job worker opens); the instruments it creates live until the
// process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Registry;
}

namespace metrics {

// The step of the job frame at which a job failed.
enum class Step {
  kHeader,     // custom headers unreadable, or no "config" header
  kVariables,  // variables unreadable or not re-encodable
  kProject,    // no "#project" variable
  kConfig,     // the "config" header is not JSON
  kRender,     // rendering the configuration failed
  kHandler,    // the email handler failed
  kComplete,   // the complete command could not be built or sent
};
std::string_view StepName(Step step);

// How a settings read was served.
enum class SettingsRead { kHit, kReadThrough, kError };

// Creates the instruments (once; later calls return the same registry) and
// switches the hooks on. `version` becomes the label of email_build_info.
std::shared_ptr<prometheus::Registry> Enable(const std::string& version);

// The collected metrics in the Prometheus text exposition format (empty
// while not enabled), with the standard process_* metrics (process.h).
std::string Exposition();

// Seconds since a start point, for the hooks that take a duration.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

// ---- hooks ----

// `n` jobs arrived from one activation (polled).
void JobsActivated(int n);
// `n` jobs were pushed to the worker's stream.
void JobsPushed(int n);
// The worker's job stream ended in an error (its line was written).
void JobStreamFailed();
// The engine was asked to reserve a job for longer, and agreed or not.
void JobTimeoutExtended(bool agreed);
// An activation call ended, answered or not: counted, and its time kept
// (email_activation_last_call_timestamp_seconds), so that a loop that stops
// polling shows apart from a quiet platform, whose calls end empty.
void ActivationCallEnded();
// An activation attempt failed (its error line was written).
void ActivationFailed();
// A job was dropped without a command before it started: its activation
// deadline had passed or was too near (the worker's line says which).
void JobExpired();
// A job went through the frame: completed, or failed at `step`.
void JobCompleted(double seconds);
void JobFailed(Step step, double seconds);
// One SMTP exchange ended: the message was delivered, or it was not.
void SmtpExchange(bool delivered, double seconds);
// What became of an SMTP connection: a new one logged in, a kept one
// carried another message, or a kept one was found dead before MAIL FROM
// was accepted and replaced by a new one.
enum class SmtpConnection { kOpened, kReused, kReplaced };
void SmtpConnectionEvent(SmtpConnection event);
// One script evaluation ended.
void ScriptEvaluated(bool ok, double seconds);
// One platform API exchange ended with HTTP `status`; 0: no answer
// (connection, time limit or reading failure).
void ApiRequest(long status);
void SettingsReadDone(SettingsRead result);
// Trace spans the collector took, and spans dropped (service/trace).
void TraceSpans(uint64_t exported, uint64_t dropped);
// One request to an OAuth token endpoint ended: `side` "engine" or
// "mailbox", `result` "ok", "refused" (the endpoint refused the client or
// the grant) or "failed" (no answer, or an answer that is not a token).
// Cached tokens make no request.
void TokenRequest(std::string_view side, std::string_view result);

// The job worker's load: jobs in hand (received, not finished: queued or
// running), handler threads running a job of them, and the handler threads
// there are. Set by the worker as they change.
void JobsInHand(int n);
void HandlerBusy(bool busy);  // a handler thread took a job (true) or finished it (false)
void HandlerThreads(int n);
// A job's command was sent `seconds` after its activation (the start of its
// reservation at the engine): the time it waited in hand and ran.
void JobAnswered(double seconds);

// ---- health, evaluated each time the metrics are collected ----

// What email_ready and email_gateway_reachable read at each collection:
// `ready` returns why the service is not ready (empty: ready), `gateway`
// whether the gateway is reachable. Both must be safe to call from any
// thread and bounded in time (the readiness check is: about a second).
// Until set, both gauges read 0: the service is still starting.
void SetHealth(std::function<std::string()> ready, std::function<bool()> gateway);

}  // namespace metrics
