#include "quarvelline/engine/core/broker/order_table.h"

#include <algorithm>

namespace qv::broker {

std::pair<Order*, bool> OrderTable::try_emplace(const OrderId& id, Order&& order) {
  if (Order* found = find(id)) return {found, false};
  return {&order_at(append(id, hash(id), std::move(order))), true};
}

Order& OrderTable::insert_or_assign(const OrderId& id, Order&& order) {
  if (Order* found = find(id)) {
    *found = std::move(order);
    return *found;
  }
  return order_at(append(id, hash(id), std::move(order)));
}

void OrderTable::clear() {
  slots_.clear();
  mask_ = 0;
  keys_.clear();
  blocks_.clear();
}

std::uint32_t OrderTable::append(const OrderId& id, std::uint64_t h, Order&& order) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const auto at = static_cast<std::uint32_t>(keys_.size());
  if ((at >> kBlockBits) == blocks_.size()) blocks_.push_back(std::make_unique<Order[]>(kBlock));
  order_at(at) = std::move(order);
  keys_.push_back(id);
  std::size_t i = static_cast<std::size_t>(h) & mask_;
  while (slots_[i].place != 0) i = (i + 1) & mask_;
  slots_[i] = Slot{tag_of(h), at + 1};
  return at;
}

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

}  // namespace qv::broker
