#pragma once

#include <cstddef>
#include <iterator>
#include <span>

#include "quarvelline/engine/core/broker/account_state.h"

namespace qv::engine::core::broker {

// The accounts' states after a step, one per account in the order of their instance ids, read
// where the accounts keep them (nothing is copied): valid until the broker's next step.
class StepStates {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SimulatedBrokerState;
    using difference_type = std::ptrdiff_t;
    using pointer = const SimulatedBrokerState*;
    using reference = const SimulatedBrokerState&;

    iterator() = default;
    reference operator*() const { return (*states_)[at_]; }
    pointer operator->() const { return &(*states_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class StepStates;
    iterator(const StepStates* states, std::size_t at) : states_(states), at_(at) {}
    const StepStates* states_ = nullptr;
    std::size_t at_ = 0;
  };

  StepStates() = default;
  // States side by side (a single account's).
  explicit StepStates(std::span<const SimulatedBrokerState> states) : side_by_side_(states) {}
  // States each where its account keeps it.
  explicit StepStates(std::span<const SimulatedBrokerState* const> states) : scattered_(states) {}

  std::size_t size() const { return scattered_.empty() ? side_by_side_.size() : scattered_.size(); }
  bool empty() const { return size() == 0; }
  const SimulatedBrokerState& operator[](std::size_t i) const {
    return scattered_.empty() ? side_by_side_[i] : *scattered_[i];
  }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::span<const SimulatedBrokerState> side_by_side_;
  std::span<const SimulatedBrokerState* const> scattered_;
};

}  // namespace qv::engine::core::broker
