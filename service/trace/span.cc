/*
 * Creates spans, tracks the one current on each thread and passes ended ones to a sink. StartRoot
 * takes the sink from the process-wide Installed record; Start copies trace id and sink from the
 * thread's current entry, which Scope sets and restores, so children never touch the shared mutex.
 * Each recording span holds its own reference to the sink, so one that ends after Install(nullptr)
 * still reaches the sink it began with.
 */
#include "service/trace/span.h"

#include <atomic>
#include <random>

#include "service/util/formatx/cut.h"
#include "service/util/sync/mutex.h"

namespace trace {
namespace {

struct Installed {
  syncx::Mutex mu;
  std::shared_ptr<Sink> exporter EMAIL_GUARDED_BY(mu);
  std::atomic<bool> on{false};
};

Installed& installed() {
  static Installed* i = new Installed();  // never destroyed: spans may end during exit
  return *i;
}

thread_local internal::Current current;

int64_t NowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random ids from a generator of the thread's own, seeded once from the
// system; never all zero (which W3C Trace Context reserves for "none").
template <size_t N>
std::array<uint8_t, N> RandomID() {
  // The generator belongs to one instantiation, so a thread that draws both id sizes seeds two of
  // them.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<uint8_t, N> id{};
  bool zero = true;
  while (zero) {
    // Each draw fills eight bytes, lowest byte first: 16 bytes take two draws, 8 bytes one.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    for (uint8_t b : id) zero = zero && b == 0;
  }
  return id;
}

std::string Cut(std::string_view text) {
  std::string storage;
  // The view may point into storage, which ends with this call, hence the copy. An ASCII text of
  // 2000 bytes keeps 1005 and gains "...(995 bytes cut)", 1023 in all.
  return std::string(formatx::BoundText(text, kMaxTextBytes, storage));
}

}  // namespace

std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held so far is sent before it is replaced; the check above keeps a self-move from
    // ending it.
    End();
    exporter_ = std::move(other.exporter_);
    data_ = std::move(other.data_);
  }
  return *this;
}

void Span::SetAttribute(std::string key, Value value) {
  if (!data_) return;
  if (auto* text = std::get_if<std::string>(&value); text != nullptr && text->size() > kMaxTextBytes) {
    // Cut returns a string of its own before the assignment destroys the one text points into.
    value = Cut(*text);
  }
  for (auto& [k, v] : data_->attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // A new key beyond the limit is dropped silently, but a key already present can still be
  // replaced above.
  if (data_->attributes.size() < kMaxAttributes) data_->attributes.emplace_back(std::move(key), std::move(value));
}

void Span::SetError(std::string_view message) {
  if (!data_) return;
  data_->error = true;
  data_->status_message = Cut(message);
}

void Span::End() {
  if (!data_) return;
  data_->end_unix_ns = NowUnixNs();
  // Both members are emptied before Add runs, so a second End, such as the destructor's, returns
  // at once.
  std::shared_ptr<Sink> exporter = std::move(exporter_);
  SpanData data = std::move(*data_);
  data_.reset();
  if (exporter) exporter->Add(std::move(data));
}

std::string Span::TraceIDHex() const { return data_ ? Hex(data_->trace_id.data(), data_->trace_id.size()) : ""; }
std::string Span::SpanIDHex() const { return data_ ? Hex(data_->span_id.data(), data_->span_id.size()) : ""; }

std::string Span::Traceparent() const {
  if (!data_) return "";
  return "00-" + TraceIDHex() + "-" + SpanIDHex() + "-01";
}

Span StartRoot(std::string_view name, Kind kind) {
  Installed& i = installed();
  // The flag only spares the mutex while tracing is off. Relaxed order is enough because the
  // pointer is read under the lock and checked again.
  if (!i.on.load(std::memory_order_relaxed)) return Span();
  std::shared_ptr<Sink> exporter;
  {
    syncx::MutexLock lock(i.mu);
    exporter = i.exporter;
  }
  if (!exporter) return Span();
  auto data = std::make_unique<SpanData>();
  data->trace_id = RandomID<16>();
  data->span_id = RandomID<8>();
  data->name = std::string(name);
  data->kind = kind;
  data->start_unix_ns = NowUnixNs();
  return Span(std::move(exporter), std::move(data));
}

Span Start(std::string_view name, Kind kind) {
  if (!current.exporter) return Span();
  auto data = std::make_unique<SpanData>();
  data->trace_id = current.trace_id;
  data->parent_id = current.span_id;
  data->span_id = RandomID<8>();
  data->name = std::string(name);
  data->kind = kind;
  data->start_unix_ns = NowUnixNs();
  return Span(current.exporter, std::move(data));
}

Scope::Scope(Span& span) : outer_(current) {
  if (span.data_ && span.exporter_) {
    // Points at this very object: if the span is moved elsewhere while the scope lives,
    // SetCurrentAttribute finds an emptied span and does nothing.
    current = internal::Current{span.data_->trace_id, span.data_->span_id, span.exporter_, &span};
  } else {
    // Clearing the entry keeps spans started under an empty span from attaching to the outer one.
    current = internal::Current{};
  }
}

// Scopes must end in reverse order, on the thread that made them, or a stale entry is restored.
Scope::~Scope() { current = std::move(outer_); }

std::string CurrentTraceparent() {
  if (!current.exporter) return "";
  return "00-" + Hex(current.trace_id.data(), current.trace_id.size()) + "-" +
         Hex(current.span_id.data(), current.span_id.size()) + "-01";
}

void SetCurrentAttribute(std::string key, Value value) {
  if (current.span != nullptr) current.span->SetAttribute(std::move(key), std::move(value));
}

void SetCurrentError(std::string_view message) {
  if (current.span != nullptr) current.span->SetError(message);
}

void Install(std::shared_ptr<Sink> exporter) {
  Installed& i = installed();
  syncx::MutexLock lock(i.mu);
  // Must precede the move below, which leaves exporter null.
  i.on.store(exporter != nullptr);
  i.exporter = std::move(exporter);
}

}  // namespace trace
