// The simulated account worked through scenarios with known numbers.
#include "quarvelline/engine/core/broker/simulator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "support/sim_world.h"

namespace qv::engine::core::broker {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The snapshot of `world` with its account changed by `edit`, restored into it.
template <class Edit>
void reshape(SimWorld& world, Edit edit) {
  auto saved = world.sim.save_state();
  edit(saved.at(kMe).state);
  ASSERT_TRUE(world.sim.restore_state(std::move(saved)));
}

TEST(SimulatorTest, SpotBuyAndSellWithFees) {
  SimWorld w(spot_config(1000, 1));
  w.submit(market(1, OrderSide::buy, 2));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_DOUBLE_EQ(w.holding(kA).free_collateral, 2.998);
  EXPECT_DOUBLE_EQ(w.holding(kQ).free_collateral, 800);
  auto events = w.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].cause, Cause::submitted);
  EXPECT_EQ(events[1].cause, Cause::traded);
  EXPECT_EQ(events[1].status, OrderStatus::filled);
  EXPECT_DOUBLE_EQ(*events[1].fee, 0.002);
  EXPECT_EQ(events[1].fee_asset, kA);
  EXPECT_EQ(events[1].liquidity, Liquidity::taker);
  EXPECT_EQ(events[1].margin_level, kInf);
  auto fills = w.sim.take_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].instance, kMe);
  EXPECT_DOUBLE_EQ(fills[0].fill.quantity, 2);

  w.submit(limit(2, OrderSide::sell, 2, 100));
  ASSERT_TRUE(w.step(95, 99, 90));  // not reached: rests, 2 A frozen
  events = w.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].cause, Cause::rested);
  EXPECT_EQ(events[1].collateral_asset, kA);
  EXPECT_EQ(events[1].collateral_delta, 2.0);
  EXPECT_DOUBLE_EQ(w.holding(kA).frozen_collateral, 2);
  ASSERT_TRUE(w.step(98, 101, 97));  // met at its level: maker
  events = w.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fill_price, 100.0);
  EXPECT_DOUBLE_EQ(*events[0].fee, 0.1);
  EXPECT_EQ(events[0].fee_asset, kQ);
  EXPECT_EQ(events[0].liquidity, Liquidity::maker);
  EXPECT_EQ(events[0].collateral_delta, -2.0);
  EXPECT_DOUBLE_EQ(w.holding(kA).free_collateral, 0.998);
  EXPECT_DOUBLE_EQ(w.holding(kA).frozen_collateral, 0);
  EXPECT_DOUBLE_EQ(w.holding(kQ).free_collateral, 999.9);
  EXPECT_TRUE(w.sim.open_orders(kMe).empty());
  EXPECT_EQ(w.sim.order_count(), 2u);
}

TEST(SimulatorTest, MarginLimitBorrowsAndCancelReleasesAndRepays) {
  SimulatorConfig c = spot_config(1000);
  c.margin = margin_rules();
  SimWorld w(c);
  Order buy = limit(1, OrderSide::buy, 15, 100);
  buy.leverage = 3;
  w.submit(buy);
  ASSERT_TRUE(w.step(105, 106, 101));
  auto account = w.account();
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].kind, AccountEventKind::borrowed);
  EXPECT_EQ(account[0].amount, 500.0);
  EXPECT_EQ(account[0].asset, kQ);
  EXPECT_EQ(account[0].order_id, order_id(1));
  EXPECT_DOUBLE_EQ(account[0].liabilities, 500);
  EXPECT_DOUBLE_EQ(account[0].margin_level, 3);
  EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 1500);
  EXPECT_DOUBLE_EQ(w.sim.state().liabilities.at(kQ).borrowed, 500);
  auto view = w.sim.account_view(kMe);
  ASSERT_TRUE(view.terms);
  EXPECT_EQ(view.borrowings.at(kQ).borrowed, 500);
  EXPECT_DOUBLE_EQ(view.equity, 1000);

  w.act({Action::cancel_order(kMe, order_id(1))});
  ASSERT_TRUE(w.step(105, 106, 101));
  account = w.account();
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].kind, AccountEventKind::repaid);
  EXPECT_EQ(account[0].amount, 500.0);
  EXPECT_EQ(account[0].order_id, order_id(1));
  auto events = w.events();
  EXPECT_EQ(events.back().status, OrderStatus::canceled);
  EXPECT_EQ(events.back().cause, Cause::cancel_requested);
  EXPECT_EQ(events.back().collateral_delta, -1500.0);
  EXPECT_TRUE(w.sim.state().liabilities.empty());
  EXPECT_DOUBLE_EQ(w.holding(kQ).free_collateral, 1000);

  // A second cancel only says the order is already canceled.
  w.act({Action::cancel_order(kMe, order_id(1))});
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(w.logged(log::Level::debug, "is already Canceled, nothing to cancel."));
}

TEST(SimulatorTest, InterestOverOneHourIsChargedOnceAndRepaid) {
  SimulatorConfig c = spot_config(5000);
  c.margin = margin_rules();
  c.margin->hourly_interest_rate = 0.0001;
  SimWorld w(c);
  reshape(w, [](SimulatedBrokerState& s) {
    s.balances[kA] = {50, 0};
    s.liabilities[kA] = {1000, 0};
  });
  const auto at = [](int minutes) {
    CandleMap m;
    m[kAQ] = bar(minutes, 1, 1, 1);
    return m;
  };
  ASSERT_TRUE(w.step_candles(at(0)));  // the first margin step only starts the clock
  EXPECT_TRUE(w.account().empty());
  ASSERT_TRUE(w.step_candles(at(60)));
  auto account = w.account();
  ASSERT_EQ(account.size(), 2u);
  EXPECT_EQ(account[0].kind, AccountEventKind::interest_charged);
  EXPECT_DOUBLE_EQ(*account[0].amount, 0.1);
  EXPECT_EQ(account[1].kind, AccountEventKind::repaid);
  EXPECT_DOUBLE_EQ(*account[1].amount, 50);
  EXPECT_DOUBLE_EQ(w.sim.state().liabilities.at(kA).borrowed, 950.1);
  EXPECT_EQ(w.sim.state().liabilities.at(kA).interest, 0);

  // A step earlier than the latest one charges nothing; the next hour is charged once.
  ASSERT_TRUE(w.step_candles(at(30)));
  EXPECT_TRUE(w.account().empty());
  EXPECT_EQ(w.sim.state().last_accrual, minute(60));
  ASSERT_TRUE(w.step_candles(at(120)));
  account = w.account();
  ASSERT_EQ(account.size(), 1u);
  EXPECT_DOUBLE_EQ(*account[0].amount, 0.0001 * 950.1);

  // A rate of 0 for the asset overrides the hourly rate.
  SimulatorConfig z = c;
  z.margin->interest_rates[kA] = 0.0;
  SimWorld free_of_interest(z);
  reshape(free_of_interest, [](SimulatedBrokerState& s) { s.liabilities[kA] = {1000, 0}; });
  ASSERT_TRUE(free_of_interest.step_candles(at(0)));
  ASSERT_TRUE(free_of_interest.step_candles(at(60)));
  EXPECT_TRUE(free_of_interest.account().empty());
}

