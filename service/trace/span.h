// Spans: where a job's time went, for an OpenTelemetry collector.
//
// A Span is one timed operation of a trace: the job (the root), and below
// it rendering, the settings read, each platform call, each SMTP
// transaction and the complete or fail command. Its identity follows W3C
// Trace Context (16-byte trace id, 8-byte span id), so that the platform
// receives the caller's place in the trace as a `traceparent` header.
//
// Spans are made only while tracing is on (an exporter is installed,
// exporter.h); otherwise every Span is an empty one whose calls do nothing,
// and starting one costs one atomic load. A root span starts a new trace
// (StartRoot); every other span is a child of the span that is current on
// its thread (Scope), and records nothing when there is none, so that work
// outside a job (start-up, --check) leaves no stray traces. A job runs on
// one handler thread from activation to its command, which is what lets the
// job's span be found by the code far below it without being handed down.
//
// A Span belongs to the thread that started it: set its attributes and end
// it there. Ending it (End, or destroying it) hands a copy of what it
// recorded to the exporter, which never blocks the caller (exporter.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trace {

// How the span relates to its peer, as OTLP numbers it.
enum class Kind : int { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// An attribute's value: a text, an integer, a floating-point number or a
// truth value.
using Value = std::variant<std::string, int64_t, double, bool>;
using Attributes = std::vector<std::pair<std::string, Value>>;

// An attribute's text and a span's error message are cut to this many
// bytes (at a character boundary), so a span stays small whatever a peer
// answered.
inline constexpr size_t kMaxTextBytes = 1024;
// Attributes kept per span; more are dropped.
inline constexpr size_t kMaxAttributes = 32;

// What an ended span recorded, as the exporter sends it.
struct SpanData {
  TraceID trace_id{};
  SpanID span_id{};
  SpanID parent_id{};  // all zero for a root span
  std::string name;
  Kind kind = Kind::kInternal;
  int64_t start_unix_ns = 0;
  int64_t end_unix_ns = 0;
  Attributes attributes;
  bool error = false;
  std::string status_message;  // with `error`
};

// Where ended spans go: the exporter (exporter.h). `Add` must not wait for
// the network; it is called on the thread that ends the span.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Add(SpanData span) = 0;
};

class Span;

namespace internal {
// A thread's current span, as its children need it.
struct Current {
  TraceID trace_id{};
  SpanID span_id{};
  std::shared_ptr<Sink> exporter;  // null: no current span
  Span* span = nullptr;
};
}  // namespace internal

class Span {
 public:
  // An empty span: records nothing.
  Span() = default;
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  ~Span() { End(); }

  // False for an empty span.
  bool recording() const { return data_ != nullptr; }

  void SetAttribute(std::string key, Value value);
  // Marks the operation as failed with `message` (the error's text).
  void SetError(std::string_view message);
  // Ends the span now and hands it to the exporter; later calls do nothing.
  void End();

  // Ids in lower-case hex; empty for an empty span.
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
  // The W3C traceparent header value that makes a peer's work a child of
  // this span ("00-<trace id>-<span id>-01"); empty for an empty span.
  std::string Traceparent() const;

 private:
  friend Span StartRoot(std::string_view, Kind);
  friend Span Start(std::string_view, Kind);
  friend class Scope;
  Span(std::shared_ptr<Sink> exporter, std::unique_ptr<SpanData> data)
      : exporter_(std::move(exporter)), data_(std::move(data)) {}

  std::shared_ptr<Sink> exporter_;
  std::unique_ptr<SpanData> data_;
};

// A span that starts a new trace; empty while tracing is off.
Span StartRoot(std::string_view name, Kind kind = Kind::kInternal);
// A child of this thread's current span; empty when there is none (or
// tracing is off).
Span Start(std::string_view name, Kind kind = Kind::kInternal);

// Makes `span` the current span of this thread while the Scope lives (an
// empty span makes no span current); the span must outlive the scope.
// Scopes nest.
class Scope {
 public:
  explicit Scope(Span& span);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  internal::Current outer_;
};

// The traceparent of this thread's current span; empty when there is none.
std::string CurrentTraceparent();
// Sets an attribute of, or marks an error on, this thread's current span
// (nothing when there is none): for what is learnt below the code that
// owns the span, such as the job's project.
void SetCurrentAttribute(std::string key, Value value);
void SetCurrentError(std::string_view message);

// Turns tracing on with `exporter` (null: off again), usually an Exporter. For start-up and
// shut-down, before job threads start and after they end.
void Install(std::shared_ptr<Sink> exporter);

// Lower-case hex of `bytes`.
std::string Hex(const uint8_t* bytes, size_t n);

}  // namespace trace
