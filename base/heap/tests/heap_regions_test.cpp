#include "quarvelline/base/heap/heap_regions.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

namespace qv::heap {
namespace {

constexpr std::size_t kBlock = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 96;  // some 400 MB: more than the heap held before

struct Freed {
  void operator()(char* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, Freed>;

std::vector<Block> allocate_touched(std::size_t count, char fill) {
  std::vector<Block> blocks;
  blocks.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    blocks.emplace_back(static_cast<char*>(std::malloc(kBlock)));
    if (!blocks.back()) return blocks;
    std::memset(blocks.back().get(), fill, kBlock);
  }
  return blocks;
}

// The heap grows by hundreds of megabytes: every new block lies in the reserved regions, the
// program break does not move, and the memory holds what was written to it.
TEST(HeapRegionsTest, TheHeapGrowsIntoTheRegionsAndLeavesTheBreakAlone) {
  const void* brk_before = ::sbrk(0);
  std::vector<Block> blocks = allocate_touched(kBlocks, 'a');
  ASSERT_EQ(blocks.size(), kBlocks);
  EXPECT_EQ(::sbrk(0), brk_before);
  EXPECT_GE(reserved_bytes(), kBlock * kBlocks);
  std::size_t inside = 0;
  for (const Block& b : blocks) {
    ASSERT_NE(b, nullptr);
    if (in_reserved_regions(b.get()) && in_reserved_regions(b.get() + kBlock - 1)) ++inside;
    EXPECT_EQ(b.get()[0], 'a');
    EXPECT_EQ(b.get()[kBlock - 1], 'a');
  }
  // A few of the first blocks may come from what the heap held before the test.
  EXPECT_GE(inside, kBlocks - 8);
  EXPECT_FALSE(in_reserved_regions(&inside));
}

// Memory the heap gives back to the system (its pages dropped) is taken up again and written
// over, and its contents are the new ones.
TEST(HeapRegionsTest, PagesGivenBackAreUsedAgain) {
  {
    std::vector<Block> blocks = allocate_touched(kBlocks / 2, 'b');
    ASSERT_EQ(blocks.size(), kBlocks / 2);
  }
  MallocExtension::instance()->ReleaseFreeMemory();
  const std::size_t reserved = reserved_bytes();
  std::vector<Block> again = allocate_touched(kBlocks / 2, 'c');
  ASSERT_EQ(again.size(), kBlocks / 2);
  for (const Block& b : again) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b.get()[0], 'c');
    EXPECT_EQ(b.get()[kBlock / 2], 'c');
  }
  EXPECT_EQ(reserved_bytes(), reserved);  // the freed room sufficed
}

}  // namespace
}  // namespace qv::heap