TEST(SimulatorTest, MarginCallHysteresis) {
  SimulatorConfig c = spot_config(6);
  c.margin = margin_rules();
  SimWorld w(c);
  reshape(w, [](SimulatedBrokerState& s) { s.liabilities[kA] = {1, 0}; });
  struct Case {
    double price;
    double level;
    std::optional<AccountEventKind> want;
  };
  const Case cases[] = {
      {6 / 1.3, 1.3, std::nullopt},
      {5, 1.2, AccountEventKind::margin_call},
      {6 / 1.4, 1.4, std::nullopt},
      {4, 1.5, AccountEventKind::margin_call_cleared},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.level);
    ASSERT_TRUE(w.step(cs.price, cs.price, cs.price));
    auto account = w.account();
    if (!cs.want) {
      EXPECT_TRUE(account.empty());
      continue;
    }
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0].kind, *cs.want);
    EXPECT_DOUBLE_EQ(*account[0].amount, cs.level);
  }
  EXPECT_TRUE(w.logged(log::Level::info, "margin call on algorithm " + kMe.to_string() + " at margin level 1.2000."));
}

TEST(SimulatorTest, LiquidationSizingThenWriteOffAndDroppedActions) {
  SimulatorConfig c = spot_config(50);
  c.taker_fee = 0.001;
  c.margin = margin_rules();
  SimWorld w(c);
  reshape(w, [](SimulatedBrokerState& s) {
    s.balances[kA] = {2, 0};
    s.liabilities[kB] = {100, 0};
  });
  CandleMap candles;
  candles[kAQ] = bar(0, 10, 11, 9);
  candles[kBQ] = bar(0, 1, 1.1, 0.9);
  ASSERT_TRUE(w.step_candles(candles));
  auto account = w.account();
  ASSERT_GE(account.size(), 2u);
  EXPECT_EQ(account[0].kind, AccountEventKind::margin_call);
  EXPECT_DOUBLE_EQ(*account[0].amount, (50 + 2 * 10.0) / 100);
  EXPECT_EQ(account[1].kind, AccountEventKind::liquidation);
  EXPECT_DOUBLE_EQ(*account[1].amount, (50 + 2 * 9.0) / (100 * 1.1));
  EXPECT_FALSE(account[1].asset);
  EXPECT_EQ(w.sim.state().liquidations, 1u);

  auto events = w.events();
  std::vector<OrderEvent> fills;
  for (const auto& e : events) {
    if (e.cause == Cause::traded) fills.push_back(e);
  }
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].side, OrderSide::sell);
  EXPECT_EQ(fills[0].ticker, kAQ);
  EXPECT_EQ(fills[0].fill_quantity, 2.0);
  EXPECT_EQ(fills[0].fill_price, 9.0);
  EXPECT_DOUBLE_EQ(*fills[0].fee, 0.011 * 18);
  EXPECT_EQ(fills[1].side, OrderSide::buy);
  EXPECT_EQ(fills[1].ticker, kBQ);
  EXPECT_EQ(fills[1].fill_price, 1.1);
  const double capped = std::min(100 / (1 - 0.011), 50 / 1.1 * 0.999999999);
  EXPECT_DOUBLE_EQ(*fills[1].fill_quantity, capped);
  EXPECT_EQ(events.front().cause, Cause::liquidation_unwind);

  // The debt left is more than the account holds: it is written off in the same step.
  ASSERT_TRUE(w.sim.state().bankruptcy);
  const auto& last = account.back();
  EXPECT_EQ(last.kind, AccountEventKind::bankruptcy);
  EXPECT_EQ(last.asset, kQ);
  EXPECT_GT(*last.amount, 0.0);
  EXPECT_DOUBLE_EQ(w.sim.state().bankruptcy->shortfall, *last.amount);
  for (const auto& [asset, h] : w.sim.state().balances) {
    EXPECT_EQ(h, Holding{});
  }
  EXPECT_TRUE(w.sim.state().liabilities.empty());
  EXPECT_TRUE(w.sim.account_view(kMe).liquidated);

  w.submit(market(9, OrderSide::buy, 1));
  ASSERT_TRUE(w.step(10, 11, 9));
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(w.logged(log::Level::warn,
                       "Broker Simulator: 1 action(s) from algorithm " + kMe.to_string() + " dropped; the account is bankrupt."));
}

// A debt of 100 B against 140 Q: the forced buy of B is grossed up for its fee unless the
// fee rate reaches 1, capped by what Q can pay at B's high, and left out when B has no candle
// this step.
TEST(SimulatorTest, LiquidationBuysAreGrossedUpCappedOrLeftOut) {
  struct Case {
    std::string name;
    double liquidation_fee;
    bool debt_candle;  // B/Q trades in the liquidating step
    std::optional<double> want_buy;
  };
  const Case cases[] = {
      {"grossed up within the cap", 0.01, true, 100 / (1 - 0.011)},
      {"fee rate at 1: not grossed up", 0.999, true, 100.0},
      {"no candle for the debt's pair", 0.01, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorConfig config = spot_config(140);
    config.margin = margin_rules();
    config.margin->liquidation_fee = c.liquidation_fee;
    SimWorld w(config);
    // The first step prices B at 1.3 with nothing owed; then the debt appears.
    CandleMap first;
    first[kAQ] = bar(w.clock, 10, 10, 10);
    first[kBQ] = bar(w.clock, 1.3, 1.3, 1.3);
    ASSERT_TRUE(w.step_candles(first));
    reshape(w, [](SimulatedBrokerState& s) { s.liabilities[kB] = {100, 0}; });
    CandleMap second;
    second[kAQ] = bar(w.clock, 10, 10, 10);
    if (c.debt_candle) second[kBQ] = bar(w.clock, 1.0, 1.3, 0.9);
    ASSERT_TRUE(w.step_candles(second));
    auto account = w.account();
    ASSERT_FALSE(account.empty());
    const bool liquidated = std::any_of(account.begin(), account.end(),
                                        [](const AccountEvent& e) { return e.kind == AccountEventKind::liquidation; });
    EXPECT_TRUE(liquidated);
    std::optional<double> buy;
    for (const auto& e : w.events()) {
      if (e.cause == Cause::liquidation_unwind) {
        EXPECT_EQ(e.side, OrderSide::buy);
        EXPECT_EQ(e.ticker, kBQ);
        buy = e.quantity;
      }
    }
    ASSERT_EQ(buy.has_value(), c.want_buy.has_value());
    if (buy) {
      EXPECT_DOUBLE_EQ(*buy, *c.want_buy);
    }
    EXPECT_FALSE(w.logged(log::Level::warn, "it cannot be closed by this liquidation"));
  }
}

// A liquidation due on a candle that also reaches a resting order draws which came first; a
// candle that reaches no order liquidates at once without a draw.
TEST(SimulatorTest, LiquidationDrawsOnlyWhenTheCandleReachesTheBook) {
  struct Case {
    std::string name;
    double a_low;
    bool draws;
  };
  const Case cases[] = {{"the candle reaches the resting buy at 95", 94, true}, {"it does not", 99, false}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      SimulatorConfig config = spot_config(140);
      config.margin = margin_rules();
      SimWorld w(config, seed);
      w.submit(limit(1, OrderSide::buy, 0.1, 95));
      CandleMap first;
      first[kAQ] = bar(w.clock, 100, 101, 99);
      first[kBQ] = bar(w.clock, 1, 1, 1);
      ASSERT_TRUE(w.step_candles(first));
      ASSERT_EQ(w.order(order_id(1)).status, OrderStatus::open);
      reshape(w, [](SimulatedBrokerState& s) { s.liabilities[kB] = {100, 0}; });
      const std::uint64_t rng = w.sim.rng_state();
      CandleMap second;
      second[kAQ] = bar(w.clock, 100, 101, c.a_low);
      second[kBQ] = bar(w.clock, 1.0, 1.3, 0.9);
      ASSERT_TRUE(w.step_candles(second));
      EXPECT_EQ(w.sim.rng_state() != rng, c.draws);
      EXPECT_EQ(w.logged(log::Level::debug, "the draw says the"), c.draws);
      const Order& resting = w.order(order_id(1));
      if (!c.draws || w.logged(log::Level::debug, "the draw says the liquidation came first.")) {
        // Liquidated first: the resting order is canceled with the liquidation.
        EXPECT_EQ(resting.status, OrderStatus::canceled);
      } else {
        // The book first: the buy trades at its level before the liquidation.
        EXPECT_EQ(resting.status, OrderStatus::filled);
        EXPECT_EQ(resting.fills.at(0).price, 95.0);
      }
      EXPECT_EQ(w.sim.state().liquidations, 1u);
    }
  }
}

