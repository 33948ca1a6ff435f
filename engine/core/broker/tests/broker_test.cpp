// The broker front and the multi-account simulator.
#include "quarvelline/engine/core/broker/broker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_world.h"

namespace qv::engine::core::broker {
namespace {

using namespace testing;
using sdk::quant::OrderSide;

// Only kAQ gets a candle, spanning one either side of the price. At price 100 nothing goes below
// 99, so a limit buy at 50 keeps resting while market orders fill at 100.
CandleMap candles_at(int n, double price) {
  CandleMap m;
  m[kAQ] = bar(n, price, price + 1, price - 1);
  return m;
}

// The variant is fixed when the broker is created, and initialize takes a configuration again,
// which must be of the same kind. The second half then runs one order through a single account and
// empties its records.
TEST(BrokerAdapterTest, CreatesTheVariantItsConfigurationNames) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  SimulatorConfig bad = spot_config(1000);
  // Creating a broker does not check the margin rules: with an empty set the broker still exists
  // and answers is_multi, and the failure comes only from initialize.
  bad.margin = margin_rules({});
  BrokerAdapter single = create_broker(BrokerConfig::simulated(bad));
  EXPECT_FALSE(single.is_multi());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::info, "Creating Simulated Broker from config"));
  EXPECT_FALSE(single.initialize(BrokerConfig::simulated(bad), world_tickers(), {kMe}, 1, minute(0), order_clock()));
  BrokerAdapter multi = create_broker(BrokerConfig::multi_simulated(spot_config(1000)));
  EXPECT_TRUE(multi.is_multi());
  // A multi-account broker given a single-account configuration reports the mismatch twice, in the
  // returned error and in the log, with different wording, so both texts are checked.
  auto wrong = multi.initialize(BrokerConfig::simulated(spot_config(1000)), world_tickers(), {kMe}, 1, minute(0), order_clock());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Initialization error: MultiSimulator requires MultiSimulated config");
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error, "MultiSimulator received Simulated config"));

  BrokerAdapter ok = create_broker(BrokerConfig::simulated(spot_config(1000)));
  ASSERT_TRUE(ok.initialize(BrokerConfig::simulated(spot_config(1000)), world_tickers(), {kMe}, 1, minute(0), order_clock()));
  // Submitting only hands the order over. It is filled by the next update, which brings the candle
  // that prices it.
  ok.handle_actions({Action::submit_order(kMe, market(1, OrderSide::buy, 1))});
  auto states = ok.update(candles_at(0, 100));
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->front().initiator, kMe);
  auto fills = ok.take_fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].instance, kMe);
  // The one market order leaves two order events and one fill. A take hands over what is waiting
  // and leaves nothing behind, so asking again at once gives empty lists.
  EXPECT_EQ(ok.take_order_events().size(), 2u);
  EXPECT_TRUE(ok.take_order_events().empty());
  EXPECT_TRUE(ok.take_fills().empty());
  // A step with no actions and an unchanged price must add no order events, although the account
  // still holds the position from the step before.
  ok.handle_actions({});
  ASSERT_TRUE(ok.update(candles_at(1, 100)));
  EXPECT_TRUE(ok.take_order_events().empty());
  EXPECT_EQ(ok.save_state().size(), 1u);
}

// drain_into appends the source to the target and empties the source. The cases cover an empty
// target, a target whose older entries must stay in front, and an empty source that must leave the
// target as it was.
TEST(DrainIntoTest, HandsOverInOrderAndLendsTheListsRoom) {
  struct Case {
    std::string name;
    std::vector<int> from;
    std::vector<int> out;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"into an empty list", {1, 2}, {}, {1, 2}},
      {"after what the list holds", {3}, {1, 2}, {1, 2, 3}},
      {"nothing waiting", {}, {1}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the call changes both lists, so each case works on its own copies.
    std::vector<int> from = c.from;
    std::vector<int> out = c.out;
    drain_into(from, out);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(from.empty());
  }
  // An empty list with room leaves its room to the source: the next records need no allocation.
  std::vector<int> from{1, 2};
  std::vector<int> out;
  // The target has room for 64 but holds nothing, while the source starts with two elements. Room
  // for 64 in the source afterwards shows that the two buffers were exchanged instead of the
  // elements being copied across.
  out.reserve(64);
  drain_into(from, out);
  EXPECT_GE(from.capacity(), 64u);
}

