/*
 * Checks the rules a runner must meet before a run, and the functions that create and change
 * runners. Most tests start from a small sound runner, break one thing and compare the exact error
 * text, so they also fix which rule speaks first when several are broken. The pre-run check
 * receives the runner, its data sources, the algorithm instances and a ticker lookup, which is a
 * fixed table here. Strategies are stood in for by a fake that records what it was handed, and at
 * the end by a real strategy class behind the adapter used for runs.
 */
#include "quarvelline/engine/core/runner/records/runner_validation.h"

#include "quarvelline/engine/core/runner/records/run_inputs.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

using fixture::id;
using sdk::quant::Interval;

// The ids differ only in their last digits, which keeps failure output readable. Expected messages
// name kI1 before kI2, in line with the order of these ids, so swapping the values may swap the
// names in the messages.
const Uuid kRunner = id("aaaaaaaa-0000-4000-8000-000000000001");
const sdk::market::AssetId kUsd = id("00000000-0000-4000-8000-0000000000a1");
const sdk::market::AssetId kBtc = id("00000000-0000-4000-8000-0000000000a2");
const sdk::market::AssetId kEth = id("00000000-0000-4000-8000-0000000000a3");
const sdk::market::AssetId kEur = id("00000000-0000-4000-8000-0000000000a4");
const sdk::market::TickerId kBtcUsd = id("00000000-0000-4000-8000-0000000000b1");
const sdk::market::TickerId kEthUsd = id("00000000-0000-4000-8000-0000000000b2");
const sdk::market::TickerId kEthBtc = id("00000000-0000-4000-8000-0000000000b3");
// Left out of the catalogue below on purpose, to exercise the failed lookup.
const sdk::market::TickerId kUnknown = id("00000000-0000-4000-8000-0000000000bf");
const DataSourceId kS1 = id("00000000-0000-4000-8000-0000000000c1");
const DataSourceId kS2 = id("00000000-0000-4000-8000-0000000000c2");
const DataSourceId kS3 = id("00000000-0000-4000-8000-0000000000c3");
const AlgorithmInstanceId kI1 = id("00000000-0000-4000-8000-0000000000d1");
const AlgorithmInstanceId kI2 = id("00000000-0000-4000-8000-0000000000d2");
const AlgorithmId kDefA(id("00000000-0000-4000-8000-0000000000e1"));
const AlgorithmId kDefB(id("00000000-0000-4000-8000-0000000000e2"));

// Lookup handed to the pre-run check. The table is static, so a returned pointer stays valid after
// the call, and an unknown ticker gives null rather than an error. ETHBTC is the one pair not
// quoted in USD, which the quote rules below depend on.
const sdk::market::Ticker* catalog(const sdk::market::TickerId& ticker) {
  static const sdk::market::Ticker tickers[] = {
      {kBtcUsd, "BTCUSD", kBtc, kUsd, "binance", std::nullopt},
      {kEthUsd, "ETHUSD", kEth, kUsd, "binance", std::nullopt},
      {kEthBtc, "ETHBTC", kEth, kBtc, "binance", std::nullopt},
  };
  for (const auto& t : tickers) {
    if (t.id == ticker) return &t;
  }
  return nullptr;
}

// An instance that refuses its set-up when given a refusal text.
class FakeAlgorithm final : public CheckedAlgorithm {
 public:
  explicit FakeAlgorithm(AlgorithmId id, std::optional<std::string> refusal = std::nullopt)
      : id_(id), refusal_(std::move(refusal)) {}
  AlgorithmId id() const override { return id_; }
  // Records its input before deciding, so that a test can inspect the tickers whether or not the
  // set-up is refused.
  Status<sdk::quant::AlgorithmError> validate(std::span<const sdk::market::Ticker> tickers) const override {
    seen = std::vector<sdk::market::Ticker>(tickers.begin(), tickers.end());
    if (refusal_) return std::unexpected(sdk::quant::AlgorithmError::validation_error(*refusal_));
    return {};
  }
  // Mutable because validate is const. The tickers are copied, since a span does not own its
  // elements and may dangle once the check returns. A later call replaces the earlier content.
  mutable std::vector<sdk::market::Ticker> seen;

