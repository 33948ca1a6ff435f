// The in-place step and order views that a run uses every step give what the copying ones give.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/broker/broker.h"
#include "support/sim_world.h"

namespace qv::engine::core::broker {
namespace {

using namespace testing;
using sdk::quant::OrderSide;
using sdk::quant::OrderType;

// A few minutes of trading: a market buy, resting limits on both sides (one OCO pair with a
// stop), a cancel, candles that fill some of them, a stop that fires and an order that waits.
struct Minute {
  double open;
  double high;
  double low;
  std::vector<Action> actions;
};

// On a margin account the resting buy at 90 is levered, so that it borrows until it is canceled.
std::vector<Minute> script(const AlgorithmInstanceId& who, bool margin) {
  Order stop = with_type(4, OrderSide::sell, 1, OrderType::stop_loss(95));
  Order take = limit(5, OrderSide::sell, 1, 106);
  stop.oco_group = order_id(90);
  take.oco_group = order_id(90);
  Order far = limit(3, OrderSide::buy, margin ? 10 : 1, 90);
  if (margin) far.leverage = 3;
  return {
      {100, 101, 99, {Action::submit_order(who, market(1, OrderSide::buy, 2))}},
      {100, 101, 99, {Action::submit_order(who, limit(2, OrderSide::buy, 1, 97)), Action::submit_order(who, stop),
                      Action::submit_order(who, take)}},
      {100, 102, 98, {Action::submit_order(who, far)}},
      {99, 100, 96.5, {}},
      {101, 107, 100, {Action::cancel_order(who, order_id(3))}},
      {103, 104, 102, {}},
      // A stop that fires on the next minute, and a market order on a ticker without candles,
      // which waits in the queue (its update time moving every minute).
      {103, 104, 102, {Action::submit_order(who, with_type(6, OrderSide::sell, 1, OrderType::stop_loss(101))),
                       Action::submit_order(who, Order::market(kBQ, OrderSide::buy, 1,
                                                               sdk::quant::TimeInForce::good_till_canceled(), minute(0),
                                                               order_id(7)))}},
      {102, 103, 100, {}},
      {102, 103, 101, {}},
  };
}

struct Case {
  std::string name;
  bool multi;
  bool margin = false;
};

class StepViewsTest : public ::testing::TestWithParam<Case> {};

BrokerConfig config_of(const Case& c) {
  SimulatorConfig settings = spot_config(1000);
  if (c.margin) settings.margin = margin_rules();
  return c.multi ? BrokerConfig::multi_simulated(settings) : BrokerConfig::simulated(settings);
}

std::vector<AlgorithmInstanceId> instances_of(const Case& c) {
  return c.multi ? std::vector<AlgorithmInstanceId>{kMe, kOther} : std::vector<AlgorithmInstanceId>{kMe};
}

// Two brokers of the case, set up alike.
std::pair<BrokerAdapter, BrokerAdapter> twin_brokers(const Case& c) {
  const BrokerConfig config = config_of(c);
  std::pair<BrokerAdapter, BrokerAdapter> brokers{create_broker(config), create_broker(config)};
  for (BrokerAdapter* b : {&brokers.first, &brokers.second}) {
    EXPECT_TRUE(b->initialize(config, world_tickers(), instances_of(c), 5, minute(0), order_clock()));
  }
  return brokers;
}

TEST_P(StepViewsTest, InPlaceStatesAndOrdersEqualTheCopies) {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::info);
  const std::vector<AlgorithmInstanceId> instances = instances_of(GetParam());
  auto [copying, in_place] = twin_brokers(GetParam());