// A broker drained every step into the same lists, emptied after each step, hands over what a
// twin broker gives through the takes, for one account and for one account per instance.
TEST(BrokerAdapterTest, DrainsHandOverWhatTheTakesWould) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "one account per instance" : "one account");
    const BrokerConfig config =
        multi ? BrokerConfig::multi_simulated(spot_config(1000)) : BrokerConfig::simulated(spot_config(1000));
    const std::vector<AlgorithmInstanceId> instances =
        multi ? std::vector<AlgorithmInstanceId>{kMe, kOther} : std::vector<AlgorithmInstanceId>{kMe};
    // Both brokers get the same configuration, instances, actions and candles, so a difference
    // between their records can only come from the way they are read out.
    BrokerAdapter taking = create_broker(config);
    BrokerAdapter draining = create_broker(config);
    ASSERT_TRUE(taking.initialize(config, world_tickers(), instances, 1, minute(0), order_clock()));
    ASSERT_TRUE(draining.initialize(config, world_tickers(), instances, 1, minute(0), order_clock()));
    std::vector<RoundTrip> trips;
    std::vector<OrderEvent> orders;
    std::vector<AccountEvent> accounts;
    std::vector<TaggedFill> fills;
    std::size_t traded = 0;
    for (int n = 0; n < 4; ++n) {
      std::vector<Action> actions;
      // Steps 0 and 2 buy 1 and steps 1 and 3 sell 0.5. The lot bought at step 0 goes from 1 to
      // 0.5 at step 1 and to 0 at step 3, so each account completes one round trip, while the lot
      // from step 2 stays open.
      const OrderSide side = n % 2 == 0 ? OrderSide::buy : OrderSide::sell;
      for (std::size_t k = 0; k < instances.size(); ++k) {
        const double quantity = side == OrderSide::buy ? 1.0 : 0.5;
        // The order id joins step and account, for example 21 for the second account at step 2, so
        // ids stay distinct over the whole run.
        actions.push_back(Action::submit_order(instances[k], market(10 * n + static_cast<int>(k), side, quantity)));
      }
      taking.handle_actions(actions);
      draining.handle_actions(actions);
      ASSERT_TRUE(taking.advance(candles_at(n, 100 + n)));
      ASSERT_TRUE(draining.advance(candles_at(n, 100 + n)));
      // Every step fills an order, so records must be waiting before the drains. Once all four
      // kinds are drained, has_records must turn false.
      EXPECT_TRUE(draining.has_records());
      draining.drain_round_trips(trips);
      draining.drain_order_events(orders);
      draining.drain_account_events(accounts);
      draining.drain_fills(fills);
      EXPECT_FALSE(draining.has_records());
      // The drained lists were empty when the step began, so they hold this step's records alone
      // and can be compared whole with what the twin's takes return.
      EXPECT_EQ(trips, taking.take_round_trips());
      EXPECT_EQ(orders, taking.take_order_events());
      EXPECT_EQ(accounts, taking.take_account_events());
      EXPECT_EQ(fills, taking.take_fills());
      EXPECT_EQ(fills.size(), instances.size());
      traded += trips.size();
      // Without clearing, the next drain would append behind old records and the comparison with
      // the twin would fail. Clearing also keeps the lists' room, which an empty target can lend
      // back to the broker.
      trips.clear();
      orders.clear();
      accounts.clear();
      fills.clear();
    }
    // The second sell closed what was left of the first buy's lot, in every account.
    EXPECT_EQ(traded, instances.size());
  }
}

