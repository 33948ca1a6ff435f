#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>

namespace qv::sdk::quant::indicators {

// A first-in, first-out queue of values, oldest first, kept in a ring that is reserved once
// and grows only when it is full (which an indicator's own updates never make it).
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  Ring(const Ring& other) { copy_from(other); }
  Ring(Ring&& other) noexcept
      : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(const Ring& other) {
    if (this != &other) {
      Ring copy(other);
      swap(copy);
    }
    return *this;
  }
  Ring& operator=(Ring&& other) noexcept {
    Ring moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Ring() = default;

  void swap(Ring& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  // Makes room for `count` values without further allocation.
  void reserve(std::size_t count) {
    if (count > capacity_) regrow(count);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Index 0 is the oldest value.
  const T& operator[](std::size_t index) const noexcept { return data_[slot(index)]; }
  const T& front() const noexcept { return data_[head_]; }
  const T& back() const noexcept { return data_[slot(size_ - 1)]; }

  void push_back(const T& value) {
    if (size_ == capacity_) regrow(capacity_ < 4 ? 4 : capacity_ * 2);
    data_[slot(size_)] = value;
    ++size_;
  }
  // Removes and returns the oldest value; the ring must not be empty.
  T pop_front() noexcept {
    T value = data_[head_];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --size_;
    return value;
  }
  // Removes the newest value; the ring must not be empty.
  void pop_back() noexcept { --size_; }
  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f(data_[slot(i)]);
  }

  friend bool operator==(const Ring& a, const Ring& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::size_t slot(std::size_t index) const noexcept {
    const std::size_t s = head_ + index;
    return s >= capacity_ ? s - capacity_ : s;
  }
  void regrow(std::size_t capacity) {
    auto data = std::make_unique_for_overwrite<T[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) data[i] = data_[slot(i)];
    data_ = std::move(data);
    capacity_ = capacity;
    head_ = 0;
  }
  void copy_from(const Ring& other) {
    if (other.capacity_ > 0) {
      data_ = std::make_unique_for_overwrite<T[]>(other.capacity_);
      capacity_ = other.capacity_;
    }
    for (std::size_t i = 0; i < other.size_; ++i) data_[i] = other[i];
    size_ = other.size_;
    head_ = 0;
  }

  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A window of 64-bit floats: the latest values an indicator keeps.
using Window = Ring<double>;

}  // namespace qv::sdk::quant::indicators
