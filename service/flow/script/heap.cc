// The allocator and clock of one interpreter heap (heap.h).
#include "service/flow/script/heap.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace flow::script {
namespace {

constexpr unsigned kClockEvery = 64;

Heap* HeapOf(void* udata) { return static_cast<Heap*>(udata); }

bool Expired(Heap* h) {
  if (!h->check_clock) return false;
  // The clock is read on calls 64, 128 and so on; once expired is set, counting stops and the
  // answer stays true.
  if (!h->expired && ++h->calls % kClockEvery == 0) h->expired = email_duk_timed_out(&h->deadline) != 0;
  if (h->expired) email_duk_stop_collecting(h->ctx);
  return h->expired;
}

void* Alloc(void* udata, duk_size_t size) {
  Heap* h = HeapOf(udata);
  return Expired(h) ? nullptr : h->arena.Allocate(size);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  Heap* h = HeapOf(udata);
  // Resizing to 0 is a release, so it goes through even past the deadline.
  return Expired(h) && size > 0 ? nullptr : h->arena.Reallocate(ptr, size);
}

void Free(void* udata, void* ptr) { HeapOf(udata)->arena.Free(ptr); }

}  // namespace

duk_context* Heap::Open() {
  ctx = duk_create_heap(Alloc, Realloc, Free, this, Fatal);
  // Set only now, so heap creation is not timed and Expired finds ctx filled in.
  if (ctx != nullptr) check_clock = true;
  return ctx;
}

void Heap::StopClock() {
  check_clock = false;
  // The interpreter's own timeout hook reads this field, not check_clock.
  deadline.monotonic_ns = 0;
}

Heap& HeapOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  // Holds only for contexts made by Open, which passes the Heap as user data.
  return *HeapOf(funcs.udata);
}

void Fatal(void*, const char* msg) {
  logger::WriteStderr(logger::kFatal, {}, fmt::format("script interpreter: fatal error: {}", msg ? msg : ""));
  // Duktape requires that its fatal handler not return.
  std::abort();
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace flow::script
