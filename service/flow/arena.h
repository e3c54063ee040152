// The memory of one script interpreter heap.
//
// An Arena hands out blocks for one heap and takes all of them back at once
// when it is destroyed, so a finished heap is dropped without walking its
// objects. Small blocks are carved from 1 MiB chunks and reused through
// per-size free lists; larger ones come from malloc and are listed for the
// release. Chunks are recycled through a small per-thread pool, so that the
// next evaluation on the same thread finds its memory already mapped.
//
// `limit` bounds the bytes the arena holds (chunks plus large blocks); an
// allocation beyond it returns null.
//
// A heap that is to be restored from a copy of itself (a snapshot, see
// service/flow/script/snapshot.h) lives in a region instead: memory of a
// fixed address that the caller owns, served before any chunk. Until the
// arena is pinned, large blocks come from the region too, so that the whole
// heap is one run of bytes. Pin marks that moment; Rewind returns the
// bookkeeping to it and releases whatever was taken after it, and the
// caller copies the saved bytes back over the region. Blocks of the pinned
// part are never given back (a freed one stays where it is, a grown one is
// copied), so the saved bytes always describe live memory. Region bytes
// count towards the limit as they are handed out.
//
// Not thread-safe: one arena belongs to the thread that runs its heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flow {

class Arena {
  static constexpr size_t kGranule = 16;
  static constexpr size_t kSmallMax = 1024;  // largest block size served from chunks
  static constexpr size_t kClasses = kSmallMax / kGranule;

 public:
  explicit Arena(size_t limit) : limit_(limit) {}
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // malloc/realloc/free semantics; blocks are 16-byte aligned. Allocate(0)
  // returns a valid block.
  void* Allocate(size_t size);
  void* Reallocate(void* ptr, size_t size);
  void Free(void* ptr);

  // Serves blocks from `region` (16-byte aligned, `size` bytes, outliving
  // the arena) before taking chunks. Only on a fresh arena.
  void UseRegion(char* region, size_t size);

  // The bookkeeping at one moment of a region arena.
  struct Mark {
    size_t held = 0;
    char* bump = nullptr;
    size_t bump_left = 0;
    void* free[kClasses] = {};
  };
  // The region's bytes handed out so far; what a snapshot saves.
  size_t region_used() const;
  // True while the whole heap lies in the region (no chunk, no malloc'ed
  // block): only then can it be pinned.
  bool in_region() const { return in_region_ && chunks_.empty() && large_ == nullptr; }
  // Ends the region's own large blocks and returns the mark to rewind to.
  Mark Pin();
  // Releases every chunk and large block taken since `mark` and returns
  // the bookkeeping to it; the region's bytes are the caller's to restore.
  void Rewind(const Mark& mark);
  void set_limit(size_t limit) { limit_ = limit; }

  size_t held() const { return held_; }
  // True once an allocation was refused for the limit.
  bool refused() const { return refused_; }

 private:
  struct Large;  // header of a malloc'ed block, linked for the release

  void* AllocateSmall(size_t cls);
  void* AllocateLarge(size_t size);
  void* AllocateInRegion(size_t size);

  size_t limit_;
  size_t held_ = 0;
  bool refused_ = false;
  std::vector<char*> chunks_;
  char* bump_ = nullptr;
  size_t bump_left_ = 0;
  void* free_[kClasses] = {};
  Large* large_ = nullptr;
  char* region_ = nullptr;
  bool in_region_ = false;     // bump_ points into the region
  bool region_large_ = false;  // large blocks come from the region (not pinned yet)
};

}  // namespace flow
