/*
 * Keeps orders by id, in the order they were added, and packs ended ones into a compact byte
 * archive. An open-addressed hash index leads from an id to a place; where_ holds for each place
 * either the number of a cell with the whole order or, with the kPacked bit set, the position of
 * its bytes. retire marks an order, pack_marked later encodes the marked ones that have ended and
 * frees their cells, and unpack brings one back whole. An order keeps its place until the table is
 * cleared.
 */
#include "quarvelline/engine/core/broker/order_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace qv::engine::core::broker {
namespace {

using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

// The archive takes its pages a mebibyte at a time (touched only as records fill them).
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;
// Names beyond this many are written out in full.
constexpr std::size_t kMostNames = 64;

// Bits that say which optional parts a record holds; an absent part takes no bytes.
enum Flags : std::uint8_t { kParent = 1, kGroup = 2, kTotals = 4, kDependents = 8 };

// Only orders in these states are packed. A triggered order counts as ended.
bool ended(const Order& order) {
  switch (order.status) {
    case OrderStatus::triggered:
    case OrderStatus::filled:
    case OrderStatus::canceled:
    case OrderStatus::rejected:
    case OrderStatus::expired: return true;
    default: return false;
  }
}

class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}
  template <class T>
  void raw(const T& value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    out_.insert(out_.end(), p, p + sizeof(T));
  }
  void byte(std::uint8_t value) { out_.push_back(static_cast<std::byte>(value)); }
  // Seven bits a byte, lowest first, with the top bit saying that more follow. 300 becomes 0xAC
  // 0x02: the low seven bits 0x2C with the top bit set, then 300 >> 7 = 2. Values below 128 take
  // one byte.
  void count(std::uint64_t value) {
    while (value >= 0x80) {
      byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    byte(static_cast<std::uint8_t>(value));
  }
  void id(const qv::Uuid& value) { raw(value.bytes()); }
  void instant(Instant value) { raw(static_cast<std::int64_t>(value.time_since_epoch().count())); }

 private:
  std::vector<std::byte>& out_;
};

class Reader {
 public:
  explicit Reader(const std::byte* at) : at_(at) {}
  template <class T>
  T raw() {
    T value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(*at_++); }
  std::uint64_t count() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = byte();
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
  }
  qv::Uuid id() { return qv::Uuid(raw<std::array<std::uint8_t, 16>>()); }
  Instant instant() { return Instant(Instant::duration(raw<std::int64_t>())); }

 private:
  const std::byte* at_;
};

}  // namespace

OrderTable::OrderTable() = default;

OrderTable::OrderTable(OrderTable&& other) noexcept { *this = std::move(other); }

OrderTable& OrderTable::operator=(OrderTable&& other) noexcept {
  if (this == &other) return *this;
  // The chunks are raw mappings that no member frees by itself, so the old ones go before the list
  // is replaced.
  release_chunks();
  slots_ = std::move(other.slots_);
  mask_ = std::exchange(other.mask_, 0);
  keys_ = std::move(other.keys_);
  where_ = std::move(other.where_);
  blocks_ = std::move(other.blocks_);
  free_cells_ = std::move(other.free_cells_);
  cells_ = std::exchange(other.cells_, 0);
  cells_in_use_ = std::exchange(other.cells_in_use_, 0);
  retiring_ = std::move(other.retiring_);
  unpacked_ = std::move(other.unpacked_);
  chunks_ = std::move(other.chunks_);
  // Has to come before other.clear(), which unmaps whatever other still lists: those pages belong
  // to this table now.
  other.chunks_.clear();
  chunk_used_ = std::exchange(other.chunk_used_, 0);
  names_ = std::move(other.names_);
  other.clear();
  return *this;
}

OrderTable::~OrderTable() { release_chunks(); }

std::pair<Order*, bool> OrderTable::try_emplace(const OrderId& id, Order&& order) {
  // One probe: it ends on the order of that id or on the free slot the new one takes.
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hash(id);
  const std::uint32_t tag = tag_of(h);
  std::size_t i = static_cast<std::size_t>(h) & mask_;
  for (; slots_[i].place != 0; i = (i + 1) & mask_) {
    // A differing tag rules out a slot without reading its key. Places are stored plus one, since
    // 0 marks a free slot.
    const Slot& s = slots_[i];
    if (s.tag == tag && keys_[s.place - 1] == id) return {&whole(s.place - 1), false};
  }
  return {&cell(static_cast<std::uint32_t>(where_[enter(id, i, tag, std::move(order))])), true};
}

