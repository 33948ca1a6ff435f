#pragma once

#include <arrow/memory_pool.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::columnar::detail {

// The pool behind every buffer of our Parquet reads and writes. Small buffers come from the C
// library's allocator; large ones (page and column buffers, decoded pages) are whole pages kept
// in lists by size class when freed and handed out again: the same shapes come back with every
// part and every month a run reads or writes, so they are reused instead of leaving holes in the
// C library's heaps that a long run's other allocations pin (there the resident size grew with
// the run's length although the live bytes did not).
//
// The large buffers are carved out of a few large regions reserved once, so that a run's
// buffers neither map nor unmap anything in steady state: a mapping changes the process's map
// under its lock, and every thread's page fault waits for it. What the lists hold resident is
// capped; past the cap a freed buffer's pages are given back to the system and its addresses
// stay listed, to be faulted in afresh when its class is asked for again. Buffers too large for
// a region are mapped on their own, listed the same way, and unmapped past the cap.
//
// Each size class has its own lock, and carving takes the regions' lock only when no list of
// the class has a buffer.
class BufferPool final : public arrow::MemoryPool {
 public:
  static constexpr std::int64_t kDefaultRegionBytes = std::int64_t{64} << 20;

  // Buffers of at least `large_bytes` (more than a page) come from the regions of
  // `region_bytes` each; the lists hold at most `cached_bytes` resident.
  BufferPool(arrow::MemoryPool* small, std::int64_t large_bytes, std::int64_t cached_bytes,
             std::int64_t region_bytes = kDefaultRegionBytes);
  ~BufferPool() override;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  using arrow::MemoryPool::Allocate;
  using arrow::MemoryPool::Free;
  using arrow::MemoryPool::Reallocate;

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override;
  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override;
  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override;
  // Gives back the pages of every listed buffer (unmapping the ones mapped on their own); the
  // regions stay reserved.
  void ReleaseUnused() override;

  std::int64_t bytes_allocated() const override;
  std::int64_t max_memory() const override;
  std::int64_t total_bytes_allocated() const override;
  std::int64_t num_allocations() const override;
  std::string backend_name() const override;

  // The bytes held resident in the lists, free for the next buffers of their classes.
  std::int64_t cached_bytes() const;
  // The regions reserved so far.
  std::int64_t regions() const;

  // The size class of a large buffer of `size` bytes: four classes to each doubling, each a
  // whole number of pages. A buffer takes its class's bytes.
  struct SizeClass {
    std::size_t index;
    std::int64_t bytes;
  };
  static SizeClass size_class(std::int64_t size);

 private:
  static constexpr std::size_t kClasses = 4 * 64;

  // Freed buffers of one class: `warm` ones keep their pages (and count in the cached bytes),
  // `cold` ones gave them back.
  struct FreeList {
    std::mutex mutex;
    std::vector<std::uint8_t*> warm;
    std::vector<std::uint8_t*> cold;
  };

  struct Region {
    std::uint8_t* base;
    std::int64_t bytes;
  };

  bool is_large(std::int64_t size, std::int64_t alignment) const;
  bool mapped_alone(const SizeClass& c) const;
  std::uint8_t* take(const SizeClass& c);   // nullptr when no pages could be had
  std::uint8_t* carve(const SizeClass& c);  // nullptr when no region could be reserved
  void give_back(std::uint8_t* buffer, const SizeClass& c);
  bool hold(std::int64_t bytes);  // counts `bytes` more cached unless that passes the cap
  void counted(std::int64_t delta);

  arrow::MemoryPool* small_;
  const std::int64_t large_bytes_;
  const std::int64_t cap_bytes_;
  const std::int64_t region_bytes_;
  std::array<FreeList, kClasses> free_;
  std::atomic<std::int64_t> cached_{0};

  mutable std::mutex regions_mutex_;
  std::vector<Region> regions_;
  std::int64_t carved_ = 0;  // bytes handed out of the last region

  std::atomic<std::int64_t> large_in_use_{0};
  std::atomic<std::int64_t> max_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> allocations_{0};
};

}  // namespace qv::columnar::detail
