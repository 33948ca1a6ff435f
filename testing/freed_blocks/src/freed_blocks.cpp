// The global operator new and delete of every program that uses FreedBlockWatch: calloc and
// free (aligned_alloc for over-aligned types), with a look at each block before it is freed.
#include "quarvelline/testing/freed_blocks/freed_blocks.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

namespace qv::testing::freed_blocks {
namespace {

// The needles change only under `needles_mutex`, which every look at them holds: a thread
// still looking for the last watch's needles must not see the next watch's half written.
std::atomic<bool> armed{false};
std::atomic<std::size_t> hit_count{0};
std::atomic<std::size_t> seen_count{0};
struct Needle {
  char bytes[256];
  std::size_t size = 0;
};
std::mutex needles_mutex;
Needle needles[4];
std::size_t needle_count = 0;

void look_at(void* block) noexcept {
  if (block == nullptr || !armed.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(needles_mutex);
  if (!armed.load(std::memory_order_relaxed)) return;
  seen_count.fetch_add(1, std::memory_order_relaxed);
  const std::size_t size = ::malloc_usable_size(block);
  const auto holds = [&](const Needle& n) {
    return n.size != 0 && size >= n.size && ::memmem(block, size, n.bytes, n.size) != nullptr;
  };
  if (std::any_of(needles, needles + needle_count, holds)) {
    hit_count.fetch_add(1, std::memory_order_relaxed);
    if (std::getenv("QV_TRAP_FREED") != nullptr) __builtin_trap();
  }
}

// Every block starts zeroed, so that a needle found in it when it is freed was written there
// in its own life, not left by an earlier block at the same place (which heap reuses which
// memory differs between allocators, the sanitizers' among them).
void* allocate_or_null(std::size_t size) noexcept { return std::calloc(1, size == 0 ? 1 : size); }

void* allocate(std::size_t size) {
  void* block = allocate_or_null(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  void* block = std::aligned_alloc(align, rounded);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0, ::malloc_usable_size(block));
  return block;
}

void release(void* block) noexcept {
  look_at(block);
  std::free(block);
}

}  // namespace

FreedBlockWatch::FreedBlockWatch(std::initializer_list<std::string_view> given) {
  const std::lock_guard lock(needles_mutex);
  needle_count = 0;
  for (std::string_view needle : given) {
    if (needle_count == std::size(needles)) break;
    Needle& n = needles[needle_count++];
    n.size = std::min(needle.size(), sizeof(n.bytes));
    std::memcpy(n.bytes, needle.data(), n.size);
  }
  hit_count = 0;
  seen_count = 0;
  armed.store(needle_count != 0, std::memory_order_release);
}

FreedBlockWatch::~FreedBlockWatch() {
  const std::lock_guard lock(needles_mutex);
  armed.store(false, std::memory_order_release);
}

std::size_t FreedBlockWatch::hits() const { return hit_count.load(); }
std::size_t FreedBlockWatch::looked_at() const { return seen_count.load(); }

}  // namespace qv::testing::freed_blocks

using qv::testing::freed_blocks::allocate;
using qv::testing::freed_blocks::allocate_or_null;
using qv::testing::freed_blocks::allocate_aligned;
using qv::testing::freed_blocks::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
