/*
 * Builds one log line from a level, fields and a message, as text, JSON or a coloured terminal
 * layout, and writes it to a process-wide output. Write passes through WriteTo, which checks the
 * level, picks the output and has Line bound and format the entry before the locked write. A
 * JobScope adds its job's fields to the lines logged on its own thread while it lives. WriteStderr
 * takes neither the lock nor the level check, so it also works from inside a Writer.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "service/util/formatx/ascii.h"
#include "service/util/formatx/cut.h"
#include "service/util/formatx/quote.h"
#include "service/util/json/json.h"
#include "service/util/sync/mutex.h"
#include "service/util/timex/timex.h"

namespace logger {
namespace {

// Borrows the descriptor and never closes it. The terminal check is made once, at construction, so
// a descriptor redirected later keeps its first layout.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd), tty_(isatty(fd) == 1) {}
  void Write(std::string_view line) override { WriteAll(fd_, line); }
  bool IsTerminal() const override { return tty_; }

 private:
  int fd_;
  bool tty_;
};

enum class Format { kText, kJSON };

// The process logger's settings. `mu` guards the output and serialises
// writes; the level and format are read without it (WriteStderr may run
// inside a write), so they are atomic.
struct State {
  syncx::Mutex mu;
  std::shared_ptr<Writer> output EMAIL_GUARDED_BY(mu) = Stderr();
  std::atomic<Format> format{Format::kText};
  std::atomic<int> level{kInfo};
  // Covered by neither mu nor an atomic: SetVersion has to run before other threads build entries
  // through WithContext.
  std::string version;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

State& state() {
  static State* s = new State();  // never destroyed: logging works until exit
  return *s;
}

// A text value may stand bare when it consists of these characters only.
bool NeedsQuoting(std::string_view s) {
  // Spaces, quotes, '=', ':' and every non-ASCII byte call for quoting, so an RFC 3339 time comes
  // out quoted. An empty value passes and is written bare, as "key=".
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    formatx::AppendQuoted(out, v);
  } else {
    out += v;
  }
}

Fields SortedFields(const Fields& fields) {
  Fields sorted = fields;
  // Stable, so fields that share a key keep the order they were given in; both are printed.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

std::string FormatText(int level, const Fields& fields, std::string_view msg, std::string_view time) {
  std::string out = "time=";
  AppendTextValue(out, time);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendTextValue(out, msg);
  for (const auto& [k, v] : SortedFields(fields)) {
    out += ' ';
    out += k;
    out += '=';
    AppendTextValue(out, v);
  }
  out += '\n';
  return out;
}

// The short coloured form for terminals: "INFO[0012] message   key=value".
std::string FormatTerminal(int level, const Fields& fields, std::string_view msg, long seconds) {
  // Lower levels are more severe: panic and fatal share the error colour, trace shares debug's,
  // and info keeps this initial value.
  int color = 36;
  if (level <= kError) {
    color = 31;
  } else if (level == kWarning) {
    color = 33;
  } else if (level >= kDebug) {
    color = 37;
  }
  // Four letters keep the column even: "warning" becomes "WARN".
  const std::string name = formatx::AsciiUpper(LevelName(level).substr(0, 4));
  // The widths are minimums: 12 seconds print as 0012 and 12345 in full; a message under 44
  // characters is padded, a longer one is not cut.
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44}", color, name, seconds, msg);
  for (const auto& [k, v] : SortedFields(fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, k);
    AppendTextValue(out, v);
  }
  out += '\n';
  return out;
}

std::string FormatJSON(int level, const Fields& fields, std::string_view msg, std::string_view time) {
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  // Set after the fields, so a field named level, msg or time is replaced by the entry's own
  // value. Among fields with the same key the last one wins.
  obj["level"] = std::string(LevelName(level));
  obj["msg"] = std::string(msg);
  obj["time"] = std::string(time);
  auto text = json::Marshal(obj);
  // An entry that cannot be marshalled still yields a line, an empty object.
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace

// Returns the number of bytes written, less than the size when a write fails. A short write goes
// on from where it stopped: after 60 of 100 bytes the next call offers the remaining 40. A result
// of 0 ends the loop, which could otherwise spin.
size_t WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kNames[level];
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<FdWriter>(1);
  return w;
}
// Returns the same pointer on every call; WriteToStderrToo relies on this to recognise standard
// error as the output.
std::shared_ptr<Writer> Stderr() {
  static auto w = std::make_shared<FdWriter>(2);
  return w;
}

void SetLevel(int level) { state().level.store(level); }
// Relaxed is enough: no other data is published through the level.
int GetLevel() { return state().level.load(std::memory_order_relaxed); }

// The writer must not be null, since WriteTo dereferences it. A line that has already picked up
// the old writer still goes there, kept alive by its own shared_ptr.
void SetOutput(std::shared_ptr<Writer> writer) {
  State& s = state();
  syncx::MutexLock lock(s.mu);
  s.output = std::move(writer);
}

// Any name other than "json" selects text.
void SetFormatter(std::string_view name) { state().format.store(name == "json" ? Format::kJSON : Format::kText); }

void SetVersion(std::string version) { state().version = std::move(version); }
const std::string& Version() { return state().version; }

Context NewTagContext(Context parent, std::string tag) {
  parent.tag = std::move(tag);
  return parent;
}
std::string FromTraceIDContext(const Context* ctx) { return ctx ? ctx->trace_id : std::string(); }
std::string FromUserIDContext(const Context* ctx) { return ctx ? ctx->user_id : std::string(); }
std::string FromTagContext(const Context* ctx) { return ctx ? ctx->tag : std::string(); }
std::optional<errors::Error> FromStackContext(const Context* ctx) { return ctx ? ctx->stack : std::nullopt; }

// Empty values are left out, which matters for trace_id: a field present here would hide the job's
// own in LineFields.
Entry WithContext(const Context* ctx) {
  Fields fields;
  fields.emplace_back("version", Version());
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields.emplace_back("trace_id", v);
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields.emplace_back("user_id", v);
  if (auto v = FromTagContext(ctx); !v.empty()) fields.emplace_back("tag", v);
  if (auto e = FromStackContext(ctx)) fields.emplace_back("stack", e->Detailed());
  return Entry(std::move(fields));
}

namespace {

// Points into the innermost JobScope of this thread, null outside a job. Threads started by a job
// do not inherit it.
thread_local Fields* job_fields = nullptr;

void SetJobField(std::string_view key, std::string value) {
  if (job_fields == nullptr) return;
  for (auto& [k, v] : *job_fields) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  job_fields->emplace_back(std::string(key), std::move(value));
}

// The fields of a line: the caller's, then the job's that the caller did
// not give, each value within kMaxFieldBytes.
Fields LineFields(const Fields& given) {
  Fields fields = given;
  if (job_fields != nullptr) {
    for (const auto& field : *job_fields) {
      bool present = false;
      for (const auto& g : given) present = present || g.first == field.first;
      if (!present) fields.push_back(field);
    }
  }
  for (auto& [k, v] : fields) {
    if (v.size() > kMaxFieldBytes) {
      std::string storage;
      // The copy is complete before v is overwritten, as the returned view may refer to v or to
      // storage.
      v = std::string(formatx::BoundText(v, kMaxFieldBytes, storage));
    }
  }
  return fields;
}

// The whole line of one entry, bounded, in `format` (and the terminal's
// short layout for text when `terminal`), line feed included.
std::string Line(int level, const Fields& given, std::string_view message_in, Format format, bool terminal) {
  std::string cut_message;
  std::string_view message = formatx::BoundText(message_in, kMaxMessageBytes, cut_message);
  const Fields fields = LineFields(given);
  auto now = std::chrono::system_clock::now();
  if (format == Format::kJSON) {
    return FormatJSON(level, fields, message, timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
  }
  if (terminal) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state().start).count();
    return FormatTerminal(level, fields, message, static_cast<long>(secs));
  }
  return FormatText(level, fields, message, timeutil::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)));
}

// Writes the line to `out` (the configured output unless given) in the
// configured layout; false when the level silences it.
bool WriteTo(int level, const Fields& fields, std::string_view message, std::shared_ptr<Writer> out) {
  // With the level at kInfo a kDebug entry stops here, unless the caller named a writer, which
  // bypasses the level.
  if (level > GetLevel() && out == nullptr) return false;
  State& s = state();
  {
    // Held only to copy the pointer; formatting runs unlocked so that it does not hold up other
    // threads. Lines may therefore be written in a different order than their times.
    syncx::MutexLock lock(s.mu);
    if (out == nullptr) out = s.output;
  }
  const std::string line = Line(level, fields, message, s.format.load(), out->IsTerminal());
  // The one mutex serves all writers, a named one included. A Writer that logged through Write
  // from here would lock it again.
  syncx::MutexLock lock(s.mu);
  out->Write(line);
  return true;
}

}  // namespace

JobScope::JobScope(int64_t job_key, int64_t process_instance_key, std::string element_id)
    : fields_{{"job_key", std::to_string(job_key)},
              {"process_instance_key", std::to_string(process_instance_key)},
              {"element_id", std::move(element_id)}},
      outer_(job_fields) {
  // Scopes nest: the inner one hides the outer's fields instead of merging them, and its end
  // restores them. They must end in reverse order, on the thread that made them.
  job_fields = &fields_;
}

JobScope::~JobScope() { job_fields = outer_; }

void SetJobProject(std::string project) { SetJobField("project", std::move(project)); }
void SetJobTraceID(std::string trace_id) { SetJobField("trace_id", std::move(trace_id)); }

Fields JobFields() { return job_fields != nullptr ? *job_fields : Fields{}; }

void Write(int level, const Fields& fields, std::string_view message) { WriteTo(level, fields, message, nullptr); }

void WriteToStderrToo(int level, const Fields& fields, std::string_view message) {
  const bool written = WriteTo(level, fields, message, nullptr);
  std::shared_ptr<Writer> out;
  {
    State& s = state();
    syncx::MutexLock lock(s.mu);
    out = s.output;
  }
  // One copy is enough when the line already went to standard error. A silenced line was not
  // written, so it goes on to the call below even then.
  if (written && out == Stderr()) return;
  WriteTo(level, fields, message, Stderr());
}

void WriteStderr(int level, const Fields& fields, std::string_view message) {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  WriteAll(STDERR_FILENO, Line(level, fields, message, state().format.load(), terminal));
}

}  // namespace logger