TEST(SimulatorTest, MakerTakerAndGapFills) {
  struct Case {
    std::string name;
    bool rested_before;
    double open, high, low;
    std::optional<double> price;
    std::optional<Liquidity> liquidity;
  };
  const Case cases[] = {
      {"gap on arrival", false, 98, 99, 97, 98.0, Liquidity::taker},
      {"gap after resting", true, 98, 99, 97, 98.0, Liquidity::maker},
      {"level after resting", true, 101, 102, 99, 100.0, Liquidity::maker},
      {"level on arrival", false, 101, 102, 99, 100.0, Liquidity::maker},
      {"not reached", false, 101, 102, 100.5, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorld w(spot_config(1000));
    w.submit(limit(1, OrderSide::buy, 1, 100));
    if (c.rested_before) {
      ASSERT_TRUE(w.step(105, 106, 101));
    }
    ASSERT_TRUE(w.step(c.open, c.high, c.low));
    const Order& o = w.order(order_id(1));
    if (!c.price) {
      EXPECT_EQ(o.status, OrderStatus::open);
      continue;
    }
    EXPECT_EQ(o.status, OrderStatus::filled);
    EXPECT_EQ(o.fills.at(0).price, *c.price);
    EXPECT_EQ(w.events().back().liquidity, c.liquidity);
  }
}

TEST(SimulatorTest, TriggersFireAtTheOpenOrTheirLevel) {
  struct Case {
    std::string name;
    OrderSide side;
    OrderType type;
    double open, high, low;
    double want_price;
    std::optional<Liquidity> liquidity;
  };
  const Case cases[] = {
      {"stop-loss gaps down", OrderSide::sell, OrderType::stop_loss(90), 88, 89, 85, 88, Liquidity::taker},
      {"stop-loss at its level", OrderSide::sell, OrderType::stop_loss(90), 95, 96, 89, 90, Liquidity::taker},
      // The child of a stop touched inside the candle trades from the stop on, never at the
      // open that came before it.
      {"stop-limit inside the candle", OrderSide::buy, OrderType::stop_limit(105, 106), 100, 107, 99, 105, Liquidity::taker},
      {"stop-limit gapped, child at its limit", OrderSide::buy, OrderType::stop_limit(98, 97), 100, 101, 96, 97, Liquidity::maker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorld w(spot_config(1000, 5));
    w.submit(with_type(1, c.side, 1, c.type));
    ASSERT_TRUE(w.step(c.open, c.high, c.low));
    EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::triggered);
    ASSERT_EQ(w.order(order_id(1)).dependent_orders.size(), 1u);
    const Order& child = w.order(w.order(order_id(1)).dependent_orders[0]);
    EXPECT_EQ(child.parent_id, order_id(1));
    ASSERT_EQ(child.status, OrderStatus::filled);
    EXPECT_EQ(child.fills[0].price, c.want_price);
    auto events = w.events();
    bool child_event = false;
    for (const auto& e : events) child_event |= (e.order_id == child.id && e.cause == Cause::trigger_child);
    EXPECT_TRUE(child_event);
    EXPECT_EQ(events.back().liquidity, c.liquidity);
  }
  // A stop-limit whose child cannot trade yet leaves the child resting.
  SimWorld w(spot_config(1000));
  w.submit(with_type(1, OrderSide::buy, 1, OrderType::stop_limit(98, 97)));
  ASSERT_TRUE(w.step(100, 101, 97.5));
  const Order& child = w.order(w.order(order_id(1)).dependent_orders[0]);
  EXPECT_EQ(child.status, OrderStatus::open);
}

// An order's stamps are the machine's: its changes, the children it spawns and the orders the
// account makes itself take the clock's time, never the candle's, so that no order reads as
// changed before it was made. The fills keep the candle's time.
TEST(SimulatorTest, OrdersAreStampedWithTheMachineClockAndFillsWithTheCandle) {
  SimWorld w(spot_config(1000, 5));
  // An order of the account, ended or not; a failure when it has none by that id.
  const auto at = [&w](const OrderId& id) -> const Order& {
    static const Order none;
    const Order* found = w.sim.find_order(id);
    EXPECT_NE(found, nullptr) << id.to_string();
    return found != nullptr ? *found : none;
  };
  const Instant made = minute(0);  // when the strategy made its orders
  w.act({Action::submit_order(kMe, with_type(1, OrderSide::buy, 1, OrderType::stop_limit(98, 97))),
         Action::submit_order(kMe, limit(2, OrderSide::sell, 1, 200))});
  ASSERT_TRUE(w.step(100, 101, 97.5));  // the stop fires; its child rests at 97
  ASSERT_EQ(at(order_id(1)).status, OrderStatus::triggered);
  const OrderId child = at(order_id(1)).dependent_orders.at(0);
  ASSERT_EQ(at(child).status, OrderStatus::open);
  struct Stamp {
    std::string what;
    Instant got;
    Instant want;
  };
  const Stamp first[] = {
      {"stop made", at(order_id(1)).created_at, made},
      {"stop triggered", at(order_id(1)).updated_at, kOrderTime},
      {"child made", at(child).created_at, kOrderTime},
      {"child rested", at(child).updated_at, kOrderTime},
      {"limit rested", at(order_id(2)).updated_at, kOrderTime},
  };
  for (const Stamp& s : first) EXPECT_EQ(s.got, s.want) << s.what;

  w.wall->advance(5s);
  const Instant later = kOrderTime + 5s;
  ASSERT_TRUE(w.step(97, 98, 96));  // the child fills at its limit
  ASSERT_EQ(at(child).status, OrderStatus::filled);
  ASSERT_EQ(at(child).fills.size(), 1U);
  EXPECT_EQ(at(child).fills[0].timestamp, minute(1)) << "a fill keeps the time of its candle";
  EXPECT_EQ(at(child).updated_at, later);
  w.events();
  w.act({Action::cancel_order(kMe, order_id(2)), Action::close_order(kMe, child)});
  w.wall->advance(5s);
  ASSERT_TRUE(w.step(96, 97, 95));  // the limit is canceled, the child's fill unwound
  EXPECT_EQ(at(order_id(2)).status, OrderStatus::canceled);
  EXPECT_EQ(at(order_id(2)).updated_at, later + 5s);
  std::optional<OrderId> unwind;
  for (const OrderEvent& e : w.events()) {
    if (e.cause == Cause::close_unwind) unwind = e.order_id;
  }
  ASSERT_TRUE(unwind);
  EXPECT_EQ(at(*unwind).created_at, later + 5s);
  EXPECT_EQ(at(*unwind).updated_at, later + 5s);
}

// Reservations that come and go leave the frozen balance a rounding off the sum of what is
// still reserved (0.2 + 0.5 - 0.2 is 0.49999999999999994): releasing the last of them frees
// what is frozen, rather than refusing and keeping it frozen for good.
TEST(SimulatorTest, ReleasingAReservationAfterRoundingFreesWhatIsFrozen) {
  SimWorld w(spot_config(1000, 1));
  w.act({Action::submit_order(kMe, limit(1, OrderSide::sell, 0.2, 200)),
         Action::submit_order(kMe, limit(2, OrderSide::sell, 0.5, 200))});
  ASSERT_TRUE(w.step(100, 101, 99));
  ASSERT_EQ(w.order(order_id(2)).status, OrderStatus::open);
  w.act({Action::cancel_order(kMe, order_id(1))});
  ASSERT_TRUE(w.step(100, 101, 99));
  ASSERT_LT(w.holding(kA).frozen_collateral, 0.5) << "the rounding this test is about";
  w.events();
  w.act({Action::cancel_order(kMe, order_id(2))});
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::canceled);
  EXPECT_EQ(w.holding(kA).frozen_collateral, 0.0);
  EXPECT_DOUBLE_EQ(w.holding(kA).free_collateral, 1.0);
  EXPECT_FALSE(w.logged(log::Level::error, "cannot release"));
  const std::vector<OrderEvent> events = w.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].collateral_asset, kA);
  ASSERT_TRUE(events[0].collateral_delta);
  EXPECT_DOUBLE_EQ(*events[0].collateral_delta, -0.5);
}