// Follows two accounts through fills, a refusal, unknown instances, and saving and restoring. The
// starting 150 pays for one unit at 100 but not for two, which makes a shared account visible.
TEST(MultiSimulatorTest, EveryInstanceHasItsOwnAccount) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  BrokerAdapter b = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  // kMe is named twice. The log reports the 3 entries given, but the broker keeps one account per
  // distinct instance, so update returns 2 states and save_state 2 snapshots.
  ASSERT_TRUE(b.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther, kMe}, 3,
                           minute(0), order_clock()));
  EXPECT_TRUE(logs->contains("BROKER", log::Level::info, "Initializing MultiSimulator with 3 algorithms"));
  const AlgorithmInstanceId stranger = order_id(77);
  Order mine = market(1, OrderSide::buy, 1);
  Order theirs = market(2, OrderSide::buy, 1);
  // Each known instance pays 100 from its own 150 and keeps 50. The third order comes from an
  // instance that was not set up, so it leaves no state, fill or event.
  b.handle_actions({Action::submit_order(kMe, mine), Action::submit_order(kOther, theirs),
                    Action::submit_order(stranger, market(3, OrderSide::buy, 1))});
  auto states = b.update(candles_at(0, 100));
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  for (const auto& s : *states) EXPECT_DOUBLE_EQ(s.balances.at(kQ).free_collateral, 50);
  auto fills = b.take_fills();
  ASSERT_EQ(fills.size(), 2u);
  // A fill carries its instance as a tag, and the order id must agree with it. The check does not
  // depend on which account's fill comes first.
  for (const auto& f : fills) {
    EXPECT_EQ(f.fill.order_id, f.instance == kMe ? order_id(1) : order_id(2));
  }
  EXPECT_EQ(b.take_order_events().size(), 4u);
  // A second buy each: only 50 left in every account, so each is refused on its own.
  b.handle_actions({Action::submit_order(kMe, market(4, OrderSide::buy, 1))});
  ASSERT_TRUE(b.update(candles_at(1, 100)));
  auto events = b.take_order_events();
  // A refused order also leaves two events, and the second carries the reason: the buy needs 100
  // and only 50 is free.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].cause, Cause::insufficient_collateral);
  // Questions about an unknown instance do not fail. They give an empty list or the empty view,
  // and the view request is logged as an error.
  EXPECT_EQ(b.open_orders(stranger).size(), 0u);
  EXPECT_EQ(b.account_view(stranger), sdk::quant::AccountView::empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error,
                             "MultiSimulator: account view requested for unknown algorithm instance AlgorithmInstanceId("));

  Snapshots saved = b.save_state();
  ASSERT_EQ(saved.size(), 2u);
  // Restoring needs exactly the instances the broker runs. One snapshot too few and one too many
  // are each refused with an error that names the instance.
  Snapshots partial = saved;
  partial.erase(kOther);
  BrokerAdapter again = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(again.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther}, 3, minute(0), order_clock()));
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
  // The same broker has just refused two restores and must still accept the full set. Saving again
  // must then reproduce what was restored.
  ASSERT_TRUE(again.restore_state(saved));
  EXPECT_EQ(again.save_state(), saved);

  // A broker without instances is allowed: its update succeeds with no states, and it restores an
  // empty set but refuses snapshots for instances it does not run.
  BrokerAdapter none = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(none.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {}, 3, minute(0), order_clock()));
  EXPECT_TRUE(none.update(candles_at(0, 100))->empty());
  EXPECT_TRUE(none.restore_state({}));
  EXPECT_FALSE(none.restore_state(saved));
}