Order& OrderTable::insert_or_assign(const OrderId& id, Order&& order) {
  if (Order* found = find(id)) {
    *found = std::move(order);
    return *found;
  }
  return cell(static_cast<std::uint32_t>(where_[append(id, hash(id), std::move(order))]));
}

void OrderTable::clear() {
  slots_.clear();
  mask_ = 0;
  keys_.clear();
  where_.clear();
  blocks_.clear();
  free_cells_.clear();
  cells_ = 0;
  cells_in_use_ = 0;
  retiring_.clear();
  unpacked_.clear();
  release_chunks();
  names_.clear();
}

Order OrderTable::copy(std::size_t i) const {
  const std::uint64_t w = where_[i];
  return (w & kPacked) == 0 ? cell(static_cast<std::uint32_t>(w)) : decode(w);
}

// Only marks the place; the order stays whole in its cell until pack_marked runs. An unknown id or
// a packed order is ignored.
void OrderTable::retire(const OrderId& id) {
  const std::uint32_t at = locate(id);
  if (at != kNone && (where_[at] & kPacked) == 0) retiring_.push_back(at);
}

void OrderTable::pack_marked() {
  // Orders brought back whole keep their old bytes when nothing changed.
  for (const Unpacked& u : unpacked_) {
    const std::uint64_t w = where_[u.place];
    if ((w & kPacked) != 0) continue;
    const auto c = static_cast<std::uint32_t>(w);
    if (!ended(cell(c))) continue;  // replaced by a live order: retired when it ends
    scratch_.clear();
    encode(cell(c), scratch_);
    const std::byte* old = bytes_at(u.packed);
    std::uint32_t length = 0;
    std::memcpy(&length, old, sizeof length);
    // The length is compared first, so memcmp does not read past the old record. Encoding an
    // unchanged order gives the same bytes again, as a name keeps its number while the archive
    // lives.
    const bool same = length == scratch_.size() && std::memcmp(old, scratch_.data(), scratch_.size()) == 0;
    where_[u.place] = same ? u.packed : store(scratch_);
    give_back_cell(c);
  }
  unpacked_.clear();
  for (const std::uint32_t place : retiring_) {
    const std::uint64_t w = where_[place];
    // The first loop may have packed this place already, or it was marked twice; where_ then no
    // longer holds a cell number.
    if ((w & kPacked) != 0) continue;
    const auto c = static_cast<std::uint32_t>(w);
    if (!ended(cell(c))) continue;
    scratch_.clear();
    encode(cell(c), scratch_);
    where_[place] = store(scratch_);
    give_back_cell(c);
  }
  retiring_.clear();
}

// The old position is remembered in unpacked_, so that pack_marked can point back to the same
// bytes if the order has not changed. The reference can be used until pack_marked packs the order
// again or the table is cleared.
Order& OrderTable::unpack(std::uint32_t place) const {
  const std::uint64_t packed = where_[place];
  Order decoded = decode(packed);
  const std::uint32_t c = take_cell();
  cell(c) = std::move(decoded);
  where_[place] = c;
  unpacked_.push_back(Unpacked{place, packed});
  return cell(c);
}

// Freed cells are used first. Cells live in separately allocated blocks, so adding a block moves
// none of the existing orders and references to them stay valid.
std::uint32_t OrderTable::take_cell() const {
  ++cells_in_use_;
  if (!free_cells_.empty()) {
    const std::uint32_t c = free_cells_.back();
    free_cells_.pop_back();
    return c;
  }
  if ((cells_ >> kBlockBits) == blocks_.size()) blocks_.push_back(std::make_unique<Order[]>(kBlock));
  return cells_++;
}

void OrderTable::give_back_cell(std::uint32_t c) const {
  cell(c) = Order{};  // its lists go now
  free_cells_.push_back(c);
  --cells_in_use_;
}

// For an id known to be absent: the probe looks only for a free slot and compares no keys. The
// caller has to have searched first, or the id would be entered twice.
std::uint32_t OrderTable::append(const OrderId& id, std::uint64_t h, Order&& order) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  std::size_t i = static_cast<std::size_t>(h) & mask_;
  while (slots_[i].place != 0) i = (i + 1) & mask_;
  return enter(id, i, tag_of(h), std::move(order));
}