// A clock that moves a millisecond on every reading and counts them.
class TickingClock final : public Clock {
 public:
  UtcMillis now_utc() const override {
    ++reads;
    return std::chrono::time_point_cast<std::chrono::milliseconds>(kOrderTime) + std::chrono::milliseconds(reads);
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }
  mutable int reads = 0;
};

// The changes one step makes to the orders are stamped with one reading of the clock: a step
// is one moment to the account, and the clock is not read again for each of them.
TEST(SimulatorTest, OneStepStampsAllItsChangesWithOneReadingOfTheClock) {
  auto clock = std::make_shared<TickingClock>();
  Simulator sim;
  ASSERT_TRUE(sim.initialize(BrokerConfig::simulated(spot_config(1000, 5)), world_tickers(), {kMe}, 7, minute(0), clock));
  Order stop = with_type(1, OrderSide::sell, 1, OrderType::stop_loss(90));
  Order take = limit(2, OrderSide::sell, 1, 200);
  stop.oco_group = order_id(9);
  take.oco_group = order_id(9);
  sim.handle_actions({Action::submit_order(kMe, market(3, OrderSide::buy, 1)), Action::submit_order(kMe, std::move(stop)),
                      Action::submit_order(kMe, std::move(take)), Action::submit_order(kMe, limit(4, OrderSide::buy, 1, 50))});
  CandleMap candles;
  candles[kAQ] = bar(0, 100, 101, 99);
  ASSERT_TRUE(sim.step(candles));
  EXPECT_EQ(clock->reads, 1) << "one reading for the step's changes";
  const Instant stamp = kOrderTime + 1ms;
  for (int n = 1; n <= 4; ++n) {
    const Order* order = sim.find_order(order_id(n));
    ASSERT_NE(order, nullptr) << n;
    EXPECT_EQ(order->updated_at, stamp) << n;
  }
  // The next step with changes reads the clock once more; a quiet one not at all.
  candles[kAQ] = bar(1, 100, 100.5, 99.5);
  ASSERT_TRUE(sim.step(candles));
  EXPECT_EQ(clock->reads, 1) << "a quiet step";
  sim.handle_actions({Action::cancel_order(kMe, order_id(4)), Action::cancel_order(kMe, order_id(1))});
  candles[kAQ] = bar(2, 100, 100.5, 99.5);
  ASSERT_TRUE(sim.step(candles));
  EXPECT_EQ(clock->reads, 2);
  EXPECT_EQ(sim.find_order(order_id(4))->status, OrderStatus::canceled);
  EXPECT_EQ(sim.find_order(order_id(4))->updated_at, kOrderTime + 2ms);
  EXPECT_EQ(sim.find_order(order_id(1))->updated_at, kOrderTime + 2ms);
}

TEST(SimulatorTest, ImmediateOrdersAreKilledAndDeadlinesExpire) {
  SimWorld w(spot_config(1000));
  w.submit(limit(1, OrderSide::buy, 1, 100, TimeInForce::immediate_or_cancel()));
  ASSERT_TRUE(w.step(105, 106, 101));
  auto events = w.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].cause, Cause::rested);
  EXPECT_EQ(events[1].collateral_delta, 100.0);
  EXPECT_EQ(events[2].status, OrderStatus::expired);
  EXPECT_EQ(events[2].cause, Cause::unfilled_on_arrival);
  EXPECT_EQ(events[2].collateral_delta, -100.0);
  EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 0);

  // A market order on a ticker without a candle waits; fill-or-kill is killed instead.
  Order waits = Order::market(kBQ, OrderSide::buy, 1, TimeInForce::good_till_canceled(), minute(0), order_id(2));
  Order killed = Order::market(kBQ, OrderSide::buy, 1, TimeInForce::fill_or_kill(), minute(0), order_id(3));
  w.act({Action::submit_order(kMe, waits), Action::submit_order(kMe, killed)});
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::pending);
  EXPECT_EQ(w.order(order_id(3)).status, OrderStatus::expired);

  // Good till date: worked while the deadline is not before the candle's open time.
  const Instant next_open = minute(w.clock);
  w.act({Action::submit_order(kMe, limit(4, OrderSide::buy, 1, 50, TimeInForce::good_till_date(next_open))),
         Action::submit_order(kMe, limit(5, OrderSide::buy, 1, 50, TimeInForce::good_till_date(next_open - 1s)))});
  w.events();
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::open);
  EXPECT_EQ(w.order(order_id(5)).status, OrderStatus::expired);
  bool expired_event = false;
  for (const auto& e : w.events()) expired_event |= (e.order_id == order_id(5) && e.cause == Cause::time_in_force_expired);
  EXPECT_TRUE(expired_event);

  // A fill-or-kill limit that its first candle does not reach rests and is killed at once too.
  const double free_before = w.holding(kQ).free_collateral;
  w.submit(limit(6, OrderSide::buy, 1, 100, TimeInForce::fill_or_kill()));
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_EQ(w.order(order_id(6)).status, OrderStatus::expired);
  std::vector<Cause> causes;
  for (const auto& e : w.events()) {
    if (e.order_id == order_id(6)) causes.push_back(e.cause);
  }
  EXPECT_EQ(causes, (std::vector<Cause>{Cause::submitted, Cause::rested, Cause::unfilled_on_arrival}));
  EXPECT_DOUBLE_EQ(w.holding(kQ).free_collateral, free_before + 50);  // order 4's 50 released at its deadline
}

