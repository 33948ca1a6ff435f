// The account's table of every order it accepted.
#include "quarvelline/engine/core/broker/order_table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv::engine::core::broker {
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
  o.fills.push_back(sdk::quant::Fill{1.0, quantity, 0.0, {}, {}});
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

// A copy of the order of `id`, which the table must hold.
Order held(OrderTable& table, const OrderId& id) {
  const Order* found = table.find(id);
  if (found == nullptr) {
    ADD_FAILURE() << "no order " << id.to_string();
    return Order{};
  }
  return *found;
}

// Ended orders of every shape: each order type and time in force, the optional ids, dependents,
// fills in several fee assets, totals, leverage, and numbers whose bits must come back alike.
std::vector<Order> ended_orders() {
  using sdk::quant::Fill;
  using sdk::quant::OrderSide;
  using sdk::quant::OrderStatus;
  using sdk::quant::OrderType;
  using sdk::quant::TimeInForce;
  const auto at = [](std::int64_t ns) { return Instant(Instant::duration(ns)); };
  const sdk::quant::TickerId ticker = id_of(77, 78);
  const sdk::quant::AssetId fee_asset = id_of(91, 92);
  std::vector<Order> orders;
  orders.push_back(Order::market(ticker, OrderSide::buy, 0.25, TimeInForce::good_till_canceled(), at(1), id_of(1, 1)));
  orders.back().add_fill(Fill{101.5, 0.25, 0.0001, fee_asset, at(60)}, at(60));
  orders.push_back(Order::limit(ticker, OrderSide::sell, 2, 99.5, TimeInForce::immediate_or_cancel(), at(2), id_of(2, 2)));
  orders.back().mark_expired(at(3));
  orders.push_back(Order::stop_market(ticker, OrderSide::buy, 1, 120, TimeInForce::fill_or_kill(), at(4), id_of(3, 3)));
  orders.back().dependent_orders = {id_of(30, 1), id_of(30, 2)};
  orders.back().mark_triggered(at(5));
  orders.push_back(Order::stop_limit(ticker, OrderSide::sell, 3, 90, 89.5, TimeInForce::good_till_date(at(-7)), at(-9),
                                     id_of(4, 4)));
  orders.back().parent_id = id_of(3, 3);
  orders.back().oco_group = id_of(40, 40);
  orders.back().leverage = 3.0;
  orders.back().mark_canceled(at(6));
  orders.push_back(Order::take_profit(id_of(5, 50), OrderSide::sell, 1, 150, TimeInForce::good_till_canceled(), at(7),
                                      id_of(5, 5)));
  orders.back().mark_rejected(at(7));
  orders.push_back(Order::stop_loss(ticker, OrderSide::buy, 4, 80, TimeInForce::good_till_canceled(), at(8), id_of(6, 6)));
  for (int k = 0; k < 4; ++k) {
    orders.back().add_fill(Fill{80.0 + k, 1, 0.5 * k, k % 2 == 0 ? fee_asset : id_of(93, 94), at(9 + k)}, at(9 + k));
  }
  orders.push_back(Order::market(ticker, OrderSide::sell, -0.0, TimeInForce::good_till_canceled(), at(10), id_of(7, 7)));
  orders.back().quantity = std::numeric_limits<double>::denorm_min();
  orders.back().leverage = std::numeric_limits<double>::infinity();
  orders.back().mark_rejected(at(11));
  return orders;
}

