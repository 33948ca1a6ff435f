#include "buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::columnar::detail {
namespace {

constexpr std::int64_t kPage = 4096;

void unmap(std::uint8_t* buffer, std::int64_t bytes) { ::munmap(buffer, static_cast<std::size_t>(bytes)); }

}  // namespace

BufferPool::BufferPool(arrow::MemoryPool* small, std::int64_t large_bytes, std::int64_t cached_bytes)
    : small_(small), large_bytes_(std::max(large_bytes, kPage + 1)), cap_bytes_(cached_bytes) {}

BufferPool::~BufferPool() { ReleaseUnused(); }

BufferPool::SizeClass BufferPool::size_class(std::int64_t size) {
  // 2^p < size <= 2^(p+1); the classes of that doubling end at 2^p + k * 2^p / 4, k = 1..4.
  const auto u = static_cast<std::uint64_t>(std::max(size, kPage + 1));
  const auto p = static_cast<std::size_t>(std::bit_width(u - 1)) - 1;
  const std::uint64_t base = std::uint64_t{1} << p;
  const std::uint64_t step = base / 4;
  const std::uint64_t k = (u - base + step - 1) / step;
  const std::uint64_t bytes = (base + k * step + kPage - 1) / kPage * kPage;
  return SizeClass{p * 4 + static_cast<std::size_t>(k - 1), static_cast<std::int64_t>(bytes)};
}

bool BufferPool::is_large(std::int64_t size, std::int64_t alignment) const {
  return size >= large_bytes_ && alignment <= kPage;
}

void BufferPool::counted(std::int64_t delta) {
  const std::int64_t now = large_in_use_.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta <= 0) return;
  total_.fetch_add(delta, std::memory_order_relaxed);
  std::int64_t seen = max_.load(std::memory_order_relaxed);
  while (now > seen && !max_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

std::uint8_t* BufferPool::take(const SizeClass& c) {
  {
    std::lock_guard guard(mutex_);
    auto& list = free_[c.index];
    if (!list.empty()) {
      std::uint8_t* buffer = list.back();
      list.pop_back();
      cached_ -= c.bytes;
      return buffer;
    }
  }
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(c.bytes), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
}

void BufferPool::give_back(std::uint8_t* buffer, const SizeClass& c) {
  {
    std::lock_guard guard(mutex_);
    if (cached_ + c.bytes <= cap_bytes_) {
      free_[c.index].push_back(buffer);
      cached_ += c.bytes;
      return;
    }
  }
  unmap(buffer, c.bytes);
}

arrow::Status BufferPool::Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) {
  if (!is_large(size, alignment)) return small_->Allocate(size, alignment, out);
  if (size > (std::int64_t{1} << 62)) return arrow::Status::OutOfMemory("no buffer of ", size, " bytes");
  std::uint8_t* buffer = take(size_class(size));
  if (buffer == nullptr) return arrow::Status::OutOfMemory("mapping ", size, " bytes failed");
  allocations_.fetch_add(1, std::memory_order_relaxed);
  counted(size);
  *out = buffer;
  return arrow::Status::OK();
}

arrow::Status BufferPool::Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                                     std::uint8_t** ptr) {
  const bool was_large = is_large(old_size, alignment);
  const bool will_be_large = is_large(new_size, alignment);
  if (!was_large && !will_be_large) return small_->Reallocate(old_size, new_size, alignment, ptr);
  if (was_large && will_be_large && new_size <= (std::int64_t{1} << 62) &&
      size_class(old_size).index == size_class(new_size).index) {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    counted(new_size - old_size);
    return arrow::Status::OK();
  }
  std::uint8_t* moved = nullptr;
  if (auto status = Allocate(new_size, alignment, &moved); !status.ok()) return status;
  std::memcpy(moved, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
  Free(*ptr, old_size, alignment);
  *ptr = moved;
  return arrow::Status::OK();
}

void BufferPool::Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) {
  if (!is_large(size, alignment)) {
    small_->Free(buffer, size, alignment);
    return;
  }
  counted(-size);
  give_back(buffer, size_class(size));
}

void BufferPool::ReleaseUnused() {
  std::array<std::vector<std::uint8_t*>, kClasses> lists;
  {
    std::lock_guard guard(mutex_);
    lists.swap(free_);
    cached_ = 0;
  }
  for (std::size_t index = 0; index < kClasses; ++index) {
    if (lists[index].empty()) continue;
    // The largest size of the class gives its bytes.
    const std::uint64_t base = std::uint64_t{1} << (index / 4);
    const SizeClass c = size_class(static_cast<std::int64_t>(base + (index % 4 + 1) * (base / 4)));
    for (std::uint8_t* buffer : lists[index]) unmap(buffer, c.bytes);
  }
  small_->ReleaseUnused();
}

std::int64_t BufferPool::bytes_allocated() const {
  return small_->bytes_allocated() + large_in_use_.load(std::memory_order_relaxed);
}

std::int64_t BufferPool::max_memory() const { return max_.load(std::memory_order_relaxed); }

std::int64_t BufferPool::total_bytes_allocated() const {
  return small_->total_bytes_allocated() + total_.load(std::memory_order_relaxed);
}

std::int64_t BufferPool::num_allocations() const {
  return small_->num_allocations() + allocations_.load(std::memory_order_relaxed);
}

std::string BufferPool::backend_name() const { return "size classes over " + small_->backend_name(); }

std::int64_t BufferPool::cached_bytes() const {
  std::lock_guard guard(mutex_);
  return cached_;
}

}  // namespace qv::columnar::detail
