// Snapshot heaps (snapshot.h).
#include "service/flow/script/snapshot.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "service/flow/script/console.h"
#include "service/flow/script/libraries.h"
#include "service/flow/script/require.h"
#include "service/flow/script/values.h"
#include "service/util/sync/mutex.h"

namespace flow::script {

// The region of one snapshot: the libraries' heap (about 2 MB) and room
// for the evaluations' first allocations; pages are only backed once
// touched. Further memory comes from chunks, as in a fresh heap.
constexpr size_t kRegionBytes = size_t{6} << 20;

struct Snapshot {
  Snapshot() : heap(kRegionBytes) {}

  Heap heap;  // its address is in the interpreter's heap: it never moves
  char* region = nullptr;
  std::string image;  // the region's bytes right after loading
  Arena::Mark mark;   // the arena's bookkeeping then
  size_t held = 0;    // the bytes the snapshot holds against a memory limit
};

namespace {

// Fills a fresh heap the way every evaluation finds it.
duk_ret_t Load(duk_context* ctx, void*) {
  StashBuiltins(ctx);
  InstallDateToString(ctx);
  InstallConsole(ctx);
  InstallRequire(ctx);
  LoadLibraries(ctx);
  return 0;
}

// Builds `s`; false when the libraries do not load or do not fit in the
// region.
bool Build(Snapshot& s) {
  CompileLibraries();
  void* region =
      mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  s.region = static_cast<char*>(region);
  s.heap.arena.UseRegion(s.region, kRegionBytes);
  duk_context* ctx = s.heap.Open();
  if (ctx == nullptr) return false;
  duk_int_t rc = duk_safe_call(ctx, Load, nullptr, 0, 1);
  duk_pop(ctx);
  // Garbage of the loading goes now rather than in every evaluation.
  duk_gc(ctx, 0);
  duk_gc(ctx, 0);
  s.heap.StopClock();
  if (rc != DUK_EXEC_SUCCESS || !s.heap.arena.in_region()) return false;
  s.mark = s.heap.arena.Pin();
  s.held = s.heap.arena.held();
  s.image.assign(s.region, s.heap.arena.region_used());
  return true;
}

// Builds can only fail the same way every time: after one failure the pool
// serves nothing and evaluations take fresh heaps.
class Pool {
 public:
  Snapshot* Take() EMAIL_EXCLUDES(mu_) {
    {
      syncx::MutexLock lock(mu_);
      if (broken_) return nullptr;
      if (!free_.empty()) {
        Snapshot* s = free_.back();
        free_.pop_back();
        return s;
      }
      if (count_ >= kMaxSnapshots) return nullptr;
      ++count_;
    }
    auto* s = new Snapshot;
    if (Build(*s)) return s;
    char* region = s->region;
    delete s;  // before its region: the arena's chunks and blocks are its own
    if (region != nullptr) munmap(region, kRegionBytes);
    syncx::MutexLock lock(mu_);
    broken_ = true;
    return nullptr;
  }

  void Give(Snapshot* s) EMAIL_EXCLUDES(mu_) {
    syncx::MutexLock lock(mu_);
    free_.push_back(s);
  }

 private:
  syncx::Mutex mu_;
  std::vector<Snapshot*> free_ EMAIL_GUARDED_BY(mu_);
  size_t count_ EMAIL_GUARDED_BY(mu_) = 0;
  bool broken_ EMAIL_GUARDED_BY(mu_) = false;
};

// Never destroyed: job threads may still evaluate while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// A seed for Math.random that differs between evaluations.
uint64_t Seed() {
  static thread_local uint64_t counter = 0;
  return static_cast<uint64_t>(MonotonicNs()) ^ (++counter << 40) ^ reinterpret_cast<uintptr_t>(&counter);
}

}  // namespace

SnapshotLease::SnapshotLease(size_t memory_limit) {
  if (memory_limit == 0) return;
  snapshot_ = ThePool().Take();
  if (snapshot_ == nullptr) return;
  if (snapshot_->held > memory_limit) {
    ThePool().Give(snapshot_);
    snapshot_ = nullptr;
    return;
  }
  Heap& h = snapshot_->heap;
  h.arena.set_limit(memory_limit);
  h.limit = memory_limit;
  h.deadline = EmailDukDeadline{};
  h.calls = 0;
  h.expired = false;
  h.check_clock = true;
  email_duk_reseed(h.ctx, Seed());
}

SnapshotLease::~SnapshotLease() {
  if (snapshot_ == nullptr) return;
  // Back to the moment after loading: the bookkeeping, then the bytes.
  Heap& h = snapshot_->heap;
  h.StopClock();
  h.arena.Rewind(snapshot_->mark);
  std::memcpy(snapshot_->region, snapshot_->image.data(), snapshot_->image.size());
  h.module_dir = {};
  h.console = nullptr;
  ThePool().Give(snapshot_);
}

Heap* SnapshotLease::heap() const { return snapshot_ == nullptr ? nullptr : &snapshot_->heap; }

}  // namespace flow::script