TEST(SimulatorTest, BookPassesAreCappedWithAWarning) {
  SimWorld w(spot_config(1000));
  // Ten resting orders, each attached to the next; the last one expires, and each pass lets
  // one more die with its parent.
  std::vector<Action> actions;
  for (int i = 10; i >= 1; --i) {
    Order o = limit(i, OrderSide::buy, 1, 50, i == 1 ? TimeInForce::good_till_date(minute(0) + 30s) : TimeInForce());
    if (i > 1) o.parent_id = order_id(i - 1);
    actions.push_back(Action::submit_order(kMe, o));
  }
  w.act(std::move(actions));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.sim.open_orders(kMe).size(), 10u);
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::expired);
  for (int i = 2; i <= 8; ++i) {
    EXPECT_EQ(w.order(order_id(i)).status, OrderStatus::canceled) << i;
  }
  EXPECT_EQ(w.order(order_id(9)).status, OrderStatus::open);
  EXPECT_TRUE(w.logged(log::Level::warn,
                       "Broker Simulator: order book did not settle after 8 passes, deferring the rest to the next candle."));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.order(order_id(10)).status, OrderStatus::canceled);
}

TEST(SimulatorTest, OcoDrawsRepeatWithTheSeedAndTheLoserIsCanceled) {
  const auto run = [](std::uint64_t seed) {
    SimWorld w(spot_config(1000), seed);
    const Uuid group = order_id(99);
    Order a = limit(1, OrderSide::buy, 1, 100);
    Order b = limit(2, OrderSide::buy, 2, 99);
    a.oco_group = group;
    b.oco_group = group;
    w.submit(a);
    w.act({Action::submit_order(kMe, a), Action::submit_order(kMe, b)});
    EXPECT_TRUE(w.step(105, 106, 101));  // both rest under one reservation, the larger need
    EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 198);
    EXPECT_TRUE(w.step(100, 101, 95));  // both reached: one trades
    const bool a_won = w.order(order_id(1)).status == OrderStatus::filled;
    const Order& loser = w.order(order_id(a_won ? 2 : 1));
    EXPECT_EQ(loser.status, OrderStatus::canceled);
    bool canceled_event = false;
    for (const auto& e : w.events()) canceled_event |= (e.order_id == loser.id && e.cause == Cause::oco_alternative_traded);
    EXPECT_TRUE(canceled_event);
    EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 0);
    // The first member rests ahead of the second: it yields when the second won the draw.
    EXPECT_EQ(w.logged(log::Level::debug, "yields this candle to its OCO alternative."), !a_won);
    EXPECT_TRUE(w.logged(log::Level::debug, "this candle reaches 2 members of OCO group"));
    return std::pair{a_won, w.sim.rng_state()};
  };
  EXPECT_EQ(run(7), run(7));
  std::set<bool> winners;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) winners.insert(run(seed).first);
  EXPECT_EQ(winners.size(), 2u);
}

// The machine's stamps of the orders (read when the strategy made them, a millisecond apart or
// not as the machine goes) never sway what the account does: the alternatives of a group that
// traded are canceled in the same order whatever the stamps say.
TEST(SimulatorTest, AGroupsAlternativesEndInAnOrderTheMachinesStampsDoNotSway) {
  struct Case {
    std::string name;
    std::array<std::chrono::milliseconds, 3> made;  // the stamps of orders 3, 1 and 2, submitted so
  };
  const Case cases[] = {
      {"one millisecond", {0ms, 0ms, 0ms}},
      {"a millisecond apart", {0ms, 1ms, 2ms}},
      {"the clock stepped back", {2ms, 1ms, 0ms}},
      {"the last one apart", {0ms, 0ms, 1ms}},
  };
  std::optional<std::vector<std::pair<OrderId, Cause>>> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorld w(spot_config(1000));
    const Uuid group = order_id(99);
    const int ids[] = {3, 1, 2};
    const double prices[] = {80, 100, 90};
    std::vector<Action> actions;
    for (std::size_t i = 0; i < 3; ++i) {
      Order o = limit(ids[i], OrderSide::buy, 1, prices[i]);
      o.oco_group = group;
      o.created_at = o.updated_at = kOrderTime + c.made[i];
      actions.push_back(Action::submit_order(kMe, std::move(o)));
    }
    w.act(std::move(actions));
    ASSERT_TRUE(w.step(105, 106, 101));  // all three rest
    w.events();
    ASSERT_TRUE(w.step(100, 101, 95));  // order 1 alone is reached and trades
    ASSERT_EQ(w.order(order_id(1)).status, OrderStatus::filled);
    std::vector<std::pair<OrderId, Cause>> ended;
    for (const OrderEvent& e : w.events()) ended.emplace_back(e.order_id, e.cause);
    ASSERT_EQ(std::count_if(ended.begin(), ended.end(),
                            [](const auto& e) { return e.second == Cause::oco_alternative_traded; }),
              2);
    if (!first) first = ended;
    EXPECT_EQ(ended, *first);
  }
}

TEST(SimulatorTest, AGroupKeepsItsReservationWhenAMembersFillIsRefused) {
  SimWorld w(spot_config(150));
  const Uuid group = order_id(99);
  Order resting = limit(1, OrderSide::buy, 1, 90);
  resting.oco_group = group;
  w.submit(resting);
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 90);
  Order big = limit(2, OrderSide::buy, 2, 100);
  big.oco_group = group;
  w.submit(big);
  ASSERT_TRUE(w.step(101, 102, 99.5));  // reaches the big one only, which cannot pay 200
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::rejected);
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::open);
  EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 90);
  EXPECT_DOUBLE_EQ(w.holding(kQ).free_collateral, 60);
}

TEST(SimulatorTest, BadSubmissionsAreRefusedWhereTheyEnter) {
  SimulatorConfig c = spot_config(1000, 1);
  c.margin = margin_rules();
  SimWorld w(c);
  w.submit(limit(1, OrderSide::buy, 1, 100));
  ASSERT_TRUE(w.step(105, 106, 101));
  const Order before = w.order(order_id(1));
  w.events();

  Order dup = market(1, OrderSide::sell, 5);
  Order nan_quantity = market(2, OrderSide::buy, std::nan(""));
  Order inf_price = limit(3, OrderSide::buy, 1, kInf);
  Order bad_leverage = market(4, OrderSide::buy, 1);
  bad_leverage.leverage = std::nan("");
  Order zero_price = with_type(5, OrderSide::sell, 1, OrderType::stop_loss(0));
  w.act({Action::submit_order(kMe, dup), Action::submit_order(kMe, nan_quantity), Action::submit_order(kMe, inf_price),
         Action::submit_order(kMe, bad_leverage), Action::submit_order(kMe, zero_price)});
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_EQ(w.order(order_id(1)), before);  // the live order is untouched
  struct Want {
    int id;
    Cause cause;
  };
  const Want wants[] = {{2, Cause::invalid_quantity}, {3, Cause::invalid_quantity}, {4, Cause::leverage_not_offered},
                        {5, Cause::invalid_quantity}};
  for (const auto& want : wants) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(w.order(order_id(want.id)).status, OrderStatus::rejected);
  }
  auto events = w.events();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0].order_id, order_id(1));
  EXPECT_EQ(events[0].status, OrderStatus::rejected);
  EXPECT_EQ(events[0].cause, Cause::internal_error);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[1 + 2 * i].cause, Cause::submitted);
    EXPECT_EQ(events[2 + 2 * i].cause, wants[i].cause);
  }
  // The saved state holds the bad numbers and reads back.
  const std::string text = json::to_text(w.sim.save_state().at(kMe));
  auto back = json::from_text<SimulatedBrokerSnapshot>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::isnan(back->orders.at(order_id(2)).quantity));
}