// A step's actions all from one instance go to its account in their order; those of an
// instance the broker does not run are dropped, whether alone or beside others.
TEST(MultiSimulatorTest, TheActionsOfOneInstanceGoToItsAccountInOrder) {
  BrokerAdapter b = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(b.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther}, 3,
                           minute(0), order_clock()));
  const AlgorithmInstanceId stranger = order_id(77);
  // At 100 the two buys cost 50 and 25, so kOther goes from 150 to 75. The fills must come out in
  // the order submitted, which the ids 1 and 2 show.
  b.handle_actions({Action::submit_order(kOther, market(1, OrderSide::buy, 0.5)),
                    Action::submit_order(kOther, market(2, OrderSide::buy, 0.25))});
  ASSERT_TRUE(b.update(candles_at(0, 100)));
  const auto fills = b.take_fills();
  ASSERT_EQ(fills.size(), 2u);
  for (std::size_t i = 0; i < fills.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fills[i].instance, kOther);
    EXPECT_EQ(fills[i].fill.order_id, order_id(static_cast<int>(i) + 1));
  }
  EXPECT_EQ(b.take_order_events().size(), 4u);
  b.handle_actions({Action::submit_order(stranger, market(3, OrderSide::buy, 0.5))});
  auto states = b.update(candles_at(1, 100));
  ASSERT_TRUE(states);
  EXPECT_TRUE(b.take_order_events().empty());
  EXPECT_TRUE(b.take_fills().empty());
  // The stranger's order would have cost 50. Both balances are unchanged by it: kOther still has
  // 75, and kMe, which never traded, the full 150.
  for (const auto& s : *states) {
    SCOPED_TRACE(s.initiator.to_string());
    EXPECT_DOUBLE_EQ(s.balances.at(kQ).free_collateral, s.initiator == kOther ? 75 : 150);
  }
}

// The run asks for the accounts one instance after the other; whatever the order of the
// questions, each is answered from the instance's own account, also after the broker is moved
// and after it is set up again for other instances.
TEST(MultiSimulatorTest, LooksUpTheAccountOfEachInstanceInAnyOrder) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  // The instances are given out of numeric order, so an answer picked by position alone, without
  // comparing ids, would come from the wrong account.
  const std::vector<AlgorithmInstanceId> instances{order_id(104), order_id(101), order_id(103), order_id(102)};
  BrokerAdapter b = create_broker(BrokerConfig::multi_simulated(spot_config(1000)));
  ASSERT_TRUE(b.initialize(BrokerConfig::multi_simulated(spot_config(1000)), world_tickers(), instances, 3, minute(0), order_clock()));
  std::vector<Action> actions;
  // Instance k rests a buy of its own at 50.
  for (int k = 0; k < 4; ++k) {
    // Ids and quantities differ per instance: instance 103 rests order 13 for 3 units. The largest
    // order needs 4 × 50 = 200 of the 1000, so none is refused.
    actions.push_back(Action::submit_order(order_id(101 + k), limit(11 + k, OrderSide::buy, k + 1.0, 50)));
  }
  b.handle_actions(std::move(actions));
  ASSERT_TRUE(b.update(candles_at(0, 100)));
  const AlgorithmInstanceId stranger = order_id(77);
  // Asks one broker for a sequence of instances, where -1 stands for the unknown one. Taking the
  // broker as a parameter lets the same questions run before and after the move.
  const auto check = [&](BrokerAdapter& broker, const std::vector<int>& asked) {
    for (int k : asked) {
      const AlgorithmInstanceId instance = k < 0 ? stranger : order_id(101 + k);
      SCOPED_TRACE(k);
      const std::vector<Order>& live = broker.live_orders(instance);
      const sdk::quant::AccountView& view = broker.current_account_view(instance);
      if (k < 0) {
        EXPECT_TRUE(live.empty());
        EXPECT_EQ(view, sdk::quant::AccountView::empty());
        continue;
      }
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ(live[0].id, order_id(11 + k));
      // An account asked for another instance's view would give the empty one.
      EXPECT_EQ(view, broker.account_view(instance));
      EXPECT_GT(view.assets, 0.0);
    }
  };
  // The sequences go forwards, backwards, with repeats, and with the unknown instance first or in
  // between. A lookup that starts from its last answer must still be right after a jump or a miss.
  const std::vector<std::vector<int>> orders{{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 2, 0, -1, 3, 1, 1}, {-1, 0, 3, 0}};
  for (const auto& asked : orders) check(b, asked);
  // Anything the lookup remembers must move along with the accounts. A pointer back into the old
  // broker would give wrong answers here.
  BrokerAdapter moved = std::move(b);
  for (const auto& asked : orders) check(moved, asked);
  EXPECT_TRUE(logs->contains("BROKER", log::Level::error,
                             "MultiSimulator: open orders requested for unknown algorithm instance AlgorithmInstanceId("));

  // Initializing again replaces the accounts: instances 101 and 102 now get the answers of an
  // unknown one, and kMe starts without the orders rested earlier.
  ASSERT_TRUE(moved.initialize(BrokerConfig::multi_simulated(spot_config(1000)), world_tickers(), {kMe}, 3, minute(0), order_clock()));
  EXPECT_TRUE(moved.live_orders(order_id(101)).empty());
  EXPECT_EQ(moved.current_account_view(order_id(102)), sdk::quant::AccountView::empty());
  EXPECT_TRUE(moved.live_orders(kMe).empty());
  EXPECT_EQ(moved.current_account_view(kMe), moved.account_view(kMe));
}

}  // namespace
}  // namespace qv::engine::core::broker