// Adds one entry to both where_ and keys_, which have to stay the same length, as the index into
// them is the order's place. The slot has to be free and found after the last grow(), which lays
// the slots out anew.
std::uint32_t OrderTable::enter(const OrderId& id, std::size_t slot, std::uint32_t tag, Order&& order) {
  const auto at = static_cast<std::uint32_t>(keys_.size());
  const std::uint32_t c = take_cell();
  cell(c) = std::move(order);
  where_.push_back(c);
  keys_.push_back(id);
  slots_[slot] = Slot{tag, at + 1};
  return at;
}

// The size starts at 16 and doubles, so it stays a power of two and hash & mask_ is a valid slot.
// Callers grow before the table would be more than half full: with 16 slots the ninth order makes
// it 32. Free slots therefore remain, and a probe ends.
void OrderTable::grow() {
  const std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  for (std::uint32_t at = 0; at < keys_.size(); ++at) {
    const std::uint64_t h = hash(keys_[at]);
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    while (slots_[i].place != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag_of(h), at + 1};
  }
}

// A record: its length (four bytes, itself included), flags, the id, the optional ids, the
// dependents, the ticker as a name, side, status, type and time in force, the type's prices,
// the deadline, quantity, times, leverage, the fills and the totals. Numbers keep their bits.
void OrderTable::encode(const Order& order, std::vector<std::byte>& out) const {
  Writer w(out);
  const std::size_t start = out.size();
  w.raw(std::uint32_t{0});
  const auto name = [&](const qv::Uuid& value) {
    // A name is written as its index in names_ plus one, and 0 says the full id follows. The third
    // name is written as 3 and read from names_[2]. While records exist, entries may only be
    // appended, since records refer to them by position.
    auto it = std::find(names_.begin(), names_.end(), value);
    if (it == names_.end() && names_.size() < kMostNames) it = names_.insert(names_.end(), value);
    if (it == names_.end()) {
      w.count(0);
      w.id(value);
    } else {
      w.count(static_cast<std::uint64_t>(it - names_.begin()) + 1);
    }
  };
  std::uint8_t flags = 0;
  if (order.parent_id) flags |= kParent;
  if (order.oco_group) flags |= kGroup;
  if (order.totals) flags |= kTotals;
  if (!order.dependent_orders.empty()) flags |= kDependents;
  w.byte(flags);
  w.id(order.id);
  if (order.parent_id) w.id(*order.parent_id);
  if (order.oco_group) w.id(*order.oco_group);
  if (!order.dependent_orders.empty()) {
    w.count(order.dependent_orders.size());
    for (const OrderId& id : order.dependent_orders) w.id(id);
  }
  name(order.ticker);
  w.byte(static_cast<std::uint8_t>(order.side));
  w.byte(static_cast<std::uint8_t>(order.status));
  w.byte(order.order_type.code());
  w.byte(static_cast<std::uint8_t>(order.time_in_force.kind()));
  std::visit(
      [&](const auto& type) {
        using T = std::decay_t<decltype(type)>;
        if constexpr (std::is_same_v<T, OrderType::Limit>) {
          w.raw(type.price);
        } else if constexpr (std::is_same_v<T, OrderType::StopMarket>) {
          w.raw(type.stop_price);
        } else if constexpr (std::is_same_v<T, OrderType::StopLimit>) {
          w.raw(type.stop_price);
          w.raw(type.limit_price);
        } else if constexpr (std::is_same_v<T, OrderType::TakeProfit> || std::is_same_v<T, OrderType::StopLoss>) {
          w.raw(type.trigger_price);
        }
      },
      order.order_type.value);
  // decode reads a deadline for GoodTillDate only, so until() and the kind have to agree.
  if (auto until = order.time_in_force.until()) w.instant(*until);
  w.raw(order.quantity);
  w.instant(order.created_at);
  w.instant(order.updated_at);
  w.raw(order.leverage);
  w.count(order.fills.size());
  for (const sdk::quant::Fill& fill : order.fills) {
    w.raw(fill.price);
    w.raw(fill.quantity);
    w.raw(fill.fee);
    name(fill.fee_asset);
    w.instant(fill.timestamp);
  }
  if (order.totals) {
    w.raw(order.totals->quantity);
    w.raw(order.totals->notional);
    w.raw(order.totals->fees);
  }
  const auto length = static_cast<std::uint32_t>(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof length);
}

