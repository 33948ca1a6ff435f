// The broker front and the multi-account simulator.
#include "quarvelline/engine/core/broker/broker.h"

#include <string>

#include <gtest/gtest.h>

#include "support/sim_world.h"

namespace qv::broker {
namespace {

using namespace testing;
using quant::OrderSide;

CandleMap candles_at(int n, double price) {
  CandleMap m;
  m[kAQ] = bar(n, price, price + 1, price - 1);
  return m;
}

TEST(BrokerAdapterTest, CreatesTheVariantItsConfigurationNames) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  SimulatorConfig bad = spot_config(1000);
  bad.margin = margin_rules({});
  BrokerAdapter single = create_broker(BrokerConfig::simulated(bad));
  EXPECT_FALSE(single.is_multi());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::info, "Creating Simulated Broker from config"));
  EXPECT_FALSE(single.initialize(BrokerConfig::simulated(bad), world_tickers(), {kMe}, 1, minute(0)));
  BrokerAdapter multi = create_broker(BrokerConfig::multi_simulated(spot_config(1000)));
  EXPECT_TRUE(multi.is_multi());
  auto wrong = multi.initialize(BrokerConfig::simulated(spot_config(1000)), world_tickers(), {kMe}, 1, minute(0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Initialization error: MultiSimulator requires MultiSimulated config");
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error, "MultiSimulator received Simulated config"));

  BrokerAdapter ok = create_broker(BrokerConfig::simulated(spot_config(1000)));
  ASSERT_TRUE(ok.initialize(BrokerConfig::simulated(spot_config(1000)), world_tickers(), {kMe}, 1, minute(0)));
  ok.handle_actions({Action::submit_order(kMe, market(1, OrderSide::buy, 1))});
  auto states = ok.update(candles_at(0, 100));
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().initiator, kMe);
  auto fills = ok.take_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].instance, kMe);
  EXPECT_EQ(ok.take_order_events().size(), 2u);
  EXPECT_TRUE(ok.take_order_events().empty());
  EXPECT_TRUE(ok.take_fills().empty());
  ok.handle_actions({});
  ASSERT_TRUE(ok.update(candles_at(1, 100)));
  EXPECT_TRUE(ok.take_order_events().empty());
  EXPECT_EQ(ok.save_state().size(), 1u);
}

TEST(MultiSimulatorTest, EveryInstanceHasItsOwnAccount) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  BrokerAdapter b = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(b.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther, kMe}, 3,
                           minute(0)));
  EXPECT_TRUE(logs->contains("BROKER", log::Level::info, "Initializing MultiSimulator with 3 algorithms"));
  const AlgorithmInstanceId stranger = order_id(77);
  Order mine = market(1, OrderSide::buy, 1);
  Order theirs = market(2, OrderSide::buy, 1);
  b.handle_actions({Action::submit_order(kMe, mine), Action::submit_order(kOther, theirs),
                    Action::submit_order(stranger, market(3, OrderSide::buy, 1))});
  auto states = b.update(candles_at(0, 100));
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  for (const auto& s : *states) EXPECT_DOUBLE_EQ(s.balances.at(kQ).free_collateral, 50);
  auto fills = b.take_fills();
  ASSERT_EQ(fills.size(), 2u);
  for (const auto& f : fills) {
    EXPECT_EQ(f.fill.order_id, f.instance == kMe ? order_id(1) : order_id(2));
  }
  EXPECT_EQ(b.take_order_events().size(), 4u);
  // A second buy each: only 50 left in every account, so each is refused on its own.
  b.handle_actions({Action::submit_order(kMe, market(4, OrderSide::buy, 1))});
  ASSERT_TRUE(b.update(candles_at(1, 100)));
  auto events = b.take_order_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].cause, Cause::insufficient_collateral);
  EXPECT_EQ(b.open_orders(stranger).size(), 0u);
  EXPECT_EQ(b.account_view(stranger), quant::AccountView::empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error,
                             "MultiSimulator: account view requested for unknown algorithm instance AlgorithmInstanceId("));

  Snapshots saved = b.save_state();
  ASSERT_EQ(saved.size(), 2u);
  Snapshots partial = saved;
  partial.erase(kOther);
  BrokerAdapter again = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(again.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther}, 3, minute(0)));
  auto missing = again.restore_state(partial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Initialization error: No broker state to restore for algorithm instance "
                                       "AlgorithmInstanceId(" + kOther.to_string() + ").");
  Snapshots extra = saved;
  extra[stranger] = saved.at(kMe);
  auto unknown = again.restore_state(extra);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Initialization error: Broker state to restore names algorithm instance "
                                       "AlgorithmInstanceId(" + stranger.to_string() + "), which this broker does not run.");
  ASSERT_TRUE(again.restore_state(saved));
  EXPECT_EQ(again.save_state(), saved);

  BrokerAdapter none = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(none.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {}, 3, minute(0)));
  EXPECT_TRUE(none.update(candles_at(0, 100))->empty());
  EXPECT_TRUE(none.restore_state({}));
  EXPECT_FALSE(none.restore_state(saved));
}

}  // namespace
}  // namespace qv::broker
