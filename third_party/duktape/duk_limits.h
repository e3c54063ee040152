// Hooks that bound one evaluation in an interpreter heap.
//
// The heap's user data (the `heap_udata` passed to duk_create_heap) must
// start with an EmailDukDeadline; the interpreter's timeout hook reads it.
// A deadline of zero means "no limit".
#pragma once

#include <cstdint>

struct EmailDukDeadline {
  int64_t monotonic_ns = 0;  // CLOCK_MONOTONIC time after which execution stops
};

// True once the deadline in `udata` (an EmailDukDeadline*) has passed.
// Called by the interpreter; cheap enough to run every few hundred thousand
// instructions.
int email_duk_timed_out(void* udata);

// Stops all further garbage collection in the heap of `ctx` (a
// duk_context*). Meant for a heap whose evaluation has run out of time and
// whose allocations are being refused: every refused allocation would
// otherwise set off up to ten full collections, which on a large heap keeps
// the interpreter busy long after the deadline. The heap must not be used
// for anything but failing after this.
void email_duk_stop_collecting(void* ctx);