 private:
  AlgorithmId id_;
  std::optional<std::string> refusal_;
};

// The range is the same month for every source, so that sources differ only in ticker and interval
// and a case cannot fail over mismatched dates.
DataSourceDescription historical(sdk::market::TickerId ticker, Interval interval) {
  return DataSetDescription{ticker, interval, fixture::at("2024-01-01T00:00:00Z"), fixture::at("2024-02-01T00:00:00Z")};
}

// Both optional fields stay absent. The sweep cases rely on this when they compare absent
// parameters with null or empty ones.
AlgorithmDescription algorithm(AlgorithmId definition, std::vector<DataSourceId> sources) {
  return AlgorithmDescription{definition, std::nullopt, std::nullopt, std::move(sources)};
}

// One simulation runner over BTCUSD at 1m with one instance; spot account in USD.
Runner base_runner() {
  Runner r = fixture::simulation_runner(kRunner.to_string());
  broker::SimulatorConfig settings;
  settings.primary_quote_asset = kUsd;
  // The holding is in the primary quote asset, as the check demands. Case changes that replace
  // only the quote asset therefore break exactly this rule.
  settings.initial_holdings[kUsd] = 1000.0;
  r.config = BrokerConfig::simulated(settings);
  r.data[kS1] = historical(kBtcUsd, Interval::OneMinute);
  r.algorithms[kI1] = algorithm(kDefA, {kS1});
  return r;
}

// The run inputs as the controller builds them from the runner.
Status<RunnerError> check(const Runner& r, const CheckedAlgorithm& instance) {
  RunAlgorithms algorithms;
  // All instances share one object, whatever algorithm their description names. A mismatch between
  // algorithms must therefore be found in the runner's descriptions, not through the object's id.
  // The pointer is used only during the call, so the caller's instance outlives it.
  for (const auto& [i, description] : r.algorithms) algorithms[i] = RunAlgorithm{description.data_sources, &instance};
  return perform_sanity_checks(r, r.data, algorithms, catalog);
}