namespace qv::engine::core::broker {
namespace {

using namespace testing;
using sdk::quant::OrderSide;

// An instance can cancel or close only its own orders: one naming another instance's order
// reaches only its own account, which does not know the order, and the order stands.
TEST(MultiSimulatorTest, CancelAndCloseOfAnotherInstancesOrderChangeNothing) {
  auto logs = std::make_shared<log::CapturingSink>();
  log::install(logs, log::Level::info);
  BrokerAdapter b = create_broker(BrokerConfig::multi_simulated(spot_config(150)));
  ASSERT_TRUE(b.initialize(BrokerConfig::multi_simulated(spot_config(150)), world_tickers(), {kMe, kOther}, 3, minute(0), order_clock()));
  // Order 5 rests at 50 in kMe's account, and order 6 fills at 100 in kOther's. One order is still
  // live and one already filled when the foreign requests arrive.
  b.handle_actions({Action::submit_order(kMe, limit(5, OrderSide::buy, 1, 50)),
                    Action::submit_order(kOther, market(6, OrderSide::buy, 0.5))});
  ASSERT_TRUE(b.update(candles_at(0, 100)));
  ASSERT_EQ(b.open_orders(kMe).size(), 1u);
  // Emptying the records of the setup step makes the later checks for empty lists speak of the
  // foreign cancel and close requests alone.
  b.take_order_events();
  b.take_fills();

  b.handle_actions({Action::cancel_order(kOther, order_id(5)), Action::close_order(kOther, order_id(5)),
                    Action::close_order(kMe, order_id(6))});
  ASSERT_TRUE(b.update(candles_at(1, 100)));
  const auto mine = b.open_orders(kMe);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, order_id(5));
  EXPECT_EQ(mine[0].status, sdk::quant::OrderStatus::open);
  EXPECT_TRUE(b.take_fills().empty()) << "the other's filled order was not closed either";
  EXPECT_TRUE(b.take_order_events().empty());
  EXPECT_TRUE(logs->contains("BROKER", log::Level::warn, "cannot cancel unknown order " + order_id(5).to_string()));
  EXPECT_TRUE(logs->contains("BROKER", log::Level::warn, "cannot close unknown order " + order_id(6).to_string()));
  // The sink is installed through a free function and outlives this test's scope, so logging is
  // switched off at the end.
  log::install(logs, log::Level::off);
}

}  // namespace
}  // namespace qv::engine::core::broker