  const std::vector<Minute> minutes = script(kMe, GetParam().margin);
  std::size_t resting_seen = 0;
  std::size_t borrowed_seen = 0;
  bool records_seen = false;
  for (int n = 0; n < static_cast<int>(minutes.size()); ++n) {
    SCOPED_TRACE(n);
    const Minute& m = minutes[static_cast<std::size_t>(n)];
    copying.handle_actions(m.actions);
    in_place.handle_actions(m.actions);
    CandleMap candles;
    candles[kAQ] = bar(n, m.open, m.high, m.low);
    auto copies = copying.update(candles);
    auto states = in_place.advance(candles);
    ASSERT_TRUE(copies);
    ASSERT_TRUE(states);
    ASSERT_EQ(states->size(), copies->size());
    for (std::size_t i = 0; i < copies->size(); ++i) EXPECT_TRUE((*states)[i] == (*copies)[i]);
    // Whether there are records to take is told without taking them.
    const bool has_records = in_place.has_records();
    const std::vector<OrderEvent> events = in_place.take_order_events();
    EXPECT_EQ(events, copying.take_order_events());
    const bool took = !events.empty() | !in_place.take_account_events().empty() |
                      !in_place.take_round_trips().empty() | !in_place.take_fills().empty();
    EXPECT_EQ(has_records, took);
    EXPECT_FALSE(in_place.has_records());
    records_seen = records_seen || took;
    copying.take_account_events();
    copying.take_round_trips();
    copying.take_fills();
    for (const AlgorithmInstanceId& id : instances) {
      const std::vector<Order> expected = copying.open_orders(id);
      EXPECT_EQ(in_place.live_orders(id), expected);
      const sdk::quant::AccountView view = copying.account_view(id);
      EXPECT_EQ(in_place.current_account_view(id), view);
      if (id == kMe) resting_seen = std::max(resting_seen, expected.size());
      if (id == kMe) borrowed_seen = std::max(borrowed_seen, view.borrowings.size());
    }
  }
  // The script rests orders and ends some of them, so the views grew and shrank.
  EXPECT_GE(resting_seen, 3u);
  EXPECT_LT(in_place.live_orders(kMe).size(), resting_seen);
  EXPECT_TRUE(records_seen);
  // A margin account borrowed for a while and paid it back.
  EXPECT_EQ(borrowed_seen, GetParam().margin ? 1u : 0u);
  EXPECT_TRUE(in_place.current_account_view(kMe).borrowings.empty());
}

// A step handed the candles at the places of the accounts' tickers works as the step handed
// the map: the same states, records, orders and views, with the second ticker's candle there
// on some minutes only.
TEST_P(StepViewsTest, StepsAtTickerPlacesEqualTheMapSteps) {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::info);
  const std::vector<AlgorithmInstanceId> instances = instances_of(GetParam());
  auto [by_map, by_place] = twin_brokers(GetParam());
  const std::vector<TickerId> places = by_place.ticker_ids();
  ASSERT_EQ(places, (std::vector<TickerId>{kAQ, kBQ}));

