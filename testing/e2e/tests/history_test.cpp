// A finished run's history as a client reads it over HTTP: its summary, candles, orders,
// account events and performance curve, each checked against what the run itself stored
// (results.json, info.json and the merged Parquet journals, read with DuckDB) and against the
// candles the suite generated.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

// Every test gets its own finished run, since SetUp builds it anew, and from there on only reads.
// SetUp leaves the ids and the two stored records that the helpers below build on, so the helpers
// mean nothing before it has ended. When an assertion in SetUp fails, GoogleTest skips the test's
// body, so the bodies may rely on a completed run.
class History : public EngineTest {
 protected:
  // One month of candles, one finished run of the crossover over it.
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // set-up has to be checked for here before going on.
    if (HasFatalFailure()) return;
    start_engine();
    series_ = write_btc_months(1);
    runner_ = create_runner(series_, "History");
    ASSERT_FALSE(runner_.empty());
    // Subscribed before the start is posted, so that no message of the run can pass before
    // somebody listens.
    auto socket = subscribe(setup_.port, token(), {runner_});
    ASSERT_NE(socket, nullptr);
    const Reply started = client().post("/v1/runner/" + runner_ + "/operate", "\"start\"");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto run = follow_run(*socket, runner_);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->state, "ready");
    run_ = run->run_id;
    // Both records are read only after the run was followed to its end, so they are the final
    // ones.
    info_ = read_record(run_folder(runner_, run_) / "info.json");
    results_ = read_record(run_folder(runner_, run_) / "results.json");
    ASSERT_TRUE(info_.is_object());
    ASSERT_TRUE(results_.is_object());
    const json::Value& algorithms = member(member(info_, "runner"), "algorithms");
    // The results and the journals are keyed by the instance's id, which is the member name in
    // this object. Exactly one member makes begin() both valid and unambiguous.
    ASSERT_EQ(algorithms.as_object().size(), 1U);
    instance_ = algorithms.as_object().begin()->name;
  }

  // The tail carries its own leading slash, as in "/data?..."; without a tail this is the route of
  // the run itself.
  std::string run_route(std::string_view tail = {}) const {
    return "/v1/runner/" + runner_ + "/run/" + run_ + std::string(tail);
  }
  // The kind carries its own leading dot: ".orders" names the instance's order journal, and an
  // empty kind names the timeline, the instance's id followed directly by ".parquet".
  std::string table(std::string_view kind) const {
    return (run_folder(runner_, run_) / (instance_ + std::string(kind) + ".parquet")).string();
  }
  // Rows come back as an array of arrays, one value for each selected column. A fatal assertion
  // cannot be used in a function that returns a value, so a failed query is recorded as a failure
  // and yields a default value; callers check for an array before they index.
  json::Value query(const std::string& sql) const {
    auto rows = query_tables(sql);
    if (!rows) {
      ADD_FAILURE() << rows.error().message();
      return json::Value();
    }
    return *rows;
  }
  const json::Value& figures() const { return member(member(results_, "algorithms"), instance_); }

  // Kept so that a test can generate the very same candles again and compare them with what the
  // engine serves.
  MonthSeries series_;
  std::string runner_;
  std::string run_;
  std::string instance_;
  json::Value info_;
  json::Value results_;
};

// NaN equals nothing, itself included, so a figure that is no number fails its comparison even
// when both sides lack it.
double number(const json::Value& v) { return v.is_number() ? v.as_double() : std::nan(""); }

TEST_F(History, ListsTheRunAndReadsItsSummary) {
  const ApiClient api = client();
  const Reply list = api.get("/v1/runner/" + runner_ + "/run");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value runs = list.json();
  ASSERT_TRUE(runs.is_array());
  ASSERT_EQ(runs.as_array().size(), 1U) << list.body;
  const json::Value& summary = runs.as_array()[0];
  // The summary is the information record with the results beside it.
  for (const auto& m : info_.as_object()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(member(summary, m.name), m.value);
  }
  // The loop above goes through the stored record's members only, so the results, which are kept
  // in a file of their own, are compared separately.
  EXPECT_EQ(member(summary, "results"), results_);
  const Reply one = api.get(run_route());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json(), summary);
  EXPECT_EQ(text_of(member(summary, "outcome"), "type"), "completed");

  // A run of another runner is not found under this one.
  const Reply missing = api.get("/v1/runner/" + runner_ + "/run/" + Uuid::v5(Uuid(), "none").to_string());
  // The id is well formed, being derived from a fixed name, so the answer is about a run that is
  // not there and not about a malformed id.
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(text_of(missing.json(), "message"), "Failed to get run");
}