// Table of single changes to the sound runner, each with the full text of the error it must cause,
// or nothing when the set-up stays valid. The accepted cases matter as much as the refused ones:
// they show where a rule ends.
TEST(RunnerValidationTest, ReportsTheFirstFaultOfEachSetUp) {
  const std::string rid = kRunner.to_string();
  const FakeAlgorithm plain(kDefA);
  const FakeAlgorithm refusing(kDefA, "needs one pair");
  struct Case {
    std::string name;
    std::function<void(Runner&)> change;
    std::optional<std::string> want;  // display text of the error
    // Null selects the plain algorithm, which accepts anything. Only a case about a refusal by the
    // strategy sets it.
    const CheckedAlgorithm* instance = nullptr;
  };
  // Turns the base runner into a sound sweep: one account per instrument, and a second instance of
  // the same algorithm on its own source at the same interval. Cases call it first and then break
  // one part, so the resulting error belongs to that part.
  auto sweep = [](Runner& r) {
    r.sweep = true;
    r.config = BrokerConfig::multi_simulated(r.config.settings());
    r.data[kS2] = historical(kEthUsd, Interval::OneMinute);
    r.algorithms[kI2] = algorithm(kDefA, {kS2});
  };
  const Case cases[] = {
      {"sound set-up", [](Runner&) {}, std::nullopt},
      {"no algorithms", [](Runner& r) { r.algorithms.clear(); },
       "Runner Validation Error: No algorithms added to the runner."},
      {"no data sources", [](Runner& r) { r.data.clear(); },
       "Runner Validation Error: No data providers added to the runner."},
      {"live source in a simulation",
       [](Runner& r) { r.data[kS1] = LiveDataDescription{kBtcUsd, Interval::OneMinute, quant::data::LiveVenue::Binance}; },
       fmt::format("Runner Validation Error: Runner {}: Data source {} is a live subscription, and a simulation "
                   "replays history \u2014 it binds only historical sources.",
                   rid, kS1.to_string())},
      {"1m, 3m and 5m nest in 1m",
       [](Runner& r) {
         // Five minutes are not a whole number of three-minute candles, yet the set-up is
         // accepted. What counts is that both divide into the finest interval present, 3 x 1m and
         // 5 x 1m, not that they fit each other.
         r.data[kS2] = historical(kBtcUsd, Interval::ThreeMinutes);
         r.data[kS3] = historical(kEthUsd, Interval::FiveMinutes);
       },
       std::nullopt},
      {"1w and 1mo", [](Runner& r) {
         // A month has 28 to 31 days and may end in the middle of a week, so no whole number of
         // weekly candles fills it. The message puts the coarser interval first, whichever source
         // holds it.
         r.data[kS1] = historical(kBtcUsd, Interval::OneMonth);
         r.data[kS2] = historical(kEthUsd, Interval::OneWeek);
       },
       fmt::format("Runner Validation Error: Runner {}: A 1mo candle does not close on the 1w grid, so the two "
                   "sources cannot share a run. Pick intervals where every coarser candle is a whole number of finer "
                   "ones with the same boundaries.",
                   rid)},
      {"1d and 1w", [](Runner& r) {
         // Seven daily candles fill a week and end on its boundary, so these two can share a run.
         r.data[kS1] = historical(kBtcUsd, Interval::OneDay);
         r.data[kS2] = historical(kEthUsd, Interval::OneWeek);
       },
       std::nullopt},
      {"3d and 1w", [](Runner& r) {
         // A week is two three-day candles and one day over, so its close falls inside a candle of
         // the finer grid.
         r.data[kS1] = historical(kBtcUsd, Interval::ThreeDays);
         r.data[kS2] = historical(kEthUsd, Interval::OneWeek);
       },
       fmt::format("Runner Validation Error: Runner {}: A 1w candle does not close on the 3d grid, so the two "
                   "sources cannot share a run. Pick intervals where every coarser candle is a whole number of finer "
                   "ones with the same boundaries.",
                   rid)},
      {"primary quote asset not held", [](Runner& r) { r.config.settings().primary_quote_asset = kEur; },
       fmt::format("Runner Validation Error: Initial holdings do not include the primary quote asset {}. They hold: {}.",
                   kEur.to_string(), kUsd.to_string())},
      {"fee rate not finite",
       [](Runner& r) { r.config.settings().taker_fee = std::numeric_limits<double>::quiet_NaN(); },
       fmt::format("Runner Validation Error: Runner {}: taker_fee is NaN, which is not a finite fee rate above -1 and "
                   "below 1",
                   rid)},
      {"margin rules refused", [](Runner& r) { r.config.settings().margin = broker::MarginConfig{}; },
       fmt::format("Runner Validation Error: Runner {}: margin.leverage_levels is empty; a margin account has to offer "
                   "at least one level above 1",
                   rid)},
      {"sound margin rules", [](Runner& r) {
         // Both levels are above 1, as the rule asks. A default MarginConfig, used in the case
         // before, has an empty list and is refused.
         broker::MarginConfig margin;
         margin.leverage_levels = {2, 3};
         r.config.settings().margin = margin;
       },
       std::nullopt},
      {"ticker not in the catalogue", [](Runner& r) { r.data[kS1] = historical(kUnknown, Interval::OneMinute); },
       fmt::format("Runner Validation Error: Runner {}: Trading pair for data source {} not found in catalog.", rid,
                   kS1.to_string())},
      {"nothing quoted in the primary quote asset", [](Runner& r) { r.data[kS1] = historical(kEthBtc, Interval::OneMinute); },
       fmt::format("Runner Validation Error: Runner {}: No data source is quoted in the primary quote asset {}. The "
                   "runner reads ETHBTC, none of which is priced in it.",
                   rid, kUsd.to_string())},
      {"instance without data sources", [](Runner& r) { r.algorithms[kI1].data_sources.clear(); },
       fmt::format("Runner Validation Error: Runner {}: Algorithm {} has no data sources assigned.", rid,
                   kDefA.to_string())},
      {"instance reads a source the run lacks", [](Runner& r) { r.algorithms[kI1].data_sources = {kS1, kS3}; },
       fmt::format("Runner Validation Error: Runner {}: Data source with id {} not found.", rid, kS3.to_string())},
      {"strategy refuses", [](Runner&) {}, "Algorithm Error: Algorithm Validation Error: needs one pair", &refusing},
      {"multi-asset instance reads a foreign pair",
       [](Runner& r) {
         // BTCUSD is still there, so the rule that some source must be quoted in USD is met. What
         // fails is the stricter rule for an instance that reads several pairs, where one foreign
         // pair is enough.
         r.data[kS2] = historical(kEthBtc, Interval::OneMinute);
         r.algorithms[kI1].data_sources = {kS1, kS2};
       },
       fmt::format("Runner Validation Error: Runner {}: Algorithm {} holds several pairs at once, so every one of them "
                   "must be quoted in the primary quote asset {}. ETHBTC is not.",
                   rid, kDefA.to_string(), kUsd.to_string())},
      {"single foreign pair per instance",
       [](Runner& r) {
         // The same two pairs as in the case before, now split over two instances. An instance
         // with a single pair may trade one quoted elsewhere, so the set-up passes.
         r.data[kS2] = historical(kEthBtc, Interval::OneMinute);
         r.algorithms[kI2] = algorithm(kDefA, {kS2});
       },
       std::nullopt},
      {"sweep on one account",
       [&](Runner& r) {
         // Keeps the settings and changes only the account layout, so the error cannot come from
         // holdings or fees.
         sweep(r);
         r.config = BrokerConfig::simulated(r.config.settings());
       },
       fmt::format("Runner Validation Error: Runner {}: An instrument sweep gives every instrument its own account, and "
                   "this runner's configuration keeps one account for all of them.",
                   rid)},
      {"sweep instance reads two", [&](Runner& r) {
         // kS1 is now read by both instances as well, which breaks a second rule. The expected
         // text shows that the number of sources per instance is checked before sharing.
         sweep(r);
         r.algorithms[kI2].data_sources = {kS1, kS2};
       },
       fmt::format("Runner Validation Error: Runner {}: In an instrument sweep every algorithm instance reads exactly "
                   "one instrument, and instance {} reads 2.",
                   rid, kI2.to_string())},
      {"sweep instance lost its source", [&](Runner& r) {
         // Outside a sweep the same change gives "has no data sources assigned". Here the sweep
         // rule answers first and reports a count of 0.
         sweep(r);
         r.algorithms[kI1].data_sources.clear();
       },
       fmt::format("Runner Validation Error: Runner {}: In an instrument sweep every algorithm instance reads exactly "
                   "one instrument, and instance {} reads 0.",
                   rid, kI1.to_string())},
      {"sweep source read twice", [&](Runner& r) {
         // The label shows both ways of naming an instance in the message: the labelled one
         // appears as label and id in brackets, the other as its bare id.
         sweep(r);
         r.algorithms[kI1].label = "first";
         r.algorithms[kI2].data_sources = {kS1};
       },
       fmt::format("Runner Validation Error: Runner {}: In an instrument sweep every instrument has one algorithm "
                   "instance, and data source {} is read by instances first ({}) and {}.",
                   rid, kS1.to_string(), kI1.to_string(), kI2.to_string())},
      {"sweep of two algorithms", [&](Runner& r) {
         // Only the description changes; both instances still point to the same object. The
         // comparison must therefore use the ids in the descriptions.
         sweep(r);
         r.algorithms[kI2].id = kDefB;
       },
       fmt::format("Runner Validation Error: Runner {}: An instrument sweep runs one setup on every instrument, and "
                   "instances {} and {} run different algorithms.",
                   rid, kI1.to_string(), kI2.to_string())},
      {"sweep with absent and null parameters", [&](Runner& r) {
         // Absent and null parameters count as the same configuration, and a label is no part of
         // it, so this sweep is still one setup.
         sweep(r);
         r.algorithms[kI2].parameters = json::Value(nullptr);
         r.algorithms[kI2].label = "labels are not compared";
       },
       std::nullopt},
      {"sweep with absent and empty parameters", [&](Runner& r) {
         // An empty object also counts as absent parameters, because neither one sets anything.
         sweep(r);
         r.algorithms[kI2].parameters = json::Value(json::Object{});
       },
       std::nullopt},
      {"sweep with empty and filled parameters", [&](Runner& r) {
         // Once one side holds a value, the empty object no longer matches it. Treating empty as
         // equal to anything would hide a real difference.
         sweep(r);
         r.algorithms[kI1].parameters = json::Value(json::Object{});
         r.algorithms[kI2].parameters = json::parse_value(R"({"n":1})").value();
       },
       fmt::format("Runner Validation Error: Runner {}: An instrument sweep runs one setup on every instrument, and "
                   "instances {} and {} are configured differently.",
                   rid, kI1.to_string(), kI2.to_string())},
      {"sweep with parameters 1 and 1.0", [&](Runner& r) {
         // The comparison keeps integers and floating-point numbers apart: 1 and 1.0 are equal in
         // value but refused as different parameters.
         sweep(r);
         r.algorithms[kI1].parameters = json::parse_value(R"({"n":1})").value();
         r.algorithms[kI2].parameters = json::parse_value(R"({"n":1.0})").value();
       },
       fmt::format("Runner Validation Error: Runner {}: An instrument sweep runs one setup on every instrument, and "
                   "instances {} and {} are configured differently.",
                   rid, kI1.to_string(), kI2.to_string())},
      {"sweep with equal parameters", [&](Runner& r) {
         // The keys come in a different order but hold the same values. Comparing the JSON texts
         // would refuse this pair, so the values themselves must be compared.
         sweep(r);
         r.algorithms[kI1].parameters = json::parse_value(R"({"n":[1,"x"],"m":-2})").value();
         r.algorithms[kI2].parameters = json::parse_value(R"({"m":-2,"n":[1,"x"]})").value();
       },
       std::nullopt},
      {"sweep mixing intervals", [&](Runner& r) {
         // An hour is sixty one-minute candles, so the general interval rule would let this pair
         // through. A sweep is stricter and asks for one interval throughout.
         sweep(r);
         r.data[kS2] = historical(kEthUsd, Interval::OneHour);
       },
       fmt::format("Runner Validation Error: Runner {}: An instrument sweep reads every instrument at one interval, "
                   "and this one mixes 1m, 1h.",
                   rid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner per case, because the changes alter it in place and would otherwise pile up.
    Runner r = base_runner();
    c.change(r);
    auto result = check(r, c.instance != nullptr ? *c.instance : plain);
    if (c.want) {
      // Reading the error of a success is not allowed, so an unexpected pass ends the test here
      // and the later cases do not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().fmt(), *c.want);
    } else {
      EXPECT_TRUE(result) << result.error().fmt();
    }
  }
}

TEST(RunnerValidationTest, HandsTheInstanceItsTickersAndLogsEachStep) {
  fixture::LogCapture log;
  Runner r = base_runner();
  r.data[kS2] = historical(kEthUsd, Interval::OneMinute);
  // Listed against the order of the ids. The strategy must get its tickers in the order its
  // description gives, ETHUSD before BTCUSD, because it may treat them by position.
  r.algorithms[kI1].data_sources = {kS2, kS1};
  const FakeAlgorithm instance(kDefA);
  ASSERT_TRUE(check(r, instance));
  ASSERT_EQ(instance.seen.size(), 2u);
  EXPECT_EQ(instance.seen[0].symbol, "ETHUSD");
  EXPECT_EQ(instance.seen[1].symbol, "BTCUSD");
  const std::string rid = kRunner.to_string();
  EXPECT_TRUE(log.has(log::Level::info, rid + ": Performing sanity checks..."));
  EXPECT_TRUE(log.has(log::Level::info, rid + ": All algorithms validated successfully."));

  const FakeAlgorithm refusing(kDefA, "needs one pair");
  EXPECT_FALSE(check(r, refusing));
  EXPECT_TRUE(log.has(log::Level::error, fmt::format("{}: Validation failed. Algorithm {}: Algorithm Validation Error: "
                                                     "needs one pair",
                                                     rid, kDefA.to_string())));
  // The flag alone does not make a sweep. The runner still keeps one account and its instance
  // reads two sources, so the check has to refuse it and log the reason under its own prefix.
  r.sweep = true;
  EXPECT_FALSE(check(r, instance));
  EXPECT_TRUE(log.sink().contains("RUNNER", log::Level::error, rid + ": Not a valid instrument sweep: An instrument"));
}

// A create request that is sound for the simulation kinds; paper kinds need a live source in its
// place. USD is listed twice, with 100 and then 250, to show which balance is kept. Both
// algorithms read kS1, which a sweep may not do at run time, so creation succeeding for the sweep
// kinds shows that sweep rules are left to the pre-run check.
RunnerDescription description(RunnerKind kind) {
  RunnerDescription d;
  d.kind = kind;
  d.name = "new";
  d.initial_balances = {{kUsd, 100.0}, {kBtc, 1.0}, {kUsd, 250.0}};
  d.primary_quote_asset = kUsd;
  d.maker_fee = 0.001;
  d.taker_fee = 0.002;
  d.data[kS1] = historical(kBtcUsd, Interval::OneHour);
  d.algorithms = std::vector<AlgorithmDescription>{algorithm(kDefA, {kS1}), algorithm(kDefB, {kS1})};
  return d;
}

TEST(RunnerValidationTest, BuildsRunnersFromCreateRequests) {
  const Instant now = fixture::at("2024-05-01T08:00:00.250Z");
  struct Case {
    RunnerKind kind;
    RunnerMode mode;
    bool multi;
    bool sweep;
  };
  // The requested kind carries three facts that are stored apart: the mode, whether accounts are
  // split, and whether it is a sweep. Both sweep kinds also split the accounts, which matches the
  // sweep rule of the pre-run check.
  const Case cases[] = {
      {RunnerKind::simulation, RunnerMode::simulation, false, false},
      {RunnerKind::multi_simulation, RunnerMode::simulation, true, false},
      {RunnerKind::sweep_simulation, RunnerMode::simulation, true, true},
      {RunnerKind::paper, RunnerMode::paper, false, false},
      {RunnerKind::multi_paper, RunnerMode::paper, true, false},
      {RunnerKind::sweep_paper, RunnerMode::paper, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    RunnerDescription d = description(c.kind);
    // The request comes with a historical source, which a paper runner refuses. It is replaced
    // under the same id, so the algorithms' references stay valid.
    if (c.mode == RunnerMode::paper) {
      d.data[kS1] = LiveDataDescription{kBtcUsd, Interval::OneMinute, quant::data::LiveVenue::Binance};
    }
    // Instance ids are drawn from this source. A fixed seed makes them the same on every run, and
    // the loop below checks that they still carry the version 4 mark.
    SeededRandom random(7);
    auto r = runner_from_description(kRunner, d, now, random);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->type, c.mode);
    EXPECT_EQ(r->config.is_multi(), c.multi);
    EXPECT_EQ(r->sweep, c.sweep);
    EXPECT_EQ(r->status, RunnerStatus::ready);
    EXPECT_EQ(r->created_at, now);
    // A new runner must start without any trace of a run. One expression covers the three fields,
    // so a failure does not tell which of them was set.
    EXPECT_FALSE(r->last_run_at || r->paused_run || r->is_favorite);
    EXPECT_EQ(r->config.settings().initial_holdings.at(kUsd), 250.0);  // the later balance wins
    EXPECT_EQ(r->config.settings().taker_fee, 0.002);
    ASSERT_EQ(r->algorithms.size(), 2u);
    for (const auto& [instance, algo] : r->algorithms) EXPECT_EQ(instance.version(), 4);
  }
}

// Follows the order of the checks on a create request, since a request with several faults reports
// only the first one.
TEST(RunnerValidationTest, RefusesCreateRequestsInOrder) {
  SeededRandom random(1);
  const Instant now{};
  RunnerDescription zero = description(RunnerKind::simulation);
  // Negative zero carries a sign but is not less than zero, so a plain comparison accepts it. A
  // test of the sign bit would refuse this request.
  zero.initial_balances = {{kUsd, -0.0}};
  EXPECT_TRUE(runner_from_description(kRunner, zero, now, random));

  RunnerDescription negative = description(RunnerKind::simulation);
  negative.initial_balances = {{kBtc, -1.0}};  // the quote asset is missing too: the sign is checked first
  auto refused = runner_from_description(kRunner, negative, now, random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "Runner Validation Error: Initial balance cannot be negative");

  RunnerDescription empty = description(RunnerKind::simulation);
  // With no balances at all the message says "nothing" where it would otherwise list the held
  // assets.
  empty.initial_balances.clear();
  refused = runner_from_description(kRunner, empty, now, random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Initial holdings do not include the primary quote asset {}. They hold: nothing.",
                        kUsd.to_string()));

  fixture::LogCapture log;
  // Keeps the historical source from the helper, which does not suit a paper kind. The returned
  // text explains the rule, while the log line names the runner's kind.
  RunnerDescription paper_source = description(RunnerKind::multi_paper);
  refused = runner_from_description(kRunner, paper_source, now, random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Runner {}: Data source {} is a historical range, and a paper runner follows the market "
                        "\u2014 it binds only live sources.",
                        kRunner.to_string(), kS1.to_string()));
  EXPECT_TRUE(log.has(log::Level::error, fmt::format("{}: Data source {} does not match the runner's kind (paper).",
                                                     kRunner.to_string(), kS1.to_string())));
}

