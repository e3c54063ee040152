// Script blocks: one JavaScript expression over the job's variables.
//
// TemplateScript turns a block's body into the program
//   function handler(c) { return <body> }
// where every placeholder "${path}" or "{{path}}" of the body has become
// c["path"], and runs it with DoScript, `c` holding each named path's typed
// value. A body that names no variable is not run: its value is the body
// text itself.
//
// DoScript runs one program in a fresh interpreter (ECMAScript 5.1 with some
// later additions). Nothing survives an evaluation: every call creates its
// own heap and destroys it before returning. The globals `moment`
// (Moment.js 2.29.1) and `_` (Lodash 4.17.15) are there in every evaluation;
// a library is loaded from precompiled bytecode the first time the program
// touches its global, so an evaluation that uses neither does not pay for
// them. `console.log/warn/error` write one line to standard error, within
// the console budget of the job (ConsoleBudget);
// `require` offers the modules "console" and "util" and, when
// SetScriptModuleDir named a directory, script modules from files inside
// that directory (never outside it, whatever the path or its links say).
//
// Each evaluation is bounded in time and in heap memory (ScriptLimits); a
// program that exceeds either fails with "脚本函数执行错误,<reason>" (or
// "脚本执行错误,<reason>" while the program itself is still loading).
//
// Thread-safe: evaluations share only the immutable library bytecode and the
// settings below, which are meant to be set at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/flow/limits.h"
#include "service/util/json/json.h"

namespace flow {

// The value of a script block in its two conversions.
//   typed: null (undefined, null, functions and other values without a JSON
//          counterpart), boolean, integer (integral numbers up to 2^53 in
//          magnitude, not -0), double (other numbers), text, array, object
//          (own enumerable members), or, for a Date, its RFC 3339 text;
//   text:  the value's ECMAScript string conversion (String(value)).
struct ScriptValue {
  json::Value typed;
  std::string text;
  size_t size = 0;  // roughly the bytes that `typed` holds
};

// What the console calls (console.log, .warn, ...) of one job may still
// write to standard error: kConsoleBytes for all the evaluations of the
// job's rendering, which may run many within its time bound. A line that
// does not fit in what is left is dropped, a marker line written in its
// place, and nothing more after it. Belongs to the job's rendering
// (RenderState holds one) and so to one thread at a time.
class ConsoleBudget {
 public:
  explicit ConsoleBudget(size_t bytes = kConsoleBytes) : room_(bytes), bytes_(bytes) {}

  // False once the budget is spent: callers need not even format a line.
  bool open() const { return open_; }
  // Writes `line` (its line feed included) with one write, or the marker
  // line when `line` does not fit.
  void Write(std::string_view line);

 private:
  size_t room_;
  const size_t bytes_;
  bool open_ = true;
};

struct ScriptLimits {
  std::chrono::milliseconds timeout = kScriptTimeout;
  size_t memory_bytes = kScriptMemory;
};

// Settings for all later evaluations; meant for start-up (and tests).
void SetScriptLimits(ScriptLimits limits);
ScriptLimits GetScriptLimits();
// The directory from which `require` may load script modules; empty (the
// default) allows none.
void SetScriptModuleDir(std::string dir);

// Prepares and runs one block body; errors of the variable lookups are
// returned unchanged.
errors::Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* api, std::string_view body,
                                           std::string_view variables_document);

class RenderState;
// The same within one rendering: the lookups use its document, and the
// evaluation ends at the time limit or at the rendering's deadline, whichever
// comes first.
errors::Result<ScriptValue> TemplateScript(const Context& ctx, api::Client* api, std::string_view body,
                                           RenderState& state);

// Runs `script`, which must define the global function `handler`, and calls
// handler(args...). Errors: "脚本执行错误,<reason>" when the program does not
// compile or throws while loading, "脚本函数获取错误" when `handler` is not a
// function, "脚本函数执行错误,<reason>" when the call throws or a limit is hit.
// Writes two diagnostic lines (the arguments and the script) to standard
// output.
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args);

// The same, ending at `deadline` if that comes before the time limit. The
// console calls spend `console` (null: a budget of this evaluation's own).
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args,
                                     std::chrono::steady_clock::time_point deadline,
                                     ConsoleBudget* console = nullptr);

}  // namespace flow
