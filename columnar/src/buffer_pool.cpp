/*
 * Serves small requests from another pool and large ones from page-aligned buffers recycled by
 * size class. A large request is rounded up to its class, then met from the warm list, the cold
 * list, or a new mapping or slice of a region. Freeing recomputes the class, so Free and
 * Reallocate must be given the size and alignment of the allocation. The counters are relaxed
 * atomics; a class's lock is released before the regions' lock is taken.
 */
#include "buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::columnar::detail {
namespace {

constexpr std::int64_t kPage = 4096;

std::uint8_t* map(std::int64_t bytes, int flags) {
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
}

void unmap(std::uint8_t* buffer, std::int64_t bytes) { ::munmap(buffer, static_cast<std::size_t>(bytes)); }

// The pages stay mapped and read as zeros when next touched.
void drop_pages(std::uint8_t* buffer, std::int64_t bytes) {
  ::madvise(buffer, static_cast<std::size_t>(bytes), MADV_DONTNEED);
}

// The bytes of the class at `index`: those of its largest size.
std::int64_t class_bytes(std::size_t index) {
  // The inverse of size_class: index 66 has base 2^16 and quarter 3, so 65536 + 3 * 16384 = 114688
  // bytes.
  const std::uint64_t base = std::uint64_t{1} << (index / 4);
  return BufferPool::size_class(static_cast<std::int64_t>(base + (index % 4 + 1) * (base / 4))).bytes;
}

}  // namespace

BufferPool::BufferPool(arrow::MemoryPool* small, std::int64_t large_bytes, std::int64_t cached_bytes,
                       std::int64_t region_bytes)
    : small_(small),
      large_bytes_(std::max(large_bytes, kPage + 1)),
      cap_bytes_(cached_bytes),
      region_bytes_((std::max(region_bytes, 16 * kPage) + kPage - 1) / kPage * kPage) {}

BufferPool::~BufferPool() {
  // This must come before the regions are unmapped, as it drops pages inside them. Buffers carved
  // from a region are invalid once the pool is gone.
  ReleaseUnused();
  for (const Region& region : regions_) unmap(region.base, region.bytes);
}

BufferPool::SizeClass BufferPool::size_class(std::int64_t size) {
  // 2^p < size <= 2^(p+1); the classes of that doubling end at 2^p + k * 2^p / 4, k = 1..4.
  const auto u = static_cast<std::uint64_t>(std::max(size, kPage + 1));
  // Taking u - 1 keeps an exact power of two in the doubling that it ends. For 100000 bytes p is
  // 16, step 16384 and k 3, giving index 66 and 114688 bytes; 131072 gives k 4 and index 67.
  const auto p = static_cast<std::size_t>(std::bit_width(u - 1)) - 1;
  const std::uint64_t base = std::uint64_t{1} << p;
  const std::uint64_t step = base / 4;
  const std::uint64_t k = (u - base + step - 1) / step;
  const std::uint64_t bytes = (base + k * step + kPage - 1) / kPage * kPage;
  return SizeClass{p * 4 + static_cast<std::size_t>(k - 1), static_cast<std::int64_t>(bytes)};
}

bool BufferPool::is_large(std::int64_t size, std::int64_t alignment) const {
  // Mapped buffers are aligned to a page and no further, so stricter alignments go to the small
  // pool whatever the size.
  return size >= large_bytes_ && alignment <= kPage;
}

// With 64 MiB regions, classes over 16 MiB are mapped alone. The limit also ensures that a carved
// class fits a new region, and that starting one abandons less than a quarter of the last.
bool BufferPool::mapped_alone(const SizeClass& c) const { return c.bytes > region_bytes_ / 4; }