  const std::vector<Minute> minutes = script(kMe, GetParam().margin);
  bool filled_b = false;
  for (int n = 0; n < static_cast<int>(minutes.size()); ++n) {
    SCOPED_TRACE(n);
    const Minute& m = minutes[static_cast<std::size_t>(n)];
    by_map.handle_actions(m.actions);
    by_place.handle_actions(m.actions);
    CandleMap candles;
    candles[kAQ] = bar(n, m.open, m.high, m.low);
    if (n % 3 == 2) candles[kBQ] = bar(n, 20, 21, 19, 20.5);
    std::vector<const OHLC*> at(places.size(), nullptr);
    for (std::size_t k = 0; k < places.size(); ++k) {
      if (auto c = candles.find(places[k]); c != candles.end()) at[k] = &c->second;
    }
    auto expected = by_map.advance(candles);
    ASSERT_TRUE(expected);
    const std::vector<SimulatedBrokerState> want(expected->begin(), expected->end());
    auto states = by_place.advance(TickerCandles(at));
    ASSERT_TRUE(states);
    ASSERT_EQ(states->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE((*states)[i] == want[i]);
    EXPECT_EQ(by_place.take_order_events(), by_map.take_order_events());
    EXPECT_EQ(by_place.take_account_events(), by_map.take_account_events());
    EXPECT_EQ(by_place.take_round_trips(), by_map.take_round_trips());
    const std::vector<TaggedFill> fills = by_map.take_fills();
    EXPECT_EQ(by_place.take_fills(), fills);
    for (const TaggedFill& f : fills) filled_b = filled_b || f.fill.ticker == kBQ;
    for (const AlgorithmInstanceId& id : instances) {
      EXPECT_EQ(by_place.live_orders(id), by_map.open_orders(id));
      EXPECT_EQ(by_place.current_account_view(id), by_map.account_view(id));
    }
  }
  // The order waiting for the second ticker's candle was filled on one of its minutes.
  EXPECT_TRUE(filled_b);
  EXPECT_EQ(by_place.save_state(), by_map.save_state());

  // Candles for other places than the accounts' tickers are refused.
  const std::vector<const OHLC*> short_list(1, nullptr);
  auto refused = by_place.advance(TickerCandles(short_list));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Update error: The step has candles for 1 ticker places; the account has 2 tickers.");
}

TEST_P(StepViewsTest, AnotherInstanceSeesNoOrders) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  const BrokerConfig config = GetParam().multi ? BrokerConfig::multi_simulated(spot_config(1000))
                                               : BrokerConfig::simulated(spot_config(1000));
  BrokerAdapter b = create_broker(config);
  ASSERT_TRUE(b.initialize(config, world_tickers(), {kMe}, 5, minute(0), order_clock()));
  b.handle_actions({Action::submit_order(kMe, limit(1, OrderSide::buy, 1, 90))});
  CandleMap candles;
  candles[kAQ] = bar(0, 100, 101, 99);
  ASSERT_TRUE(b.advance(candles));
  EXPECT_EQ(b.live_orders(kMe).size(), 1u);
  EXPECT_TRUE(b.live_orders(kOther).empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error, "open orders requested for unknown algorithm instance"));
  EXPECT_GT(b.current_account_view(kMe).assets, 0.0);
  EXPECT_EQ(b.current_account_view(kOther), sdk::quant::AccountView::empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error, "account view requested for unknown algorithm instance"));
  // The kept view handed out empty to the stranger is the instance's own again.
  EXPECT_EQ(b.current_account_view(kMe), b.account_view(kMe));
}

INSTANTIATE_TEST_SUITE_P(Brokers, StepViewsTest,
                         ::testing::Values(Case{"single", false}, Case{"multi", true}, Case{"single_margin", false, true},
                                           Case{"multi_margin", true, true}),
                         [](const auto& p) { return p.param.name; });

// The kept view follows the debts as they come, change asset and go.
TEST(StepViewsTest, KeptViewFollowsTheDebts) {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::info);
  SimulatorConfig c = spot_config(1000);
  c.margin = margin_rules();
  SimWorld w(c);
  struct Debts {
    std::map<AssetId, sdk::quant::Liability> owed;
    std::size_t shown;  // the debts with something owed
  };
  const Debts cases[] = {
      {{{kA, {1, 0}}}, 1},
      {{{kB, {0.5, 0.1}}}, 1},
      {{{kA, {0.1, 0}}, {kB, {0.2, 0}}}, 2},
      {{{kA, {0, 0}}, {kB, {0.3, 0}}}, 1},
      {{}, 0},
      {{{kQ, {7, 0}}}, 1},
  };
  for (const Debts& d : cases) {
    SCOPED_TRACE(d.shown);
    auto saved = w.sim.save_state();
    saved.at(kMe).state.liabilities = d.owed;
    ASSERT_TRUE(w.sim.restore_state(std::move(saved)));
    ASSERT_TRUE(w.step(100, 101, 99, bar(w.clock, 50, 51, 49)));
    const sdk::quant::AccountView& kept = w.sim.current_account_view(kMe);
    EXPECT_EQ(kept, w.sim.account_view(kMe));
    EXPECT_EQ(kept.borrowings.size(), d.shown);
  }
}

}  // namespace
}  // namespace qv::engine::core::broker
