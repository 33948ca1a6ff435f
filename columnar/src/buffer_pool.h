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
// library's allocator; large ones (page and column buffers, decoded pages) are mapped pages
// kept in lists by size class when freed and handed out again: the same shapes come back with
// every part and every month a run reads or writes, so they are reused instead of leaving holes
// in the C library's heaps that a long run's other allocations pin (there the resident size grew
// with the run's length although the live bytes did not). What the lists hold is capped; past
// the cap a freed buffer is unmapped.
class BufferPool final : public arrow::MemoryPool {
 public:
  // Buffers of at least `large_bytes` (more than a page) are mapped; the lists hold at most
  // `cached_bytes`.
  BufferPool(arrow::MemoryPool* small, std::int64_t large_bytes, std::int64_t cached_bytes);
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
  void ReleaseUnused() override;

  std::int64_t bytes_allocated() const override;
  std::int64_t max_memory() const override;
  std::int64_t total_bytes_allocated() const override;
  std::int64_t num_allocations() const override;
  std::string backend_name() const override;

  // The bytes held in the lists, free for the next buffers of their classes.
  std::int64_t cached_bytes() const;

  // The size class of a large buffer of `size` bytes: four classes to each doubling, each a
  // whole number of pages. A buffer takes its class's bytes.
  struct SizeClass {
    std::size_t index;
    std::int64_t bytes;
  };
  static SizeClass size_class(std::int64_t size);

 private:
  static constexpr std::size_t kClasses = 4 * 64;

  bool is_large(std::int64_t size, std::int64_t alignment) const;
  std::uint8_t* take(const SizeClass& c);  // nullptr when no pages could be mapped
  void give_back(std::uint8_t* buffer, const SizeClass& c);
  void counted(std::int64_t delta);

  arrow::MemoryPool* small_;
  const std::int64_t large_bytes_;
  const std::int64_t cap_bytes_;
  mutable std::mutex mutex_;
  std::array<std::vector<std::uint8_t*>, kClasses> free_;
  std::int64_t cached_ = 0;
  std::atomic<std::int64_t> large_in_use_{0};
  std::atomic<std::int64_t> max_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> allocations_{0};
};

}  // namespace qv::columnar::detail
