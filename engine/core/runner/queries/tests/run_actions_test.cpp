/*
 * Checks how the rows of an orders journal become order actions and round trips, and how a page of
 * both is written as JSON. Rows built in memory go through write_orders into a file and come back
 * as a table; the fold gathers the rows of an order into one action, and the pairing matches sells
 * against earlier buys, oldest first. The run tests call run_actions instead, which needs the
 * run's info on disk, settles the source's range and cuts the window to it. Further tests hold the
 * fold in several parts against the fold in one, and long JSON pages against their elements
 * written singly.
 */
#include "quarvelline/engine/core/runner/queries/run_actions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/journal/feed_file.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/runner/queries/query_sources.h"
#include "order_parts.h"
#include "support/columnar_test_support.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::core::runner::queries {
namespace {

using testing::uid;
using O = std::optional<std::string>;
using D = std::optional<double>;

// The default margin level of a row; the fold turns it into no margin level at all.
constexpr double kInf = std::numeric_limits<double>::infinity();
const Uuid kAlgo = uid(0x33);
const Uuid kTicker = uid(0x1);  // BTCUSDT: base a2, quote a3
// Which asset a fee is in decides its effect on the pairing: a fee in the base asset of a buy
// lowers the quantity it opens, and a fee in the quote asset of a sell lowers its proceeds.
const Uuid kBase = uid(0xa2);
const Uuid kQuote = uid(0xa3);

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// One orders journal row; the defaults make an open market buy of the fixture instance.
struct Row {
  // Without a default, as each test numbers its own rows. Folding and pairing go by this number,
  // not by the place of the row in the vector.
  std::optional<std::uint64_t> seq;
  std::optional<std::int64_t> time = 0;
  // Rows left at this default belong to one order and fold into one action; a second order needs
  // an id of its own.
  O order = uid(0xc1).to_string();
  O status = "open";
  O side = "buy";
  // A row without a fill price is written with the cause submitted, one with a price as traded,
  // whatever its status says.
  D fill_price, fill_quantity, fee;
  O fee_asset;
  D quantity = 1.0;
  D filled_quantity;
  O algorithm = kAlgo.to_string();
  O ticker = kTicker.to_string();
  D margin_level = kInf;
  O parent;
  std::optional<std::int64_t> deadline;
};

// A fill row: status filled, cause traded.
Row fill(std::uint64_t seq, std::int64_t time, unsigned order, std::string side, double price, double quantity,
         D fee = {}, std::optional<Uuid> fee_asset = {}) {
  Row r;
  r.seq = seq;
  r.time = time;
  r.order = uid(order).to_string();
  r.status = "filled";
  r.side = std::move(side);
  r.fill_price = price;
  r.fill_quantity = quantity;
  r.fee = fee;
  // Without an asset the column stays null even when a fee is given, and the fold then leaves that
  // fee out.
  if (fee_asset) r.fee_asset = fee_asset->to_string();
  r.quantity = quantity;
  // The cumulative quantity is set to this fill's own quantity, so a test that checks it over
  // several fills of one order has to overwrite it.
  r.filled_quantity = quantity;
  return r;
}

// Turns rows into columns. Each vector has to get exactly one entry per row, null or not, or the
// columns would differ in length and values would slip to other rows. The OCO group, limit price
// and trigger price are null throughout, and type, time in force and leverage are constants, so no
// test can vary them through Row.
void write_orders(const std::filesystem::path& path, const std::vector<Row>& rows, bool with_leverage = true) {
  using namespace testing;
  std::vector<std::optional<std::uint64_t>> seq;
  std::vector<std::optional<std::int64_t>> ts, deadline;
  std::vector<O> algorithm, order, parent, oco, status, cause, ticker, side, type, tif, fee_asset;
  std::vector<D> quantity, limit, trigger, fill_price, fill_quantity, fee, filled, leverage, margin;
  for (const auto& r : rows) {
    seq.push_back(r.seq);
    ts.push_back(r.time);
    deadline.push_back(r.deadline);
    algorithm.push_back(r.algorithm);
    order.push_back(r.order);
    parent.push_back(r.parent);
    oco.emplace_back();
    status.push_back(r.status);
    cause.emplace_back(r.fill_price ? "traded" : "submitted");
    ticker.push_back(r.ticker);
    side.push_back(r.side);
    type.emplace_back("market");
    tif.emplace_back("gtc");
    fee_asset.push_back(r.fee_asset);
    quantity.push_back(r.quantity);
    limit.emplace_back();
    trigger.emplace_back();
    fill_price.push_back(r.fill_price);
    fill_quantity.push_back(r.fill_quantity);
    fee.push_back(r.fee);
    filled.push_back(r.filled_quantity);
    // Not 1, so that a leverage read from the column can be told from the 1 that stands in when
    // the column is absent.
    leverage.emplace_back(2.0);
    margin.push_back(r.margin_level);
  }
  std::vector<FixtureColumn> columns = {
      u64("seq", seq),           times("timestamp", ts),        times("deadline", deadline),
      text("algorithm", algorithm), text("order_id", order),    text("parent_id", parent),
      text("oco_group", oco),    text("status", status),        text("cause", cause),
      text("ticker", ticker),    text("side", side),            text("order_type", type),
      f64("quantity", quantity), f64("limit_price", limit),     f64("trigger_price", trigger),
      text("time_in_force", tif), f64("fill_price", fill_price), f64("fill_quantity", fill_quantity),
      f64("fee", fee),           text("fee_asset", fee_asset),  f64("filled_quantity", filled)};
  // Both vectors are filled either way and are left out only here. A table without these two
  // columns still has to fold.
  if (with_leverage) {
    columns.push_back(f64("leverage", leverage));
    columns.push_back(f64("margin_level", margin));
  }
  write_fixture(path, columns);
}

// The scratch directory goes out of scope on return while the table lives on in the caller. The
// reader's result has two layers, an error or an optional table, and both are checked before the
// table is moved out.
journal::Table table_of(const std::vector<Row>& rows, bool with_leverage = true) {
  columnar::testing::ScratchDir dir;
  write_orders(dir / "o.parquet", rows, with_leverage);
  auto table = journal::read_journal(qv::files::real_file_system(), std::vector{dir / "o.parquet"}, true, order_journal_columns());
  if (!table || !*table) ADD_FAILURE() << "fixture journal unreadable";
  return std::move(**table);
}

// From 1,000 seconds before 1970 to 1,000,000 seconds after it, wide enough for the times of the
// sound rows in these tests.
const ActionWindow kAll{at(-1'000'000), at(1'000'000'000)};

// Recording a failure does not end the test, so an empty result is returned in that case and the
// caller's own size checks take over.
RoundTrips pair(const std::vector<Row>& rows, const ActionWindow& window = kAll) {
  auto trips = pair_round_trips(table_of(rows), kAlgo, kTicker, window, testing::test_catalog());
  if (!trips) ADD_FAILURE() << trips.error().fmt();
  return trips ? std::move(*trips) : RoundTrips{};
}

// The worked example: buy 2 at 100 (A, t1), buy 1 at 110 (B, t2), sell 2.5 at 120 (C, t3),
// sell 1 at 90 (D, t4).
std::vector<Row> worked_example(bool fees) {
  // Sells take from the oldest open buy first. C's 2.5 closes A's 2 and takes 0.5 of B; D's 1
  // finds the other 0.5 of B, and its remaining 0.5 has nothing to close, so it stays
  // unattributed.
  return {fill(1, 1000, 0xa, "buy", 100, 2, fees ? D(0.002) : D(), kBase),
          fill(2, 2000, 0xb, "buy", 110, 1, fees ? D(5.0) : D(), uid(0xa4)),  // a third asset changes nothing
          fill(3, 3000, 0xc, "sell", 120, 2.5, fees ? D(0.3) : D(), kQuote),
          fill(4, 4000, 0xd, "sell", 90, 1)};
}

TEST(PairRoundTrips, TheWorkedExample) {
  auto trips = pair(worked_example(false));
  ASSERT_EQ(trips.round_trips.size(), 2u);
  // The members after the times are quantity, cost, proceeds and profit. A costs 2 · 100 = 200 and
  // brings 2 · 120 = 240, a gain of 40. B costs 110 and brings 0.5 · 120 + 0.5 · 90 = 105, a loss
  // of 5, and closes when its last sell does, at 4000.
  const ActionRoundTrip first{uid(0xa), at(1000), at(3000), 2, 200, 240, 40, {{uid(0xc), at(3000), 120, 2}}};
  const ActionRoundTrip second{uid(0xb), at(2000), at(4000), 1, 110, 105, -5,
                               {{uid(0xc), at(3000), 120, 0.5}, {uid(0xd), at(4000), 90, 0.5}}};
  EXPECT_EQ(trips.round_trips[0], first);
  EXPECT_EQ(trips.round_trips[1], second);
  EXPECT_EQ(trips.unattributed_quantity, 0.5);

  // Only round trips opened in the window; the unattributed quantity counts every row.
  auto windowed = pair(worked_example(false), ActionWindow{at(1001), at(2001)});
  ASSERT_EQ(windowed.round_trips.size(), 1u);
  // A, opened at 1000, is outside the window, yet it has to take its share of C before the window
  // is applied. Otherwise C alone would close B at 120 and this round trip would have one closing
  // sell instead of two.
  EXPECT_EQ(windowed.round_trips[0], second);
  EXPECT_EQ(windowed.unattributed_quantity, 0.5);
}

TEST(PairRoundTrips, FeesInTheBaseAndQuoteAssets) {
  auto trips = pair(worked_example(true));
  ASSERT_EQ(trips.round_trips.size(), 2u);
  const auto& a = trips.round_trips[0];
  // A's fee of 0.002 in the base asset leaves 2 - 0.002 = 1.998 to sell, while its cost stays at
  // the full 200.
  EXPECT_EQ(a.quantity, 1.998);
  EXPECT_EQ(a.cost, 200.0);
  // C brings 2.5 · 120 - 0.3 = 299.7 after its fee in the quote asset, shared among the buys it
  // closes by quantity. Multiplying before dividing matters here, as the doubles are compared for
  // equality.
  EXPECT_EQ(a.proceeds, 299.7 * 1.998 / 2.5);
  EXPECT_EQ(a.pnl, a.proceeds - 200.0);
  const auto& b = trips.round_trips[1];
  // B's fee of 5 is in a third asset and touches neither its quantity nor its cost.
  EXPECT_EQ(b.quantity, 1.0);
  EXPECT_EQ(b.cost, 110.0);
  const double taken_by_c = 2.5 - 1.998;
  EXPECT_EQ(b.closed_by[0].quantity, taken_by_c);
  EXPECT_EQ(b.proceeds, 299.7 * taken_by_c / 2.5 + 90.0 * (1.0 - taken_by_c) / 1.0);
  // C takes 1.998 from A and 0.502 from B, so D closes the last 0.498 of B and 0.502 of D is left
  // over. The nested subtraction repeats the rounding of the pairing; a plain 0.502 could differ
  // in the last bit.
  EXPECT_EQ(trips.unattributed_quantity, 1.0 - (1.0 - taken_by_c));
}

TEST(PairRoundTrips, EdgeCases) {
  // A sell that empties a tranche up to 2^-52 of its quantity closes it.
  const double bought = 0.1 + 0.2;
  // In doubles 0.1 + 0.2 is 0.30000000000000004, and taking off 0.1 and then 0.2 leaves about
  // 2.8e-17. That is below 0.3 · 2^-52, about 6.7e-17, so the tranche counts as empty; without the
  // allowance it would stay open.
  auto close = pair({fill(1, 0, 0xa, "buy", 10, bought), fill(2, 1, 0xb, "sell", 10, 0.1), fill(3, 2, 0xc, "sell", 10, 0.2)});
  ASSERT_EQ(close.round_trips.size(), 1u);
  EXPECT_EQ(close.round_trips[0].closed_by.size(), 2u);
  EXPECT_EQ(close.unattributed_quantity, 0.0);

  // A sell before any buy is unattributed; a later buy opens a fresh tranche.
  auto early = pair({fill(1, 0, 0xa, "sell", 10, 1.5), fill(2, 1, 0xb, "buy", 10, 1), fill(3, 2, 0xc, "sell", 12, 1)});
  ASSERT_EQ(early.round_trips.size(), 1u);
  EXPECT_EQ(early.round_trips[0].opened_by, uid(0xb));
  // The early sell is not held against the later buy: the buy at 10 is closed in full by the sell
  // at 12, which gives 2, and the 1.5 sold first stays unattributed.
  EXPECT_EQ(early.round_trips[0].pnl, 2.0);
  EXPECT_EQ(early.unattributed_quantity, 1.5);

  // Fills with unusable prices or quantities, other sides and other instances are not paired.
  journal::testing::LogCapture logs;
  Row foreign = fill(4, 3, 0xf, "buy", 10, 1);
  foreign.algorithm = uid(0x34).to_string();
  // A price of zero, a negative quantity, a NaN price, a buy of another instance and an unknown
  // side open nothing, so the closing sell of 1 finds no tranche and goes wholly into the
  // unattributed quantity.
  auto skipped = pair({fill(1, 0, 0xa, "buy", 0, 1), fill(2, 1, 0xb, "buy", 10, -1),
                       fill(3, 2, 0xc, "buy", std::numeric_limits<double>::quiet_NaN(), 1), foreign,
                       fill(5, 4, 0xd, "short", 10, 1), fill(6, 5, 0xe, "sell", 10, 1)});
  EXPECT_TRUE(skipped.round_trips.empty());
  EXPECT_EQ(skipped.unattributed_quantity, 1.0);
  EXPECT_EQ(logs.count("JOURNAL", log::Level::warn, "has side short; it is not paired."), 1u);

  // A buy whose base-asset fee takes the whole quantity opens nothing.
  auto eaten = pair({fill(1, 0, 0xa, "buy", 10, 1, 1.0, kBase), fill(2, 1, 0xb, "sell", 10, 1)});
  EXPECT_TRUE(eaten.round_trips.empty());
  EXPECT_EQ(eaten.unattributed_quantity, 1.0);

  // A ticker missing from the catalogue: no round trips, nothing unattributed.
  auto missing = pair_round_trips(table_of(worked_example(false)), kAlgo, uid(0x999), kAll, testing::test_catalog());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->round_trips.empty());
  // Paired, these rows would leave 0.5 unattributed; zero shows that the pairing did not run. The
  // unknown ticker is a warning and an empty result, not an error.
  EXPECT_EQ(missing->unattributed_quantity, 0.0);
  EXPECT_EQ(logs.count("JOURNAL", log::Level::warn, "is not in the catalog; its fills cannot be paired"), 1u);
}

// Fills at one price average to that price exactly; (p·q)/q would show 100.20999999999998.
TEST(BuildOrderActions, TheAverageOfFillsAtOnePriceIsThatPrice) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, double>> fills;  // price, quantity
    double want;
  };
  // Two prices give (10 + 12) / 2 = 11. The last case gives (10 · 1 + 12 · 1 + 10 · 2) / 4 = 42 /
  // 4 = 10.5: coming back to the first price must not make the fills count as fills at one price.
  const Case cases[] = {
      {"one fill", {{100.21, 6.703385}}, 100.21},
      {"two fills at one price", {{100.21, 0.3}, {100.21, 0.7}}, 100.21},
      {"two prices", {{10.0, 1.0}, {12.0, 1.0}}, 11.0},
      {"back to the first price", {{10.0, 1.0}, {12.0, 1.0}, {10.0, 2.0}}, 10.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    std::uint64_t seq = 1;
    for (const auto& [price, quantity] : c.fills) {
      rows.push_back(fill(seq, static_cast<std::int64_t>(seq) * 1000, 0xd1, "buy", price, quantity));
      ++seq;
    }
    auto actions = build_order_actions(table_of(rows), kAlgo, kTicker, kAll);
    ASSERT_TRUE(actions) << actions.error().fmt();
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ((*actions)[0].average_fill_price, c.want);
  }
}

// Four rows of one order, one row of a rejected order and one row on another ticker go in, and two
// actions come out, ordered by submission. The rows are reused further down with other windows and
// without the optional columns.
TEST(BuildOrderActions, OneRecordPerOrderFromItsRows) {
  Row open;
  open.seq = 1;
  open.time = 1000;
  open.quantity = 2;
  Row partial = fill(2, 2000, 0xc1, "buy", 10, 1, 0.01, kQuote);
  // fill() marks its row as filled, so a fill that does not complete the order has to be set back.
  partial.status = "partially_filled";
  partial.filled_quantity = 1;
  Row filled = fill(3, 3000, 0xc1, "buy", 12, 1, 0.5, kBase);
  filled.filled_quantity = 2;
  Row fee_free = fill(4, 3000, 0xc1, "buy", 12, 0, 0.7, {});  // a fee without an asset is not counted
  fee_free.status = "filled";
  fee_free.filled_quantity = std::nullopt;  // keeps the last known cumulative quantity
  Row rejected;
  rejected.seq = 0;  // sorts first although its row comes later
  rejected.time = 500;
  rejected.order = uid(0xc2).to_string();
  rejected.status = "rejected";
  rejected.quantity = std::nullopt;
  rejected.margin_level = 3.5;
  Row other_ticker = fill(5, 100, 0xc3, "buy", 1, 1);
  other_ticker.ticker = uid(0x3).to_string();
  other_ticker.status = std::nullopt;  // rows of another ticker are not inspected further

  auto actions = build_order_actions(table_of({open, partial, filled, fee_free, rejected, other_ticker}), kAlgo,
                                     kTicker, kAll);
  ASSERT_TRUE(actions) << actions.error().fmt();
  ASSERT_EQ(actions->size(), 2u);
  const OrderAction& r = (*actions)[0];
  EXPECT_EQ(r.order_id, uid(0xc2));
  // An order whose first row already ends it is submitted and resolved at the same moment, here
  // 500.
  EXPECT_EQ(r.resolved_at, r.submitted_at);
  // A null quantity in the journal becomes NaN in the action and turns into null again in the JSON
  // below.
  EXPECT_TRUE(std::isnan(r.quantity));
  EXPECT_EQ(r.margin_level, 3.5);
  EXPECT_EQ(r.events, 1u);
  const OrderAction& o = (*actions)[1];
  EXPECT_EQ(o.events, 4u);
  // The row with a fill quantity of 0 is counted as a fill, but it has no weight in the average:
  // (10 · 1 + 12 · 1) / 2 = 11.
  EXPECT_EQ(o.fill_count, 3u);
  EXPECT_EQ(o.average_fill_price, 11.0);
  EXPECT_EQ(o.status, "filled");
  EXPECT_EQ(o.cause, "traded");
  // Submission is the time of the order's first row and resolution that of the row which ended it,
  // so the partial fill at 2000 shows in neither.
  EXPECT_EQ(o.submitted_at, at(1000));
  EXPECT_EQ(o.resolved_at, at(3000));
  EXPECT_EQ(o.filled_quantity, 2.0);
  EXPECT_EQ(o.quantity, 2.0);
  EXPECT_EQ(o.leverage, 2.0);
  EXPECT_FALSE(o.margin_level);  // infinite: null
  // One sum for each asset, in the order in which the rows bring them: the quote asset from the
  // second row, the base asset from the third. The 0.7 without an asset is missing.
  EXPECT_EQ(o.fees, (std::vector<AssetAmount>{{kQuote, 0.01}, {kBase, 0.5}}));

  ActionsPage page = actions_page(kAlgo, kTicker, {*actions, {}});
  const std::string json = to_json(page);
  // The page's span runs over submission times, from 500 to 1000, although the second order was
  // resolved only at 3000.
  EXPECT_NE(json.find(R"("from":"1970-01-01T00:00:00.500Z","to":"1970-01-01T00:00:01.000Z")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("quantity":null,"limit_price":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fees":[{"asset":"00000000-0000-4000-8000-0000000000a3","amount":0.01},)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("round_trips":[],"unattributed_quantity":0.0})"), std::string::npos) << json;

  // Without the leverage and margin columns every order has leverage 1 and no margin level.
  auto old = build_order_actions(table_of({open}, /*with_leverage=*/false), kAlgo, kTicker, kAll);
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)[0].leverage, 1.0);
  EXPECT_FALSE((*old)[0].margin_level);