TEST(SimulatorTest, ClosingUnwindsWhatWasFilledOnce) {
  SimWorld w(spot_config(1000));
  w.submit(limit(9, OrderSide::buy, 1, 100));
  ASSERT_TRUE(w.step(105, 106, 101));
  w.act({Action::close_order(kMe, order_id(9))});  // never traded: canceled
  ASSERT_TRUE(w.step(105, 106, 101));
  EXPECT_EQ(w.order(order_id(9)).status, OrderStatus::canceled);
  EXPECT_EQ(w.events().back().cause, Cause::close_requested);

  w.submit(market(1, OrderSide::buy, 1));
  ASSERT_TRUE(w.step(100, 101, 99));
  w.events();
  w.act({Action::close_order(kMe, order_id(1)), Action::close_order(kMe, order_id(1))});
  ASSERT_TRUE(w.step(100, 101, 99));
  auto events = w.events();
  ASSERT_EQ(events.size(), 2u);  // one unwind, submitted and traded
  EXPECT_EQ(events[0].cause, Cause::close_unwind);
  EXPECT_EQ(events[0].parent_id, order_id(1));
  EXPECT_EQ(events[0].side, OrderSide::sell);
  EXPECT_DOUBLE_EQ(events[0].quantity, 0.999);
  EXPECT_DOUBLE_EQ(w.holding(kA).free_collateral, 0);
  w.act({Action::close_order(kMe, order_id(1)), Action::close_order(kMe, order_id(77))});
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(w.logged(log::Level::warn, "Broker Simulator: cannot close unknown order"));
}

TEST(SimulatorTest, EndedOrdersArePackedAtTheNextStepAndComeBackAsTheyEnded) {
  SimWorld w(spot_config(100000));
  std::map<OrderId, Order> ended;
  for (int i = 1; i <= 300; ++i) {
    w.act({Action::submit_order(kMe, market(i, OrderSide::buy, 1)),
           Action::submit_order(kMe, market(i, OrderSide::sell, 1)),
           Action::submit_order(kMe, limit(1000 + i, OrderSide::buy, 1, 50))});
    ASSERT_TRUE(w.step(100 + i % 7, 101 + i % 7, 99));
    // The market order traded (its twin of the same id was refused); the limit rests.
    ended[order_id(i)] = w.order(order_id(i));
    EXPECT_EQ(ended[order_id(i)].status, OrderStatus::filled);
    if (i % 10 == 0) {
      std::vector<Action> cancels;
      for (int k = i - 9; k <= i; ++k) cancels.push_back(Action::cancel_order(kMe, order_id(1000 + k)));
      w.act(std::move(cancels));
      ASSERT_TRUE(w.step(100, 101, 99));
      for (int k = i - 9; k <= i; ++k) ended[order_id(1000 + k)] = w.order(order_id(1000 + k));
    }
  }
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.sim.order_count(), 600u);
  EXPECT_EQ(w.sim.orders_held_whole(), 0u);
  // The saved state names every order as it ended, and looking one up brings it back alike.
  const auto saved = w.sim.save_state();
  ASSERT_EQ(saved.at(kMe).orders.size(), ended.size());
  for (const auto& [id, order] : ended) {
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(saved.at(kMe).orders.at(id), order);
  }
  EXPECT_EQ(w.order(order_id(7)), ended[order_id(7)]);
  EXPECT_EQ(w.sim.orders_held_whole(), 1u);
  // An old order can still be closed: its unwind trades and is the only order left whole after.
  w.events();
  w.act({Action::close_order(kMe, order_id(7))});
  ASSERT_TRUE(w.step(100, 101, 99));
  const auto events = w.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].cause, Cause::close_unwind);
  EXPECT_EQ(events[0].parent_id, order_id(7));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.sim.orders_held_whole(), 0u);
  EXPECT_EQ(w.sim.order_count(), 601u);
}

TEST(SimulatorTest, InitializeChecksItsConfiguration) {
  struct Case {
    std::string name;
    BrokerConfig config;
    std::vector<AlgorithmInstanceId> instances;
    std::string want;
  };
  SimulatorConfig uncovered = spot_config(1000);
  uncovered.initial_holdings[order_id(5)] = 0.0;
  SimulatorConfig bad_margin = spot_config(1000);
  bad_margin.margin = margin_rules({});
  SimulatorConfig bad_fee = spot_config(1000, 0, std::nan(""));
  const Case cases[] = {
      {"multi", BrokerConfig::multi_simulated(spot_config(1000)), {kMe}, "Initialization error: Simulator received MultiSimulated config in initialize."},
      {"two instances", BrokerConfig::simulated(spot_config(1000)), {kMe, kOther}, "Initialization error: Simulator expects exactly one algorithm instance."},
      {"no instance", BrokerConfig::simulated(spot_config(1000)), {}, "Initialization error: Simulator expects exactly one algorithm instance."},
      {"uncovered", BrokerConfig::simulated(uncovered), {kMe},
       "Initialization error: Ticker list does not cover all assets in initial holdings. Missing asset: " + order_id(5).to_string()},
      {"margin", BrokerConfig::simulated(bad_margin), {kMe},
       "Initialization error: margin.leverage_levels is empty; a margin account has to offer at least one level above 1"},
      {"fee", BrokerConfig::simulated(bad_fee), {kMe},
       "Initialization error: taker_fee is NaN, which is not a finite fee rate above -1 and below 1"},
      {"fine", BrokerConfig::simulated(spot_config(1000, 1)), {kMe}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim;
    auto s = sim.initialize(c.config, world_tickers(), c.instances, 1, minute(0), order_clock());
    EXPECT_EQ(s ? std::string("ok") : s.error().message(), c.want);
  }
  // One seeded lot without a cost, priced by the first candle.
  SimWorld w(spot_config(1000, 1));
  EXPECT_EQ(w.sim.state().timestamp, minute(-1));
  ASSERT_EQ(w.sim.positions().lots.at(kA).size(), 1u);
  EXPECT_FALSE(w.sim.positions().lots.at(kA).front().cost);
  EXPECT_FALSE(w.sim.positions().lots.contains(kQ));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.sim.positions().lots.at(kA).front().cost, 100.0);
  EXPECT_DOUBLE_EQ(w.sim.state().net_worth.free_collateral, 1100);
}

