// The in-place step and order views that a run uses every step give what the copying ones give.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/broker/broker.h"
#include "support/sim_world.h"

namespace qv::broker {
namespace {

using namespace testing;
using quant::OrderSide;
using quant::OrderType;

// A few minutes of trading: a market buy, resting limits on both sides (one OCO pair with a
// stop), a cancel, candles that fill some of them, a stop that fires and an order that waits.
struct Minute {
  double open;
  double high;
  double low;
  std::vector<Action> actions;
};

std::vector<Minute> script(const AlgorithmInstanceId& who) {
  Order stop = with_type(4, OrderSide::sell, 1, OrderType::stop_loss(95));
  Order take = limit(5, OrderSide::sell, 1, 106);
  stop.oco_group = order_id(90);
  take.oco_group = order_id(90);
  return {
      {100, 101, 99, {Action::submit_order(who, market(1, OrderSide::buy, 2))}},
      {100, 101, 99, {Action::submit_order(who, limit(2, OrderSide::buy, 1, 97)), Action::submit_order(who, stop),
                      Action::submit_order(who, take)}},
      {100, 102, 98, {Action::submit_order(who, limit(3, OrderSide::buy, 1, 90))}},
      {99, 100, 96.5, {}},
      {101, 107, 100, {Action::cancel_order(who, order_id(3))}},
      {103, 104, 102, {}},
      // A stop that fires on the next minute, and a market order on a ticker without candles,
      // which waits in the queue (its update time moving every minute).
      {103, 104, 102, {Action::submit_order(who, with_type(6, OrderSide::sell, 1, OrderType::stop_loss(101))),
                       Action::submit_order(who, Order::market(kBQ, OrderSide::buy, 1,
                                                               quant::TimeInForce::good_till_canceled(), minute(0),
                                                               order_id(7)))}},
      {102, 103, 100, {}},
      {102, 103, 101, {}},
  };
}

struct Case {
  std::string name;
  bool multi;
};

class StepViewsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StepViewsTest, InPlaceStatesAndOrdersEqualTheCopies) {
  log::install(std::make_shared<log::CapturingSink>(), log::Level::info);
  const BrokerConfig config = GetParam().multi ? BrokerConfig::multi_simulated(spot_config(1000))
                                               : BrokerConfig::simulated(spot_config(1000));
  const std::vector<AlgorithmInstanceId> instances =
      GetParam().multi ? std::vector<AlgorithmInstanceId>{kMe, kOther} : std::vector<AlgorithmInstanceId>{kMe};
  BrokerAdapter copying = create_broker(config);
  BrokerAdapter in_place = create_broker(config);
  ASSERT_TRUE(copying.initialize(config, world_tickers(), instances, 5, minute(0)));
  ASSERT_TRUE(in_place.initialize(config, world_tickers(), instances, 5, minute(0)));

  const std::vector<Minute> minutes = script(kMe);
  std::size_t resting_seen = 0;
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
    EXPECT_EQ(in_place.take_order_events(), copying.take_order_events());
    for (const AlgorithmInstanceId& id : instances) {
      const std::vector<Order> expected = copying.open_orders(id);
      EXPECT_EQ(in_place.live_orders(id), expected);
      EXPECT_EQ(in_place.account_view(id).assets, copying.account_view(id).assets);
      if (id == kMe) resting_seen = std::max(resting_seen, expected.size());
    }
  }
  // The script rests orders and ends some of them, so the views grew and shrank.
  EXPECT_GE(resting_seen, 3u);
  EXPECT_LT(in_place.live_orders(kMe).size(), resting_seen);
}

TEST_P(StepViewsTest, AnotherInstanceSeesNoOrders) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  const BrokerConfig config = GetParam().multi ? BrokerConfig::multi_simulated(spot_config(1000))
                                               : BrokerConfig::simulated(spot_config(1000));
  BrokerAdapter b = create_broker(config);
  ASSERT_TRUE(b.initialize(config, world_tickers(), {kMe}, 5, minute(0)));
  b.handle_actions({Action::submit_order(kMe, limit(1, OrderSide::buy, 1, 90))});
  CandleMap candles;
  candles[kAQ] = bar(0, 100, 101, 99);
  ASSERT_TRUE(b.advance(candles));
  EXPECT_EQ(b.live_orders(kMe).size(), 1u);
  EXPECT_TRUE(b.live_orders(kOther).empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error, "open orders requested for unknown algorithm instance"));
}

INSTANTIATE_TEST_SUITE_P(Brokers, StepViewsTest,
                         ::testing::Values(Case{"single", false}, Case{"multi", true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace qv::broker
