/*
 * Exercises the life of an order: construction, fills, status marks, children spawned by a fired
 * trigger, and the step from a request to an order and on to an action. Orders take ids and
 * instants as arguments, and the fixture supplies both from a manual clock and a seeded generator,
 * so results repeat exactly. Changes to an order are checked through its status, its updated_at
 * stamp and its lists of fills and dependent orders.
 */
#include "quarvelline/sdk/quant/order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"

namespace qv::sdk::quant {
namespace {

using std::chrono::milliseconds;

const TickerId kTicker = *Uuid::parse("0b8c3f4e-1d2a-4e5f-9a6b-7c8d9e0f1a2b");
const AssetId kQuote = *Uuid::parse("5d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a");

// gtest builds a new fixture for each test, so the clock and the id sequence start from the same
// point every time and no test depends on another.
class OrderTest : public ::testing::Test {
 protected:
  // Time stands still until a test calls advance, so two calls of now() without an advance between
  // them return equal instants.
  ManualClock clock{UtcMillis(milliseconds(1'704'067'200'000))};  // 2024-01-01T00:00:00Z
  // The fixed seed makes the ids repeatable while consecutive ones still differ.
  SeededRandom random{7};

  Instant now() const { return Instant(clock.now_utc()); }
  OrderId next_id() { return random.uuid_v4(); }
  // Quantity comes first here, as most tests vary only that, while Fill itself takes the price
  // first. The fill carries the clock's time, which may differ from the instant handed to
  // add_fill.
  Fill fill(double quantity, double price = 100.0, double fee = 0.0) {
    return Fill{price, quantity, fee, kQuote, now()};
  }
};

TEST_F(OrderTest, ConstructorsStoreTheirTypeAndPricesAndStartPending) {
  struct Case {
    const char* name;
    Order order;
    OrderType want_type;
    std::uint8_t code;
    std::string_view text;
  };
  const auto gtc = TimeInForce::good_till_canceled();
  // The checks after the loop pick cases 3 and 6 by index, so new rows belong at the end. The last
  // row shows that constructors validate nothing: a negative quantity and an infinite price are
  // stored as given.
  const Case cases[] = {
      {"market", Order::market(kTicker, OrderSide::buy, 1.5, gtc, now(), next_id()), OrderType::market(), 0, "market"},
      {"limit", Order::limit(kTicker, OrderSide::sell, 2.0, 99.5, gtc, now(), next_id()), OrderType::limit(99.5), 1,
       "limit"},
      {"stop market", Order::stop_market(kTicker, OrderSide::sell, 1.0, 90.0, gtc, now(), next_id()),
       OrderType::stop_market(90.0), 2, "stop_market"},
      {"stop limit", Order::stop_limit(kTicker, OrderSide::buy, 1.0, 100.0, 99.0, gtc, now(), next_id()),
       OrderType::stop_limit(100.0, 99.0), 3, "stop_limit"},
      {"take profit", Order::take_profit(kTicker, OrderSide::sell, 2.0, 120.0, gtc, now(), next_id()),
       OrderType::take_profit(120.0), 4, "take_profit"},
      {"stop loss", Order::stop_loss(kTicker, OrderSide::sell, 2.0, 80.0, gtc, now(), next_id()),
       OrderType::stop_loss(80.0), 5, "stop_loss"},
      {"unchecked values", Order::limit(kTicker, OrderSide::buy, -3.0, std::numeric_limits<double>::infinity(), gtc,
                                        now(), next_id()),
       OrderType::limit(std::numeric_limits<double>::infinity()), 1, "limit"},
  };
  std::set<OrderId> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.order.order_type, c.want_type);
    EXPECT_EQ(c.order.order_type.code(), c.code);
    EXPECT_EQ(c.order.order_type.as_str(), c.text);
    EXPECT_EQ(c.order.status, OrderStatus::pending);
    EXPECT_EQ(c.order.leverage, 1.0);
    EXPECT_EQ(c.order.ticker, kTicker);
    EXPECT_EQ(c.order.time_in_force, gtc);
    // Holds because the clock has not moved since the cases were built.
    EXPECT_EQ(c.order.created_at, now());
    EXPECT_EQ(c.order.updated_at, c.order.created_at);
    EXPECT_EQ(c.order.id.version(), 4);
    EXPECT_FALSE(c.order.parent_id || c.order.oco_group || c.order.totals);
    EXPECT_TRUE(c.order.fills.empty() && c.order.dependent_orders.empty());
    ids.insert(c.order.id);
  }
  // A repeated id would leave the set smaller than the table.
  EXPECT_EQ(ids.size(), std::size(cases));

