#include "service/flow/arena.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Blocks keep their bytes through every kind of resize: within a size
// class, across classes, between chunk-served and malloc'ed blocks.
TEST(Arena, ReallocateKeepsContents) {
  flow::Arena arena(size_t{8} << 20);
  const size_t sizes[] = {1, 16, 17, 1000, 1024, 1025, 5000, 300, 70000, 8, 0};
  struct Block {
    void* p;
    size_t n;
    char fill;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 50; ++i) {
    size_t n = sizes[i % 10] + 1;
    void* p = arena.Allocate(n);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, 'a' + i % 26, n);
    blocks.push_back({p, n, static_cast<char>('a' + i % 26)});
  }
  for (size_t round = 1; round < 11; ++round) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block& b = blocks[i];
      size_t n = sizes[(i + round) % 11] + 1;
      void* p = arena.Reallocate(b.p, n);
      ASSERT_NE(p, nullptr);
      size_t kept = std::min(b.n, n);
      EXPECT_EQ(std::string(static_cast<char*>(p), kept), std::string(kept, b.fill)) << i << " round " << round;
      std::memset(p, b.fill, n);
      b = {p, n, b.fill};
    }
  }
  for (auto& b : blocks) arena.Free(b.p);
  EXPECT_EQ(arena.Reallocate(arena.Allocate(10), 0), nullptr);
}

TEST(Arena, RefusesPastItsLimitAndReusesFreedBlocks) {
  flow::Arena arena(size_t{2} << 20);
  EXPECT_EQ(arena.Allocate(size_t{3} << 20), nullptr);
  EXPECT_TRUE(arena.refused());
  std::vector<void*> small;
  while (void* p = arena.Allocate(512)) small.push_back(p);
  EXPECT_LE(arena.held(), size_t{2} << 20);
  arena.Free(small.back());
  EXPECT_NE(arena.Allocate(500), nullptr);  // same size class: the freed block
  void* big = arena.Allocate(4096);
  EXPECT_EQ(big, nullptr);  // only what the chunks hold is left
}

// A region arena rewound to its mark, with the region's saved bytes copied
// back, is the arena of that moment: the same blocks hold the same bytes,
// the same allocations come out at the same places, and what was taken
// after the mark (chunks, malloc'ed blocks) is released. Blocks of the
// pinned part survive being freed or grown after the mark.
TEST(Arena, RewindsARegionToItsMark) {
  constexpr size_t kRegion = size_t{1} << 20;
  std::vector<char> region_memory(kRegion + 16);
  char* region = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(region_memory.data()) + 15) & ~uintptr_t{15});
  flow::Arena arena(size_t{64} << 20);
  arena.UseRegion(region, kRegion);
  auto* small = static_cast<char*>(arena.Allocate(100));
  auto* large = static_cast<char*>(arena.Allocate(5000));  // still in the region
  std::memset(small, 's', 100);
  std::memset(large, 'l', 5000);
  ASSERT_TRUE(arena.in_region());
  const flow::Arena::Mark mark = arena.Pin();
  const size_t used = arena.region_used();
  const size_t held = arena.held();
  EXPECT_EQ(held, used);
  const std::string saved(region, used);
  void* next_small = arena.Allocate(100);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    arena.Free(small);                                                 // back on a free list, then reused
    auto* grown = static_cast<char*>(arena.Reallocate(large, 20000));  // moves out of the region
    ASSERT_NE(grown, large);
    EXPECT_EQ(std::string(grown, 5000), std::string(5000, 'l'));
    arena.Free(grown);
    for (int i = 0; i < 3000; ++i) ASSERT_NE(arena.Allocate(700), nullptr);  // spills into chunks
    ASSERT_NE(arena.Allocate(size_t{3} << 20), nullptr);                     // malloc'ed
    EXPECT_FALSE(arena.in_region());
    EXPECT_GT(arena.held(), held + (size_t{3} << 20));

    arena.Rewind(mark);
    std::memcpy(region, saved.data(), used);
    EXPECT_EQ(arena.held(), held);
    EXPECT_TRUE(arena.in_region());
    EXPECT_EQ(std::string(small, 100), std::string(100, 's'));
    EXPECT_EQ(std::string(large, 5000), std::string(5000, 'l'));
    EXPECT_EQ(arena.Allocate(100), next_small);
  }
}

}  // namespace