  // Only orders submitted in the window; an order submitted before it is absent even if it filled inside.
  auto windowed = build_order_actions(table_of({open, partial, filled, rejected}), kAlgo, kTicker,
                                      ActionWindow{at(600), at(5000)});
  ASSERT_TRUE(windowed);
  // The window from 600 drops the order rejected at 500 and keeps the one submitted at 1000.
  ASSERT_EQ(windowed->size(), 1u);
  EXPECT_EQ((*windowed)[0].order_id, uid(0xc1));
  auto later = build_order_actions(table_of({open, partial, filled}), kAlgo, kTicker, ActionWindow{at(1500), at(5000)});
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

// The pairing passes over rows of another instance; the fold keeps them. The foreign order is
// therefore among the actions, and the warning is the one sign that it belongs elsewhere.
TEST(BuildOrderActions, ForeignRowsAreFoldedAndReported) {
  Row mine;
  mine.seq = 1;
  Row foreign;
  foreign.seq = 2;
  foreign.order = uid(0xc9).to_string();
  foreign.algorithm = uid(0x34).to_string();
  journal::testing::LogCapture logs;
  auto actions = build_order_actions(table_of({mine, foreign}), kAlgo, kTicker, kAll);
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->size(), 2u);
  EXPECT_EQ(logs.count("JOURNAL", log::Level::warn,
                       "1 journal row(s) name an algorithm instance other than " + kAlgo.to_string()),
            1u);
}

