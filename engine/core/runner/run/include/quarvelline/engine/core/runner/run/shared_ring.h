#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace qv::engine::core::runner::run {

// A first-in-first-out sequence whose copies share its elements: copying it costs a few
// pointers however long it is, and a copy keeps the elements it was made with, unchanged,
// for as long as it lives, while the ring it came from goes on appending and dropping.
//
// The elements sit in chunks of kChunk slots. A ring writes only into the free slots of its
// last chunk, past the end of every copy taken from it; a copy that appends first gives
// itself a last chunk of its own. Dropping from the front moves an offset; a chunk is freed
// by whichever ring lets go of it last. Element positions count every element ever
// appended, so a position names the same element in a ring and in its copies.
//
// Not synchronised: a ring and its copies may be used on different threads only when the
// copy was taken under the lock that guards the ring.
template <class T>
class SharedRing {
 public:
  static constexpr std::size_t kChunk = 256;

  SharedRing() = default;
  SharedRing(std::initializer_list<T> values) {
    for (const T& v : values) push_back(v);
  }
  SharedRing(const SharedRing& other)
      : chunks_(other.chunks_),
        first_(other.first_),
        size_(other.size_),
        base_(other.base_),
        generation_(other.generation_),
        tail_shared_(other.chunks_ != nullptr) {}
  SharedRing(SharedRing&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        first_(other.first_),
        size_(other.size_),
        base_(other.base_),
        generation_(other.generation_),
        tail_shared_(other.tail_shared_) {
    other.forget();
  }
  SharedRing& operator=(const SharedRing& other) {
    if (this != &other) *this = SharedRing(other);
    return *this;
  }
  SharedRing& operator=(SharedRing&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      first_ = other.first_;
      size_ = other.size_;
      base_ = other.base_;
      tail_shared_ = other.tail_shared_;
      // The contents were replaced as a whole: whoever follows this ring by position starts over.
      generation_ = fresh_generation();
      other.forget();
    }
    return *this;
  }
  SharedRing& operator=(std::initializer_list<T> values) {
    clear();
    for (const T& v : values) push_back(v);
    return *this;
  }
  ~SharedRing() = default;

  void push_back(T value) {
    const std::size_t end = first_ + size_;
    if (chunks_ == nullptr || end == chunks_->size() * kChunk) {
      auto grown = std::make_shared<Chunks>();
      if (chunks_ != nullptr) {
        grown->reserve(chunks_->size() + 1);
        *grown = *chunks_;
      }
      grown->push_back(std::make_shared<Chunk>());
      chunks_ = std::move(grown);
      tail_shared_ = false;
    } else if (tail_shared_) {
      // The free slots of the last chunk belong to the ring this one was copied from.
      auto own = std::make_shared<Chunk>();
      const Chunk& shared = *chunks_->back();
      for (std::size_t i = chunks_->size() == 1 ? first_ : 0; i < end % kChunk; ++i) {
        own->slots[i] = shared.slots[i];
      }
      auto replaced = std::make_shared<Chunks>(*chunks_);
      replaced->back() = std::move(own);
      chunks_ = std::move(replaced);
      tail_shared_ = false;
    }
    (*chunks_)[end / kChunk]->slots[end % kChunk] = std::move(value);
    ++size_;
  }

  // Drops the front element; nothing on an empty ring.
  void pop_front() {
    if (size_ == 0) return;
    ++first_;
    --size_;
    ++base_;
    if (size_ == 0) {
      chunks_.reset();
      first_ = 0;
      tail_shared_ = false;
    } else if (first_ == kChunk) {
      chunks_ = std::make_shared<Chunks>(chunks_->begin() + 1, chunks_->end());
      first_ = 0;
    }
  }

  void clear() {
    base_ += size_;
    forget_elements();
    generation_ = fresh_generation();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    const std::size_t at = first_ + i;
    return (*chunks_)[at / kChunk]->slots[at % kChunk];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Changing an element in place: its chunk is first made this ring's own when anyone else
  // holds it, so copies keep what they were made with. Whoever holds the lock that guards
  // the ring may use it; a copy's holder may on its copy.
  T& operator[](std::size_t i) {
    const std::size_t at = first_ + i;
    return own_chunk(at / kChunk).slots[at % kChunk];
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  // The position of the front element and one past the back: every element ever appended
  // counts, dropped ones included.
  std::uint64_t front_position() const { return base_; }
  std::uint64_t end_position() const { return base_ + size_; }
  // Changes whenever the contents are replaced as a whole (clear, assignment), so positions
  // before and after the change name different elements.
  std::uint64_t generation() const { return generation_; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class SharedRing;
    const_iterator(const SharedRing* ring, std::size_t i) : ring_(ring), i_(i) {}
    const SharedRing* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  struct Chunk {
    std::vector<T> slots = std::vector<T>(kChunk);
  };
  using Chunks = std::vector<std::shared_ptr<Chunk>>;

  static std::uint64_t fresh_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  // The chunk at `c`, copied first when another ring may see it (through the list or the
  // chunk). The counts can only fall while the caller looks (copies are made under the
  // caller's lock), so counts of one mean nobody else.
  Chunk& own_chunk(std::size_t c) {
    if (chunks_.use_count() > 1 || (*chunks_)[c].use_count() > 1) {
      auto list = std::make_shared<Chunks>(*chunks_);
      (*list)[c] = std::make_shared<Chunk>(*(*list)[c]);
      if (c + 1 == list->size()) tail_shared_ = false;
      chunks_ = std::move(list);
    }
    return *(*chunks_)[c];
  }
  void forget_elements() {
    chunks_.reset();
    first_ = 0;
    size_ = 0;
    tail_shared_ = false;
  }
  void forget() {
    forget_elements();
    base_ = 0;
    generation_ = fresh_generation();
  }

  std::shared_ptr<const Chunks> chunks_;
  std::size_t first_ = 0;  // slot of the front element in the first chunk
  std::size_t size_ = 0;
  std::uint64_t base_ = 0;  // position of the front element
  std::uint64_t generation_ = fresh_generation();
  bool tail_shared_ = false;  // the last chunk's free slots are another ring's to fill
};

}  // namespace qv::engine::core::runner::run
