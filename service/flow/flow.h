// The job frame: what happens to every job the worker hands out.
//
// `Flow` runs one job: it reads the custom headers and the header "config",
// decodes the variables, re-encodes them as the variables document, reads the
// project id from the variable "#project", renders the configuration against
// the document (template.h), calls the job's handler and completes the job
// with its variables (plus a non-empty handler result under the job's element
// id). The first step that fails ends the frame; the job is then failed with
// its retries minus one and the step's error text, which the engine shows and
// retries by.
//
// Numbers keep their exact value: the variables are re-encoded as the one
// codec would encode their decoded json::Value, which keeps 64-bit integers
// apart from doubles (json::Canonical, without building the value), so an
// engine key stored in a variable comes back unchanged.
//
// `Flow` also records the job's outcome in the process's metrics
// (service/metrics): completed, or failed at the step named by the frame,
// with the job's duration.
//
// Everything the frame touches belongs to the job and its thread; it shares
// only the engine client, the rendering options (the platform lookups and
// the script options, template.h) and the handler's own captures.
// Log lines go through the package-level logger; under a JobObservation
// every line of the job's thread carries the job's keys and, once read, its
// project, and the frame's steps are spans of the job's trace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/flow/template.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/trace/span.h"
#include "service/util/json/json.h"

namespace flow {

// What a handler gives back to store in the process: stored as one object
// under the job's element id when it has at least one member.
using HandlerResult = std::map<std::string, json::Value>;

// The job handler: the job's key (0 when there is no job, as in the
// preview), project id and rendered configuration in; result or error out.
// Called on the job's handler thread.
using Handler = std::function<errors::Result<HandlerResult>(int64_t job_key, const std::string& project_id,
                                                            const json::Value& config)>;

// What a job carries to be followed while it runs, from the moment the
// worker hands it over to its command: its keys (and, once read, its
// project) on every log line of its thread (logger::JobScope), and its trace
// (the root span, with the job's keys, current on the thread so that the
// steps below add their spans to it; a failure Flow reports marks it). Made
// once per job on the job's thread, by the code that takes the job from the
// worker; it ends the span when it goes.
class JobObservation {
 public:
  explicit JobObservation(const zeebe::Job& job);
  JobObservation(const JobObservation&) = delete;
  JobObservation& operator=(const JobObservation&) = delete;

 private:
  logger::JobScope scope_;
  trace::Span span_;
  trace::Scope current_;
};

// Runs one job through the frame and sends its complete or fail command.
// `document`: the job's variables document (VariablesDocumentOf) when the
// caller has made it already; the frame then does not make it again.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, const RenderOptions& render,
          const Handler& handler, const std::string* document = nullptr);

// The frame itself; an error means the job is to be failed with its text.
// Sends the complete command on success.
errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const RenderOptions& render, const Handler& handler);

// The frame's steps between reading the "config" header and completing the
// job, for job `job_key` of process `process`: decode `variables_text`,
// re-encode it as the variables document, read "#project", decode
// `config_text`, render it with `render` and call the handler. Returns the
// JSON text of the variables to complete the job with (the variables
// document, or with a non-empty handler result stored under `element_id`);
// an error carries the text the job is failed with.
// The frame and the offline preview (cmd/email-preview) both run a job's
// configuration through here. `step`, when given, follows the steps for the
// failure metrics; `document`, when given, is the variables document of
// `variables_text`, made already.
errors::Result<std::string> RunJob(const Context& ctx, const RenderOptions& render, int64_t job_key,
                                   const std::string& process, const std::string& config_text,
                                   const std::string& variables_text, const std::string& element_id,
                                   const Handler& handler, metrics::Step* step = nullptr,
                                   const std::string* document = nullptr);

// For a job completed without running the frame (its message went out
// before): the job's variables document, which the frame completes a job
// with when its handler gives no result; the error when the variables are
// no document (the frame then fails the job with its own text).
errors::Result<std::string> VariablesDocumentOf(const zeebe::Job& job);

// The project id that the frame reads from a variables document
// ("#project"); empty when it has none.
std::string ProjectOf(const std::string& document);

// Completes `job` with `variables` as the frame's last step does: its error
// text for a complete command that fails ("发请求错误,...", logged as the
// frame logs a failed job, without a fail command) and its metrics
// (completed, or failed at the complete step).
void CompleteWith(zeebe::JobClient& client, const zeebe::Job& job, const std::string& variables);

// A JSON value in the layout of the frame's log lines: objects as
// map[key:value ...] with keys in byte order, arrays as [a b], texts bare,
// null as <nil>, doubles in shortest form with an exponent from 1e+06 and
// below 1e-04. Formats only when the line is written.
struct LogValue {
  const json::Value& value;
};
std::string FormatLogValue(const json::Value& value);

}  // namespace flow

template <>
struct fmt::formatter<flow::LogValue> : fmt::formatter<std::string_view> {
  auto format(const flow::LogValue& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(flow::FormatLogValue(v.value), ctx);
  }
};