  const Order stop_limit = cases[3].order;
  ASSERT_NE(stop_limit.order_type.get_if<OrderType::StopLimit>(), nullptr);
  EXPECT_EQ(stop_limit.order_type.get_if<OrderType::StopLimit>()->stop_price, 100.0);
  EXPECT_EQ(stop_limit.order_type.get_if<OrderType::StopLimit>()->limit_price, 99.0);
  EXPECT_EQ(cases[6].order.quantity, -3.0);
}

TEST_F(OrderTest, TakesItsIdAndInstantsFromTheCaller) {
  const OrderId id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const OrderId child_id = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Instant created = now() - std::chrono::hours(1);  // not the clock's time
  Order order = Order::stop_market(kTicker, OrderSide::buy, 1.0, 50.0, TimeInForce::good_till_canceled(), created, id);
  EXPECT_EQ(order.id, id);
  EXPECT_EQ(order.created_at, created);
  EXPECT_EQ(order.updated_at, created);

  // The fill made below is stamped with the clock's time, almost an hour later than this instant.
  // That updated_at equals this value shows that it follows the argument of add_fill and not the
  // fill's own time.
  const Instant filled = created + milliseconds(7);
  order.add_fill(fill(0.5), filled);
  EXPECT_EQ(order.updated_at, filled);

  const Instant fired = filled + milliseconds(3);
  // Spawning changes the parent as well: it records the child's id and takes the firing instant as
  // its updated_at.
  const Order child = order.spawn_market_child(fired, child_id);
  EXPECT_EQ(child.id, child_id);
  EXPECT_EQ(child.created_at, fired);
  EXPECT_EQ(order.updated_at, fired);
  EXPECT_EQ(order.dependent_orders, std::vector<OrderId>{child_id});
}

