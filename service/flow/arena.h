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
// allocation beyond it returns null. Not thread-safe: one arena belongs to
// the thread that runs its heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flow {

class Arena {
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

  size_t held() const { return held_; }
  // True once an allocation was refused for the limit.
  bool refused() const { return refused_; }

 private:
  struct Large;  // header of a malloc'ed block, linked for the release
  static constexpr size_t kGranule = 16;
  static constexpr size_t kSmallMax = 1024;  // largest block size served from chunks
  static constexpr size_t kClasses = kSmallMax / kGranule;

  void* AllocateSmall(size_t cls);
  void* AllocateLarge(size_t size);

  size_t limit_;
  size_t held_ = 0;
  bool refused_ = false;
  std::vector<char*> chunks_;
  char* bump_ = nullptr;
  size_t bump_left_ = 0;
  void* free_[kClasses] = {};
  Large* large_ = nullptr;
};

}  // namespace flow
