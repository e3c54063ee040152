// The process logger and the small logging interface of the service.
//
// One logger serves the whole process. Until it is configured (init/logger)
// it writes text lines to standard error at level info. Lines are formatted
// completely before the logger's lock is taken and written with one call, so
// lines from different threads never interleave. All functions are
// thread-safe; the Set* functions are meant for start-up, before job threads
// exist.
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace. A
// line is written when its level number is at most the logger's level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/errors/error.h"

namespace logger {

// One line is bounded: a message longer than kMaxMessageBytes, or a field
// value longer than kMaxFieldBytes, is cut to that size at a character
// boundary, ending with the marker "...(N bytes cut)" (formatx::BoundText).
// Counted before escaping.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 10;
inline constexpr size_t kMaxFieldBytes = size_t{16} << 10;

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The name of a level as it appears in output ("error", "info", ...).
std::string_view LevelName(int level);

// Where formatted lines go. Write gets one whole line, line feed included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  // True when the output is a terminal (the text form then uses its short,
  // coloured layout).
  virtual bool IsTerminal() const { return false; }
};

// Writes all of `data` to `fd`, retrying short writes and EINTR; gives up
// silently when the descriptor fails (there is nowhere left to report it).
// Returns the number of bytes written.
size_t WriteAll(int fd, std::string_view data);

// Writers for the standard streams (file descriptors 1 and 2).
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

void SetLevel(int level);
int GetLevel();
void SetOutput(std::shared_ptr<Writer> writer);
// "json" selects the JSON layout; every other name (also empty) the text one.
void SetFormatter(std::string_view name);
void SetVersion(std::string version);
const std::string& Version();

// What a log entry can carry from the code that made it.
struct Context {
  std::string trace_id;
  std::string user_id;
  std::string tag;
  std::optional<errors::Error> stack;
};

Context NewTagContext(Context parent, std::string tag);
std::string FromTraceIDContext(const Context* ctx);
std::string FromUserIDContext(const Context* ctx);
std::string FromTagContext(const Context* ctx);
std::optional<errors::Error> FromStackContext(const Context* ctx);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one line with the given fields (already in output order for the
// JSON layout; the text layout sorts them by key).
void Write(int level, const Fields& fields, std::string_view message);

// Writes the line as Write does and, when that did not put it on standard
// error (its level is above the logger's, or the output is a file or
// standard output), writes it there as well, in the configured layout. For
// the line that says why the process is about to end: a supervisor must see
// it whatever log.level and log.output say.
void WriteToStderrToo(int level, const Fields& fields, std::string_view message);

// A log entry with fields, made by WithContext.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }

  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(kError, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(kDebug, f, std::forward<Args>(args)...);
  }
  // At error level, and on standard error whatever the level and output
  // (WriteToStderrToo).
  template <class... Args>
  void ErrorToStderrf(fmt::format_string<Args...> f, Args&&... args) const {
    WriteToStderrToo(kError, fields_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Log(int level, fmt::format_string<Args...> f, Args&&... args) const {
    if (level > GetLevel()) return;
    Write(level, fields_, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Fields fields_;
};

// An entry with the fields version (always), trace_id, user_id, tag (when
// not empty) and stack (when an error is stored), in that order. A null
// context counts as an empty one.
Entry WithContext(const Context* ctx);

// ---- the job a thread is working on ----

// While a JobScope lives on a thread, every line that thread writes (Write,
// the package-level Debugf and Errorf, entries of WithContext) also carries
// the job's fields: "job_key", "process_instance_key", "element_id", and
// "project" and "trace_id" once they are known (SetJobProject,
// SetJobTraceID); a field the line already has is not repeated. A job runs
// on one handler thread from activation to its command, so its lines can be
// followed through the log by its key. Scopes nest (the inner one holds
// until it ends); each belongs to the thread that made it.
class JobScope {
 public:
  JobScope(int64_t job_key, int64_t process_instance_key, std::string element_id);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  Fields fields_;
  Fields* outer_;
};

// Set a field of this thread's JobScope; nothing without one.
void SetJobProject(std::string project);
void SetJobTraceID(std::string trace_id);

// The fields this thread's lines carry for its job (empty without a scope).
Fields JobFields();

// One line in the configured format, written straight to standard error
// whatever the level and output: for what must be seen even when the
// output itself fails (the rotating file writer's own trouble) or when the
// process is about to end (a fatal error). Never takes the output's lock
// for the write, so it may be called from inside a Writer.
void WriteStderr(int level, const Fields& fields, std::string_view message);

// One line at debug or error level with no fields.
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (kDebug > GetLevel()) return;
  Write(kDebug, {}, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (kError > GetLevel()) return;
  Write(kError, {}, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logger