// Tracks the sizes asked for, not the class bytes. A failed exchange reloads `seen`, so the loop
// ends once the recorded peak is at least `now`.
void BufferPool::counted(std::int64_t delta) {
  const std::int64_t now = large_in_use_.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta <= 0) return;
  total_.fetch_add(delta, std::memory_order_relaxed);
  std::int64_t seen = max_.load(std::memory_order_relaxed);
  while (now > seen && !max_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

bool BufferPool::hold(std::int64_t bytes) {
  std::int64_t seen = cached_.load(std::memory_order_relaxed);
  while (seen + bytes <= cap_bytes_) {
    // The exchange makes check and addition one step, so threads freeing at once cannot together
    // pass the cap.
    if (cached_.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::uint8_t* BufferPool::take(const SizeClass& c) {
  {
    FreeList& list = free_[c.index];
    std::lock_guard guard(list.mutex);
    // Warm buffers go first: their pages are still resident, and taking one makes room under the
    // cap.
    if (!list.warm.empty()) {
      std::uint8_t* buffer = list.warm.back();
      list.warm.pop_back();
      cached_.fetch_sub(c.bytes, std::memory_order_relaxed);
      return buffer;
    }
    if (!list.cold.empty()) {
      std::uint8_t* buffer = list.cold.back();
      list.cold.pop_back();
      return buffer;
    }
  }
  if (mapped_alone(c)) return map(c.bytes, 0);
  return carve(c);
}

std::uint8_t* BufferPool::carve(const SizeClass& c) {
  std::lock_guard guard(regions_mutex_);
  if (regions_.empty() || carved_ + c.bytes > regions_.back().bytes) {
    // The rest of the last region is left untouched: addresses only, never resident.
    std::uint8_t* base = map(region_bytes_, MAP_NORESERVE);
    if (base == nullptr) return nullptr;
    regions_.push_back(Region{base, region_bytes_});
    carved_ = 0;
  }
  std::uint8_t* buffer = regions_.back().base + carved_;
  carved_ += c.bytes;
  return buffer;
}

void BufferPool::give_back(std::uint8_t* buffer, const SizeClass& c) {
  FreeList& list = free_[c.index];
  if (hold(c.bytes)) {
    std::lock_guard guard(list.mutex);
    list.warm.push_back(buffer);
    return;
  }
  if (mapped_alone(c)) {
    unmap(buffer, c.bytes);
    return;
  }
  // The pages must go before the buffer is listed: once listed, another thread may take it and
  // write, and dropping them then would wipe its data.
  drop_pages(buffer, c.bytes);
  std::lock_guard guard(list.mutex);
  list.cold.push_back(buffer);
}

arrow::Status BufferPool::Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) {
  if (!is_large(size, alignment)) return small_->Allocate(size, alignment, out);
  // A request of 2^62 bytes gets a class of exactly that size; beyond it the class could reach
  // 2^63, which int64 cannot hold.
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
  // Within one class the buffer stays where it is: growing from 100000 to 110000 bytes remains in
  // the 114688-byte class, so only the counters change.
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
  for (std::size_t index = 0; index < kClasses; ++index) {
    FreeList& list = free_[index];
    std::vector<std::uint8_t*> warm;
    {
      std::lock_guard guard(list.mutex);
      if (list.warm.empty()) continue;
      // Swapped out under the lock, these buffers are in neither list while their pages are
      // dropped, so none can be handed out meanwhile.
      warm.swap(list.warm);
    }
    const SizeClass c{index, class_bytes(index)};
    cached_.fetch_sub(c.bytes * static_cast<std::int64_t>(warm.size()), std::memory_order_relaxed);
    if (mapped_alone(c)) {
      for (std::uint8_t* buffer : warm) unmap(buffer, c.bytes);
      continue;
    }
    for (std::uint8_t* buffer : warm) drop_pages(buffer, c.bytes);
    std::lock_guard guard(list.mutex);
    list.cold.insert(list.cold.end(), warm.begin(), warm.end());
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

std::int64_t BufferPool::cached_bytes() const { return cached_.load(std::memory_order_relaxed); }

std::int64_t BufferPool::regions() const {
  std::lock_guard guard(regions_mutex_);
  return static_cast<std::int64_t>(regions_.size());
}

}  // namespace qv::columnar::detail
