// Script evaluation: one JavaScript program over the job's values.
//
// DoScript runs one program in a fresh interpreter (ECMAScript 5.1 with some
// later additions). Nothing survives an evaluation: every call starts from a
// heap in which no script has run, and what the call changed is gone before
// it returns. The globals `moment` (Moment.js 2.29.1) and `_` (Lodash
// 4.17.15) are there in every evaluation: the heap is a snapshot taken once
// the libraries were loaded, restored byte for byte after each evaluation
// (script/snapshot.h), or, when no snapshot can serve, a new heap that loads
// a library from precompiled bytecode the first time the program touches
// its global. `console.log/warn/error` write one line through the process
// logger, within the console budget of the job (ConsoleBudget);
// `require` offers the modules "console" and "util" and, when the options
// name a module directory, script modules from files inside that directory
// (never outside it, whatever the path or its links say).
//
// Each evaluation is bounded in time and in heap memory (ScriptOptions); a
// program that exceeds either fails with "脚本函数执行错误,<reason>" (or
// "脚本执行错误,<reason>" while the program itself is still loading).
//
// The template's script blocks are turned into such programs by the
// templating (TemplateScript, template.h); this unit knows nothing of
// templates. Its parts live in script/: the heap and its deadline
// (heap.h), values and strings across the boundary (values.h), console and
// util (console.h), require (require.h), the libraries (libraries.h), the
// snapshot heaps (snapshot.h), and one evaluation (evaluate.cc).
//
// Thread-safe: evaluations share only the immutable library bytecode and
// the pool of snapshot heaps (each leased to one evaluation at a time); the
// options are the caller's and only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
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
// write through the process logger: kConsoleBytes of their text for all the
// evaluations of the job's rendering, which may run many within its time
// bound. A line that does not fit in what is left is dropped, a marker line
// written in its place, and nothing more after it. Each line is one log
// line of its level with the field source=console (and the job's fields,
// logger::JobScope), so that with the JSON layout a script's output stays
// one JSON object per line. Belongs to the job's rendering (RenderState
// holds one) and so to one thread at a time.
class ConsoleBudget {
 public:
  explicit ConsoleBudget(size_t bytes = kConsoleBytes) : room_(bytes), bytes_(bytes) {}

  // False once the budget is spent: callers need not even format a line.
  bool open() const { return open_; }
  // Writes `text` (one line, no line feed) at logger level `level`, or the
  // marker line when it does not fit.
  void Write(int level, std::string_view text);

 private:
  size_t room_;
  const size_t bytes_;
  bool open_ = true;
};

// How scripts are evaluated: built once at start-up (from script.moduleDir)
// and handed to every evaluation, which only reads it.
struct ScriptOptions {
  // How long one evaluation may run; past it the evaluation fails with
  // "RangeError: execution timeout (limit <N> ms)".
  // Default: kScriptTimeout (5 s).
  std::chrono::milliseconds timeout = kScriptTimeout;

  // The heap memory one evaluation may hold; past it allocations fail and
  // the error ends with "(memory limit <N> bytes)".
  // Default: kScriptMemory (64 MiB).
  size_t memory_bytes = kScriptMemory;

  // The directory from which `require` may load script modules (only files
  // inside it once every link is resolved).
  // Default: empty, which allows none: only "console" and "util".
  std::string module_dir;
};

// Runs `script`, which must define the global function `handler`, and calls
// handler(args...) under `options`, ending at `deadline` if that comes
// before the time limit. Errors: "脚本执行错误,<reason>" when the program does
// not compile or throws while loading, "脚本函数获取错误" when `handler` is
// not a function, "脚本函数执行错误,<reason>" when the call throws or a limit
// is hit. Writes two diagnostic lines (the arguments and the script) to
// standard output. The console calls spend `console` (null: a budget of
// this evaluation's own).
errors::Result<ScriptValue> DoScript(
    const ScriptOptions& options, std::string_view script, const std::vector<json::Value>& args,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    ConsoleBudget* console = nullptr);

}  // namespace flow