TEST_F(History, DataWindowFoldsTheGeneratedCandles) {
  const Reply reply = client().get(run_route(fmt::format("/data?algorithm={}&ticker={}&interval=1d", instance_,
                                                          series_.ticker.id.to_string())));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value window = reply.json();
  EXPECT_EQ(text_of(window, "interval"), "1d");
  EXPECT_EQ(text_of(window, "source_interval"), "1m");
  EXPECT_EQ(text_of(window, "from"), "2024-01-01T00:00:00.000Z");
  // The end is the opening time of the last daily candle, not the end of the month.
  EXPECT_EQ(text_of(window, "to"), "2024-01-31T00:00:00.000Z");

  // The same days folded here from the generator's candles.
  struct Day {
    double open, high, low, close, volume;
  };
  // Ordered by day, which lets the comparison below walk it in step with the reply.
  std::map<std::int64_t, Day> days;
  for (const auto& c : generate_candles(series_)) {
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.open_time.time_since_epoch()).count();
    // Rounds down to midnight UTC: 1704067260000, one minute into 1 January 2024, leaves a
    // remainder of 60000 and gives 1704067200000.
    const std::int64_t day = ms - ms % 86'400'000;
    // Only a day's first candle sets the open. The volume starts at zero because that first candle
    // is added below like the others.
    auto [it, fresh] = days.try_emplace(day, Day{c.open, c.high, c.low, c.close, 0.0});
    it->second.high = std::max(it->second.high, c.high);
    it->second.low = std::min(it->second.low, c.low);
    // Each candle overwrites the close, so the last one of the day stays; this needs the candles
    // in order of time.
    it->second.close = c.close;
    it->second.volume += c.volume;
  }
  const json::Value& candles = member(window, "candles");
  ASSERT_TRUE(candles.is_array());
  // Must be fatal: the loop below advances the day iterator once per candle and would run past the
  // end of the map if the reply held more.
  ASSERT_EQ(candles.as_array().size(), days.size());
  auto day = days.begin();
  for (const auto& c : candles.as_array()) {
    SCOPED_TRACE(day->first);
    ASSERT_EQ(c.as_array().size(), 6U);
    EXPECT_EQ(c.as_array()[0].as_unsigned(), static_cast<std::uint64_t>(day->first));
    // Prices are picked from the minute candles and never computed, so they must match exactly.
    // The volume is a sum, whose rounding depends on the order of addition, and gets a relative
    // tolerance.
    EXPECT_EQ(number(c.as_array()[1]), day->second.open);
    EXPECT_EQ(number(c.as_array()[2]), day->second.high);
    EXPECT_EQ(number(c.as_array()[3]), day->second.low);
    EXPECT_EQ(number(c.as_array()[4]), day->second.close);
    EXPECT_NEAR(number(c.as_array()[5]), day->second.volume, 1e-9 * day->second.volume);
    ++day;
  }
  // The crossover's two averages come with the candles, one point per day.
  const json::Value& indicators = member(window, "indicators");
  ASSERT_TRUE(indicators.is_array());
  EXPECT_EQ(indicators.as_array().size(), 2U) << reply.body;
  for (const auto& series : indicators.as_array()) {
    EXPECT_EQ(member(series, "points").as_array().size(), days.size()) << json::dump(series);
  }

  // A limit keeps the newest days when read backward.
  const Reply last = client().get(run_route(fmt::format("/data?algorithm={}&ticker={}&interval=1d&limit=3&direction=backward",
                                                         instance_, series_.ticker.id.to_string())));
  ASSERT_EQ(last.status, 200) << last.body;
  // Three days back from the 31st are the 31st, 30th and 29th; the window still starts at the
  // earliest of them.
  EXPECT_EQ(text_of(last.json(), "from"), "2024-01-29T00:00:00.000Z");
  EXPECT_EQ(member(last.json(), "candles").as_array().size(), 3U);
}