TEST(BuildOrderActions, RefusesMalformedRows) {
  struct Case {
    std::string name;
    Row row;
    std::string error;
  };
  std::vector<Case> cases;
  // Starts from a default row, which folds without error, and lets `edit` spoil one field, so each
  // message can be traced to that field alone.
  const auto add = [&](std::string name, auto edit, std::string error) {
    Row r;
    r.seq = 1;
    edit(r);
    cases.push_back({std::move(name), r, std::move(error)});
  };
  add("null ticker", [](Row& r) { r.ticker = std::nullopt; }, "Runner Validation Error: Journal row 1 has no ticker");
  add("null algorithm", [](Row& r) { r.algorithm = std::nullopt; }, "Runner Validation Error: Journal row 1 has no algorithm");
  add("null timestamp", [](Row& r) { r.time = std::nullopt; }, "Runner Validation Error: Journal row 1 has no timestamp");
  add("null status", [](Row& r) { r.status = std::nullopt; }, "Runner Validation Error: Journal row 1 has no status");
  add("null side", [](Row& r) { r.side = std::nullopt; }, "Runner Validation Error: Journal row 1 has no side");
  add("order not an id", [](Row& r) { r.order = "c1"; },
      "Runner Validation Error: Journal column order_id holds c1, which is not an id");
  add("parent not an id", [](Row& r) { r.parent = "p"; },
      "Runner Validation Error: Journal column parent_id holds p, which is not an id");
  add("fee asset not an id", [](Row& r) { r.fee_asset = "usd"; },
      "Runner Validation Error: Journal column fee_asset holds usd, which is not an id");
  // The message carries the raw number from the journal. As with the bad ids, it names no row,
  // unlike the messages about nulls.
  add("time out of range", [](Row& r) { r.time = INT64_MAX / 100; },
      fmt::format("Runner Validation Error: Journal holds {} as a timestamp, which is out of range", INT64_MAX / 100));
  add("deadline out of range", [](Row& r) { r.deadline = INT64_MIN / 10; },
      fmt::format("Runner Validation Error: Journal holds {} as a timestamp, which is out of range", INT64_MIN / 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sound row of another order goes in front, which puts the spoiled row at position 1; the
    // row number in the messages is this position, counted from 0.
    Row first;
    first.seq = 0;
    first.order = uid(0xc0).to_string();
    auto actions = build_order_actions(table_of({first, c.row}), kAlgo, kTicker, kAll);
    ASSERT_FALSE(actions);
    EXPECT_EQ(actions.error().fmt(), c.error);
  }
  // A missing required column is a data error.
  columnar::testing::ScratchDir dir;
  // A table with nothing but seq still opens as a journal. The refusal comes from the fold, under
  // a different error kind than a bad value gets.
  testing::write_fixture(dir / "o.parquet", {testing::u64("seq", {1})});
  auto table = journal::read_journal(qv::files::real_file_system(), std::vector{dir / "o.parquet"}, true, order_journal_columns());
  ASSERT_TRUE(table && *table);
  auto missing = build_order_actions(**table, kAlgo, kTicker, kAll);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "Data Error: timestamp not found");
}

