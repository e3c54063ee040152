/*
 * Small blocks are cut from the current chunk or region by advancing a pointer, larger ones come
 * from the region or malloc, and the header before each block records its kind. Free and
 * Reallocate read that header to choose the rule that applies. held_ is the shared account: chunks
 * are charged whole, region blocks as they are cut, and malloc'ed blocks together with their
 * header. For a snapshot the order is UseRegion, Pin once the heap is built, then Rewind.
 */
#include "service/flow/arena.h"

#include <cstdlib>
#include <cstring>

namespace flow {
namespace {

constexpr size_t kChunkSize = size_t{1} << 20;
// Chunks kept per thread between evaluations: enough for a heap with both
// script libraries loaded.
constexpr size_t kPoolChunks = 8;

// kRegion: a large block carved from the region; it stays where it is.
enum Kind : uint64_t { kSmall = 0x51, kLarge = 0x1a, kRegion = 0x2e };

// The 16 bytes just before every block.
struct Header {
  uint64_t size;  // small: the size class; large: the requested size
  uint64_t kind;
};

Header* HeaderOf(void* ptr) { return static_cast<Header*>(ptr) - 1; }

struct ChunkPool {
  std::vector<char*> chunks;
  ~ChunkPool() {
    for (char* c : chunks) std::free(c);
  }
};
thread_local ChunkPool pool;

char* TakeChunk() {
  if (!pool.chunks.empty()) {
    char* c = pool.chunks.back();
    pool.chunks.pop_back();
    return c;
  }
  return static_cast<char*>(std::aligned_alloc(16, kChunkSize));
}

void ReturnChunk(char* c) {
  if (pool.chunks.size() < kPoolChunks) {
    pool.chunks.push_back(c);
  } else {
    std::free(c);
  }
}

}  // namespace

struct Arena::Large {
  Large* prev;
  Large* next;
  // Must stay the last member: the payload follows Large directly, so HeaderOf finds this header
  // for malloc'ed blocks too.
  Header header;
};
static_assert(sizeof(void*) * 2 % 16 == 0, "large-block headers keep 16-byte alignment");

Arena::~Arena() {
  for (char* c : chunks_) ReturnChunk(c);
  while (large_ != nullptr) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
}

// A request of 100 bytes arrives as class 6, (100 - 1) / 16, and takes 16 + 7 * 16 = 128 bytes
// with its header. Reusing a freed block leaves held_ alone, since freeing it subtracted nothing.
void* Arena::AllocateSmall(size_t cls) {
  if (void* p = free_[cls]) {
    free_[cls] = *static_cast<void**>(p);
    return p;
  }
  size_t need = sizeof(Header) + (cls + 1) * kGranule;
  if (need > bump_left_) {
    // A chunk is charged in full, so even a 16-byte request is refused when less than 1 MiB of the
    // limit remains. A failing TakeChunk leaves refused_ unset, which tells the limit from
    // exhausted memory.
    if (held_ + kChunkSize > limit_) {
      refused_ = true;
      return nullptr;
    }
    char* c = TakeChunk();
    if (c == nullptr) return nullptr;
    chunks_.push_back(c);
    held_ += kChunkSize;
    bump_ = c;
    bump_left_ = kChunkSize;
    in_region_ = false;
  }
  if (in_region_) {
    if (held_ + need > limit_) {
      refused_ = true;
      return nullptr;
    }
    held_ += need;
  }
  auto* h = reinterpret_cast<Header*>(bump_);
  h->size = cls;
  h->kind = kSmall;
  bump_ += need;
  bump_left_ -= need;
  return h + 1;
}

void* Arena::AllocateInRegion(size_t size) {
  size_t need = sizeof(Header) + (size + kGranule - 1) / kGranule * kGranule;
  // Null is not yet a refusal here: AllocateLarge goes on to malloc and checks the limit again.
  if (need > bump_left_ || held_ + need > limit_) return nullptr;
  auto* h = reinterpret_cast<Header*>(bump_);
  h->size = size;
  h->kind = kRegion;
  bump_ += need;
  bump_left_ -= need;
  held_ += need;
  return h + 1;
}

void* Arena::AllocateLarge(size_t size) {
  if (region_large_ && in_region_) {
    if (void* p = AllocateInRegion(size)) return p;
  }
  if (size > limit_ || held_ + sizeof(Large) + size > limit_) {
    refused_ = true;
    return nullptr;
  }
  auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + size));
  if (l == nullptr) return nullptr;
  l->prev = nullptr;
  l->next = large_;
  if (large_ != nullptr) large_->prev = l;
  large_ = l;
  l->header = {size, kLarge};
  held_ += sizeof(Large) + size;
  return l + 1;
}