TEST_F(History, ActionsMatchTheOrdersJournalAndTheResults) {
  const Reply reply =
      client().get(run_route(fmt::format("/actions?algorithm={}&ticker={}", instance_, series_.ticker.id.to_string())));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value page = reply.json();
  const json::Array& actions = member(page, "actions").as_array();
  ASSERT_FALSE(actions.empty()) << "the crossover placed no order in a month of trending candles";

  // The three counts are orders, journal rows and fills, as count(fill_price) skips rows where it
  // is null. An order with two rows, one of them holding a fill price, adds 1, 2 and 1.
  const json::Value journal = query(fmt::format(
      "SELECT count(DISTINCT order_id), count(*), count(fill_price) FROM '{}'", table(".orders")));
  ASSERT_TRUE(journal.is_array() && journal.as_array().size() == 1U);
  const json::Array& counts = journal.as_array()[0].as_array();
  // One action stands for one order, however many journal rows the order has.
  EXPECT_EQ(actions.size(), counts[0].as_unsigned());
  std::uint64_t events = 0;
  std::uint64_t fills = 0;
  std::map<std::string, double> fees;
  for (const auto& a : actions) {
    events += member(a, "events").as_unsigned();
    fills += member(a, "fill_count").as_unsigned();
    for (const auto& f : member(a, "fees").as_array()) fees[text_of(f, "asset")] += number(member(f, "amount"));
  }
  EXPECT_EQ(events, counts[1].as_unsigned());
  EXPECT_EQ(fills, counts[2].as_unsigned());

  // The run's own tallies agree.
  const json::Value& activity = member(figures(), "activity");
  EXPECT_EQ(member(activity, "orders_submitted").as_unsigned(), actions.size()) << json::dump(activity);
  EXPECT_EQ(member(activity, "fills").as_unsigned(), fills) << json::dump(activity);
  const json::Value& paid = member(figures(), "fees_paid");
  for (const auto& [asset, amount] : fees) {
    SCOPED_TRACE(asset);
    // The relative part follows the size of the sum, 5e-8 for fees of 50, and the small absolute
    // part keeps the tolerance above zero when the fees are zero.
    EXPECT_NEAR(number(member(paid, asset)), amount, 1e-9 * std::fabs(amount) + 1e-12);
  }
  // The page's bounds are the submission times of its first and last action; both exist because an
  // empty list ended the test above.
  EXPECT_EQ(text_of(page, "from"), text_of(actions.front(), "submitted_at"));
  EXPECT_EQ(text_of(page, "to"), text_of(actions.back(), "submitted_at"));
}

TEST_F(History, AccountJournalIsTheStoredOne) {
  const Reply reply = client().get(run_route("/account?algorithm=" + instance_));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value page = reply.json();
  EXPECT_EQ(text_of(page, "algorithm_id"), instance_);
  EXPECT_EQ(text_of(page, "asset_id"), series_.ticker.quote.to_string());
  EXPECT_TRUE(member(page, "kinds").is_null());
  // A journal with no event is never written: a spot account of this set-up has none.
  std::uint64_t stored_events = 0;
  if (std::filesystem::exists(table(".account"))) {
    const json::Value stored = query(fmt::format("SELECT count(*) FROM '{}'", table(".account")));
    ASSERT_TRUE(stored.is_array());
    stored_events = stored.as_array()[0].as_array()[0].as_unsigned();
  }
  // Without a file the count stays zero, and the reply must then hold an empty list.
  EXPECT_EQ(member(page, "events").as_array().size(), stored_events) << reply.body;

  // A refused query says what it expected.
  const Reply refused = client().get(run_route("/account?algorithm=" + instance_ + "&kind=margin_call,margin_call"));
  // Refused because the same kind is named twice.
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(text_of(refused.json(), "message"), "Invalid query parameters");
  EXPECT_FALSE(text_of(member(refused.json(), "details"), "expected").empty());
}

TEST_F(History, PerformanceEndsAtTheRunsEquity) {
  const Reply reply = client().get(run_route("/performance?algorithm=" + instance_ + "&resolution=1d&type=both"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value page = reply.json();
  EXPECT_EQ(text_of(page, "type"), "both");
  const json::Array& points = member(page, "points").as_array();
  // One point for each day of January, all on one page, hence no cursor to a next one.
  ASSERT_EQ(points.size(), 31U) << reply.body;
  EXPECT_TRUE(member(page, "next_cursor").is_null());

  // The last point is the timeline's last row, and the run's ending equity.
  const json::Value last_row =
      query(fmt::format("SELECT percent, total FROM '{}' ORDER BY timestamp DESC LIMIT 1", table("")));
  ASSERT_TRUE(last_row.is_array() && !last_row.as_array().empty());
  const json::Array& point = points.back().as_array();
  ASSERT_EQ(point.size(), 3U);
  // With both types asked for, a point holds the percentage second and the total third. Equality
  // with the last stored row means that a day's point takes the value the day ended on, not an
  // average.
  EXPECT_EQ(number(point[1]), number(last_row.as_array()[0].as_array()[0]));
  EXPECT_EQ(number(point[2]), number(last_row.as_array()[0].as_array()[1]));
  const json::Value& net_worth = member(figures(), "net_worth");
  EXPECT_NEAR(number(point[2]), number(member(net_worth, "ending_equity")), 1e-6) << json::dump(net_worth);

  // A finer resolution than the run stepped at is refused.
  const Reply finer = client().get(run_route("/performance?algorithm=" + instance_ + "&resolution=1s"));
  // The run stepped on one-minute candles, so it has no values a second apart.
  EXPECT_EQ(finer.status, 400) << finer.body;
  EXPECT_EQ(text_of(finer.json(), "message"), "Cannot report performance for this request");
}

}  // namespace
}  // namespace qv::testing::e2e
