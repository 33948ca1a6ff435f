#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::broker {

using sdk::quant::Order;
using sdk::quant::OrderId;

// Every order an account accepted, by id, ended ones included: a run keeps tens of thousands,
// of which only a few are still live. An order is held whole, in blocks that never move, while
// it may change; one that ended is packed (see retire) into a few bytes of an archive, and
// brought back whole in a block when it is looked up again. A pointer to an order therefore
// stays valid (moves of the table included) until the next pack().
// The index is a flat array of 8-byte slots (a tag of the id's hash and a place), so a look-up
// reads one slot for an id the table does not hold and touches the keys only on a tag match.
// Not for concurrent use, not even of the const members: a look-up may unpack.
class OrderTable {
 public:
  OrderTable();
  OrderTable(const OrderTable&) = delete;
  OrderTable& operator=(const OrderTable&) = delete;
  OrderTable(OrderTable&&) noexcept;
  OrderTable& operator=(OrderTable&&) noexcept;
  ~OrderTable();

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  Order* find(const OrderId& id) {
    const std::uint32_t at = locate(id);
    return at == kNone ? nullptr : &whole(at);
  }
  const Order* find(const OrderId& id) const {
    const std::uint32_t at = locate(id);
    return at == kNone ? nullptr : &whole(at);
  }

  // Starts bringing the index entry that a look-up of `id` reads first into the cache.
  void prefetch(const OrderId& id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash(id)) & mask_]);
  }

  // Stores `order` under `id` when the table has no order of that id (moved from only then);
  // the stored order and whether it was stored.
  std::pair<Order*, bool> try_emplace(const OrderId& id, Order&& order);
  // Stores `order` under `id`, replacing the order of that id if there is one.
  Order& insert_or_assign(const OrderId& id, Order&& order);
  void clear();

  // The entries in the order they were first stored. order(i) brings a packed one back whole;
  // copy(i) decodes it without.
  const OrderId& key(std::size_t i) const { return keys_[i]; }
  Order& order(std::size_t i) { return whole(static_cast<std::uint32_t>(i)); }
  const Order& order(std::size_t i) const { return whole(static_cast<std::uint32_t>(i)); }
  Order copy(std::size_t i) const;

  // Marks the order of `id` for packing by the next pack(): it has ended and changes no more
  // unless it is looked up and changed. An order brought back whole is marked again by itself.
  void retire(const OrderId& id);
  // Packs the marked orders still held whole; every pointer to one of them is invalid after.
  void pack() {
    if (!retiring_.empty() || !unpacked_.empty()) pack_marked();
  }
  // How many orders are held whole (the rest are packed).
  std::size_t whole_count() const { return cells_in_use_; }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  static constexpr std::uint32_t kBlockBits = 6;  // 64 orders a block
  static constexpr std::uint32_t kBlock = 1U << kBlockBits;
  // Where an entry is: a cell of the blocks, or (this bit set) its bytes in the archive.
  static constexpr std::uint64_t kPacked = std::uint64_t{1} << 63;

  // A used slot has place + 1 in `place` (0: free).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = 0;
  };
  // An archive chunk: mapped pages, outside the C library's heaps (which a long run's
  // allocations would otherwise grow around it).
  struct Chunk {
    std::byte* bytes = nullptr;
    std::size_t size = 0;
  };
  // An order brought back whole, and where its packed bytes still are.
  struct Unpacked {
    std::uint32_t place = 0;
    std::uint64_t packed = 0;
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
  Order& cell(std::uint32_t c) const { return blocks_[c >> kBlockBits][c & (kBlock - 1)]; }
  // The entry at `place`, whole (brought back from the archive when packed).
  Order& whole(std::uint32_t place) const {
    const std::uint64_t w = where_[place];
    return (w & kPacked) == 0 ? cell(static_cast<std::uint32_t>(w)) : unpack(place);
  }
  Order& unpack(std::uint32_t place) const;
  void pack_marked();
  std::uint32_t take_cell() const;
  void give_back_cell(std::uint32_t c) const;
  // Enters a new id known to be absent; its order goes to the place returned.
  std::uint32_t append(const OrderId& id, std::uint64_t h, Order&& order);
  // The same into the free slot found for it (with the tag of its hash).
  std::uint32_t enter(const OrderId& id, std::size_t slot, std::uint32_t tag, Order&& order);
  void grow();

  // The archive.
  void encode(const Order& order, std::vector<std::byte>& out) const;
  Order decode(std::uint64_t packed) const;
  const std::byte* bytes_at(std::uint64_t packed) const;
  std::uint64_t store(const std::vector<std::byte>& bytes) const;
  void release_chunks() noexcept;

  std::vector<Slot> slots_;  // a power of two in size, at most half used
  std::size_t mask_ = 0;
  std::vector<OrderId> keys_;  // by place
  mutable std::vector<std::uint64_t> where_;  // by place
  mutable std::vector<std::unique_ptr<Order[]>> blocks_;
  mutable std::vector<std::uint32_t> free_cells_;
  mutable std::uint32_t cells_ = 0;  // cells handed out so far
  mutable std::size_t cells_in_use_ = 0;
  std::vector<std::uint32_t> retiring_;        // places marked by retire
  mutable std::vector<Unpacked> unpacked_;     // places brought back whole since the last pack
  mutable std::vector<Chunk> chunks_;
  mutable std::size_t chunk_used_ = 0;  // bytes used of the last chunk
  // The tickers and assets that packed orders name, so that each takes a byte or two.
  mutable std::vector<qv::Uuid> names_;
  mutable std::vector<std::byte> scratch_;
};

}  // namespace qv::engine::core::broker