TEST(RunnerValidationTest, ARefusedUpdateChangesNothing) {
  Runner r = base_runner();
  broker::SimulatorConfig other;
  // The quote asset is EUR while only USD is held, so the configuration is refused. It travels
  // with a new name and a favourite mark that are valid on their own.
  other.primary_quote_asset = kEur;
  other.initial_holdings[kUsd] = 5.0;
  // Comparing the whole serialised record catches a partial update. If the name were set before
  // the configuration was checked, the refused call would leave "renamed" behind.
  const std::string before = to_json(r);
  auto refused = apply_update(r, {"renamed", true, BrokerConfig::multi_simulated(other)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RunnerError::Kind::ValidationError);
  EXPECT_EQ(to_json(r), before);

  // The rule asks for an entry, not for an amount: an asset held at 0.0 is present and satisfies
  // it.
  other.initial_holdings[kEur] = 0.0;  // held at zero: accepted
  ASSERT_TRUE(apply_update(r, {"renamed", true, BrokerConfig::multi_simulated(other)}));
  EXPECT_EQ(r.name, "renamed");
  EXPECT_TRUE(r.is_favorite);
  EXPECT_TRUE(r.config.is_multi());
  // An absent optional field keeps the current value, so the name stays. The favourite mark is
  // plainly false here and is written as such.
  ASSERT_TRUE(apply_update(r, {std::nullopt, false, std::nullopt}));
  EXPECT_EQ(r.name, "renamed");
  EXPECT_FALSE(r.is_favorite);
}

TEST(RunnerValidationTest, AddsAndRemovesAlgorithms) {
  Runner r = base_runner();
  SeededRandom random(3);
  // kS3 is not among the runner's sources, and the algorithm is added all the same. Whether a
  // source exists is decided by the pre-run check, so algorithms and sources can be added in
  // either order.
  const AlgorithmInstanceId added = add_algorithm(r, algorithm(kDefB, {kS3}), random);
  EXPECT_EQ(added.version(), 4);
  EXPECT_EQ(r.algorithms.at(added).data_sources, std::vector<DataSourceId>{kS3});
  ASSERT_TRUE(remove_algorithm(r, added));
  // The second removal of the same id must report an error rather than pass quietly, which also
  // proves that the first one took the entry out.
  auto missing = remove_algorithm(r, added);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), fmt::format("Algorithm with id {} not found.", added.to_string()));
}

}  // namespace
}  // namespace qv::engine::core::runner::records