TEST_F(OrderTest, FillsMoveTheStatusUpToFilledWithinSummingRounding) {
  struct Case {
    const char* name;
    double quantity;
    std::vector<double> fills;
    OrderStatus want;
  };
  // 0.1 has no exact binary form, and adding it ten times in doubles gives 0.9999999999999999, so
  // a plain comparison with the quantity would leave the order partially filled.
  const std::vector<double> ten_tenths(10, 0.1);
  const std::vector<double> hundred_tenths(100, 0.1);
  const std::vector<double> ninety_nine_tenths(99, 0.1);
  // The tolerance has to be tight. A hundred tenths added plainly miss 10 by about 2e-14, a
  // relative gap of 2e-15, and must fill. The large order misses by 1e-6 in 1e9, a relative gap of
  // just 1e-15, and must not. One fixed relative tolerance could not satisfy both. Comparisons
  // with NaN are false, so a NaN fill or quantity leaves the order partially filled, and a finite
  // fill does not complete an infinite quantity.
  const Case cases[] = {
      {"part of an order", 1.0, {0.4}, OrderStatus::partially_filled},
      {"the rest of it", 1.0, {0.4, 0.6}, OrderStatus::filled},
      {"ten tenths fill one", 1.0, ten_tenths, OrderStatus::filled},
      {"a hundred tenths fill ten", 10.0, hundred_tenths, OrderStatus::filled},
      {"ninety-nine tenths do not fill ten", 10.0, ninety_nine_tenths, OrderStatus::partially_filled},
      {"just short of one stays partial", 1.0, {0.999999999}, OrderStatus::partially_filled},
      {"a millionth short of a large order stays partial", 1e9, {1e9 - 1e-6}, OrderStatus::partially_filled},
      {"over-filled", 1.0, {1.5}, OrderStatus::filled},
      {"NaN fill", 1.0, {std::nan("")}, OrderStatus::partially_filled},
      {"NaN quantity", std::nan(""), {1.0}, OrderStatus::partially_filled},
      {"infinite quantity", std::numeric_limits<double>::infinity(), {1.0}, OrderStatus::partially_filled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Order order = Order::market(kTicker, OrderSide::buy, c.quantity, TimeInForce::good_till_canceled(), now(), next_id());
    for (double quantity : c.fills) {
      // Moving the clock before each fill makes the final updated_at check prove that the last
      // fill set the stamp.
      clock.advance(milliseconds(5));
      order.add_fill(fill(quantity), now());
    }
    EXPECT_EQ(order.status, c.want);
    EXPECT_EQ(order.fills.size(), c.fills.size());
    EXPECT_EQ(order.updated_at, now());
  }
}

TEST_F(OrderTest, TotalsAndRemainingQuantity) {
  // Fill-or-kill is not enforced by the order itself: the partial fills below are recorded as
  // usual.
  Order order = Order::limit(kTicker, OrderSide::buy, 2.0, 10.0, TimeInForce::fill_or_kill(), now(), next_id());
  EXPECT_EQ(order.filled_quantity(), 0.0);
  EXPECT_EQ(order.notional(), 0.0);
  EXPECT_EQ(order.total_fees(), 0.0);
  EXPECT_EQ(order.remaining_quantity(), 2.0);

  order.add_fill(fill(0.5, 10.0, 0.01), now());
  order.add_fill(fill(1.0, 12.0, 0.02), now());
  EXPECT_EQ(order.filled_quantity(), 1.5);
  // 0.5 * 10 + 1.0 * 12 = 17, exact in binary. The fees 0.01 and 0.02 are not exact, so their sum
  // is compared with DOUBLE_EQ.
  EXPECT_EQ(order.notional(), 17.0);
  EXPECT_DOUBLE_EQ(order.total_fees(), 0.03);
  EXPECT_EQ(order.remaining_quantity(), 0.5);

  // Brings the filled quantity to 2.5 against an order for 2.0.
  order.add_fill(fill(1.0), now());
  EXPECT_EQ(order.status, OrderStatus::filled);
  EXPECT_EQ(order.remaining_quantity(), 0.0);  // over-filled, never negative
}

TEST_F(OrderTest, TotalsStandForTheFillsWhenPresent) {
  Order order = Order::market(kTicker, OrderSide::sell, 3.0, TimeInForce::good_till_canceled(), now(), next_id());
  // The order has no fills at this point, so the figures checked next can come only from the
  // totals.
  order.totals = FillTotals{2.5, 250.0, 0.25};
  EXPECT_EQ(order.filled_quantity(), 2.5);
  EXPECT_EQ(order.notional(), 250.0);
  EXPECT_EQ(order.total_fees(), 0.25);
  EXPECT_EQ(order.remaining_quantity(), 0.5);

  // add_fill does not add to the totals: 2.5 + 0.5 would reach 3.0 and fill the order, yet it
  // stays partially filled.
  order.add_fill(fill(0.5), now());  // the totals, not the fill, decide
  EXPECT_EQ(order.status, OrderStatus::partially_filled);
  order.totals->quantity = 3.0;
  // Status is a stored field, so assigning to the totals does not change it. A fill of zero
  // quantity makes add_fill work it out again.
  order.add_fill(fill(0.0), now());
  EXPECT_EQ(order.status, OrderStatus::filled);
}

TEST_F(OrderTest, MarkingSetsAnyStatusAndStampsTheChange) {
  struct Case {
    void (Order::*mark)(Instant);
    OrderStatus want;
    std::string_view text;
  };
  // One order runs through these rows in sequence, so each row is also a transition from the one
  // before. Leaving canceled for pending, or rejected for expired, is accepted: the mark methods
  // do not look at the current status.
  const Case cases[] = {
      {&Order::mark_open, OrderStatus::open, "open"},
      {&Order::mark_triggered, OrderStatus::triggered, "triggered"},
      {&Order::mark_canceled, OrderStatus::canceled, "canceled"},
      {&Order::mark_pending, OrderStatus::pending, "pending"},  // back from canceled
      {&Order::mark_rejected, OrderStatus::rejected, "rejected"},
      {&Order::mark_expired, OrderStatus::expired, "expired"},
  };
  Order order = Order::market(kTicker, OrderSide::buy, 1.0, TimeInForce::good_till_canceled(), now(), next_id());
  const Instant created = order.created_at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this step updated_at could not be told from the stamp left by the previous mark.
    clock.advance(milliseconds(1));
    (order.*c.mark)(now());
    EXPECT_EQ(order.status, c.want);
    EXPECT_EQ(as_str(order.status), c.text);
    EXPECT_EQ(order.updated_at, now());
    EXPECT_EQ(order.created_at, created);
  }
  // These two statuses are reached through add_fill in the tests above, so only their texts are
  // checked here.
  EXPECT_EQ(as_str(OrderStatus::partially_filled), "partially_filled");
  EXPECT_EQ(as_str(OrderStatus::filled), "filled");
}

