#pragma once

// Overwriting memory that held secret material before it is released: a plain memset before a
// free may be dropped by the compiler, these writes may not.

#include <cstddef>
#include <memory>
#include <string>

namespace qv {

// Overwrites `size` bytes at `data` with zeros.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Overwrites every byte `text` owns (its whole capacity, the bytes past its end that an earlier,
// longer value left included) with zeros, then empties it. Keeps the buffer.
void wipe_text(std::string& text) noexcept;

// Appends `size` bytes to `text`; when they do not fit its buffer, the text moves to a larger
// one first and the old buffer is wiped before it is released. Growing a text this way leaves
// no copy of its earlier bytes behind.
void append_wiped(std::string& text, const char* data, std::size_t size);

// An allocator that overwrites every block with zeros before handing it back to `Upstream`:
// buffers that grow (a growing copy is left behind in the freed block otherwise) or are
// dropped with secret bytes in them leave none.
template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  explicit WipingAllocator(Upstream upstream) : upstream_(std::move(upstream)) {}
  template <class U, class V>
  WipingAllocator(const WipingAllocator<U, V>& other) : upstream_(other.upstream()) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Upstream>::allocate(upstream_, n); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr) wipe_bytes(p, n * sizeof(T));
    std::allocator_traits<Upstream>::deallocate(upstream_, p, n);
  }

  const Upstream& upstream() const { return upstream_; }

  template <class U, class V>
  friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, V>& b) {
    return a.upstream_ == b.upstream();
  }

 private:
  Upstream upstream_{};
};

}  // namespace qv
