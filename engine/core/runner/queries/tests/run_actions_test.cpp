#include "quarvelline/engine/core/runner/queries/run_actions.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/feed_record.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/runner/queries/query_sources.h"
#include "support/columnar_test_support.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::queries {
namespace {

using testing::uid;
using O = std::optional<std::string>;
using D = std::optional<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
const Uuid kAlgo = uid(0x33);
const Uuid kTicker = uid(0x1);  // BTCUSDT: base a2, quote a3
const Uuid kBase = uid(0xa2);
const Uuid kQuote = uid(0xa3);

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// One orders journal row; the defaults make an open market buy of the fixture instance.
struct Row {
  std::optional<std::uint64_t> seq;
  std::optional<std::int64_t> time = 0;
  O order = uid(0xc1).to_string();
  O status = "open";
  O side = "buy";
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
  if (fee_asset) r.fee_asset = fee_asset->to_string();
  r.quantity = quantity;
  r.filled_quantity = quantity;
  return r;
}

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
  if (with_leverage) {
    columns.push_back(f64("leverage", leverage));
    columns.push_back(f64("margin_level", margin));
  }
  write_fixture(path, columns);
}

journal::Table table_of(const std::vector<Row>& rows, bool with_leverage = true) {
  columnar::testing::ScratchDir dir;
  write_orders(dir / "o.parquet", rows, with_leverage);
  auto table = journal::read_journal(std::vector{dir / "o.parquet"}, true, order_journal_columns());
  if (!table || !*table) ADD_FAILURE() << "fixture journal unreadable";
  return std::move(**table);
}