TEST_F(OrderTest, ChildrenOfFiredTriggersCopyTheParentAndRegisterInIt) {
  const Uuid oco = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  const Instant until = now() + std::chrono::hours(24);
  Order parent = Order::take_profit(kTicker, OrderSide::sell, 2.0, 120.0, TimeInForce::good_till_date(until), now(),
                                    next_id());
  parent.oco_group = oco;
  parent.leverage = 3.0;
  parent.mark_open(now());
  // Leaves 1.5 of the parent's 2.0 open, which lets the check on the child's quantity tell the
  // full amount from the remainder.
  parent.add_fill(fill(0.5), now());  // the child is still for the full quantity

  clock.advance(milliseconds(1000));
  const Order market_child = parent.spawn_market_child(now(), next_id());
  // Different firing times show that the parent's updated_at follows the latest child.
  clock.advance(milliseconds(1000));
  const Order limit_child = parent.spawn_limit_child(118.5, now(), next_id());

  struct Case {
    const char* name;
    // Held by reference, so the children must outlive the table.
    const Order& child;
    OrderType want_type;
  };
  const Case cases[] = {{"market child", market_child, OrderType::market()},
                        {"limit child", limit_child, OrderType::limit(118.5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.child.order_type, c.want_type);
    EXPECT_EQ(c.child.quantity, 2.0);
    EXPECT_EQ(c.child.side, OrderSide::sell);
    EXPECT_EQ(c.child.ticker, kTicker);
    EXPECT_EQ(c.child.time_in_force.until(), until);
    EXPECT_EQ(c.child.leverage, 3.0);
    EXPECT_EQ(c.child.oco_group, oco);
    EXPECT_EQ(c.child.parent_id, parent.id);
    EXPECT_EQ(c.child.status, OrderStatus::pending);
    EXPECT_EQ(c.child.created_at, c.child.updated_at);
    // What describes the order is copied, but its history is not: fills, totals and dependents
    // start empty, and the child is pending although the parent is partially filled.
    EXPECT_TRUE(c.child.fills.empty() && c.child.dependent_orders.empty() && !c.child.totals);
    EXPECT_NE(c.child.id, parent.id);
  }
  EXPECT_NE(market_child.id, limit_child.id);
  // Ids are appended in the order of spawning.
  EXPECT_EQ(parent.dependent_orders, (std::vector<OrderId>{market_child.id, limit_child.id}));
  EXPECT_EQ(parent.updated_at, limit_child.created_at);
  // Spawning leaves the parent's status and fills as they were; a caller who wants it marked
  // triggered has to do that separately.
  EXPECT_EQ(parent.status, OrderStatus::partially_filled);
  EXPECT_EQ(parent.fills.size(), 1u);
}

TEST_F(OrderTest, RequestsBecomeOrdersOfTheirType) {
  // The last member is the optional leverage; left empty, it becomes 1.0 in the order.
  NewOrder request{OrderSide::buy, kTicker, OrderType::stop_limit(100.0, 99.0), 4.0, TimeInForce::immediate_or_cancel(),
                   std::nullopt};
  const Order plain = request.to_order(now(), next_id());
  EXPECT_EQ(plain.order_type, OrderType::stop_limit(100.0, 99.0));
  EXPECT_EQ(plain.quantity, 4.0);
  EXPECT_EQ(plain.time_in_force.kind(), TimeInForce::Kind::ImmediateOrCancel);
  EXPECT_EQ(plain.leverage, 1.0);

  request.leverage = 5.0;
  // The same request can be converted again after a change. Each conversion takes a fresh id from
  // the caller, so the two orders stay distinct.
  const Order levered = request.to_order(now(), next_id());
  EXPECT_EQ(levered.leverage, 5.0);
  EXPECT_NE(levered.id, plain.id);

  const AlgorithmInstanceId instance = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  // Submitting carries a whole order, while canceling and closing name an existing one by id. Each
  // action also records the instance that started it.
  const Action actions[] = {Action::submit_order(instance, levered), Action::cancel_order(instance, plain.id),
                            Action::close_order(instance, plain.id)};
  // Matched to the actions by index, so both arrays must keep the same order.
  const std::string_view types[] = {"submit_order", "cancel_order", "close_order"};
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(actions[i].type(), types[i]);
    EXPECT_EQ(actions[i].initiator(), instance);
  }
}

}  // namespace
}  // namespace qv::sdk::quant