// Orders interleaved in the journal, each of one to four rows (partial fills, fees in two
// assets, cancellations), submitted out of the order of their first rows, with rows of
// another ticker and of another instance among them, the table's rows not in seq order.
std::vector<Row> interleaved_orders(unsigned orders) {
  // Rows are made in rounds: the first round gives each order its opening row, and later rounds go
  // on with the orders that have rows left. The counts 1, 2, 3 and 4 repeat, so 400 orders give
  // 400 + 300 + 200 + 100 = 1,000 rows, and the rows of one order lie far apart.
  std::vector<Row> rows;
  std::uint64_t seq = 0;
  for (unsigned round = 0; round < 4; ++round) {
    for (unsigned o = 0; o < orders; ++o) {
      const unsigned count = 1 + o % 4;
      if (round >= count) continue;
      Row r;
      if (round == 0) {
        r.quantity = 1.0 + o % 3;
      } else {
        // Sequence, time and order are placeholders, set below for both kinds of row.
        r = fill(0, 0, 0, o % 2 == 0 ? "buy" : "sell", 100.0 + o % 7, 0.5, 0.001 * (o % 5), o % 3 == 0 ? kBase : kQuote);
        r.filled_quantity = 0.5 * round;
        // The last row of an order ends it, as canceled for each fifth order and as filled for the
        // rest. An order with a single row never gets here and stays open.
        r.status = round + 1 == count ? (o % 5 == 0 ? "canceled" : "filled") : "partially_filled";
        r.margin_level = 2.0 + o % 4;
      }
      r.seq = seq++;
      // 7919 leaves 19 when divided by 100 and 19 shares no factor with 100, so a hundred orders
      // in a row get a hundred different times. Among 400 orders each time comes up four times,
      // which makes ties in submission time that each split has to settle alike. Adding the round
      // puts an order's later rows after its first.
      r.time = static_cast<std::int64_t>((o * 7919u) % 100u) * 100 + round;  // orders submitted at one time
      r.order = uid(0x10000 + o).to_string();
      if (o % 11 == 0) r.algorithm = uid(0x34).to_string();
      if (o % 13 == 0) r.ticker = uid(0x3).to_string();
      rows.push_back(std::move(r));
    }
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The fold in parts answers what one fold over all rows does: the same records in the same
// order, the same warning, and of malformed rows the first in the row order.
TEST(BuildOrderActions, PartsFoldAsOne) {
  const auto arena = compute::ComputeArena::create(3);
  const std::vector<Row> rows = interleaved_orders(400);
  // Orders divisible by both 11 and 13, such as 0 and 143, carry the other ticker and are passed
  // over before their instance is looked at, so their rows are not part of the warning's count.
  const auto foreign = std::ranges::count_if(rows, [](const Row& r) {
    return r.ticker == kTicker.to_string() && r.algorithm != kAlgo.to_string();
  });
  ASSERT_GT(foreign, 0);
  const std::string warning =
      fmt::format("{} journal row(s) name an algorithm instance other than {}", foreign, kAlgo.to_string());
  const journal::Table table = table_of(rows);
  for (const ActionWindow& window : {kAll, ActionWindow{at(2000), at(7000)}}) {
    journal::testing::LogCapture logs;
    // One part without an arena is the reference that the other splits are compared with.
    auto whole = detail::build_order_actions_in_parts(table, kAlgo, kTicker, window, 1, nullptr);
    ASSERT_TRUE(whole) << whole.error().fmt();
    EXPECT_GT(whole->size(), 100u);
    // The right order must differ from the order of the ids; if they agreed, parts joined by id
    // would pass unnoticed.
    EXPECT_FALSE(std::ranges::is_sorted(*whole, {}, [](const OrderAction& a) { return a.order_id.to_string(); }));
    for (compute::ComputeArena* on : {static_cast<compute::ComputeArena*>(nullptr), arena.get()}) {
      for (const std::size_t parts : {2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(::testing::Message() << parts << (on != nullptr ? " parts on the arena" : " parts here"));
        auto split = detail::build_order_actions_in_parts(table, kAlgo, kTicker, window, parts, on);
        ASSERT_TRUE(split) << split.error().fmt();
        EXPECT_EQ(*split, *whole);
      }
    }
    // One reference fold and four part counts in two places make 1 + 2 · 4 = 9 folds, each with
    // one warning for the whole table. A warning from each part, or a count for one part alone,
    // would fail here. The narrower window expects the same number, so rows outside the window are
    // counted as well.
    EXPECT_EQ(logs.count("JOURNAL", log::Level::warn, warning), 9u);
  }

  // Rows that fail, by their position in the row order (here the table's): a null ticker, or
  // a parent that is no id on the first row of an order of its own.
  struct Broken {
    // Sequence numbers count up from 0 without gaps, so after the sort below this position is also
    // the row's sequence number.
    std::size_t at;
    bool no_ticker;
  };
  struct Case {
    std::string name;
    std::vector<Broken> broken;
    std::string error;
  };
  // The first two cases put both kinds of failure in either order: the earlier row has to win,
  // whichever check finds it. The third lists row 90 before row 3 and still expects row 3.
  const Case cases[] = {
      {"a parent that is no id, then a null ticker", {{7, false}, {250, true}},
       "Journal column parent_id holds p7, which is not an id"},
      {"a null ticker, then a parent that is no id", {{7, true}, {250, false}}, "Journal row 7 has no ticker"},
      {"two parents that are no ids", {{90, false}, {3, false}}, "Journal column parent_id holds p3, which is not an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> sorted = rows;
    std::ranges::sort(sorted, {}, [](const Row& r) { return *r.seq; });
    for (const Broken& b : c.broken) {
      Row& r = sorted[b.at];
      // The chosen row may be one on the other ticker, which the fold would pass over without
      // finding the fault.
      r.ticker = kTicker.to_string();
      if (b.no_ticker) {
        r.ticker = std::nullopt;
      } else {
        r.parent = fmt::format("p{}", b.at);
        // An id beyond those of the generated orders makes this row the first of its order,
        // wherever in an order's life the chosen row stood.
        r.order = uid(0x20000 + static_cast<unsigned>(b.at)).to_string();
      }
    }
    const journal::Table broken = table_of(sorted);
    for (const std::size_t parts : {1u, 2u, 4u}) {
      SCOPED_TRACE(parts);
      auto folded = detail::build_order_actions_in_parts(broken, kAlgo, kTicker, kAll, parts, arena.get());
      ASSERT_FALSE(folded);
      EXPECT_EQ(folded.error().text(), c.error);
    }
  }
}

TEST(QuerySources, ResolveTheCoarsestFoldableSource) {
  testing::RunSetup setup;
  // The instance reads two hourly sources and a one-minute one on the ticker, and a daily one on
  // another ticker. The two hourly sources are listed with the higher id first, here and in the
  // instance's own list.
  setup.source(0x12, kTicker, sdk::quant::Interval::OneHour, 0, 1)
      .source(0x11, kTicker, sdk::quant::Interval::OneHour, 0, 1)
      .source(0x10, kTicker, sdk::quant::Interval::OneMinute, 0, 1)
      .source(0x13, uid(0x3), sdk::quant::Interval::OneDay, 0, 1)
      .algorithm(0x33, {0x10, 0x12, 0x11, 0x13});
  struct Case {
    sdk::quant::Interval interval;
    unsigned want;
  };
  // A day is 24 whole hours and a week 168, so both fold from the hourly candles; five minutes are
  // shorter than an hour and need the one-minute source. Of the two equal hourly sources the lower
  // id wins, not the first listed. The daily source is never chosen, not even for a week, because
  // it is on another ticker.
  for (const Case& c : {Case{sdk::quant::Interval::OneDay, 0x11}, Case{sdk::quant::Interval::FiveMinutes, 0x10},
                        Case{sdk::quant::Interval::OneHour, 0x11}, Case{sdk::quant::Interval::OneWeek, 0x11}}) {
    SCOPED_TRACE(c.interval.as_str());
    auto source = resolve_query_data_source(setup.runner, kAlgo, kTicker, c.interval);
    ASSERT_TRUE(source) << source.error().fmt();
    EXPECT_EQ(source->id, uid(c.want));
  }
  auto refused = resolve_query_data_source(setup.runner, kAlgo, kTicker, sdk::quant::Interval::OneSecond);
  ASSERT_FALSE(refused);
  // The text lists the interval of each source on the ticker, coarsest first, so 1h appears twice,
  // and the daily source of the other ticker is left out.
  EXPECT_EQ(refused.error().text(),
            fmt::format("Candles at 1s cannot be folded from any interval algorithm instance {} read for ticker {}. It "
                        "read: 1h, 1h, 1m. A requested interval must be a whole number of the source's candles and "
                        "share its boundaries.",
                        kAlgo.to_string(), kTicker.to_string()));
  EXPECT_EQ(resolve_query_data_source(setup.runner, uid(0x99), kTicker, sdk::quant::Interval::OneDay).error().text(),
            "The run has no algorithm instance " + uid(0x99).to_string());
  EXPECT_EQ(resolve_query_data_source(setup.runner, kAlgo, uid(0x7), sdk::quant::Interval::OneDay).error().text(),
            fmt::format("Algorithm instance {} did not read ticker {} in this run", kAlgo.to_string(), uid(0x7).to_string()));
}

class RunActions : public ::testing::Test {
 protected:
  columnar::testing::ScratchDir dir;
  // Takes its path from `dir`, which has to be declared before it.
  RunRef run{dir.path(), uid(0x1), uid(0x2), qv::files::real_file_system()};
  testing::RunSetup setup;
  std::shared_ptr<compute::ComputeArena> arena = compute::ComputeArena::create(2);

  void SetUp() override {
    // The range ends at 10,000 ms, and a window asked for beyond that is cut there.
    setup.source(0x10, kTicker, sdk::quant::Interval::OneHour, 0, 10'000).algorithm(0x33, {0x10});
  }
  // Built from the members of `run`, so what a test writes here is what run_actions finds for this
  // instance.
  std::filesystem::path journal() const {
    return journal::journal_path(journal::algorithm_file_path(run.storage, run.runner, run.run, kAlgo), "orders");
  }
};

TEST_F(RunActions, ReadsTheInstancesJournalOverTheWindow) {
  testing::write_run_info(run.storage, run.runner, run.run, setup);
  write_orders(journal(), worked_example(false));
  auto page = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_TRUE(page) << page.error().fmt();
  // With no window asked for, the source's whole range applies. Each row of the example is an
  // order of its own, hence four actions.
  EXPECT_EQ(page->actions.size(), 4u);
  EXPECT_EQ(page->round_trips.size(), 2u);
  EXPECT_EQ(page->unattributed_quantity, 0.5);
  EXPECT_EQ(page->from, at(1000));
  EXPECT_EQ(page->to, at(4000));

  // The window is cut to the source's range: [2500, 10000), as the debug line writes it.
  journal::testing::LogCapture logs;
  auto windowed = run_actions(run, {kAlgo, kTicker, at(2500), at(50'000)}, testing::test_catalog(), arena.get());
  ASSERT_TRUE(windowed);
  EXPECT_EQ(logs.count("RUNNER", log::Level::debug,
                       fmt::format("reading the orders of algorithm {} on {} over [1970-01-01 00:00:02.500 UTC, "
                                   "1970-01-01 00:00:10 UTC) from 1 journal file(s).",
                                   kAlgo.to_string(), kTicker.to_string())),
            1u);
  // The sells at 3000 and 4000 are in the window. The round trips they close were opened at 1000
  // and 2000, before it, and so are left out.
  EXPECT_EQ(windowed->actions.size(), 2u);
  EXPECT_TRUE(windowed->round_trips.empty());

  // A window that starts at 20,000 has nothing in common with a range that ends at 10,000. The
  // answer is an empty page with null ends, not an error.
  auto empty = run_actions(run, {kAlgo, kTicker, at(20'000), {}}, testing::test_catalog(), arena.get());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->actions.empty());
  EXPECT_FALSE(empty->from);
  EXPECT_EQ(to_json(*empty), fmt::format(R"({{"algorithm_id":"{}","ticker_id":"{}","from":null,"to":null,)"
                                         R"("actions":[],"round_trips":[],"unattributed_quantity":0.0}})",
                                         kAlgo.to_string(), kTicker.to_string()));
}

TEST_F(RunActions, NotFoundsAndRefusals) {
  const std::string run_text = run.run.to_string();
  auto unknown = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Run " + run_text + " of runner " + run.runner.to_string() + " not found");

  testing::write_run_info(run.storage, run.runner, run.run, setup, records::Paused{});
  EXPECT_EQ(run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get()).error().text(),
            "Run " + run_text + " of runner " + run.runner.to_string() +
                " is paused; its orders are not readable until the run finishes");

  testing::write_run_info(run.storage, run.runner, run.run, setup);
  // Unlike the account journal, where a missing file gives an empty page, a missing orders journal
  // is Not Found.
  auto no_journal = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_FALSE(no_journal);
  EXPECT_EQ(no_journal.error().fmt(),
            "Not Found: Run " + run_text + " has no recorded order journal for algorithm " + kAlgo.to_string());

  testing::RunSetup live;
  live.live_source(0x10, kTicker, sdk::quant::Interval::OneMinute).algorithm(0x33, {0x10});
  testing::write_run_info(run.storage, run.runner, run.run, live);
  // There is still no journal at this point, yet the error is about the range: the range is
  // settled before the journal is looked for.
  auto no_range = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_FALSE(no_range);
  EXPECT_EQ(no_range.error().fmt(), fmt::format("Runner Validation Error: Algorithm instance {} read ticker {} over no "
                                                "range in run {}",
                                                kAlgo.to_string(), kTicker.to_string(), run_text));
}

TEST_F(RunActions, AFinishedPaperRunIsReadOverItsRecordedFeed) {
  // A live source has no range in its setup, so the run's span has to come from the candles
  // recorded in its feed.
  testing::RunSetup live;
  live.live_source(0x10, kTicker, sdk::quant::Interval::OneMinute).algorithm(0x33, {0x10});
  testing::write_run_info(run.storage, run.runner, run.run, live);
  write_orders(journal(), worked_example(false));
  // The feed recorded candles opening at 500 and 2500: the orders from 1000 to 2999 count.
  testing::write_fixture(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)),
                         {testing::times("open_time", {500, 2500}), testing::times("close_time", {1499, 2999})});
  // The span runs from the first open at 500 to the last close at 2999. The buys at 1000 and 2000
  // fall inside; the sell at 3000 just misses it, and so does the one at 4000.
  auto page = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(page->actions.size(), 2u);
  EXPECT_EQ(page->from, at(1000));

  std::filesystem::remove(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)));
  // An open_time column of text makes the feed unreadable. This has to surface as a read error,
  // not as a run without a range.
  testing::write_fixture(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)),
                         {testing::text("open_time", {"x"})});
  auto broken = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog(), arena.get());
  ASSERT_FALSE(broken);
  // Only the start of the message is compared, as the rest names a path in the scratch directory.
  EXPECT_TRUE(broken.error().fmt().starts_with("IO Error: Failed to read the span of the feed recorded at "))
      << broken.error().fmt();
}

// Every member of an action and of a round trip, with the texts, numbers and times that have
// forms of their own (escapes, stray bytes, NaN and infinities, exponents, negative zero, sub-
// millisecond parts, times before 1970), written exactly as the reply has always carried them.
TEST(ActionsPageJson, WritesEveryMemberExactly) {
  // Microseconds give the times a part below the millisecond, which the reply has to cut off:
  // 123,456 µs past the second is written as .123.
  const auto at_us = [](std::int64_t us) { return Instant(std::chrono::microseconds(us)); };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  ActionsPage page;
  page.algorithm_id = uid(0x33);
  page.ticker_id = uid(0x44);
  OrderAction a;
  a.order_id = uid(0xc1);
  a.parent_id = uid(0xc0);
  a.oco_group = uid(0xd0);
  a.submitted_at = at_us(1'700'000'000'123'456);
  a.resolved_at = at_us(1'700'000'060'000'999);
  a.status = "partially_filled";
  a.cause = "traded \"quoted\"\n";
  a.ticker = page.ticker_id;
  a.side = "buy";
  a.order_type = "stop_limit";
  a.quantity = 2.5;
  a.limit_price = 101.25;
  // Written as 1e-7 and, for the average price below, 1e17, while the margin level 12345678.0
  // stays in plain digits and keeps its .0.
  a.trigger_price = 1e-7;
  a.time_in_force = "gtd";
  // One microsecond before midnight at the start of 31 December 1969. Times are cut downwards, to
  // 1969-12-30T23:59:59.999Z; cutting towards zero would give the next day.
  a.deadline = at_us(-86'400'000'001);
  a.filled_quantity = 1.0 / 3.0;
  a.average_fill_price = 1e17;
  a.fees = {{uid(0xa3), 0.01}, {uid(0xa4), -0.0}};
  a.fill_count = 3;
  a.leverage = 1.0;
  a.margin_level = 12345678.0;
  a.events = 4;
  OrderAction b;
  b.order_id = uid(0xc2);
  b.submitted_at = at_us(0);
  b.status = "rejected";
  // The two bytes after the r are a valid é and pass through, while the lone last byte is not
  // valid UTF-8 and comes out as the replacement character.
  b.cause = "r\xc3\xa9jet\xff";
  b.ticker = page.ticker_id;
  b.side = "sell";
  b.order_type = "market";
  b.quantity = kNaN;
  b.time_in_force = "gtc";
  b.leverage = 3.0;
  b.events = 1;
  page.actions = {a, b};
  ActionRoundTrip t;
  t.opened_by = uid(0xc1);
  t.opened_at = at_us(1'700'000'000'123'456);
  t.closed_at = at_us(7'258'118'400'000'500);
  // The sum is 0.30000000000000004 as a double and has to be written with all its digits, not
  // rounded to 0.3.
  t.quantity = 0.1 + 0.2;
  t.cost = 250.0;
  t.proceeds = 255.125;
  t.pnl = 5.125;
  t.closed_by = {{uid(0xc5), at_us(1'700'000'100'000'000), 102.0, 0.1},
                 {uid(0xc6), at_us(1'700'000'200'000'000), 103.5, 0.2}};
  ActionRoundTrip u;
  u.opened_by = uid(0xc7);
  u.opened_at = at_us(5);
  u.closed_at = at_us(6);
  u.quantity = 1;
  // JSON has no infinity, so this cost and the negative infinite profit below are both written as
  // null, as is the NaN quantity above.
  u.cost = kInf;
  u.proceeds = 0;
  u.pnl = -kInf;
  page.round_trips = {t, u};
  page.unattributed_quantity = 0.75;
  // The start lies after the end here. The writer puts out both as they are set and does not order
  // them.
  page.from = a.submitted_at;
  page.to = b.submitted_at;
  // The pieces are cut at an even length without regard to members and join into one line without
  // blanks between members. An edit that adds or drops a character at a seam breaks the
  // comparison.
  const std::string want =
      R"~({"algorithm_id":"00000000-0000-4000-8000-000000000033","ticker_id":"00000000-0000-4000-8000-0000)~"
      R"~(00000044","from":"2023-11-14T22:13:20.123Z","to":"1970-01-01T00:00:00.000Z","actions":[{"order_i)~"
      R"~(d":"00000000-0000-4000-8000-0000000000c1","parent_id":"00000000-0000-4000-8000-0000000000c0","oc)~"
      R"~(o_group":"00000000-0000-4000-8000-0000000000d0","submitted_at":"2023-11-14T22:13:20.123Z","resol)~"
      R"~(ved_at":"2023-11-14T22:14:20.000Z","status":"partially_filled","cause":"traded \"quoted\"\n","ti)~"
      R"~(cker":"00000000-0000-4000-8000-000000000044","side":"buy","order_type":"stop_limit","quantity":2)~"
      R"~(.5,"limit_price":101.25,"trigger_price":1e-7,"time_in_force":"gtd","deadline":"1969-12-30T23:59:)~"
      R"~(59.999Z","filled_quantity":0.3333333333333333,"average_fill_price":1e17,"fees":[{"asset":"000000)~"
      R"~(00-0000-4000-8000-0000000000a3","amount":0.01},{"asset":"00000000-0000-4000-8000-0000000000a4",")~"
      R"~(amount":-0.0}],"fill_count":3,"leverage":1.0,"margin_level":12345678.0,"events":4},{"order_id":")~"
      R"~(00000000-0000-4000-8000-0000000000c2","parent_id":null,"oco_group":null,"submitted_at":"1970-01-)~"
      R"~(01T00:00:00.000Z","resolved_at":null,"status":"rejected","cause":"réjet�","ticker":"00000000-000)~"
      R"~(0-4000-8000-000000000044","side":"sell","order_type":"market","quantity":null,"limit_price":null)~"
      R"~(,"trigger_price":null,"time_in_force":"gtc","deadline":null,"filled_quantity":0.0,"average_fill_)~"
      R"~(price":null,"fees":[],"fill_count":0,"leverage":3.0,"margin_level":null,"events":1}],"round_trip)~"
      R"~(s":[{"opened_by":"00000000-0000-4000-8000-0000000000c1","opened_at":"2023-11-14T22:13:20.123Z",")~"
      R"~(closed_at":"2200-01-01T00:00:00.000Z","quantity":0.30000000000000004,"cost":250.0,"proceeds":255)~"
      R"~(.125,"pnl":5.125,"closed_by":[{"order_id":"00000000-0000-4000-8000-0000000000c5","at":"2023-11-1)~"
      R"~(4T22:15:00.000Z","price":102.0,"quantity":0.1},{"order_id":"00000000-0000-4000-8000-0000000000c6)~"
      R"~(","at":"2023-11-14T22:16:40.000Z","price":103.5,"quantity":0.2}]},{"opened_by":"00000000-0000-40)~"
      R"~(00-8000-0000000000c7","opened_at":"1970-01-01T00:00:00.000Z","closed_at":"1970-01-01T00:00:00.00)~"
      R"~(0Z","quantity":1.0,"cost":null,"proceeds":0.0,"pnl":null,"closed_by":[]}],"unattributed_quantity)~"
      R"~(":0.75})~";
  EXPECT_EQ(to_json(page), want);
}

// A long page (more than one growth of its room, elements of every length, as many actions
// as round trips or far more of one than of the other) is the text of its elements written
// one at a time: each in its place, the members around the arrays.
TEST(ActionsPageJson, ALongPageIsTheTextOfItsElementsInOrder) {
  const auto arena = compute::ComputeArena::create(3);
  // Gets the text of one element by writing a page that holds just that element and cutting out
  // what stands between the array's opening bracket and the closing bracket before the member
  // `next`. The arrays inside an element, such as the fees, do not end the cut early, since `next`
  // does not follow them.
  const auto element = [](const ActionsPage& one, std::string_view array, std::string_view next) {
    const std::string text = to_json(one);
    const std::string open = fmt::format("\"{}\":[", array);
    const std::size_t from = text.find(open) + open.size();
    const std::size_t to = text.find(fmt::format("],\"{}\"", next), from);
    return text.substr(from, to - from);
  };
  struct Case {
    std::size_t actions;
    std::size_t trips;
  };
  // Two sizes next to each other, larger ones, and pages where one array is empty or far shorter
  // than the other. A page without actions also has null ends.
  for (const Case& c : {Case{8'191, 8'191}, Case{8'192, 8'192}, Case{20'003, 20'003}, Case{20'003, 0},
                        Case{0, 20'003}, Case{20'003, 3}, Case{5, 17'000}}) {
    SCOPED_TRACE(::testing::Message() << c.actions << " actions, " << c.trips << " round trips");
    ActionsPage page;
    page.algorithm_id = kAlgo;
    page.ticker_id = kTicker;
    std::string actions;
    std::string trips;
    for (std::size_t i = 0; i < std::max(c.actions, c.trips); ++i) {
      OrderAction a;
      a.order_id = uid(static_cast<unsigned>(0x10000 + i));
      a.submitted_at = at(static_cast<std::int64_t>(i) * 60'000 + 7);
      a.status = i % 3 == 0 ? "open" : "filled";
      a.cause = "traded";
      a.ticker = kTicker;
      a.side = i % 2 == 0 ? "buy" : "sell";
      a.order_type = "limit";
      // Dividing by 7 gives numbers of very different lengths, from 0.0 up to long fractions, so
      // the elements do not share a size.
      a.quantity = static_cast<double>(i) / 7.0;
      a.limit_price = 100.0 + static_cast<double>(i % 97);
      a.time_in_force = "gtc";
      a.fees = {{kQuote, 0.001 * static_cast<double>(i)}};
      a.events = i;
      ActionRoundTrip t;
      t.opened_by = a.order_id;
      t.opened_at = a.submitted_at;
      t.closed_at = at(static_cast<std::int64_t>(i) * 60'000 + 30'000);
      t.quantity = a.quantity;
      t.pnl = -static_cast<double>(i);
      t.closed_by = {{a.order_id, t.closed_at, 1.5, a.quantity}};
      ActionsPage one;
      one.algorithm_id = kAlgo;
      one.ticker_id = kTicker;
      one.actions = {a};
      one.round_trips = {t};
      if (i < c.actions) {
        // The comma goes before each element but the first, so an array of one element or none has
        // no comma.
        if (i != 0) actions += ',';
        actions += element(one, "actions", "round_trips");
        // Moved from only now: `one` and the round trip already hold the copies they need, and `a`
        // is not read again in this pass.
        page.actions.push_back(std::move(a));
      }
      if (i < c.trips) {
        if (i != 0) trips += ',';
        trips += element(one, "round_trips", "unattributed_quantity");
        page.round_trips.push_back(std::move(t));
      }
    }
    const auto time_of = [](const std::optional<Instant>& at) {
      return at ? fmt::format("\"{}\"", time_text::format_rfc3339(*at, time_text::Fraction::millis))
                : std::string("null");
    };
    // The span comes from the actions alone; a page with nothing but round trips keeps both ends
    // null.
    if (!page.actions.empty()) {
      page.from = page.actions.front().submitted_at;
      page.to = page.actions.back().submitted_at;
    }
    page.unattributed_quantity = 2.5;
    // Doubled braces stand for single ones in the format text; the single pairs take the arguments
    // in order.
    const std::string want = fmt::format(
        R"({{"algorithm_id":"{}","ticker_id":"{}","from":{},"to":{},"actions":[{}],)"
        R"("round_trips":[{}],"unattributed_quantity":2.5}})",
        kAlgo.to_string(), kTicker.to_string(), time_of(page.from), time_of(page.to), actions, trips);
    EXPECT_EQ(to_json(page), want);
    // Writing on the arena has to give the same bytes as writing without it.
    EXPECT_EQ(to_json(page, arena.get()), want);
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::queries
