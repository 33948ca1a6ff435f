// engine/core/broker/include/quarvelline/engine/core/broker/order_table.h
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "quarvelline/quant/order.h"

namespace qv::broker {

using quant::Order;
using quant::OrderId;

// Every order an account accepted, by id, ended ones included: a run keeps tens of thousands.
// Orders sit in blocks that never move, so a pointer to one stays valid for the table's life
// (moves of the table included); entries are added or replaced, never removed one by one.
// The index is a flat array of 8-byte slots (a tag of the id's hash and a place), so a look-up
// reads one slot for an id the table does not hold and touches the keys only on a tag match.
class OrderTable {
 public:
  OrderTable() = default;
  OrderTable(const OrderTable&) = delete;
  OrderTable& operator=(const OrderTable&) = delete;
  OrderTable(OrderTable&&) noexcept = default;
  OrderTable& operator=(OrderTable&&) noexcept = default;
  ~OrderTable() = default;

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  Order* find(const OrderId& id) {
    const std::uint32_t at = locate(id);
    return at == kNone ? nullptr : &order_at(at);
  }
  const Order* find(const OrderId& id) const {
    const std::uint32_t at = locate(id);
    return at == kNone ? nullptr : &order_at(at);
  }

  // Stores `order` under `id` when the table has no order of that id (moved from only then);
  // the stored order and whether it was stored.
  std::pair<Order*, bool> try_emplace(const OrderId& id, Order&& order);
  // Stores `order` under `id`, replacing the order of that id if there is one.
  Order& insert_or_assign(const OrderId& id, Order&& order);
  void clear();

  // The entries in the order they were first stored.
  const OrderId& key(std::size_t i) const { return keys_[i]; }
  Order& order(std::size_t i) { return order_at(static_cast<std::uint32_t>(i)); }
  const Order& order(std::size_t i) const { return order_at(static_cast<std::uint32_t>(i)); }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  static constexpr std::uint32_t kBlockBits = 6;  // 64 orders a block
  static constexpr std::uint32_t kBlock = 1U << kBlockBits;

  // A used slot has place + 1 in `place` (0: free).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = 0;
  };

  // Ids are random, so their own bytes spread well.
  static std::uint64_t hash(const OrderId& id) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, id.bytes().data(), sizeof a);
    std::memcpy(&b, id.bytes().data() + 8, sizeof b);
    return a ^ (b * 0x9E3779B97F4A7C15ULL);
  }
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  std::uint32_t locate(const OrderId& id) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t h = hash(id);
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.place == 0) return kNone;
      if (s.tag == tag && keys_[s.place - 1] == id) return s.place - 1;
    }
  }
  Order& order_at(std::uint32_t at) { return blocks_[at >> kBlockBits][at & (kBlock - 1)]; }
  const Order& order_at(std::uint32_t at) const { return blocks_[at >> kBlockBits][at & (kBlock - 1)]; }
  // Enters a new id known to be absent; its order goes to the place returned.
  std::uint32_t append(const OrderId& id, std::uint64_t h, Order&& order);
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half used
  std::size_t mask_ = 0;
  std::vector<OrderId> keys_;  // by place
  std::vector<std::unique_ptr<Order[]>> blocks_;
};

}  // namespace qv::broker