void* Arena::Allocate(size_t size) {
  if (size <= kSmallMax) return AllocateSmall(size == 0 ? 0 : (size - 1) / kGranule);
  return AllocateLarge(size);
}

void Arena::Free(void* ptr) {
  if (ptr == nullptr) return;
  Header* h = HeaderOf(ptr);
  // The start of the payload becomes the link to the next free block; the smallest payload, 16
  // bytes, has room for it.
  if (h->kind == kSmall) {
    *static_cast<void**>(ptr) = free_[h->size];
    free_[h->size] = ptr;
    return;
  }
  if (h->kind == kRegion) return;  // stays in the region
  auto* l = reinterpret_cast<Large*>(ptr) - 1;
  if (l->prev != nullptr) l->prev->next = l->next;
  if (l->next != nullptr) l->next->prev = l->prev;
  if (large_ == l) large_ = l->next;
  held_ -= sizeof(Large) + l->header.size;
  std::free(l);
}

void* Arena::Reallocate(void* ptr, size_t size) {
  if (ptr == nullptr) return Allocate(size);
  if (size == 0) {
    Free(ptr);
    return nullptr;
  }
  Header* h = HeaderOf(ptr);
  size_t capacity = h->kind == kSmall ? (h->size + 1) * kGranule : h->size;
  // A region block of 2000 bytes shrunk to 1500 keeps 2000 in its header, so it can grow back in
  // place.
  if ((h->kind == kSmall || h->kind == kRegion) && size <= capacity) return ptr;
  if (h->kind == kLarge && size > kSmallMax) {
    if (size > capacity && (size - capacity > limit_ || held_ + (size - capacity) > limit_)) {
      refused_ = true;
      return nullptr;
    }
    auto* l = reinterpret_cast<Large*>(ptr) - 1;
    // The links are read before realloc, which may release the old block. If it fails, the old
    // block is still valid and linked.
    Large* prev = l->prev;
    Large* next = l->next;
    bool first = large_ == l;
    auto* moved = static_cast<Large*>(std::realloc(l, sizeof(Large) + size));
    if (moved == nullptr) return nullptr;
    if (prev != nullptr) prev->next = moved;
    if (next != nullptr) next->prev = moved;
    if (first) large_ = moved;
    held_ = held_ - capacity + size;
    moved->header.size = size;
    return moved + 1;
  }
  void* p = Allocate(size);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, capacity < size ? capacity : size);
  Free(ptr);
  return p;
}

void Arena::UseRegion(char* region, size_t size) {
  region_ = region;
  bump_ = region;
  bump_left_ = size;
  in_region_ = true;
  region_large_ = true;
}

size_t Arena::region_used() const {
  if (region_ == nullptr) return 0;
  return in_region_ ? static_cast<size_t>(bump_ - region_) : 0;
}

Arena::Mark Arena::Pin() {
  // Later large blocks are malloc'ed so that Rewind can free them; small ones still use the
  // region's tail.
  region_large_ = false;
  Mark m;
  m.held = held_;
  m.bump = bump_;
  m.bump_left = bump_left_;
  std::memcpy(m.free, free_, sizeof free_);
  return m;
}

void Arena::Rewind(const Mark& mark) {
  for (char* c : chunks_) ReturnChunk(c);
  chunks_.clear();
  while (large_ != nullptr) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
  held_ = mark.held;
  bump_ = mark.bump;
  bump_left_ = mark.bump_left;
  // This restores only the list heads. The links lie inside the free blocks, so the lists are
  // right only once the caller has copied the region's bytes back.
  std::memcpy(free_, mark.free, sizeof free_);
  in_region_ = true;
  refused_ = false;
}

}  // namespace flow
