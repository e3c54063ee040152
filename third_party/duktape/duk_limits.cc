/*
 * Compares the monotonic clock, in nanoseconds, with the heap's deadline; null data or a zero
 * deadline never times out.
 */
#include "duk_limits.h"

#include <time.h>

int email_duk_timed_out(void* udata) {
  const auto* d = static_cast<const EmailDukDeadline*>(udata);
  if (d == nullptr || d->monotonic_ns == 0) return 0;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec >= d->monotonic_ns ? 1 : 0;
}
