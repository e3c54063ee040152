// One interpreter heap of a script evaluation: its memory (an Arena, bounded
// by the memory limit) and its deadline.
//
// A heap is never destroyed through the interpreter: when the evaluation is
// over, the arena releases all of its memory at once. Walking and freeing
// every object would cost as much as loading a library, and script
// finalizers get no chance to run after the evaluation.
//
// The interpreter checks the deadline only between instructions, so a long
// native call (joining a huge sparse array, say) would not notice it. Such
// calls allocate as they go, so the allocator checks the clock too, every
// kClockEvery allocations, and refuses all allocations once the deadline
// has passed, which ends the call with an error. Collection stops then too
// (see email_duk_stop_collecting).
//
// A snapshot heap (snapshot.h) is not dropped but rewound: its arena
// returns to the bookkeeping it had right after the libraries loaded, and
// its region gets the bytes of that moment back.
//
// A Heap belongs to one evaluation and its thread at a time; the native
// functions of the evaluation (console, require) reach it through HeapOf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "duk_limits.h"
#include "duktape.h"
#include "service/flow/arena.h"

namespace flow {
class ConsoleBudget;
}

namespace flow::script {

struct Heap {
  explicit Heap(size_t memory_limit) : arena(memory_limit), limit(memory_limit) {}

  // Creates the interpreter over this heap and starts checking the clock;
  // null when even the interpreter's first allocations do not fit in the
  // memory limit.
  duk_context* Open();
  // From here on only the service's own code runs in the heap: its few
  // allocations and property reads may go on whatever the clock says.
  void StopClock();

  EmailDukDeadline deadline;  // first member: the interpreter's timeout hook reads it
  Arena arena;
  size_t limit;
  bool check_clock = false;  // set once the heap exists
  bool expired = false;
  duk_context* ctx = nullptr;
  unsigned calls = 0;
  std::string_view module_dir;       // where require may read files; empty: nowhere
  ConsoleBudget* console = nullptr;  // the job's, or the evaluation's own
};

// The interpreter hands the heap's user data to email_duk_timed_out, which
// reads it as the EmailDukDeadline at its start.
static_assert(std::is_standard_layout_v<Heap> && offsetof(Heap, deadline) == 0);

// The heap that `ctx` runs on.
Heap& HeapOf(duk_context* ctx);

// The fatal-error handler of every interpreter heap: reached only through an
// interpreter bug, as every entry into the interpreter here is a protected
// call. Aborts.
void Fatal(void*, const char* msg);

// CLOCK_MONOTONIC in nanoseconds, the clock of the interpreter's timeout
// hook (and of std::chrono::steady_clock).
int64_t MonotonicNs();

}  // namespace flow::script