TEST(OrderTableTest, EndedOrdersArePackedAndComeBackAlike) {
  const std::vector<Order> orders = ended_orders();
  OrderTable table;
  for (const Order& o : orders) table.try_emplace(o.id, Order(o));
  // A live order is never packed, even when marked.
  const OrderId live = id_of(8, 8);
  table.try_emplace(live, Order::limit(id_of(77, 78), sdk::quant::OrderSide::buy, 1, 95,
                                       sdk::quant::TimeInForce::good_till_canceled(), Instant{}, live));
  for (std::size_t i = 0; i < table.size(); ++i) table.retire(table.key(i));
  table.pack();
  EXPECT_EQ(table.whole_count(), 1U);
  EXPECT_EQ(table.size(), orders.size() + 1);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy decodes without bringing the order back.
    EXPECT_EQ(table.copy(i), orders[i]);
    EXPECT_EQ(table.whole_count(), 1U);
    EXPECT_EQ(table.key(i), orders[i].id);
  }
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    const Order* found = table.find(orders[i].id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, orders[i]);
    EXPECT_EQ(std::memcmp(&found->quantity, &orders[i].quantity, sizeof(double)), 0);
  }
  // Looked up, they are whole again until the next pack, which needs no mark for them.
  EXPECT_EQ(table.whole_count(), orders.size() + 1);
  EXPECT_EQ(table.find(id_of(1, 1)), table.find(id_of(1, 1)));
  table.pack();
  EXPECT_EQ(table.whole_count(), 1U);
  for (std::size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(table.copy(i), orders[i]);
  EXPECT_EQ(held(table, live).status, sdk::quant::OrderStatus::pending);
}

TEST(OrderTableTest, AChangeToAnUnpackedOrderIsKeptAndAReplacementByALiveOrderStaysWhole) {
  std::vector<Order> orders = ended_orders();
  OrderTable table;
  for (const Order& o : orders) {
    table.try_emplace(o.id, Order(o));
    table.retire(o.id);
  }
  table.pack();
  ASSERT_EQ(table.whole_count(), 0U);
  // Re-parented after it ended (as the attached orders of a trigger are).
  Order* unpacked = table.find(orders[1].id);
  ASSERT_NE(unpacked, nullptr);
  unpacked->parent_id = id_of(99, 99);
  orders[1].parent_id = id_of(99, 99);
  // Replaced in place by a live order of the same id.
  Order again = Order::market(id_of(77, 78), sdk::quant::OrderSide::buy, 9, sdk::quant::TimeInForce::good_till_canceled(),
                              Instant{}, orders[2].id);
  table.insert_or_assign(orders[2].id, Order(again));
  table.pack();
  EXPECT_EQ(table.whole_count(), 1U);
  EXPECT_EQ(table.copy(1), orders[1]);
  EXPECT_EQ(table.copy(2), again);
  EXPECT_EQ(held(table, orders[1].id), orders[1]);
}

TEST(OrderTableTest, ThousandsOfPackedOrdersOverManyTickersSurviveAMoveAndAClear) {
  // More records than one archive chunk holds, and more tickers than get a short name.
  std::vector<Order> orders;
  for (std::uint64_t k = 0; k < 20000; ++k) {
    Order o = Order::market(id_of(k % 100, 5), k % 2 == 0 ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell,
                            0.001 * static_cast<double>(k + 1), sdk::quant::TimeInForce::good_till_canceled(),
                            Instant(Instant::duration(static_cast<std::int64_t>(k) * 60'000'000'000)),
                            id_of(k * 0x2545F4914F6CDD1DULL + 7, k));
    o.add_fill(sdk::quant::Fill{100.0 + static_cast<double>(k), o.quantity, 0.001, id_of(k % 3, 9), o.created_at},
               o.created_at);
    orders.push_back(std::move(o));
  }
  OrderTable table;
  for (const Order& o : orders) {
    table.try_emplace(o.id, Order(o));
    table.retire(o.id);
    if (o.id.bytes()[0] % 16 == 0) table.pack();
  }
  table.pack();
  EXPECT_EQ(table.whole_count(), 0U);
  OrderTable moved = std::move(table);
  for (std::size_t i = 0; i < orders.size(); i += 97) {
    SCOPED_TRACE(i);
    EXPECT_EQ(moved.copy(i), orders[i]);
    EXPECT_EQ(held(moved, orders[i].id), orders[i]);
  }
  EXPECT_EQ(held(moved, orders.back().id), orders.back());
  moved.clear();
  EXPECT_EQ(moved.find(orders.front().id), nullptr);
  EXPECT_EQ(moved.whole_count(), 0U);
}

}  // namespace
}  // namespace qv::engine::core::broker
