// Sends ended spans to an OpenTelemetry collector over OTLP/HTTP (JSON).
//
// Tracing is opt-in: the configuration's trace.endpoint, or when that is
// empty the standard OTEL_EXPORTER_OTLP_TRACES_ENDPOINT or
// OTEL_EXPORTER_OTLP_ENDPOINT variables, name the collector (TracesURL);
// with none of them no exporter is made and nothing is sent anywhere.
//
// The exporter never holds up a job: `Add` puts the span in a bounded queue
// under a short lock and returns. One thread of the exporter's own takes
// batches from the queue and POSTs each as one OTLP request (otlp.h), every
// kFlushInterval or as soon as a batch is full. What does not fit is
// dropped and counted: a span that finds the queue full (kMaxQueued), and
// every span of a batch the collector did not take (no answer within
// kPostTimeout, or a status other than 2xx); nothing is retried, so a
// collector that is away costs memory for kMaxQueued spans at most. The
// first failure after a success writes one warning line, the first success
// after failures one info line; the counts are in Stats and the metrics
// (email_trace_spans_exported_total, email_trace_spans_dropped_total).
//
// Thread-safe. `Shutdown` (also run by the destructor) sends what is
// queued, within its bound, and stops the thread; spans added later are
// dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/errors/error.h"
#include "service/trace/span.h"
#include "service/util/sync/mutex.h"

namespace trace {

inline constexpr size_t kMaxQueued = 2048;
inline constexpr size_t kMaxBatch = 256;
inline constexpr std::chrono::milliseconds kFlushInterval{1000};
inline constexpr std::chrono::milliseconds kPostTimeout{5000};
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};

// The traces URL: `endpoint` (a base such as "http://127.0.0.1:4318", to
// which "/v1/traces" is added), else OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (the
// whole URL, used as it is), else OTEL_EXPORTER_OTLP_ENDPOINT (a base);
// empty when none is set: tracing off. `env` reads a variable ("" when
// unset). Fails for a URL that is not http:// or https://, naming where it
// came from.
errors::Result<std::string> TracesURL(std::string_view endpoint, const std::function<std::string(const char*)>& env);

// The service.name of the spans: OTEL_SERVICE_NAME, else "email".
std::string ServiceName(const std::function<std::string(const char*)>& env);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers every request carries (a hosted collector's API key):
// OTEL_EXPORTER_OTLP_TRACES_HEADERS, else OTEL_EXPORTER_OTLP_HEADERS, in
// their form "name=value,name2=value2" with percent-encoded values. Their
// values are secrets: no error or line quotes one. Fails for an entry
// without "=" or a name or value that cannot stand in a header.
errors::Result<Headers> RequestHeaders(const std::function<std::string(const char*)>& env);

struct ExporterOptions {
  std::string url{};           // where the OTLP requests go (TracesURL)
  std::string service_name{};  // resource attribute service.name
  std::string version{};       // resource attribute service.version
  Headers headers{};           // sent with every request (RequestHeaders)
  // The bounds above; tests shorten them.
  size_t max_queued = kMaxQueued;
  size_t max_batch = kMaxBatch;
  std::chrono::milliseconds flush_interval = kFlushInterval;
  std::chrono::milliseconds post_timeout = kPostTimeout;
};

// One request without spans to the collector `options` name, within
// options.post_timeout: what it answered, or why it did not take it (the
// URL is the caller's to show). For `email --check`; never quotes a header
// value.
errors::Result<std::string> Probe(const ExporterOptions& options);

class Exporter final : public Sink {
 public:
  struct Stats {
    uint64_t exported = 0;  // spans the collector took
    uint64_t dropped = 0;   // spans lost: queue full, or their batch refused
  };

  explicit Exporter(ExporterOptions options);
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues `span` for sending, or drops it when the queue is full or the
  // exporter has shut down. Never waits for the network.
  void Add(SpanData span) override EMAIL_EXCLUDES(mu_);

  // Sends what is queued, waiting at most `bound` for it, then stops the
  // thread (a request still open is given up when `bound` passes).
  void Shutdown(std::chrono::milliseconds bound) EMAIL_EXCLUDES(mu_);

  Stats stats() const EMAIL_EXCLUDES(mu_);
  const ExporterOptions& options() const { return options_; }

 private:
  void Run() EMAIL_EXCLUDES(mu_);
  // POSTs one batch; false when the collector did not take it (`why` says).
  bool Post(const std::string& body, std::string& why);
  void Counted(size_t exported, size_t dropped) EMAIL_EXCLUDES(mu_);

  const ExporterOptions options_;
  void* curl_ = nullptr;  // the exporter thread's handle, kept for its connection

  mutable syncx::Mutex mu_;
  syncx::CondVar wake_;  // a batch is full, or shutting down
  syncx::CondVar idle_;  // the thread has sent what was queued
  std::deque<SpanData> queue_ EMAIL_GUARDED_BY(mu_);
  bool sending_ EMAIL_GUARDED_BY(mu_) = false;
  bool closing_ EMAIL_GUARDED_BY(mu_) = false;
  // When an open request is given up (steady clock, ns; max: never).
  std::atomic<int64_t> give_up_ns_{INT64_MAX};
  Stats stats_ EMAIL_GUARDED_BY(mu_);
  bool failing_ = false;  // the thread's own: the last request failed
  std::thread thread_;
};

}  // namespace trace
