// The account's table of every order it accepted.
#include "quarvelline/engine/core/broker/order_table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv::broker {
namespace {

// An id from its two 8-byte halves as the table reads them (native byte order).
OrderId id_of(std::uint64_t first, std::uint64_t second) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &first, sizeof first);
  std::memcpy(bytes.data() + 8, &second, sizeof second);
  return OrderId(bytes);
}

Order order_of(const OrderId& id, double quantity) {
  Order o;
  o.id = id;
  o.quantity = quantity;
  o.fills.push_back(quant::Fill{1.0, quantity, 0.0, {}, {}});
  return o;
}

// Ids that meet in the index: the same place in the index for any size (the low half of the
// hash alike), and pairs whose whole hash is alike, which only the keys tell apart.
std::vector<OrderId> crowded_ids() {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  std::vector<OrderId> ids;
  for (std::uint64_t k = 1; k <= 40; ++k) ids.push_back(id_of(k << 40, 0));
  for (std::uint64_t k = 1; k <= 10; ++k) {
    ids.push_back(id_of(k << 20, 0));
    ids.push_back(id_of((k << 20) ^ kMix, 1));
  }
  return ids;
}

TEST(OrderTableTest, FindsEveryStoredOrderInPlaceWhileItGrows) {
  std::vector<OrderId> ids = crowded_ids();
  for (std::uint64_t k = 0; k < 3000; ++k) ids.push_back(id_of(k * 0x2545F4914F6CDD1DULL + 7, k ^ 0xABCDEF));
  OrderTable table;
  std::vector<const Order*> stored;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [at, inserted] = table.try_emplace(ids[i], order_of(ids[i], static_cast<double>(i)));
    ASSERT_TRUE(inserted);
    stored.push_back(at);
  }
  ASSERT_EQ(table.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    // The order stays where it was first stored, and the entries keep the order of storing.
    EXPECT_EQ(table.find(ids[i]), stored[i]);
    EXPECT_EQ(table.key(i), ids[i]);
    EXPECT_EQ(&table.order(i), stored[i]);
    EXPECT_EQ(stored[i]->quantity, static_cast<double>(i));
  }
  const OrderId absent[] = {id_of(41ULL << 40, 0), id_of(0, 0), id_of(11ULL << 20, 0),
                            id_of((1ULL << 20) ^ 0x9E3779B97F4A7C15ULL, 2)};
  for (const OrderId& id : absent) {
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(table.find(id), nullptr);
  }
  // A moved table keeps its orders where they were.
  OrderTable moved = std::move(table);
  EXPECT_EQ(moved.find(ids.back()), stored.back());
  EXPECT_EQ(moved.find(ids.front()), stored.front());
}

TEST(OrderTableTest, AKnownIdIsKeptByTryEmplaceAndReplacedInPlaceByInsertOrAssign) {
  const OrderId id = id_of(5, 6);
  OrderTable table;
  Order* first = table.try_emplace(id, order_of(id, 1.0)).first;

  Order again = order_of(id, 2.0);
  auto [kept, inserted] = table.try_emplace(id, std::move(again));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(kept, first);
  EXPECT_EQ(kept->quantity, 1.0);
  // Refused, the new order was not moved from.
  EXPECT_EQ(again.fills.size(), 1U);
  EXPECT_EQ(again.quantity, 2.0);

  Order& replaced = table.insert_or_assign(id, order_of(id, 3.0));
  EXPECT_EQ(&replaced, first);
  EXPECT_EQ(first->quantity, 3.0);
  EXPECT_EQ(table.size(), 1U);

  table.clear();
  EXPECT_EQ(table.size(), 0U);
  EXPECT_EQ(table.find(id), nullptr);
  EXPECT_EQ(table.insert_or_assign(id, order_of(id, 4.0)).quantity, 4.0);
  EXPECT_EQ(table.find(id)->quantity, 4.0);
}

}  // namespace
}  // namespace qv::broker
