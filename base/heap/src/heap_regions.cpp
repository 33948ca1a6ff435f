#include "quarvelline/base/heap/heap_regions.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include <gperftools/malloc_extension.h>

namespace qv::heap {
namespace {

constexpr std::size_t kPage = 4096;
// A region of 1 GiB: a sweep of sixteen backtests grows its heap by under one. Only the pages
// touched count towards the resident size; MAP_NORESERVE keeps the rest out of the commit
// charge.
constexpr std::size_t kRegionBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxRegions = 256;

struct Region {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> bytes{0};
};

// tcmalloc calls Alloc under its own lock, but its metadata and its page heap may both grow,
// so the carving takes a lock of its own; nothing here allocates from the heap.
class RegionAllocator final : public SysAllocator {
 public:
  explicit RegionAllocator(SysAllocator* fallback) : fallback_(fallback) {}

  void* Alloc(std::size_t size, std::size_t* actual_size, std::size_t alignment) override {
    if (size == 0) return nullptr;
    const std::size_t align = std::max(alignment, kPage);
    if ((align & (align - 1)) != 0 || size > kRegionBytes / 4) return fall_back(size, actual_size, alignment);
    const std::size_t rounded = (size + kPage - 1) / kPage * kPage;
    std::lock_guard guard(mutex_);
    std::uintptr_t at = (next_ + align - 1) & ~(align - 1);
    if (next_ == 0 || at + rounded > end_) {
      if (!reserve()) return fall_back(size, actual_size, alignment);
      at = (next_ + align - 1) & ~(align - 1);
    }
    next_ = at + rounded;
    if (actual_size != nullptr) *actual_size = rounded;
    return reinterpret_cast<void*>(at);
  }

  std::size_t reserved() const {
    std::size_t total = 0;
    for (const Region& r : regions_) total += r.bytes.load(std::memory_order_acquire);
    return total;
  }
  bool holds(const void* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const Region& r : regions_) {
      const std::size_t bytes = r.bytes.load(std::memory_order_acquire);
      if (bytes == 0) return false;
      const std::uintptr_t base = r.base.load(std::memory_order_relaxed);
      if (at >= base && at < base + bytes) return true;
    }
    return false;
  }

 private:
  // A new region (the rest of the current one is left untouched: it costs no memory).
  bool reserve() {
    if (count_ == kMaxRegions) return false;
    void* mapped = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (mapped == MAP_FAILED) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    Region& r = regions_[count_++];
    r.base.store(base, std::memory_order_relaxed);
    r.bytes.store(kRegionBytes, std::memory_order_release);
    next_ = base;
    end_ = base + kRegionBytes;
    return true;
  }

  void* fall_back(std::size_t size, std::size_t* actual_size, std::size_t alignment) {
    return fallback_ != nullptr ? fallback_->Alloc(size, actual_size, alignment) : nullptr;
  }

  SysAllocator* fallback_;
  std::mutex mutex_;
  std::uintptr_t next_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t count_ = 0;
  std::array<Region, kMaxRegions> regions_{};
};

// Made in place once, never destroyed: tcmalloc may grow its heap until the program's very end.
alignas(RegionAllocator) unsigned char storage[sizeof(RegionAllocator)];
RegionAllocator* installed = nullptr;

RegionAllocator* install() {
  // tcmalloc sets up its own system allocator at its first growth, over whatever was set
  // before: one allocation makes sure that has happened (the program has allocated by now).
  void* volatile first = std::malloc(1);  // volatile: the pair is not optimised away
  std::free(first);
  MallocExtension* extension = MallocExtension::instance();
  SysAllocator* own = extension->GetSystemAllocator();
  if (own == nullptr) return nullptr;
  auto* allocator = new (storage) RegionAllocator(own);
  extension->SetSystemAllocator(allocator);
  return allocator;
}

}  // namespace

// Before main: the heap's growth from here on comes from the regions. The programs' link asks
// for this symbol by name, so that the object is linked although nothing calls into it.
extern "C" const bool qv_heap_regions_installed;
extern "C" const bool qv_heap_regions_installed = (installed = install()) != nullptr;

std::size_t reserved_bytes() { return installed != nullptr ? installed->reserved() : 0; }

bool in_reserved_regions(const void* p) { return installed != nullptr && installed->holds(p); }

}  // namespace qv::heap