TEST(SimulatorTest, ForeignActionsAndViewsAndUnknownTickers) {
  SimWorld w(spot_config(1000));
  EXPECT_TRUE(w.sim.open_orders(kOther).empty());
  EXPECT_EQ(w.sim.account_view(kOther), sdk::quant::AccountView::empty());
  w.submit(limit(1, OrderSide::buy, 1, 50));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.sim.open_orders(kMe).size(), 1u);
  EXPECT_TRUE(w.sim.open_orders(kOther).empty());
  EXPECT_TRUE(w.logged(log::Level::error, "open orders requested for unknown algorithm instance AlgorithmInstanceId("));

  w.act({Action::cancel_order(kMe, order_id(1)), Action::cancel_order(kOther, order_id(1)), Action::cancel_order(kMe, order_id(2))});
  auto s = w.step(100, 101, 99);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Execution error: Action from unknown algorithm instance.");
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::canceled);

  CandleMap unknown;
  unknown[order_id(50)] = bar(9, 1, 1, 1);
  auto u = w.step_candles(unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "Update error: TickerId " + order_id(50).to_string() + " not found in simulator tickers.");
}

TEST(SimulatorTest, RestoreRefusesAnotherInstanceOrAChangedConfiguration) {
  SimWorld w(spot_config(1000));
  auto saved = w.sim.save_state();
  struct Case {
    std::string name;
    std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> states;
    std::string want;
  };
  auto other_quote = saved;
  other_quote.at(kMe).state.quote_asset = kA;
  auto margin_flag = saved;
  margin_flag.at(kMe).state.margin_account = true;
  auto foreign_asset = saved;
  foreign_asset.at(kMe).state.balances[order_id(5)] = {1, 0};
  auto two = saved;
  two[kOther] = saved.at(kMe);
  const std::string me = "AlgorithmInstanceId(" + kMe.to_string() + ")";
  const Case cases[] = {
      {"empty", {}, "Initialization error: No broker state to restore for algorithm instance " + me + "."},
      {"only another", {{kOther, saved.at(kMe)}}, "Initialization error: No broker state to restore for algorithm instance " + me + "."},
      {"another besides", two,
       "Initialization error: Broker state to restore names algorithm instance AlgorithmInstanceId(" + kOther.to_string() +
           "), which this simulator does not run."},
      {"reporting asset", other_quote,
       "Initialization error: Broker state to restore for algorithm instance " + me + " does not match the configuration: it is valued in " +
           kA.to_string() + ", the configuration in " + kQ.to_string() + "."},
      {"margin flag", margin_flag,
       "Initialization error: Broker state to restore for algorithm instance " + me +
           " does not match the configuration: it is a margin account, the configuration has no margin rules."},
      {"asset", foreign_asset,
       "Initialization error: Broker state to restore for algorithm instance " + me + " does not match the configuration: it holds " +
           order_id(5).to_string() + ", which no ticker of the run trades."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = w.sim.restore_state(c.states);
    EXPECT_EQ(s ? std::string("ok") : s.error().message(), c.want);
  }
  EXPECT_EQ(w.sim.save_state(), saved);
}

// Save, write, read and restore mid-run; the rest of the run is the same as without the pause.
TEST(SimulatorTest, SaveReadRestoreContinuesIdentically) {
  SimulatorConfig c = spot_config(10000, 2);
  c.margin = margin_rules();
  const auto prices = [](int i) {
    const double base = 100 + 8 * std::sin(i * 0.7) + (i % 5);
    return std::array<double, 3>{base, base + 3, base - 3};
  };
  const auto actions_at = [](int i) -> std::vector<Action> {
    std::vector<Action> out;
    const Uuid group = order_id(1000 + i);
    if (i % 3 == 0) out.push_back(Action::submit_order(kMe, market(10 * i + 1, OrderSide::buy, 1)));
    if (i % 4 == 1) {
      Order a = limit(10 * i + 2, OrderSide::buy, 2, 97);
      Order b = with_type(10 * i + 3, OrderSide::sell, 1, OrderType::stop_loss(95));
      a.oco_group = group;
      b.oco_group = group;
      out.push_back(Action::submit_order(kMe, a));
      out.push_back(Action::submit_order(kMe, b));
    }
    if (i % 5 == 2) {
      Order lev = limit(10 * i + 4, OrderSide::buy, 30, 99);
      lev.leverage = 2;
      out.push_back(Action::submit_order(kMe, lev));
    }
    if (i % 6 == 5) out.push_back(Action::close_order(kMe, order_id(10 * (i - 2) + 1)));
    if (i % 7 == 6) out.push_back(Action::cancel_order(kMe, order_id(10 * (i - 4) + 4)));
    return out;
  };
  struct Trace {
    std::vector<OrderEvent> events;
    std::vector<AccountEvent> account;
    std::vector<TaggedFill> fills;
    std::vector<RoundTrip> trips;
  };
  const auto drain = [](Simulator& sim, Trace& t) {
    for (auto& e : sim.take_order_events()) t.events.push_back(e);
    for (auto& e : sim.take_account_events()) t.account.push_back(e);
    for (auto& e : sim.take_fills()) t.fills.push_back(e);
    for (auto& e : sim.take_round_trips()) t.trips.push_back(e);
  };
  constexpr int kSteps = 40;
  constexpr int kPause = 17;
  SimWorld straight(c, 42);
  Trace a;
  Trace b;
  SimWorld first(c, 42);
  std::optional<SimWorld> resumed;
  for (int i = 0; i < kSteps; ++i) {
    const auto p = prices(i);
    straight.act(actions_at(i));
    ASSERT_TRUE(straight.step(p[0], p[1], p[2]));
    drain(straight.sim, a);
    if (i >= kPause) drain(resumed->sim, b);  // nothing left from the previous step
    SimWorld& live = i < kPause ? first : *resumed;
    live.act(actions_at(i));
    ASSERT_TRUE(live.step(p[0], p[1], p[2]));
    if (i >= kPause) drain(live.sim, b);
    if (i == kPause - 1) {
      first.act(actions_at(i + 1));  // queued actions are saved too
      const std::string text = json::to_text(first.sim.save_state().at(kMe), json::Layout::pretty);
      auto read = json::from_text<SimulatedBrokerSnapshot>(text);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, first.sim.save_state().at(kMe));
      resumed.emplace(c, 42);
      resumed->clock = first.clock;
      std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> states;
      states.emplace(kMe, std::move(*read));
      ASSERT_TRUE(resumed->sim.restore_state(std::move(states)));
      EXPECT_EQ(resumed->sim.save_state(), first.sim.save_state());
      ++i;  // the next step's actions are already queued on the resumed account
      const auto q = prices(i);
      straight.act(actions_at(i));
      ASSERT_TRUE(straight.step(q[0], q[1], q[2]));
      drain(straight.sim, a);
      ASSERT_TRUE(resumed->step(q[0], q[1], q[2]));
      drain(resumed->sim, b);
    }
  }
  // The straight run's records from the pause on equal the resumed run's.
  const auto tail = [](const auto& all, std::size_t n) { return std::vector(all.end() - static_cast<long>(n), all.end()); };
  ASSERT_FALSE(b.events.empty());
  ASSERT_FALSE(b.fills.empty());
  EXPECT_EQ(tail(a.events, b.events.size()), b.events);
  EXPECT_EQ(tail(a.account, b.account.size()), b.account);
  EXPECT_EQ(tail(a.fills, b.fills.size()), b.fills);
  EXPECT_EQ(tail(a.trips, b.trips.size()), b.trips);
  EXPECT_EQ(straight.sim.save_state(), resumed->sim.save_state());
}