const ActionWindow kAll{at(-1'000'000), at(1'000'000'000)};

RoundTrips pair(const std::vector<Row>& rows, const ActionWindow& window = kAll) {
  auto trips = pair_round_trips(table_of(rows), kAlgo, kTicker, window, testing::test_catalog());
  if (!trips) ADD_FAILURE() << trips.error().fmt();
  return trips ? std::move(*trips) : RoundTrips{};
}

// The worked example: buy 2 at 100 (A, t1), buy 1 at 110 (B, t2), sell 2.5 at 120 (C, t3),
// sell 1 at 90 (D, t4).
std::vector<Row> worked_example(bool fees) {
  return {fill(1, 1000, 0xa, "buy", 100, 2, fees ? D(0.002) : D(), kBase),
          fill(2, 2000, 0xb, "buy", 110, 1, fees ? D(5.0) : D(), uid(0xa4)),  // a third asset changes nothing
          fill(3, 3000, 0xc, "sell", 120, 2.5, fees ? D(0.3) : D(), kQuote),
          fill(4, 4000, 0xd, "sell", 90, 1)};
}

TEST(PairRoundTrips, TheWorkedExample) {
  auto trips = pair(worked_example(false));
  ASSERT_EQ(trips.round_trips.size(), 2u);
  const ActionRoundTrip first{uid(0xa), at(1000), at(3000), 2, 200, 240, 40, {{uid(0xc), at(3000), 120, 2}}};
  const ActionRoundTrip second{uid(0xb), at(2000), at(4000), 1, 110, 105, -5,
                               {{uid(0xc), at(3000), 120, 0.5}, {uid(0xd), at(4000), 90, 0.5}}};
  EXPECT_EQ(trips.round_trips[0], first);
  EXPECT_EQ(trips.round_trips[1], second);
  EXPECT_EQ(trips.unattributed_quantity, 0.5);

  // Only round trips opened in the window; the unattributed quantity counts every row.
  auto windowed = pair(worked_example(false), ActionWindow{at(1001), at(2001)});
  ASSERT_EQ(windowed.round_trips.size(), 1u);
  EXPECT_EQ(windowed.round_trips[0], second);
  EXPECT_EQ(windowed.unattributed_quantity, 0.5);
}

TEST(PairRoundTrips, FeesInTheBaseAndQuoteAssets) {
  auto trips = pair(worked_example(true));
  ASSERT_EQ(trips.round_trips.size(), 2u);
  const auto& a = trips.round_trips[0];
  EXPECT_EQ(a.quantity, 1.998);
  EXPECT_EQ(a.cost, 200.0);
  EXPECT_EQ(a.proceeds, 299.7 * 1.998 / 2.5);
  EXPECT_EQ(a.pnl, a.proceeds - 200.0);
  const auto& b = trips.round_trips[1];
  EXPECT_EQ(b.quantity, 1.0);
  EXPECT_EQ(b.cost, 110.0);
  const double taken_by_c = 2.5 - 1.998;
  EXPECT_EQ(b.closed_by[0].quantity, taken_by_c);
  EXPECT_EQ(b.proceeds, 299.7 * taken_by_c / 2.5 + 90.0 * (1.0 - taken_by_c) / 1.0);
  EXPECT_EQ(trips.unattributed_quantity, 1.0 - (1.0 - taken_by_c));
}

TEST(PairRoundTrips, EdgeCases) {
  // A sell that empties a tranche up to 2^-52 of its quantity closes it.
  const double bought = 0.1 + 0.2;
  auto close = pair({fill(1, 0, 0xa, "buy", 10, bought), fill(2, 1, 0xb, "sell", 10, 0.1), fill(3, 2, 0xc, "sell", 10, 0.2)});
  ASSERT_EQ(close.round_trips.size(), 1u);
  EXPECT_EQ(close.round_trips[0].closed_by.size(), 2u);
  EXPECT_EQ(close.unattributed_quantity, 0.0);

  // A sell before any buy is unattributed; a later buy opens a fresh tranche.
  auto early = pair({fill(1, 0, 0xa, "sell", 10, 1.5), fill(2, 1, 0xb, "buy", 10, 1), fill(3, 2, 0xc, "sell", 12, 1)});
  ASSERT_EQ(early.round_trips.size(), 1u);
  EXPECT_EQ(early.round_trips[0].opened_by, uid(0xb));
  EXPECT_EQ(early.round_trips[0].pnl, 2.0);
  EXPECT_EQ(early.unattributed_quantity, 1.5);

  // Fills with unusable prices or quantities, other sides and other instances are not paired.
  journal::testing::LogCapture logs;
  Row foreign = fill(4, 3, 0xf, "buy", 10, 1);
  foreign.algorithm = uid(0x34).to_string();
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
  EXPECT_EQ(missing->unattributed_quantity, 0.0);
  EXPECT_EQ(logs.count("JOURNAL", log::Level::warn, "is not in the catalog; its fills cannot be paired"), 1u);
}

TEST(BuildOrderActions, OneRecordPerOrderFromItsRows) {
  Row open;
  open.seq = 1;
  open.time = 1000;
  open.quantity = 2;
  Row partial = fill(2, 2000, 0xc1, "buy", 10, 1, 0.01, kQuote);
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
  EXPECT_EQ(r.resolved_at, r.submitted_at);
  EXPECT_TRUE(std::isnan(r.quantity));
  EXPECT_EQ(r.margin_level, 3.5);
  EXPECT_EQ(r.events, 1u);
  const OrderAction& o = (*actions)[1];
  EXPECT_EQ(o.events, 4u);
  EXPECT_EQ(o.fill_count, 3u);
  EXPECT_EQ(o.average_fill_price, 11.0);
  EXPECT_EQ(o.status, "filled");
  EXPECT_EQ(o.cause, "traded");
  EXPECT_EQ(o.submitted_at, at(1000));
  EXPECT_EQ(o.resolved_at, at(3000));
  EXPECT_EQ(o.filled_quantity, 2.0);
  EXPECT_EQ(o.quantity, 2.0);
  EXPECT_EQ(o.leverage, 2.0);
  EXPECT_FALSE(o.margin_level);  // infinite: null
  EXPECT_EQ(o.fees, (std::vector<AssetAmount>{{kQuote, 0.01}, {kBase, 0.5}}));

  ActionsPage page = actions_page(kAlgo, kTicker, {*actions, {}});
  const std::string json = to_json(page);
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
  ASSERT_EQ(windowed->size(), 1u);
  EXPECT_EQ((*windowed)[0].order_id, uid(0xc1));
  auto later = build_order_actions(table_of({open, partial, filled}), kAlgo, kTicker, ActionWindow{at(1500), at(5000)});
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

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
  add("time out of range", [](Row& r) { r.time = INT64_MAX / 100; },
      fmt::format("Runner Validation Error: Journal holds {} as a timestamp, which is out of range", INT64_MAX / 100));
  add("deadline out of range", [](Row& r) { r.deadline = INT64_MIN / 10; },
      fmt::format("Runner Validation Error: Journal holds {} as a timestamp, which is out of range", INT64_MIN / 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row first;
    first.seq = 0;
    first.order = uid(0xc0).to_string();
    auto actions = build_order_actions(table_of({first, c.row}), kAlgo, kTicker, kAll);
    ASSERT_FALSE(actions);
    EXPECT_EQ(actions.error().fmt(), c.error);
  }
  // A missing required column is a data error.
  columnar::testing::ScratchDir dir;
  testing::write_fixture(dir / "o.parquet", {testing::u64("seq", {1})});
  auto table = journal::read_journal(std::vector{dir / "o.parquet"}, true, order_journal_columns());
  ASSERT_TRUE(table && *table);
  auto missing = build_order_actions(**table, kAlgo, kTicker, kAll);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "Data Error: timestamp not found");
}

TEST(QuerySources, ResolveTheCoarsestFoldableSource) {
  testing::RunSetup setup;
  setup.source(0x12, kTicker, quant::Interval::OneHour, 0, 1)
      .source(0x11, kTicker, quant::Interval::OneHour, 0, 1)
      .source(0x10, kTicker, quant::Interval::OneMinute, 0, 1)
      .source(0x13, uid(0x3), quant::Interval::OneDay, 0, 1)
      .algorithm(0x33, {0x10, 0x12, 0x11, 0x13});
  struct Case {
    quant::Interval interval;
    unsigned want;
  };
  for (const Case& c : {Case{quant::Interval::OneDay, 0x11}, Case{quant::Interval::FiveMinutes, 0x10},
                        Case{quant::Interval::OneHour, 0x11}, Case{quant::Interval::OneWeek, 0x11}}) {
    SCOPED_TRACE(c.interval.as_str());
    auto source = resolve_query_data_source(setup.runner, kAlgo, kTicker, c.interval);
    ASSERT_TRUE(source) << source.error().fmt();
    EXPECT_EQ(source->id, uid(c.want));
  }
  auto refused = resolve_query_data_source(setup.runner, kAlgo, kTicker, quant::Interval::OneSecond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Candles at 1s cannot be folded from any interval algorithm instance {} read for ticker {}. It "
                        "read: 1h, 1h, 1m. A requested interval must be a whole number of the source's candles and "
                        "share its boundaries.",
                        kAlgo.to_string(), kTicker.to_string()));
  EXPECT_EQ(resolve_query_data_source(setup.runner, uid(0x99), kTicker, quant::Interval::OneDay).error().text(),
            "The run has no algorithm instance " + uid(0x99).to_string());
  EXPECT_EQ(resolve_query_data_source(setup.runner, kAlgo, uid(0x7), quant::Interval::OneDay).error().text(),
            fmt::format("Algorithm instance {} did not read ticker {} in this run", kAlgo.to_string(), uid(0x7).to_string()));
}

class RunActions : public ::testing::Test {
 protected:
  columnar::testing::ScratchDir dir;
  RunRef run{dir.path(), uid(0x1), uid(0x2)};
  testing::RunSetup setup;

  void SetUp() override {
    setup.source(0x10, kTicker, quant::Interval::OneHour, 0, 10'000).algorithm(0x33, {0x10});
  }
  std::filesystem::path journal() const {
    return journal::journal_path(journal::algorithm_file_path(run.storage, run.runner, run.run, kAlgo), "orders");
  }
};

TEST_F(RunActions, ReadsTheInstancesJournalOverTheWindow) {
  testing::write_run_info(run.storage, run.runner, run.run, setup);
  write_orders(journal(), worked_example(false));
  auto page = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(page->actions.size(), 4u);
  EXPECT_EQ(page->round_trips.size(), 2u);
  EXPECT_EQ(page->unattributed_quantity, 0.5);
  EXPECT_EQ(page->from, at(1000));
  EXPECT_EQ(page->to, at(4000));

  // The window is cut to the source's range: [2500, 10000), as the debug line writes it.
  journal::testing::LogCapture logs;
  auto windowed = run_actions(run, {kAlgo, kTicker, at(2500), at(50'000)}, testing::test_catalog());
  ASSERT_TRUE(windowed);
  EXPECT_EQ(logs.count("RUNNER", log::Level::debug,
                       fmt::format("reading the orders of algorithm {} on {} over [1970-01-01 00:00:02.500 UTC, "
                                   "1970-01-01 00:00:10 UTC) from 1 journal file(s).",
                                   kAlgo.to_string(), kTicker.to_string())),
            1u);
  EXPECT_EQ(windowed->actions.size(), 2u);
  EXPECT_TRUE(windowed->round_trips.empty());

  auto empty = run_actions(run, {kAlgo, kTicker, at(20'000), {}}, testing::test_catalog());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->actions.empty());
  EXPECT_FALSE(empty->from);
  EXPECT_EQ(to_json(*empty), fmt::format(R"({{"algorithm_id":"{}","ticker_id":"{}","from":null,"to":null,)"
                                         R"("actions":[],"round_trips":[],"unattributed_quantity":0.0}})",
                                         kAlgo.to_string(), kTicker.to_string()));
}

TEST_F(RunActions, NotFoundsAndRefusals) {
  const std::string run_text = run.run.to_string();
  auto unknown = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Run " + run_text + " of runner " + run.runner.to_string() + " not found");

  testing::write_run_info(run.storage, run.runner, run.run, setup, runner::Paused{});
  EXPECT_EQ(run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog()).error().text(),
            "Run " + run_text + " of runner " + run.runner.to_string() +
                " is paused; its orders are not readable until the run finishes");

  testing::write_run_info(run.storage, run.runner, run.run, setup);
  auto no_journal = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_FALSE(no_journal);
  EXPECT_EQ(no_journal.error().fmt(),
            "Not Found: Run " + run_text + " has no recorded order journal for algorithm " + kAlgo.to_string());

  testing::RunSetup live;
  live.live_source(0x10, kTicker, quant::Interval::OneMinute).algorithm(0x33, {0x10});
  testing::write_run_info(run.storage, run.runner, run.run, live);
  auto no_range = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_FALSE(no_range);
  EXPECT_EQ(no_range.error().fmt(), fmt::format("Runner Validation Error: Algorithm instance {} read ticker {} over no "
                                                "range in run {}",
                                                kAlgo.to_string(), kTicker.to_string(), run_text));
}

TEST_F(RunActions, AFinishedPaperRunIsReadOverItsRecordedFeed) {
  testing::RunSetup live;
  live.live_source(0x10, kTicker, quant::Interval::OneMinute).algorithm(0x33, {0x10});
  testing::write_run_info(run.storage, run.runner, run.run, live);
  write_orders(journal(), worked_example(false));
  // The feed recorded candles opening at 500 and 2500: the orders from 1000 to 2999 count.
  testing::write_fixture(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)),
                         {testing::times("open_time", {500, 2500}), testing::times("close_time", {1499, 2999})});
  auto page = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(page->actions.size(), 2u);
  EXPECT_EQ(page->from, at(1000));

  std::filesystem::remove(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)));
  testing::write_fixture(journal::feed_file_path(run.storage, run.runner, run.run, testing::uid(0x10)),
                         {testing::text("open_time", {"x"})});
  auto broken = run_actions(run, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().fmt().starts_with("IO Error: Failed to read the span of the feed recorded at "))
      << broken.error().fmt();
}

}  // namespace
}  // namespace qv::engine::queries