namespace qv::engine::core::runner::records {
namespace {

// A strategy of the algorithm area seen through the pre-run check's interface.
class OnePairAlgorithm final : public quant::algorithm::Algorithm {
 public:
  std::unique_ptr<Algorithm> clone_box() const override { return std::make_unique<OnePairAlgorithm>(*this); }
  // Returns a reference, so the definition has to outlive the call. The static is built once, on
  // first use, and shared by all copies of the class.
  const sdk::quant::algorithm::Definition& definition() const override {
    static const sdk::quant::algorithm::Definition d = [] {
      sdk::quant::algorithm::Definition def;
      def.id = kDefB;
      def.name = "one pair";
      return def;
    }();
    return d;
  }
  // Accepts exactly one ticker, so zero is refused as well as two. The refusal text is short and
  // distinct, so the test can tell it from the check's own messages.
  quant::algorithm::AlgorithmStatus validate(quant::algorithm::Tickers tickers) const override {
    if (tickers.size() == 1) return {};
    return std::unexpected(sdk::quant::AlgorithmError::validation_error("one pair only"));
  }
  // The test never trades, so set-up and step report success and do nothing.
  quant::algorithm::AlgorithmStatus setup(quant::algorithm::Tickers) override { return {}; }
  quant::algorithm::Actions step(const quant::algorithm::Holdings&, const std::vector<sdk::quant::Order>&,
                                 const quant::algorithm::Candles&, const sdk::quant::AccountView&) override {
    return {};
  }
};

TEST(RunInputsTest, ChecksRealStrategiesThroughTheirInterface) {
  const OnePairAlgorithm strategy;
  // The adapter lets the check use a real strategy. The strategy is declared first and so is
  // destroyed last, which keeps it alive for as long as the adapter exists.
  const AlgorithmCheck check(strategy);
  EXPECT_EQ(check.id(), kDefB);
  Runner r = base_runner();
  RunAlgorithms algorithms{{kI1, RunAlgorithm{{kS1}, &check}}};
  EXPECT_TRUE(perform_sanity_checks(r, r.data, algorithms, catalog));
  // ETHUSD is quoted in USD like BTCUSD, so the rule for instances with several pairs is met and
  // the check gets as far as asking the strategy.
  r.data[kS2] = historical(kEthUsd, Interval::OneMinute);
  // Only the run inputs change; the runner's own description still lists kS1 alone. That the
  // strategy now refuses two tickers shows that the check takes an instance's sources from the
  // inputs.
  algorithms[kI1].data_sources = {kS1, kS2};
  auto refused = perform_sanity_checks(r, r.data, algorithms, catalog);
  ASSERT_FALSE(refused);
  // The strategy's refusal keeps its own kind and can be taken out again with its bare text, so a
  // caller can tell it from a fault in the runner's set-up.
  EXPECT_EQ(refused.error().kind(), RunnerError::Kind::AlgorithmError);
  EXPECT_EQ(refused.error().algorithm_error()->text(), "one pair only");
}

}  // namespace
}  // namespace qv::engine::core::runner::records
