// Watches the memory this process hands back through operator delete: whether any block held a
// given text when it was released. A program that uses it replaces the global operator new and
// delete (in freed_blocks.cpp) with ones over calloc and free that look at each block before
// freeing it while a watch is armed; blocks start zeroed, so a hit is a text the program wrote
// into that block, never bytes an earlier block left at the same place. With QV_TRAP_FREED set in the environment, a block that
// holds a needle stops the program at once, for a debugger's backtrace of who freed it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace qv::testing::freed_blocks {

class FreedBlockWatch {
 public:
  // Arms the watch for any of `needles` (at most four, each at most 256 bytes; one watch at a
  // time).
  explicit FreedBlockWatch(std::initializer_list<std::string_view> needles);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Blocks released since arming that held a needle, and blocks looked at.
  std::size_t hits() const;
  std::size_t looked_at() const;
};

}  // namespace qv::testing::freed_blocks
