// The interpreter (the packaged amalgamation, copied into the build tree
// beside our configuration) together with the hooks declared in
// duk_limits.h. The hooks share this translation unit because one of them
// needs the interpreter's internal heap structure.
#include <time.h>

#include "duktape.c"

int email_duk_timed_out(void* udata) {
  const auto* d = static_cast<const EmailDukDeadline*>(udata);
  if (d == nullptr || d->monotonic_ns == 0) return 0;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec >= d->monotonic_ns ? 1 : 0;
}

void email_duk_stop_collecting(void* ctx) {
  duk_heap* heap = static_cast<duk_hthread*>(ctx)->heap;
  // A collection that is running resets the count when it ends; the next
  // refused allocation comes back here.
  if (heap->ms_running == 0 && heap->ms_prevent_count == 0) heap->ms_prevent_count = 1;
}

void email_duk_reseed(void* ctx, uint64_t seed) {
  auto* thr = static_cast<duk_hthread*>(ctx);
#if !defined(DUK_USE_GET_RANDOM_DOUBLE)
#if defined(DUK_USE_PREFER_SIZE) || !defined(DUK_USE_64BIT_OPS)
  thr->heap->rnd_state = static_cast<duk_uint32_t>(seed);
#else
  thr->heap->rnd_state[0] = seed;
#endif
  duk_util_tinyrandom_prepare_seed(thr);
#else
  (void)thr;
  (void)seed;
#endif
}

void email_duk_poll(duk_hthread* thr, uint32_t weight) {
  constexpr uint64_t kUnitsPerClockRead = 65536;
  duk_heap* heap = thr->heap;
  auto* d = static_cast<EmailDukDeadline*>(heap->heap_udata);
  if (d == nullptr || d->monotonic_ns == 0) return;
  d->work += weight;
  if (d->work < kUnitsPerClockRead) return;
  d->work = 0;
  if (heap->creating_error || heap->ms_running) return;
  if (email_duk_timed_out(d)) DUK_ERROR_RANGE(thr, "execution timeout");
}
