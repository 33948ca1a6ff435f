// FIFO lots, realised profit and round trips.
#include "quarvelline/engine/core/broker/positions.h"

#include <gtest/gtest.h>

namespace qv::engine::core::broker {
namespace {

// Feeds a Positions with buys and sells and checks the lots left open, the realised profit and the
// closed round trips. Every trade reaches apply_fill as two legs, the asset given first and the
// asset received second, along with the order and step it belongs to. Lots are consumed oldest
// first, and a lot used up becomes a round trip. take_round_trips hands those over and empties the
// list, so a later call sees only trips closed since.
const AssetId kQ = *Uuid::parse("00000000-0000-4000-8000-0000000000c0");
const AssetId kA = *Uuid::parse("00000000-0000-4000-8000-0000000000c1");
const OrderId kO1 = *Uuid::parse("00000000-0000-4000-8000-0000000000d1");
const OrderId kO2 = *Uuid::parse("00000000-0000-4000-8000-0000000000d2");

// Holding time is counted in steps, so one fixed instant serves every fill.
TripContext at_step(std::uint64_t step, OrderId order) { return TripContext{kQ, order, step, Instant{}}; }

// Buying `qty` A for `value` of Q, and selling.
void buy(Positions& p, double qty, std::optional<double> value, std::uint64_t step, OrderId order) {
  // Q is also the asset of valuation, so the value doubles as the quantity of Q paid. Without a
  // value that quantity is 0, while the value itself stays empty.
  p.apply_fill(Leg{kQ, value.value_or(0), value}, Leg{kA, qty, value}, kQ, at_step(step, order));
}
void sell(Positions& p, double qty, std::optional<double> value, std::uint64_t step, OrderId order) {
  p.apply_fill(Leg{kA, qty, value}, Leg{kQ, value.value_or(0), value}, kQ, at_step(step, order));
}

TEST(PositionsTest, RoundTripRealisesTheDifference) {
  Positions p;
  buy(p, 1, 100, 1, kO1);
  sell(p, 1, 110, 4, kO2);
  EXPECT_DOUBLE_EQ(p.realized, 10);
  auto trips = p.take_round_trips();
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0].cost, 100);
  EXPECT_EQ(trips[0].proceeds, 110);
  EXPECT_TRUE(trips[0].scored);
  EXPECT_DOUBLE_EQ(trips[0].pnl, 10);
  // Opened at step 1 and closed at step 4: 4 - 1 = 3.
  EXPECT_EQ(trips[0].holding_steps, 3u);
  EXPECT_EQ(trips[0].opened_by, kO1);
  EXPECT_TRUE(p.lots.empty());
  EXPECT_TRUE(p.take_round_trips().empty());
}

// A position that ran out and opens again, for another asset or the same one, starts from a
// lot of its own: nothing of the closed one is left in the lots or in a copy.
TEST(PositionsTest, APositionClosedAndOpenedAgainStartsAfresh) {
  const AssetId kB = *Uuid::parse("00000000-0000-4000-8000-0000000000c2");
  Positions p;
  buy(p, 2, 200, 1, kO1);
  sell(p, 2, 220, 2, kO2);
  ASSERT_TRUE(p.lots.empty());
  // buy() trades only A, so B goes in directly: 50 Q for 5 B.
  p.apply_fill(Leg{kQ, 50, 50}, Leg{kB, 5, 50}, kQ, at_step(3, kO1));
  buy(p, 1, 90, 4, kO2);
  ASSERT_EQ(p.lots.size(), 2u);
  ASSERT_EQ(p.lots.at(kB).size(), 1u);
  EXPECT_DOUBLE_EQ(p.lots.at(kB).front().quantity, 5);
  EXPECT_EQ(p.lots.at(kB).front().opened_step, 3u);
  ASSERT_EQ(p.lots.at(kA).size(), 1u);
  EXPECT_DOUBLE_EQ(p.lots.at(kA).front().quantity, 1);
  EXPECT_EQ(*p.lots.at(kA).front().cost, 90);
  EXPECT_EQ(p.lots.at(kA).front().order, kO2);

  // Running totals outlive a closed position, so they are carried over before comparing. p also
  // still holds its untaken first trip, which equality has to leave out.
  Positions fresh;
  fresh.realized = p.realized;
  fresh.trips_closed = p.trips_closed;
  fresh.apply_fill(Leg{kQ, 50, 50}, Leg{kB, 5, 50}, kQ, at_step(3, kO1));
  buy(fresh, 1, 90, 4, kO2);
  EXPECT_EQ(p, fresh);
  const Positions copy = p;
  EXPECT_EQ(copy, p);
  sell(p, 1, 95, 5, kO1);
  EXPECT_FALSE(p.lots.contains(kA));
  EXPECT_EQ(copy.lots.at(kA).size(), 1u);
}

