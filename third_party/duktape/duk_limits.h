// The execution deadline of one interpreter heap.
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
