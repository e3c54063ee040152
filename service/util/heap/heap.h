// Giving freed memory back to the system after a job that handled a large
// block (a platform answer of many megabytes).
//
// The allocator keeps what a thread frees in that thread's arena for later
// use, and hands little of it back by itself: after a few jobs that decoded
// large answers, the process would stay near its peak although it holds
// almost nothing. Whoever reads such a block notes it (`NoteLarge`); the job
// thread, once the job is over and its memory freed, gives the free memory
// of every arena back to the system (`TrimAfterLargeWork`). Jobs without a
// large block pay nothing.
//
// The note is per thread: the job's own thread reads its answers and ends
// the job, while other jobs' notes stay theirs.
#pragma once

#include <cstddef>

namespace heap {

// From this size a block counts as large: an answer of a few megabytes
// leaves tens of megabytes free behind it, worth a trim.
inline constexpr size_t kLarge = size_t{4} << 20;

// Notes that the calling thread handled a block of `bytes`; only large ones
// count.
void NoteLarge(size_t bytes);

// When the calling thread noted a large block since its last call, gives
// the allocator's free memory back to the system; true when it did.
bool TrimAfterLargeWork();

}  // namespace heap