TEST(PositionsTest, PartialClosesAcrossLotsAndAFlipToShort) {
  Positions p;
  buy(p, 1, 100, 1, kO1);
  buy(p, 1, 120, 2, kO1);
  sell(p, 1.5, 165, 3, kO2);  // 110 a unit
  // The first lot closes whole, 110 - 100 = 10. Half of the second goes for 55 against a cost of
  // 60, a loss of 5, and it stays open, so only one trip is counted.
  EXPECT_EQ(p.trips_closed, 1u);
  ASSERT_EQ(p.lots.at(kA).size(), 1u);
  EXPECT_DOUBLE_EQ(p.lots.at(kA).front().quantity, 0.5);
  EXPECT_DOUBLE_EQ(*p.lots.at(kA).front().cost, 60);
  EXPECT_DOUBLE_EQ(p.realized, 10 - 5);
  p.take_round_trips();

  sell(p, 2, 200, 4, kO2);  // closes 0.5, shorts 1.5 at 100 a unit
  ASSERT_EQ(p.lots.at(kA).size(), 1u);
  // Read through this reference only before the buy below, which closes the lot.
  const Lot& short_lot = p.lots.at(kA).front();
  EXPECT_TRUE(short_lot.short_lot);
  EXPECT_DOUBLE_EQ(short_lot.quantity, 1.5);
  // A short lot's cost is what its sale brought in, 1.5 * 100. In the closed trip that 150 becomes
  // the proceeds and the 120 paid to buy back becomes the cost.
  EXPECT_DOUBLE_EQ(*short_lot.cost, 150);
  buy(p, 1.5, 120, 6, kO1);  // buy back at 80 a unit
  auto trips = p.take_round_trips();
  // First the rest of the second long lot, closed by the flip, then the short.
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_TRUE(trips[1].short_lot);
  EXPECT_DOUBLE_EQ(trips[1].pnl, 30);
  EXPECT_EQ(trips[1].cost, 120);
  EXPECT_EQ(trips[1].proceeds, 150);
}

TEST(PositionsTest, UnpricedSeedsAndTheResidueRule) {
  Positions p;
  p.seed(kA, 2, Instant{});
  p.seed(kA, -1, Instant{});  // not a usable amount: no lot
  EXPECT_TRUE(p.has_unpriced_seeds());
  sell(p, 1, 100, 2, kO2);
  // A seeded lot has no cost to set a sale against, so the sale is counted as unpriced and its
  // trip is not scored.
  EXPECT_EQ(p.unpriced_reductions, 1u);
  EXPECT_FALSE(p.lots.at(kA).front().proceeds);
  sell(p, 1, 100, 3, kO2);
  auto trips = p.take_round_trips();
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_FALSE(trips[0].cost);
  EXPECT_FALSE(trips[0].scored);
  EXPECT_FALSE(trips[0].opened_by);

  // A remainder within 2^-52 of the opened quantity closes the lot.
  Positions q;
  // In doubles 0.3 - 0.1 is 0.19999999999999998, so selling 0.2 overshoots by about 2.8e-17. That
  // is under 0.3 * 2^-52, about 6.7e-17, and must not open a tiny short lot.
  buy(q, 0.3, 30, 1, kO1);
  sell(q, 0.1, 10, 1, kO2);
  sell(q, 0.2, 20, 1, kO2);
  EXPECT_TRUE(q.lots.empty());
  ASSERT_EQ(q.take_round_trips().size(), 1u);

  Positions seeded;
  seeded.seed(kA, 2, Instant{});
  EXPECT_TRUE(seeded.price_seeded(kA, 50));
  // The price is per unit: 2 * 50.
  EXPECT_EQ(seeded.lots.at(kA).front().cost, 100);
  EXPECT_FALSE(seeded.has_unpriced_seeds());
}

}  // namespace
}  // namespace qv::engine::core::broker
