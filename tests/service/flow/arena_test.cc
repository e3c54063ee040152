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

}  // namespace