// Reads the fields in exactly the order encode writes them; a change to one needs the same change
// in the other.
Order OrderTable::decode(std::uint64_t packed) const {
  Reader r(bytes_at(packed));
  (void)r.raw<std::uint32_t>();
  const auto name = [&] {
    const std::uint64_t k = r.count();
    return k == 0 ? r.id() : names_[k - 1];
  };
  Order order;
  const std::uint8_t flags = r.byte();
  order.id = r.id();
  if ((flags & kParent) != 0) order.parent_id = r.id();
  if ((flags & kGroup) != 0) order.oco_group = r.id();
  if ((flags & kDependents) != 0) {
    order.dependent_orders.resize(r.count());
    for (OrderId& id : order.dependent_orders) id = r.id();
  }
  order.ticker = name();
  order.side = static_cast<sdk::quant::OrderSide>(r.byte());
  order.status = static_cast<OrderStatus>(r.byte());
  const std::uint8_t type = r.byte();
  const auto kind = static_cast<TimeInForce::Kind>(r.byte());
  // These numbers have to match OrderType's code(), and each case reads as many prices as encode
  // wrote for that type.
  switch (type) {
    case 1: order.order_type = OrderType::limit(r.raw<double>()); break;
    case 2: order.order_type = OrderType::stop_market(r.raw<double>()); break;
    case 3: {
      // Read into a variable first: C++ leaves the order in which arguments are evaluated open,
      // and two reads in one call could swap the prices.
      const auto stop = r.raw<double>();
      order.order_type = OrderType::stop_limit(stop, r.raw<double>());
      break;
    }
    case 4: order.order_type = OrderType::take_profit(r.raw<double>()); break;
    case 5: order.order_type = OrderType::stop_loss(r.raw<double>()); break;
    default: order.order_type = OrderType::market(); break;
  }
  switch (kind) {
    case TimeInForce::Kind::ImmediateOrCancel: order.time_in_force = TimeInForce::immediate_or_cancel(); break;
    case TimeInForce::Kind::FillOrKill: order.time_in_force = TimeInForce::fill_or_kill(); break;
    case TimeInForce::Kind::GoodTillDate: order.time_in_force = TimeInForce::good_till_date(r.instant()); break;
    case TimeInForce::Kind::GoodTillCanceled: order.time_in_force = TimeInForce::good_till_canceled(); break;
  }
  order.quantity = r.raw<double>();
  order.created_at = r.instant();
  order.updated_at = r.instant();
  order.leverage = r.raw<double>();
  order.fills.resize(r.count());
  for (sdk::quant::Fill& fill : order.fills) {
    fill.price = r.raw<double>();
    fill.quantity = r.raw<double>();
    fill.fee = r.raw<double>();
    fill.fee_asset = name();
    fill.timestamp = r.instant();
  }
  if ((flags & kTotals) != 0) {
    sdk::quant::FillTotals& totals = order.totals.emplace();
    totals.quantity = r.raw<double>();
    totals.notional = r.raw<double>();
    totals.fees = r.raw<double>();
  }
  return order;
}

const std::byte* OrderTable::bytes_at(std::uint64_t packed) const {
  // With the kPacked bit masked off, the upper half is the chunk and the lower 32 bits are the
  // offset in it: chunk 2, offset 100 is stored as kPacked | (2 << 32) | 100.
  const auto chunk = static_cast<std::size_t>((packed & ~kPacked) >> 32);
  return chunks_[chunk].bytes + static_cast<std::uint32_t>(packed);
}

std::uint64_t OrderTable::store(const std::vector<std::byte>& bytes) const {
  // A record lies whole in one chunk; what is left of the last chunk stays unused when the record
  // does not fit.
  if (chunks_.empty() || chunks_.back().size - chunk_used_ < bytes.size()) {
    const std::size_t size = std::max(kChunkBytes, (bytes.size() + kPage - 1) / kPage * kPage);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back(Chunk{static_cast<std::byte*>(mapped), size});
    chunk_used_ = 0;
  }
  const std::uint64_t packed = kPacked | (static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | chunk_used_;
  std::memcpy(chunks_.back().bytes + chunk_used_, bytes.data(), bytes.size());
  chunk_used_ += bytes.size();
  return packed;
}

// Positions held in where_ lead nowhere after this, so it runs only when the table is cleared,
// replaced or destroyed.
void OrderTable::release_chunks() noexcept {
  for (const Chunk& chunk : chunks_) ::munmap(chunk.bytes, chunk.size);
  chunks_.clear();
  chunk_used_ = 0;
}

}  // namespace qv::engine::core::broker
