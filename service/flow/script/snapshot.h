// Heaps with both script libraries loaded, restored to that state for
// every evaluation.
//
// Loading Moment.js and Lodash into a fresh heap, even from bytecode, costs
// about 3 ms: most of an evaluation that uses them. A snapshot heap has
// them loaded once, with console, util and require installed and no script
// run; its whole memory lies in one region of fixed address (Arena, see
// service/flow/arena.h), of which a copy is kept. An evaluation runs in
// such a heap and, when it is over, the region gets its saved bytes back
// and the arena its bookkeeping: whatever the script changed (globals,
// prototypes, the libraries' own objects) is gone, byte for byte, before
// the next evaluation starts. The interpreter keeps no pointer outside its
// heap but to the program's code and to the heap's own Heap record, which
// stays with the snapshot; Math.random gets a new seed every time.
//
// Snapshots are kept in a process-wide pool: one per evaluation running at
// the same time (so at most one per job thread), each twice the libraries'
// heap (the region and its saved copy, 3.6 MB each), built on first need. When none can serve (the libraries did not
// load, the options' memory limit is below the snapshot's size, kMaxSnapshots are in use) the evaluation takes a fresh
// heap, as before, which loads each library when the script first reads its global.
//
// Thread-safe: the pool is guarded; a leased snapshot belongs to the one
// thread that evaluates in it.
#pragma once

#include <cstddef>

#include "service/flow/script/heap.h"

namespace flow::script {

struct Snapshot;

// One snapshot heap, leased for one evaluation and restored and returned
// when the lease ends.
class SnapshotLease {
 public:
  // Takes a snapshot whose libraries fit in `memory_limit`, building one
  // when none is free; heap() is null when none can serve (never with a
  // limit of 0).
  explicit SnapshotLease(size_t memory_limit);
  ~SnapshotLease();
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;

  // The heap, its interpreter open (heap()->ctx) and its per-evaluation
  // fields (deadline, console, module directory) for the caller to set.
  Heap* heap() const;

 private:
  Snapshot* snapshot_ = nullptr;
};

// At most this many snapshots exist at once.
inline constexpr size_t kMaxSnapshots = 64;

}  // namespace flow::script
