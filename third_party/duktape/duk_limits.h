// Hooks that bound one evaluation in an interpreter heap.
//
// The heap's user data (the `heap_udata` passed to duk_create_heap) must
// start with an EmailDukDeadline; the interpreter's timeout hook reads it.
// A deadline of zero means "no limit".
#pragma once

#include <cstdint>

struct EmailDukDeadline {
  int64_t monotonic_ns = 0;  // CLOCK_MONOTONIC time after which execution stops
  uint64_t work = 0;         // units of native work since the clock was last read (email_duk_poll)
};

// True once the deadline in `udata` (an EmailDukDeadline*) has passed.
// Called by the interpreter; cheap enough to run every few hundred thousand
// instructions.
int email_duk_timed_out(void* udata);

// Called from inside long native operations of the interpreter (see
// third_party/CMakeLists.txt): counts `weight` units of work and, every
// 65,536 units, reads the clock; past the deadline it raises the same
// RangeError as the instruction-level check ("execution timeout"). Does
// nothing while an error is being created or the collector runs, and in a
// heap whose user data is null or whose deadline is zero.
struct duk_hthread;
void email_duk_poll(struct duk_hthread* thr, uint32_t weight);

// Stops all further garbage collection in the heap of `ctx` (a
// duk_context*). Meant for a heap whose evaluation has run out of time and
// whose allocations are being refused: every refused allocation would
// otherwise set off up to ten full collections, which on a large heap keeps
// the interpreter busy long after the deadline. The heap must not be used
// for anything but failing after this.
void email_duk_stop_collecting(void* ctx);

// Seeds Math.random of the heap of `ctx` (a duk_context*) anew, as creating
// a heap does from the clock: a heap restored from a snapshot would
// otherwise repeat the snapshot's sequence.
void email_duk_reseed(void* ctx, uint64_t seed);