// A resting order is judged only by a bar of the step being worked: a bar a failed step took in
// before it stopped, or one of an earlier step, reaches nothing.
TEST(SimulatorTest, RestingOrdersSeeOnlyThisStepsBars) {
  SimWorld w(spot_config(1000, 5));
  w.act({Action::submit_order(kMe, limit(1, OrderSide::buy, 1, 100)),
         Action::submit_order(kMe, limit(2, OrderSide::sell, 1, 110))});
  ASSERT_TRUE(w.step(105, 106, 104));
  ASSERT_EQ(w.order(order_id(1)).status, OrderStatus::open);
  ASSERT_EQ(w.order(order_id(2)).status, OrderStatus::open);
  w.events();

  // A step that takes in a reaching A/Q bar and then fails on a ticker the account lacks.
  const TickerId stranger = *Uuid::parse("0000000f-0000-4000-8000-000000000001");
  CandleMap failing;
  failing[kAQ] = bar(w.clock, 99, 111, 98);
  failing[stranger] = bar(w.clock, 1, 1, 1);
  ASSERT_FALSE(w.step_candles(failing));
  // The next steps bring B/Q only, then an A/Q bar without a usable low: neither is a price
  // for the resting orders, so both stay as they are.
  CandleMap b_only;
  b_only[kBQ] = bar(w.clock, 50, 51, 49);
  ASSERT_TRUE(w.step_candles(b_only));
  ASSERT_TRUE(w.step(99, 111, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::open);
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::open);
  EXPECT_TRUE(w.sim.take_fills().empty());

  // A bar of this step that reaches them trades both.
  ASSERT_TRUE(w.step(104, 111, 99));
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::filled);
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::filled);
}

// A candle that reaches no resting order still ends those whose deadline has passed or whose
// parent died, and a changed book is judged afresh.
TEST(SimulatorTest, QuietCandlesStillEndRestingOrders) {
  SimWorld w(spot_config(1000));
  const Instant deadline = minute(2);
  Order parent = limit(2, OrderSide::buy, 1, 80);
  Order child = limit(3, OrderSide::buy, 1, 70);
  child.parent_id = parent.id;
  w.act({Action::submit_order(kMe, limit(1, OrderSide::buy, 1, 90, TimeInForce::good_till_date(deadline))),
         Action::submit_order(kMe, parent), Action::submit_order(kMe, child)});
  ASSERT_TRUE(w.step(100, 101, 99));  // minute 0: all three rest
  ASSERT_TRUE(w.step(100, 101, 99));  // minute 1: quiet
  ASSERT_TRUE(w.step(100, 101, 99));  // minute 2: the deadline itself is still in time
  for (int id : {1, 2, 3}) EXPECT_EQ(w.order(order_id(id)).status, OrderStatus::open) << id;
  w.events();
  ASSERT_TRUE(w.step(100, 101, 99));  // minute 3: past the deadline
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::expired);
  auto events = w.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].cause, Cause::time_in_force_expired);
  EXPECT_EQ(events[0].collateral_delta, -90.0);

  w.act({Action::cancel_order(kMe, parent.id)});
  ASSERT_TRUE(w.step(100, 101, 99));  // the cancel; the child dies on this quiet candle
  EXPECT_EQ(w.order(order_id(3)).status, OrderStatus::canceled);
  events = w.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].cause, Cause::parent_died);
  EXPECT_DOUBLE_EQ(w.holding(kQ).frozen_collateral, 0);

  // A new resting order is reached at once by the first bar that meets it.
  w.submit(limit(4, OrderSide::buy, 1, 95));
  ASSERT_TRUE(w.step(100, 101, 99));
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::open);
  ASSERT_TRUE(w.step(100, 101, 95));
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::filled);
}

// Several resting orders of one ticker on both sides: each bar trades exactly those it meets,
// the nearest levels first reached.
TEST(SimulatorTest, RestingOrdersOfOneTickerTradeWhenTheirOwnLevelIsMet) {
  SimWorld w(spot_config(1000, 5));
  w.act({Action::submit_order(kMe, limit(1, OrderSide::buy, 1, 95)),
         Action::submit_order(kMe, limit(2, OrderSide::buy, 1, 90)),
         Action::submit_order(kMe, limit(3, OrderSide::sell, 1, 105)),
         Action::submit_order(kMe, limit(4, OrderSide::sell, 1, 110)),
         Action::submit_order(kMe, with_type(5, OrderSide::buy, 1, OrderType::stop_market(108)))});
  ASSERT_TRUE(w.step(100, 101, 99));
  ASSERT_TRUE(w.step(100, 104.9, 95.1));  // near both nearest levels, reaching none
  for (int id : {1, 2, 3, 4, 5}) EXPECT_EQ(w.order(order_id(id)).status, OrderStatus::open) << id;
  ASSERT_TRUE(w.step(100, 101, 93));  // reaches 95 only
  EXPECT_EQ(w.order(order_id(1)).status, OrderStatus::filled);
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::open);
  ASSERT_TRUE(w.step(100, 106, 99));  // reaches 105 only
  EXPECT_EQ(w.order(order_id(3)).status, OrderStatus::filled);
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::open);
  EXPECT_EQ(w.order(order_id(5)).status, OrderStatus::open);
  ASSERT_TRUE(w.step(109, 109, 99));  // opens above the stop: it fires at the open
  EXPECT_EQ(w.order(order_id(5)).status, OrderStatus::triggered);
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::open);
  ASSERT_TRUE(w.step(100, 101, 90));
  EXPECT_EQ(w.order(order_id(2)).status, OrderStatus::filled);
  EXPECT_EQ(w.order(order_id(4)).status, OrderStatus::open);
}

// The account's work lists point into its own order table: it can be moved, and the moved
// account goes on as the original would have, but it cannot be copied.
static_assert(!std::is_copy_constructible_v<Simulator> && !std::is_copy_assignable_v<Simulator>);
static_assert(std::is_move_constructible_v<Simulator> && std::is_move_assignable_v<Simulator>);

TEST(SimulatorTest, AMovedAccountGoesOnAsTheOriginal) {
  SimWorld straight(spot_config(1000, 2));
  SimWorld moved(spot_config(1000, 2));
  const auto act = [](SimWorld& w) {
    w.act({Action::submit_order(kMe, limit(1, OrderSide::sell, 1, 103)),
           Action::submit_order(kMe, limit(2, OrderSide::buy, 1, 97))});
  };
  act(straight);
  act(moved);
  ASSERT_TRUE(straight.step(100, 101, 99));
  ASSERT_TRUE(moved.step(100, 101, 99));
  Simulator taken = std::move(moved.sim);
  moved.sim = std::move(taken);
  for (const auto& [high, low] : {std::pair{101.0, 99.0}, std::pair{104.0, 99.0}, std::pair{101.0, 96.0}}) {
    ASSERT_TRUE(straight.step(100, high, low));
    ASSERT_TRUE(moved.step(100, high, low));
  }
  EXPECT_EQ(moved.order(order_id(1)).status, OrderStatus::filled);
  EXPECT_EQ(moved.order(order_id(2)).status, OrderStatus::filled);
  EXPECT_EQ(moved.events(), straight.events());
  EXPECT_EQ(moved.sim.save_state(), straight.sim.save_state());
}

}  // namespace
}  // namespace qv::engine::core::broker
