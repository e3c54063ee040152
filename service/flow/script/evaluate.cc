// One evaluation (DoScript, script.h): a heap within the options' bounds
// (a snapshot heap with the libraries loaded, snapshot.h, or else a fresh
// heap with the globals installed), the program loaded, `handler` called
// with the arguments, its result converted, and the error text of the step
// that failed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "service/flow/limits.h"
#include "service/flow/script.h"
#include "service/flow/script/console.h"
#include "service/flow/script/heap.h"
#include "service/flow/script/libraries.h"
#include "service/flow/script/require.h"
#include "service/flow/script/snapshot.h"
#include "service/flow/script/values.h"
#include "service/metrics/metrics.h"

namespace flow {
namespace {

using script::Heap;

void InstallGlobals(duk_context* ctx) {
  script::StashBuiltins(ctx);
  script::InstallDateToString(ctx);
  script::InstallConsole(ctx);
  script::InstallRequire(ctx);
  script::InstallLibraries(ctx);
}

struct Evaluation {
  enum Stage { kLoad, kLookup, kCall };
  std::string_view script;
  const std::vector<json::Value>* args = nullptr;
  bool fresh = true;  // a fresh heap: the globals are still to be installed
  Stage stage = kLoad;
  bool not_function = false;
  ScriptValue result;
};

duk_ret_t Evaluate(duk_context* ctx, void* udata) {
  auto* e = static_cast<Evaluation*>(udata);
  if (e->fresh) InstallGlobals(ctx);
  duk_push_string(ctx, "script");
  duk_compile_lstring_filename(ctx, 0, e->script.data(), e->script.size());
  duk_push_global_object(ctx);
  duk_call_method(ctx, 0);
  duk_pop(ctx);

  e->stage = Evaluation::kLookup;
  duk_get_global_string(ctx, "handler");
  if (!duk_is_function(ctx, -1)) {
    e->not_function = true;
    return 0;
  }

  e->stage = Evaluation::kCall;
  for (const auto& a : *e->args) script::Push(ctx, a);
  duk_call(ctx, static_cast<duk_idx_t>(e->args->size()));
  // The conversions may run script code (toString, getters) and so belong
  // to the call.
  e->result.text = script::ToText(ctx, -1);
  e->result.typed = script::Typed(ctx, -1, e->result.size);
  return 0;
}

// Cuts `s` after `max` bytes (at a character boundary) and notes how much
// was left out.
void Cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  size_t cut = s.size() - keep;
  s.resize(keep);
  s += fmt::format("...[{} bytes cut]", cut);
}

std::string DescribeError(duk_context* ctx, const Heap& heap, const ScriptOptions& options, bool rendering_deadline) {
  const char* raw = duk_safe_to_string(ctx, -1);
  std::string text = script::FromScript(raw, std::strlen(raw));
  if (heap.expired || text.find("execution timeout") != std::string::npos) {
    text = rendering_deadline
               ? fmt::format("RangeError: execution timeout (rendering limit {} ms)", kRenderTime.count())
               : fmt::format("RangeError: execution timeout (limit {} ms)", options.timeout.count());
  } else if (heap.arena.refused() && text.find("alloc failed") != std::string::npos) {
    text += fmt::format(" (memory limit {} bytes)", options.memory_bytes);
  }
  // What a script throws becomes the job's fail message, which the gateway
  // refuses beyond its message size (the job would then return forever).
  Cut(text, kScriptErrorBytes);
  return text;
}

// One diagnostic line, cut after kDiagnosticLineBytes: the arguments of a
// script may hold variables of many megabytes.
void WriteStdout(std::string line) {
  Cut(line, kDiagnosticLineBytes);
  line += '\n';
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Whether the program's text holds the name of a library global.
bool NamesALibrary(std::string_view script) {
  return script.find('_') != std::string_view::npos || script.find("moment") != std::string_view::npos;
}

errors::Result<ScriptValue> RunProgram(const ScriptOptions& options, std::string_view script,
                                       const std::vector<json::Value>& args,
                                       std::chrono::steady_clock::time_point deadline, ConsoleBudget* console) {
  auto shown = json::Marshal(json::Value(args));
  WriteStdout("脚本处理的值 " + (shown ? *shown : json::Value(args).dump()));
  WriteStdout(fmt::format("脚本 {}", script));

  script::CompileLibraries();  // once, outside any evaluation's limits
  // A snapshot heap when the program names a library global and a snapshot
  // serves, else a fresh one; the lease restores the snapshot when it ends,
  // after everything below has left the heap. A fresh heap costs a third of
  // restoring a snapshot, and loads a library only when the program reaches
  // its global after all (through a module, say).
  script::SnapshotLease lease(NamesALibrary(script) ? options.memory_bytes : 0);
  std::optional<Heap> fresh;
  Heap& heap = lease.heap() != nullptr ? *lease.heap() : fresh.emplace(options.memory_bytes);
  heap.module_dir = options.module_dir;
  ConsoleBudget own_console;
  heap.console = console != nullptr ? console : &own_console;
  // steady_clock is CLOCK_MONOTONIC, the clock of the interpreter's hook.
  int64_t own = script::MonotonicNs() + std::chrono::nanoseconds(options.timeout).count();
  int64_t outer = deadline == std::chrono::steady_clock::time_point::max()
                      ? INT64_MAX
                      : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  bool rendering_deadline = outer < own;
  heap.deadline.monotonic_ns = std::max<int64_t>(1, std::min(own, outer));
  duk_context* ctx = fresh ? heap.Open() : heap.ctx;
  if (ctx == nullptr) return errors::Fail("脚本执行错误,cannot create the interpreter within its memory limit");

  Evaluation e;
  e.fresh = fresh.has_value();
  e.script = script;
  e.args = &args;
  duk_int_t rc = duk_safe_call(ctx, Evaluate, &e, 0, 1);
  heap.StopClock();
  std::string error;
  if (rc != DUK_EXEC_SUCCESS) error = DescribeError(ctx, heap, options, rendering_deadline);
  // The heap's memory goes with `heap`, or back to the snapshot with the
  // lease (see heap.h).

  if (rc != DUK_EXEC_SUCCESS) {
    if (e.stage == Evaluation::kLoad) return errors::Failf("脚本执行错误,{}", error);
    if (e.stage == Evaluation::kLookup) return errors::Fail("脚本函数获取错误");
    return errors::Failf("脚本函数执行错误,{}", error);
  }
  if (e.not_function) return errors::Fail("脚本函数获取错误");
  return std::move(e.result);
}

}  // namespace

errors::Result<ScriptValue> DoScript(const ScriptOptions& options, std::string_view script,
                                     const std::vector<json::Value>& args,
                                     std::chrono::steady_clock::time_point deadline, ConsoleBudget* console) {
  const metrics::Stopwatch watch;
  auto result = RunProgram(options, script, args, deadline, console);
  metrics::ScriptEvaluated(result.has_value(), watch.Seconds());
  return result;
}

}  // namespace flow
