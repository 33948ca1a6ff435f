#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/candle_fixture.h"
#include "support/sim_world.h"
#include "support/fake_services.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/async/driven_task.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/engine/quant/algorithm/builtin/macd_crossover.h"
#include "quarvelline/engine/quant/algorithm/builtin/rsi_threshold.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"
#include "quarvelline/engine/quant/remote/remote_algorithm.h"
#include "quarvelline/testing/strategy_server.h"

namespace qv::engine::core::runner::run {
namespace {

namespace fixture = quant::data::fixture;
using sdk::quant::Interval;
using records::RunnerError;
using namespace std::chrono_literals;

// Runs `body` and keeps its outcome in `out`.
boost::asio::awaitable<void> into(boost::asio::awaitable<Status<RunnerError>> body,
                                  std::optional<Status<RunnerError>>* out) {
  *out = co_await std::move(body);
}

const Uuid kBtc = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
const Uuid kUsdt = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kHourly = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kDaily = *Uuid::parse("20000000-0000-4000-8000-000000000002");
const Uuid kCrossover = *Uuid::parse("30000000-0000-4000-8000-000000000003");
const Uuid kHolder = *Uuid::parse("40000000-0000-4000-8000-000000000004");
const Uuid kRunner = *Uuid::parse("50000000-0000-4000-8000-000000000005");
const Uuid kRun = *Uuid::parse("60000000-0000-4000-8000-000000000006");

sdk::market::Ticker btc_usdt() {
  sdk::market::Ticker ticker = fixture::test_ticker();
  ticker.base = sdk::market::AssetId(kBtc);
  ticker.quote = sdk::market::AssetId(kUsdt);
  return ticker;
}

// A price that swings around 100 so that moving averages cross now and then.
double price_at(std::int64_t hour) {
  return 100.0 + 10.0 * std::sin(static_cast<double>(hour) / 17.0) + 3.0 * std::sin(static_cast<double>(hour) / 5.0);
}

// `shift`: hours by which the prices run ahead (another ticker's).
std::vector<sdk::quant::OHLC> candles(std::int64_t start_ms, std::size_t count, std::int64_t step_ms, std::int64_t shift = 0) {
  std::vector<sdk::quant::OHLC> out = fixture::candles_from(start_ms, count, step_ms);
  for (auto& c : out) {
    const std::int64_t hour = c.open_time.time_since_epoch().count() / 3'600'000'000'000LL + shift;
    const std::int64_t hours = step_ms / 3'600'000;
    const double open = price_at(hour);
    const double close = price_at(hour + hours);
    c.open = open;
    c.close = close;
    c.high = std::max(open, close) + 0.5;
    c.low = std::min(open, close) - 0.5;
    c.close_time = c.open_time + std::chrono::milliseconds(step_ms - 1);
  }
  return out;
}

// January and February 2024 as hourly and daily month files.
void write_history(const std::filesystem::path& root, const sdk::market::Ticker& ticker, std::int64_t shift = 0) {
  using std::chrono::January;
  using std::chrono::February;
  const std::pair<data::repository::Month, std::pair<std::int64_t, std::size_t>> months[] = {
      {data::repository::Month{std::chrono::year{2024}, January, std::chrono::day{1}}, {1'704'067'200'000, 31}},
      {data::repository::Month{std::chrono::year{2024}, February, std::chrono::day{1}}, {1'706'745'600'000, 29}},
  };
  for (const auto& [month, span] : months) {
    const auto [start, days] = span;
    fixture::write_candle_file(data::repository::month_file_path(root, ticker, Interval::OneHour, month),
                               candles(start, days * 24, 3'600'000, shift));
    fixture::write_candle_file(data::repository::month_file_path(root, ticker, Interval::OneDay, month),
                               candles(start, days, 86'400'000, shift));
  }
}

class RecordingSink final : public RunEventSink {
 public:
  void publish(const Uuid& topic, const RunEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(topic, event);
  }
  std::vector<std::string> updates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [topic, event] : events_) {
      if (auto* u = std::get_if<RunEvent::Update>(&event.body); u && u->message) out.push_back(*u->message);
    }
    return out;
  }
  std::size_t step_events() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& entry) {
      return std::holds_alternative<RunEvent::Step>(entry.second.body);
    }));
  }
  std::vector<float> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (const auto& [topic, event] : events_) {
      if (auto* p = std::get_if<RunEvent::Progress>(&event.body)) out.push_back(p->value);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Uuid, RunEvent>> events_;
};

// Asks the run to pause once it has published `after` progress events: with a clock that moves
// 301 ms at every reading, the run publishes one at the top of every step.
class PausingSink final : public RunEventSink {
 public:
  PausingSink(RunControl control, int after) : control_(std::move(control)), left_(after) {}
  void publish(const Uuid&, const RunEvent& event) override {
    if (std::holds_alternative<RunEvent::Progress>(event.body) && --left_ == 0) control_.pause();
  }

 private:
  RunControl control_;
  int left_;
};

// Asks the run to stop (or to shut down) once it has published `after` progress events.
class StoppingSink final : public RunEventSink {
 public:
  using Ask = void (RunControl::*)() const;
  StoppingSink(RunControl control, int after, Ask ask = &RunControl::stop)
      : control_(std::move(control)), left_(after), ask_(ask) {}
  void publish(const Uuid&, const RunEvent& event) override {
    if (std::holds_alternative<RunEvent::Progress>(event.body) && --left_ == 0) (control_.*ask_)();
  }

 private:
  RunControl control_;
  int left_;
  Ask ask_;
};

// A strategy that trades nothing and writes down the candles it is handed at every step: per
// step, the length of each candle (close minus open time, in hours).
class CandleWitness final : public quant::algorithm::Algorithm {
 public:
  using Seen = std::vector<std::map<sdk::market::TickerId, std::int64_t>>;
  explicit CandleWitness(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}

  std::unique_ptr<Algorithm> clone_box() const override { return std::make_unique<CandleWitness>(*this); }
  const sdk::quant::algorithm::Definition& definition() const override {
    static const sdk::quant::algorithm::Definition kDefinition{
        sdk::quant::algorithm::AlgorithmId::from_literal("70000000-0000-4000-8000-000000000007"), "Witness", "", {}, {}, {}};
    return kDefinition;
  }
  quant::algorithm::AlgorithmStatus validate(quant::algorithm::Tickers) const override { return {}; }
  quant::algorithm::AlgorithmStatus setup(quant::algorithm::Tickers) override { return {}; }
  quant::algorithm::Actions step(const quant::algorithm::Holdings&, const std::vector<sdk::quant::Order>&,
                                 const quant::algorithm::Candles& candles, const sdk::quant::AccountView&) override {
    auto& step = seen_->emplace_back();
    for (const auto& [ticker, candle] : candles) {
      step.emplace(ticker, std::chrono::round<std::chrono::hours>(candle.close_time - candle.open_time).count());
    }
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Asks the run to pause once it has published `after` progress events, after placing a
// folder where the next part of one recording is to be written.
class BlockingPausingSink final : public RunEventSink {
 public:
  BlockingPausingSink(RunControl control, int after, std::filesystem::path block)
      : control_(std::move(control)), left_(after), block_(std::move(block)) {}
  void publish(const Uuid&, const RunEvent& event) override {
    if (!std::holds_alternative<RunEvent::Progress>(event.body) || --left_ != 0) return;
    std::filesystem::create_directories(block_ / "foreign");
    control_.pause();
  }

 private:
  RunControl control_;
  int left_;
  std::filesystem::path block_;
};

// A fixed wall time that notes the names of the threads that read it (the strategies read it
// for each order they make).
// Notes whether it was read while a lane of the run was being stepped (the strategies read it
// for the orders they make).
class LaneNotingClock final : public Clock {
 public:
  UtcMillis now_utc() const override {
    if (stepping_a_lane()) in_lane_.store(true);
    return UtcMillis{std::chrono::milliseconds{1'767'225'600'000}};
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }
  bool read_in_lane() const { return in_lane_.load(); }

 private:
  mutable std::atomic<bool> in_lane_{false};
};

class SteppingClock final : public Clock {
 public:
  UtcMillis now_utc() const override { return UtcMillis{std::chrono::milliseconds{1'767'225'600'000}}; }
  std::chrono::steady_clock::time_point now_steady() const override {
    std::lock_guard lock(mutex_);
    steady_ += 301ms;
    return steady_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point steady_{};
};

// A steady clock that never moves and counts its readings.
class CountingClock final : public Clock {
 public:
  UtcMillis now_utc() const override { return UtcMillis{std::chrono::milliseconds{1'767'225'600'000}}; }
  std::chrono::steady_clock::time_point now_steady() const override {
    ++reads_;
    return {};
  }
  std::size_t reads() const { return reads_; }

 private:
  mutable std::atomic<std::size_t> reads_{0};
};

class BacktestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*async::Runtime::create({2, 4}));
    ticker_ = btc_usdt();
    catalog_ = std::make_shared<fixture::FakeCatalog>();
    catalog_->add(ticker_);
    root_ = fixture::fresh_directory("backtest");
    write_history(root_ / "data", ticker_);
    clock_ = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});  // 2026
  }

  // A context over both sources: the crossover reads the hourly candles, the holder the daily.
  // `ids`: where the strategies draw their order ids (a fresh source from the seed when none).
  // `only_parameters`: those of the `only` instance.
  ExecutionContext context(std::uint64_t seed, std::optional<sdk::quant::algorithm::AlgorithmId> only = std::nullopt,
                           std::shared_ptr<RandomSource> ids = nullptr,
                           std::optional<json::Value> only_parameters = std::nullopt) {
    ExecutionContext ctx;
    broker::SimulatorConfig settings;
    settings.initial_holdings = {{sdk::market::AssetId(kUsdt), 10'000.0}};
    settings.primary_quote_asset = sdk::market::AssetId(kUsdt);
    settings.taker_fee = 0.001;
    settings.maker_fee = 0.0005;
    settings.margin = margin_;
    ctx.broker_config = broker::BrokerConfig::multi_simulated(settings);
    const Instant start = sdk::quant::Instant{std::chrono::milliseconds{1'704'067'200'000}};
    const Instant end = sdk::quant::Instant{std::chrono::milliseconds{1'709'251'200'000}};  // 1 March 2024
    ctx.data_sources.emplace(kHourly, RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                        {ticker_.id, Interval::OneHour, start, end})),
                                                    ticker_.id, Interval::OneHour});
    ctx.data_sources.emplace(kDaily, RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                       {ticker_.id, Interval::OneDay, start, end})),
                                                   ticker_.id, Interval::OneDay});
    auto orders = quant::algorithm::OrderSource(clock_, ids ? ids : std::make_shared<SeededRandom>(seed));
    auto factory = quant::algorithm::AlgorithmFactory::with_builtins(orders);
    for (const auto& library : plugins_) {
      for (const auto& definition : library->algorithms()) {
        EXPECT_TRUE(quant::algorithm::plugin::register_plugin(factory, definition, library, orders));
      }
    }
    auto add = [&](const Uuid& id, std::string_view kind, const sdk::quant::algorithm::AlgorithmId& kind_id,
                   const Uuid& source, std::optional<json::Value> parameters) {
      auto algorithm = factory.create(kind_id, parameters);
      ASSERT_TRUE(algorithm) << algorithm.error().message();
      ctx.algorithms.emplace(sdk::quant::AlgorithmInstanceId(id),
                             AlgorithmInstance{sdk::quant::AlgorithmInstanceId(id), std::string(kind), {source}, parameters,
                                               std::move(*algorithm)});
    };
    if (only) {
      add(kCrossover, "only", *only, kHourly, std::move(only_parameters));
      ctx.runner_id = kRunner;
      ctx.run_id = kRun;
      ctx.seed = seed;
      return ctx;
    }
    add(kCrossover, "sma_crossover", quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id, kHourly,
        std::nullopt);
    add(kHolder, "buy_and_hold", quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, kDaily, std::nullopt);
    ctx.runner_id = kRunner;
    ctx.run_id = kRun;
    ctx.seed = seed;
    return ctx;
  }

  // Five instances of four strategies, all on the hourly candles, each with an account of its
  // own (a multi-account broker) and order ids of its own from `ids` (one source each).
  static constexpr std::size_t kMany = 5;
  ExecutionContext many(std::uint64_t seed, const std::vector<std::shared_ptr<RandomSource>>& ids,
                        const std::shared_ptr<const Clock>& clock) {
    ExecutionContext ctx = context(seed);
    ctx.algorithms.clear();
    const sdk::quant::algorithm::AlgorithmId kinds[] = {
        quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id,
        quant::algorithm::builtin::RsiThresholdAlgorithm::build_definition().id,
        quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id,
        quant::algorithm::builtin::MacdCrossoverAlgorithm::build_definition().id,
        quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id,
    };
    for (std::size_t i = 0; i < kMany; ++i) {
      auto factory = quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(clock, ids[i]));
      std::optional<json::Value> parameters;
      if (i == 4) parameters = *json::parse_value(R"({"fast_period": 4, "slow_period": 11})");
      auto algorithm = factory.create(kinds[i], parameters);
      EXPECT_TRUE(algorithm) << algorithm.error().message();
      const Uuid id = *Uuid::parse(fmt::format("7000000{}-0000-4000-8000-00000000000{}", i, i));
      ctx.algorithms.emplace(sdk::quant::AlgorithmInstanceId(id),
                             AlgorithmInstance{sdk::quant::AlgorithmInstanceId(id), fmt::format("instance {}", i), {kHourly},
                                               parameters, std::move(*algorithm)});
    }
    return ctx;
  }
  static std::vector<std::shared_ptr<RandomSource>> id_sources(std::uint64_t seed) {
    std::vector<std::shared_ptr<RandomSource>> out;
    for (std::size_t i = 0; i < kMany; ++i) out.push_back(std::make_shared<SeededRandom>(seed + i));
    return out;
  }

  RunServices services(const std::filesystem::path& storage) {
    RunServices s;
    s.storage = storage;
    s.file_system = &files::real_file_system();
    s.sources.data.catalog = catalog_;
    s.sources.data.repository_root = root_ / "data";
    s.sources.data.bus = std::make_shared<fixture::FakeBus>();
    s.sources.data.downloads = std::make_shared<fixture::FakeDownloads>(root_ / "data", ticker_);
    s.sources.data.clock = clock_;
    s.sources.data.blocking = &runtime_->blocking();
    s.sources.data.file_system = &files::real_file_system();
    s.blocking = &runtime_->blocking();
    s.events = sink_;
    s.clock = run_clock_ ? run_clock_ : clock_;
    s.start_time = sdk::quant::Instant{std::chrono::milliseconds{1'704'067'200'000}};
    s.step_lanes = step_lanes_;
    s.lane_chunk_steps = lane_chunk_steps_;
    s.turn_steps = turn_steps_;
    return s;
  }

  // As the engine runs a backtest: driven by a worker of the compute arena, whose free workers
  // take up its lanes.
  Status<RunnerError> run(ExecutionContext& ctx, const std::filesystem::path& storage, RunControl control = {},
                          std::shared_ptr<RunEventSink> events = nullptr) {
    RunServices s = services(storage);
    if (events) s.events = std::move(events);
    std::optional<Status<RunnerError>> ended;
    async::DrivenTask task(into(run_execution(ctx, std::move(s), std::move(control)), &ended));
    std::promise<std::string> driven;
    arena_->enqueue([&] {
      auto drove = task.drive();
      driven.set_value(drove ? std::string() : drove.error().message());
    });
    const std::string failure = driven.get_future().get();
    if (!failure.empty() || !ended) return std::unexpected(RunnerError::validation("the run ended on: " + failure));
    return std::move(*ended);
  }

  std::filesystem::path run_dir(const std::filesystem::path& storage) const {
    return storage / "runners" / kRunner.to_string() / kRun.to_string();
  }

  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<compute::ComputeArena> arena_ = compute::ComputeArena::create(4);
  sdk::market::Ticker ticker_;
  std::shared_ptr<fixture::FakeCatalog> catalog_;
  std::filesystem::path root_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<const Clock> run_clock_;  // the run's own clock when set
  std::optional<broker::MarginConfig> margin_;  // the accounts' margin rules, none: spot
  std::size_t step_lanes_ = 0;                   // RunServices::step_lanes
  // RunServices::lane_chunk_steps: the lanes' runs of 1,440 steps cross two chunk boundaries.
  std::size_t lane_chunk_steps_ = 500;
  std::size_t turn_steps_ = 0;  // RunServices::turn_steps

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Plug-in libraries whose algorithms the contexts' factories offer besides the built-in ones.
  std::vector<std::shared_ptr<quant::algorithm::plugin::PluginLibrary>> plugins_;
};

TEST_F(BacktestTest, ADownloadMadeForTheRunReportsUnderTheRunnersTopic) {
  // February's hourly file is missing, and the download made for it fails.
  std::filesystem::remove(data::repository::month_file_path(
      root_ / "data", ticker_, Interval::OneHour,
      data::repository::Month{std::chrono::year{2024}, std::chrono::February, std::chrono::day{1}}));
  const auto storage = root_ / "storage";
  RunServices s = services(storage);
  auto downloads = std::make_shared<fixture::FakeDownloads>(root_ / "data", ticker_);
  downloads->refuse = data::repository::RepositoryError::cloud("the data plane is down");
  auto bus = std::make_shared<fixture::FakeBus>();
  s.sources.data.downloads = downloads;
  s.sources.data.bus = bus;
  ExecutionContext ctx = context(7);
  auto result = fixture::run(*runtime_, run_execution(ctx, std::move(s), RunControl{}));
  ASSERT_FALSE(result);

  // The run hands its own sink to the download: the runner's topic, the run, its messages
  // forwarded as the run's updates.
  ASSERT_EQ(downloads->downloads.size(), 1U);
  const quant::data::DataEventSink& sink = downloads->downloads[0].sink;
  EXPECT_EQ(sink.topic, kRunner);
  EXPECT_EQ(sink.run_id, std::optional<Uuid>(kRun));
  EXPECT_TRUE(sink.forward_to_run);
  const std::string failed = "The download failed: Cloud data error: the data plane is down";
  const auto events = bus->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].topic, kRunner);
  EXPECT_EQ(events[0].event.message(), failed);
  EXPECT_EQ(bus->run_updates(), (std::vector<fixture::FakeBus::RunUpdate>{{kRunner, kRun, failed}}));
}

TEST_F(BacktestTest, StepsOncePerOpenTimeAndMergesEveryRecording) {
  ExecutionContext ctx = context(7);
  const auto storage = root_ / "storage";
  auto result = run(ctx, storage);
  ASSERT_TRUE(result) << result.error().fmt();

  // Every daily open time is also an hourly one: 60 days of 24 hours.
  EXPECT_EQ(ctx.steps_completed, 1440U);
  EXPECT_EQ(ctx.steps_total, std::optional<std::uint64_t>(1440));

  const auto dir = run_dir(storage);
  for (const Uuid& id : {kCrossover, kHolder}) {
    // A spot account has no account events, so no account journal is written.
    for (const char* suffix : {".parquet", ".decisions.parquet", ".orders.parquet"}) {
      EXPECT_TRUE(std::filesystem::exists(dir / (id.to_string() + suffix))) << id.to_string() << suffix;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir / (kCrossover.to_string() + ".indicators.parquet")));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }

  const auto& crossover = ctx.results.at(sdk::quant::AlgorithmInstanceId(kCrossover));
  EXPECT_GT(crossover.activity.orders_submitted, 2U);
  EXPECT_GT(crossover.activity.orders_filled, 2U);
  EXPECT_GT(crossover.trades.round_trips, 0U);
  const auto& holder = ctx.results.at(sdk::quant::AlgorithmInstanceId(kHolder));
  EXPECT_GE(holder.activity.orders_filled, 1U);

  // Read from outside: one timeline row per step, and the holder's decisions come only on
  // daily candles (it never sees the hourly ones).
  fixture::run_python(fmt::format(R"(
import pyarrow.parquet as pq, datetime
d = "{}"
t = pq.read_table(d + "/{}.parquet")
assert t.num_rows == 1440, t.num_rows
for row in pq.read_table(d + "/{}.decisions.parquet").to_pylist():
    ts = row["timestamp"]
    assert ts.hour == 0 and ts.minute == 0, ts
assert pq.read_table(d + "/{}.orders.parquet").num_rows > 0
)",
                                  dir.string(), kCrossover.to_string(), kHolder.to_string(), kCrossover.to_string()));

  const auto updates = sink_->updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front(), "Starting execution context...");
  EXPECT_EQ(updates.back(), "Finalizing the runner...");
  const auto progress = sink_->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100.0F);
  // No one can subscribe to a backtest's steps: it publishes none.
  EXPECT_EQ(sink_->step_events(), 0U);
}

TEST_F(BacktestTest, ProgressNeverPassesAHundredWhenSourcesCoverDifferentMonths) {
  // Hourly candles for January only, daily ones for January and February: more steps than
  // either source has candles.
  ExecutionContext ctx = context(6);
  const Instant start = sdk::quant::Instant{std::chrono::milliseconds{1'704'067'200'000}};
  const Instant february = sdk::quant::Instant{std::chrono::milliseconds{1'706'745'600'000}};
  ctx.data_sources.insert_or_assign(
      kHourly, RunDataSource{quant::data::DataSource(quant::data::DataSet({ticker_.id, Interval::OneHour, start, february})),
                             ticker_.id, Interval::OneHour});
  run_clock_ = std::make_shared<SteppingClock>();  // a progress event at every step
  ASSERT_TRUE(run(ctx, root_ / "storage"));
  EXPECT_EQ(ctx.steps_completed, 31U * 24U + 29U);
  EXPECT_EQ(ctx.steps_total, std::optional<std::uint64_t>(31U * 24U));
  const auto progress = sink_->progress();
  ASSERT_GT(progress.size(), 31U * 24U);
  EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 100.0F);
  EXPECT_EQ(progress.back(), 100.0F);
}

TEST_F(BacktestTest, StepsWithinAMillisecondOfEachOtherReadTheClockOnlyNowAndThen) {
  ExecutionContext ctx = context(7);
  auto clock = std::make_shared<CountingClock>();
  run_clock_ = clock;
  ASSERT_TRUE(run(ctx, root_ / "storage"));
  EXPECT_EQ(ctx.steps_completed, 1440U);
  // The steps between two readings double up to 1,024: about a dozen readings in all.
  EXPECT_LT(clock->reads(), 30U);
  // A clock that moves 301 ms at every reading is read, and the progress published, every step.
  const std::size_t published = sink_->progress().size();
  ExecutionContext again = context(7);
  run_clock_ = std::make_shared<SteppingClock>();
  ASSERT_TRUE(run(again, root_ / "storage-again"));
  EXPECT_GE(sink_->progress().size() - published, 1440U);
}

TEST_F(BacktestTest, EveryBuiltInStrategyTradesAGeneratedSeries) {
  // A second pair quoted in the same asset, for the strategies that spread over several.
  sdk::market::Ticker eth = btc_usdt();
  eth.id = sdk::market::TickerId(*Uuid::parse("5d1c8f2a-7b3e-4c9d-a1f0-2e6b8c4d0a22"));
  eth.symbol = "ETHUSDT";
  eth.base = sdk::market::AssetId(*Uuid::parse("00000000-0000-4000-8000-0000000000e1"));
  catalog_->add(eth);
  write_history(root_ / "data", eth);
  const Uuid eth_hourly = *Uuid::parse("10000000-0000-4000-8000-0000000000e2");

  const std::string children = fmt::format(
      R"({{"children": [{{"label": "fast", "algorithm": "{}"}}, {{"label": "hold", "algorithm": "{}"}}]}})",
      quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id.to_string(),
      quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id.to_string());
  // What a kind needs to act within two months of hourly candles: a momentum measured over
  // half a day and looked at daily, a long/short strategy the 2x leverage it asks for, the
  // multi-pair kind two pairs, a group its children.
  struct Needs {
    std::string_view name;
    std::optional<std::string> parameters;
    bool margin = false;
    bool two_pairs = false;
  };
  const Needs needs[] = {
      {"Time-Series Momentum", R"({"lookback": 12, "schedule": "day"})"},
      {"SMA Long/Short", std::nullopt, true},
      {"Equal Weight", std::nullopt, false, true},
      {"Group", children},
  };

  const auto factory = quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7)));
  int stepped = 0;
  for (const auto& definition : factory.definitions()) {
    SCOPED_TRACE(definition.name);
    const auto need = std::find_if(std::begin(needs), std::end(needs),
                                   [&](const Needs& n) { return n.name == definition.name; });
    const Needs none{};
    const Needs& n = need == std::end(needs) ? none : *need;
    margin_.reset();
    if (n.margin) {
      broker::MarginConfig rules;
      rules.leverage_levels = {2.0};
      margin_ = rules;
    }
    std::optional<json::Value> parameters;
    if (n.parameters) {
      auto parsed = json::parse_value(*n.parameters);
      ASSERT_TRUE(parsed) << *n.parameters;
      parameters = std::move(*parsed);
    }
    ExecutionContext ctx = context(5, definition.id, nullptr, parameters);
    if (n.two_pairs) {
      const Instant start = sdk::quant::Instant{std::chrono::milliseconds{1'704'067'200'000}};
      const Instant end = sdk::quant::Instant{std::chrono::milliseconds{1'709'251'200'000}};
      ctx.data_sources.emplace(eth_hourly, RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                             {eth.id, Interval::OneHour, start, end})),
                                                         eth.id, Interval::OneHour});
      ctx.algorithms.at(sdk::quant::AlgorithmInstanceId(kCrossover)).data_sources.push_back(eth_hourly);
    }
    auto result = run(ctx, root_ / "kinds" / definition.id.to_string());
    ASSERT_TRUE(result) << result.error().fmt();
    EXPECT_EQ(ctx.steps_completed, 1440U);
    // Each trades the series, except the one that holds its cash by design.
    const auto& activity = ctx.results.at(sdk::quant::AlgorithmInstanceId(kCrossover)).activity;
    if (definition.name != "Cash") {
      EXPECT_GT(activity.orders_submitted, 0U);
      EXPECT_GT(activity.orders_filled, 0U);
    }
    ++stepped;
  }
  EXPECT_GE(stepped, 15);
}

TEST_F(BacktestTest, TheSameSeedGivesTheSameFiles) {
  ExecutionContext first = context(11);
  ExecutionContext second = context(11);
  ASSERT_TRUE(run(first, root_ / "a"));
  ASSERT_TRUE(run(second, root_ / "b"));
  // The same results, instance by instance, and the same recordings row by row.
  ASSERT_EQ(first.results.size(), 2U);
  for (const auto& [id, results] : first.results) {
    ASSERT_TRUE(second.results.contains(id)) << id.to_string();
    EXPECT_EQ(json::to_text(results), json::to_text(second.results.at(id))) << id.to_string();
  }
  fixture::run_python(fmt::format(R"(
import pyarrow.parquet as pq, os
a, b = "{}", "{}"
names = sorted(os.listdir(a))
assert names == sorted(os.listdir(b)), (names, os.listdir(b))
for n in names:
    if n.endswith(".parquet"):
        ta, tb = pq.read_table(os.path.join(a, n)), pq.read_table(os.path.join(b, n))
        assert ta.schema == tb.schema and str(ta.to_pylist()) == str(tb.to_pylist()), n  # NaN-aware
)",
                                  run_dir(root_ / "a").string(), run_dir(root_ / "b").string()));
}

TEST_F(BacktestTest, AStopBeforeTheFirstStepCancelsAndStillMerges) {
  ExecutionContext ctx = context(3);
  RunControl control;
  control.send(ControlValue::stop);
  auto result = run(ctx, root_ / "storage", control);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Cancelled);
}

TEST_F(BacktestTest, EachInstanceIsHandedTheCandlesOfItsOwnSources) {
  // The crossover's slot reads the hourly source, the holder's the daily one, a third both.
  ExecutionContext ctx = context(7);
  auto hourly = std::make_shared<CandleWitness::Seen>();
  auto daily = std::make_shared<CandleWitness::Seen>();
  auto both = std::make_shared<CandleWitness::Seen>();
  ctx.algorithms.at(sdk::quant::AlgorithmInstanceId(kCrossover)).algorithm = std::make_unique<CandleWitness>(hourly);
  ctx.algorithms.at(sdk::quant::AlgorithmInstanceId(kHolder)).algorithm = std::make_unique<CandleWitness>(daily);
  const sdk::quant::AlgorithmInstanceId third(*Uuid::parse("45000000-0000-4000-8000-000000000045"));
  ctx.algorithms.emplace(third, AlgorithmInstance{third, "both", {kHourly, kDaily}, std::nullopt,
                                                  std::make_unique<CandleWitness>(both)});
  auto result = run(ctx, root_ / "storage");
  ASSERT_TRUE(result) << result.error().fmt();
  ASSERT_EQ(ctx.steps_completed, 1440U);

  // Every instance is stepped at every open time; one reading only daily candles sees its
  // ticker only on the 60 midnights, and never an hourly candle.
  ASSERT_EQ(hourly->size(), 1440U);
  ASSERT_EQ(daily->size(), 1440U);
  ASSERT_EQ(both->size(), 1440U);
  std::size_t daily_candles = 0;
  for (std::size_t i = 0; i < 1440; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ((*hourly)[i].size(), 1U);
    EXPECT_EQ((*hourly)[i].at(ticker_.id), 1);
    // Of its two sources of one ticker the finer candle wins, as for the broker.
    ASSERT_EQ((*both)[i].size(), 1U);
    EXPECT_EQ((*both)[i].at(ticker_.id), 1);
    if (i % 24 == 0) {
      ASSERT_EQ((*daily)[i].size(), 1U);
      EXPECT_EQ((*daily)[i].at(ticker_.id), 24);
      ++daily_candles;
    } else {
      EXPECT_TRUE((*daily)[i].empty());
    }
  }
  EXPECT_EQ(daily_candles, 60U);
}

TEST_F(BacktestTest, AStopOrAShutdownMidRunFinalisesEveryRecording) {
  struct Case {
    const char* name;
    StoppingSink::Ask ask;
  };
  for (const Case& c : {Case{"stop", &RunControl::stop}, Case{"shutdown", &RunControl::shutdown}}) {
    SCOPED_TRACE(c.name);
    run_clock_ = std::make_shared<SteppingClock>();
    sink_ = std::make_shared<RecordingSink>();
    const auto storage = root_ / c.name;
    ExecutionContext ctx = context(13);
    RunControl control;
    auto recorder = sink_;
    struct Both final : RunEventSink {
      std::shared_ptr<RunEventSink> a, b;
      void publish(const Uuid& topic, const RunEvent& event) override {
        a->publish(topic, event);
        b->publish(topic, event);
      }
    };
    auto both = std::make_shared<Both>();
    both->a = recorder;
    both->b = std::make_shared<StoppingSink>(control, 300, c.ask);
    auto result = run(ctx, storage, control, both);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), RunnerError::Kind::Cancelled) << result.error().fmt();
    EXPECT_GT(ctx.steps_completed, 200U);
    EXPECT_LT(ctx.steps_completed, 1440U);

    // Finalised like a completed run: every recording merged, nothing parked, no state.json;
    // its checkpoint is the end's.
    const auto dir = run_dir(storage);
    for (const Uuid& id : {kCrossover, kHolder}) {
      for (const char* suffix : {".parquet", ".decisions.parquet", ".orders.parquet"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / (id.to_string() + suffix))) << id.to_string() << suffix;
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
      if (entry.path().filename() != "checkpoint.json") {
        EXPECT_NE(entry.path().extension(), ".json") << entry.path();
      }
    }
    auto checkpoint = records::load_run_checkpoint(files::real_file_system(), dir);
    ASSERT_TRUE(checkpoint && *checkpoint);
    EXPECT_EQ((*checkpoint)->steps, ctx.steps_completed);
    EXPECT_EQ((*checkpoint)->recordings.at(kCrossover.to_string() + ".parquet"), ctx.steps_completed);
    EXPECT_EQ((*checkpoint)->results.size(), ctx.results.size());
    EXPECT_FALSE(run_state_file_exists(files::real_file_system(), storage, kRunner, kRun));
    fixture::run_python(fmt::format(R"(
import pyarrow.parquet as pq
t = pq.read_table("{}/{}.parquet")
assert t.num_rows == {}, t.num_rows
)",
                                    dir.string(), kCrossover.to_string(), ctx.steps_completed));

    // The last progress shows the share reached, then the run says it finalises.
    const auto progress = recorder->progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), static_cast<float>(ctx.steps_completed) / 1440.0F * 100.0F);
    EXPECT_EQ(recorder->updates().back(), "Finalizing the runner...");
  }
}

TEST_F(BacktestTest, AFailedRecorderBeatsTheStopAndTheOthersStillMerge) {
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  // Something of another tool's sits where the crossover's timeline is merged to.
  std::filesystem::create_directories(run_dir(storage) / (kCrossover.to_string() + ".parquet") / "foreign");
  ExecutionContext ctx = context(9);
  RunControl control;
  auto result = run(ctx, storage, control, std::make_shared<StoppingSink>(control, 200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::BrokerAdapterError) << result.error().fmt();
  EXPECT_GT(ctx.steps_completed, 100U);
  EXPECT_LT(ctx.steps_completed, 1440U);
  const auto dir = run_dir(storage);
  for (const char* suffix : {".parquet", ".decisions.parquet", ".orders.parquet"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / (kHolder.to_string() + suffix))) << suffix;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / (kCrossover.to_string() + ".decisions.parquet")));
  EXPECT_TRUE(std::filesystem::exists(dir / (kCrossover.to_string() + ".parquet") / "foreign"));
}

TEST_F(BacktestTest, AResumedRunFailingToInitialiseKeepsItsSavedState) {
  auto ids = std::make_shared<SeededRandom>(8);
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  RunControl control;
  ExecutionContext first = context(8, std::nullopt, ids);
  ASSERT_EQ(run(first, storage, control, std::make_shared<PausingSink>(control, 50)).error().kind(),
            RunnerError::Kind::Paused);
  auto& fs = files::real_file_system();
  const auto state_text = files::read_all(files::real_file_system(), run_state_path(storage, kRunner, kRun));
  ASSERT_TRUE(state_text);

  // The ticker has gone from the catalogue: the data sources cannot come up.
  ExecutionContext resumed = context(8, std::nullopt, ids);
  resumed.run_state = *load_run_state(fs, storage, kRunner, kRun);
  catalog_ = std::make_shared<fixture::FakeCatalog>();
  auto result = run(resumed, storage);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::ValidationError) << result.error().fmt();
  EXPECT_EQ(files::read_all(files::real_file_system(), run_state_path(storage, kRunner, kRun)), state_text);
  for (const Uuid& id : {kCrossover, kHolder}) {
    EXPECT_TRUE(std::filesystem::exists(run_dir(storage) / (id.to_string() + ".json"))) << id.to_string();
  }
}

TEST_F(BacktestTest, EveryAccountBankruptEndsTheRunLikeACompletedOne) {
  margin_ = broker::testing::margin_rules();  // accounts that can borrow, without interest
  auto ids = std::make_shared<SeededRandom>(12);
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  RunControl control;
  ExecutionContext first = context(12, std::nullopt, ids);
  ASSERT_EQ(run(first, storage, control, std::make_shared<PausingSink>(control, 30)).error().kind(),
            RunnerError::Kind::Paused);

  // Both accounts come back owing far more than they will ever hold.
  auto state = load_run_state(files::real_file_system(), storage, kRunner, kRun);
  ASSERT_TRUE(state) << state.error().fmt();
  for (auto& [id, saved] : state->algorithms) {
    saved.broker.state.margin_account = true;
    saved.broker.state.liabilities[sdk::market::AssetId(kUsdt)] = {1e9, 0};
  }
  sink_ = std::make_shared<RecordingSink>();
  ExecutionContext resumed = context(12, std::nullopt, ids);
  resumed.run_state = std::move(*state);
  auto result = run(resumed, storage);
  ASSERT_TRUE(result) << result.error().fmt();
  EXPECT_EQ(resumed.steps_completed, first.steps_completed + 1);
  const auto updates = sink_->updates();
  ASSERT_GE(updates.size(), 2U);
  EXPECT_EQ(updates[updates.size() - 2], "Every account is bankrupt; the run ends here.");
  EXPECT_EQ(updates.back(), "Finalizing the runner...");
  EXPECT_EQ(sink_->progress().back(), 100.0F);
  // The series an instance recorded before the pause are merged although it records nothing more.
  for (const auto& entry : std::filesystem::directory_iterator(run_dir(storage))) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path().string();
  }
  for (const Uuid& id : {kCrossover, kHolder}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(run_dir(storage) / (id.to_string() + ".parquet"))) << id.to_string();
    const auto& margin = resumed.results.at(sdk::quant::AlgorithmInstanceId(id)).margin;
    ASSERT_TRUE(margin.has_value()) << id.to_string();
    EXPECT_TRUE(margin->bankruptcy.has_value()) << id.to_string();
  }
}

// An order refused for its quantity stays in the broker's list; its NaN is stored as null and
// the paused run still resumes, with the order as it was.
TEST_F(BacktestTest, APausedStateHoldingARejectedNaNOrderResumes) {
  auto ids = std::make_shared<SeededRandom>(14);
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  auto& fs = files::real_file_system();
  RunControl control;
  ExecutionContext first = context(14, std::nullopt, ids);
  ASSERT_EQ(run(first, storage, control, std::make_shared<PausingSink>(control, 30)).error().kind(),
            RunnerError::Kind::Paused);

  auto state = load_run_state(fs, storage, kRunner, kRun);
  ASSERT_TRUE(state) << state.error().fmt();
  const sdk::quant::OrderId refused = *Uuid::parse("0000000a-0000-4000-8000-00000000000e");
  for (auto& [id, saved] : state->algorithms) {
    sdk::quant::Order order = sdk::quant::Order::market(ticker_.id, sdk::quant::OrderSide::buy,
                                              std::numeric_limits<double>::quiet_NaN(),
                                              sdk::quant::TimeInForce::good_till_canceled(), {}, refused);
    order.status = sdk::quant::OrderStatus::rejected;
    saved.broker.orders.emplace(refused, order);
  }
  ASSERT_TRUE(write_run_state(fs, storage, *state));
  const auto text = files::read_all(fs, run_state_path(storage, kRunner, kRun));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("quantity": null)"), std::string::npos);

  auto reloaded = load_run_state(fs, storage, kRunner, kRun);
  ASSERT_TRUE(reloaded) << reloaded.error().fmt();
  for (const auto& [id, saved] : reloaded->algorithms) {
    ASSERT_TRUE(saved.broker.orders.contains(refused));
    EXPECT_TRUE(std::isnan(saved.broker.orders.at(refused).quantity));
    EXPECT_EQ(saved.broker.orders.at(refused).status, sdk::quant::OrderStatus::rejected);
  }
  ExecutionContext resumed = context(14, std::nullopt, ids);
  resumed.steps_completed = reloaded->steps_completed;
  resumed.run_state = std::move(*reloaded);
  auto result = run(resumed, storage);
  ASSERT_TRUE(result) << result.error().fmt();
  EXPECT_GT(resumed.steps_completed, first.steps_completed);
}

TEST_F(BacktestTest, AFailedPauseStillParksEveryRecorder) {
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  const auto dir = run_dir(storage);
  // The crossover's timeline cannot write the part its pause leaves.
  ExecutionContext ctx = context(10);
  RunControl control;
  auto result = run(ctx, storage, control,
                    std::make_shared<BlockingPausingSink>(control, 60, dir / (kCrossover.to_string() + ".part-00000.parquet")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::BrokerAdapterError) << result.error().fmt();
  EXPECT_FALSE(run_state_file_exists(files::real_file_system(), storage, kRunner, kRun));
  // Every other recorder has left its part.
  for (const std::string& name : {kHolder.to_string() + ".part-00000.parquet",
                                 kHolder.to_string() + ".decisions.part-00000.parquet",
                                 kCrossover.to_string() + ".decisions.part-00000.parquet",
                                 kCrossover.to_string() + ".indicators.part-00000.parquet"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
  }
}

// Forwards to a faulty file system and, as a run's state is about to be saved (the rename onto
// state.json), writes down which files of the run folder a crash of the machine would take back.
class StateWatch final : public files::FileSystem {
 public:
  struct Seen {
    std::size_t parts = 0;
    std::vector<std::string> not_durable;
  };

  files::FaultyFileSystem& inner() { return inner_; }
  std::vector<Seen> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const std::filesystem::path& path) override {
    return inner_.create(path);
  }
  Status<files::FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == "state.json") look_before_save(to.parent_path());
    return inner_.rename(from, to);
  }
  Status<files::FileError> remove(const std::filesystem::path& path) override { return inner_.remove(path); }
  Status<files::FileError> remove_all(const std::filesystem::path& path) override { return inner_.remove_all(path); }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const std::filesystem::path& path) override {
    return inner_.open(path);
  }
  Status<files::FileError> sync_directory(const std::filesystem::path& folder) override {
    return inner_.sync_directory(folder);
  }
  Status<files::FileError> sync_file(const std::filesystem::path& path) override { return inner_.sync_file(path); }
  Status<files::FileError> create_directories(const std::filesystem::path& folder) override {
    return inner_.create_directories(folder);
  }
  Result<std::vector<std::string>, files::FileError> list(const std::filesystem::path& folder) override {
    return inner_.list(folder);
  }
  Result<files::FileInfo, files::FileError> stat(const std::filesystem::path& path) override {
    return inner_.stat(path);
  }

 private:
  void look_before_save(const std::filesystem::path& folder) {
    Seen seen;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (files::is_temporary_sibling_name(name)) continue;  // the state's own, or a writer's leftover
      if (name.find(".part-") != std::string::npos) ++seen.parts;
      if (!inner_.durable(entry.path())) seen.not_durable.push_back(name);
    }
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(seen));
  }

  files::FaultyFileSystem inner_{files::real_file_system()};
  mutable std::mutex mutex_;
  std::vector<Seen> saves_;
};

// Parts are written without syncs of their own; a pause makes them durable before its state
// names them, both those of a fresh run and those a resumed run adds to the earlier ones.
TEST_F(BacktestTest, APauseSavesItsStateOnlyOverDurableParts) {
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  StateWatch watch;
  auto run_watched = [&](ExecutionContext& ctx, int pause_after) {
    RunControl control;
    RunServices s = services(storage);
    s.events = std::make_shared<PausingSink>(control, pause_after);
    s.file_system = &watch;
    return fixture::run(*runtime_, run_execution(ctx, std::move(s), control));
  };
  ExecutionContext first = context(31);
  auto paused = run_watched(first, 400);
  ASSERT_FALSE(paused);
  ASSERT_EQ(paused.error().kind(), RunnerError::Kind::Paused) << paused.error().fmt();
  auto state = load_run_state(files::real_file_system(), storage, kRunner, kRun);
  ASSERT_TRUE(state) << state.error().fmt();
  ExecutionContext resumed = context(31);
  resumed.steps_completed = state->steps_completed;
  resumed.run_state = std::move(*state);
  auto again = run_watched(resumed, 300);
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().kind(), RunnerError::Kind::Paused) << again.error().fmt();

  const auto saves = watch.saves();
  ASSERT_EQ(saves.size(), 2U);
  std::size_t parts_before = 0;
  for (std::size_t i = 0; i < saves.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "the first pause" : "the pause of the resumed run");
    EXPECT_GT(saves[i].parts, parts_before);
    EXPECT_TRUE(saves[i].not_durable.empty()) << fmt::format("{}", fmt::join(saves[i].not_durable, ", "));
    parts_before = saves[i].parts;
  }
  // The parts were synced by the pauses, not one by one as they were written.
  EXPECT_EQ(watch.inner().calls(files::FaultyFileSystem::Op::sync_file), parts_before);
}

TEST_F(BacktestTest, APartThatCannotBeSyncedFailsThePauseBeforeItsState) {
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  files::FaultyFileSystem faulty{files::real_file_system()};
  faulty.fail(files::FaultyFileSystem::Op::sync_file, 2);
  ExecutionContext ctx = context(32);
  RunControl control;
  RunServices s = services(storage);
  s.events = std::make_shared<PausingSink>(control, 200);
  s.file_system = &faulty;
  auto result = fixture::run(*runtime_, run_execution(ctx, std::move(s), control));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::BrokerAdapterError) << result.error().fmt();
  EXPECT_NE(result.error().text().find("Failed to sync "), std::string::npos) << result.error().text();
  EXPECT_FALSE(run_state_file_exists(files::real_file_system(), storage, kRunner, kRun));
}

// A fresh run's first checkpoint is in place before its first step, written by the run itself:
// one that cannot be written fails the start with the reason, and nothing is recorded.
TEST_F(BacktestTest, AStartCheckpointThatCannotBeWrittenFailsTheStart) {
  const auto storage = root_ / "storage";
  files::FaultyFileSystem faulty{files::real_file_system()};
  faulty.fail(files::FaultyFileSystem::Op::rename, 1);
  ExecutionContext ctx = context(33);
  RunServices s = services(storage);
  s.file_system = &faulty;
  RunControl control;
  auto result = fixture::run(*runtime_, run_execution(ctx, std::move(s), control));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::IOError) << result.error().fmt();
  EXPECT_NE(result.error().text().find("Failed to create checkpoint.json: "), std::string::npos) << result.error().text();
  EXPECT_EQ(ctx.steps_completed, 0U);
  const auto folder = records::run_directory(storage, kRunner, kRun);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_TRUE(files::is_temporary_sibling_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(BacktestTest, AMissingTickerFailsInitialisation) {
  ExecutionContext ctx = context(3);
  catalog_ = std::make_shared<fixture::FakeCatalog>();  // knows nothing
  auto result = run(ctx, root_ / "storage");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::ValidationError);
  EXPECT_NE(result.error().text().find("not found in catalog."), std::string::npos) << result.error().text();
}

// The candle files are read through the data set's own file system: a failed open, or a
// read failing halfway through the run, ends the run with an error that names the file.
TEST_F(BacktestTest, ACandleFileThatCannotBeReadFailsTheRunAndIsNamed) {
  using Op = files::FaultyFileSystem::Op;
  const auto run_reading_through = [&](files::FaultyFileSystem& data_files, const std::filesystem::path& storage) {
    ExecutionContext ctx = context(33);
    RunServices s = services(storage);
    s.sources.data.file_system = &data_files;
    return fixture::run(*runtime_, run_execution(ctx, std::move(s), RunControl{}));
  };
  files::FaultyFileSystem counting{files::real_file_system()};
  ASSERT_TRUE(run_reading_through(counting, root_ / "healthy"));
  const std::uint64_t opens = counting.calls(Op::open);
  const std::uint64_t reads = counting.calls(Op::read);
  ASSERT_GT(opens, 0U);
  ASSERT_GT(reads, opens);  // footers, then the candles

  struct Case {
    const char* name;
    Op op;
    std::uint64_t nth;
    const char* says;
  };
  const Case cases[] = {
      {"the first open", Op::open, 1, "Failed to open data file "},
      {"the last read", Op::read, reads, "Failed to read "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    files::FaultyFileSystem failing{files::real_file_system()};
    failing.fail(c.op, c.nth, EIO);
    auto result = run_reading_through(failing, root_ / fmt::format("failing-{}", i));
    ASSERT_FALSE(result);
    const std::string text = result.error().text();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find((root_ / "data").string()), std::string::npos) << text;  // the file's path
    EXPECT_NE(text.find(".parquet"), std::string::npos) << text;
    EXPECT_NE(text.find(std::error_code(EIO, std::generic_category()).message()), std::string::npos) << text;
  }
}

// The merged recordings of a run directory, row by row, as pyarrow reads them.
constexpr const char* kCompareRuns = R"(
import pyarrow.parquet as pq, os, sys
a, b = "{}", "{}"
names = sorted(n for n in os.listdir(a) if n.endswith(".parquet"))
assert names == sorted(n for n in os.listdir(b) if n.endswith(".parquet")), (names, os.listdir(b))
assert not [n for n in os.listdir(b) if ".part" in n or (n.endswith(".json") and n != "checkpoint.json")], os.listdir(b)
# The end's checkpoint (its supervisor removes it once info.json is written) counts every row.
import json
with open(os.path.join(b, "checkpoint.json")) as f:
    counted = json.load(f)["recordings"]
assert counted == {{n: pq.read_metadata(os.path.join(b, n)).num_rows for n in names}}, counted
for n in names:
    ta, tb = pq.read_table(os.path.join(a, n)), pq.read_table(os.path.join(b, n))
    assert ta.schema == tb.schema, n
    assert ta.num_rows == tb.num_rows, (n, ta.num_rows, tb.num_rows)
    assert str(ta.to_pylist()) == str(tb.to_pylist()), n  # NaN-aware
)";

TEST_F(BacktestTest, PausedAtAStepAndResumedGivesTheUninterruptedRun) {
  ExecutionContext whole = context(21);
  ASSERT_TRUE(run(whole, root_ / "whole"));

  // The same strategies drawing order ids from one source across the pause.
  auto ids = std::make_shared<SeededRandom>(21);
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "paused";
  RunControl control;
  ExecutionContext first = context(21, std::nullopt, ids);
  auto paused = run(first, storage, control, std::make_shared<PausingSink>(control, 500));
  ASSERT_FALSE(paused);
  ASSERT_EQ(paused.error().kind(), RunnerError::Kind::Paused) << paused.error().fmt();
  const std::uint64_t k = first.steps_completed;
  EXPECT_GT(k, 400U);
  EXPECT_LT(k, 1440U);

  auto& fs = files::real_file_system();
  ASSERT_TRUE(run_state_file_exists(fs, storage, kRunner, kRun));
  auto state = load_run_state(fs, storage, kRunner, kRun);
  ASSERT_TRUE(state) << state.error().fmt();
  EXPECT_EQ(state->steps_completed, k);
  EXPECT_EQ(state->steps_total, std::optional<std::uint64_t>(1440));
  EXPECT_EQ(state->cursors.size(), 2U);
  ASSERT_EQ(state->algorithms.size(), 2U);
  const AlgorithmState& crossover = state->algorithms.at(sdk::quant::AlgorithmInstanceId(kCrossover));
  EXPECT_GT(crossover.journal_sequences.decisions, 0U);
  EXPECT_TRUE(crossover.timeline_baseline);
  EXPECT_EQ(json::to_text(crossover.results), json::to_text(first.results.at(sdk::quant::AlgorithmInstanceId(kCrossover))));
  for (const Uuid& id : {kCrossover, kHolder}) {
    EXPECT_TRUE(std::filesystem::exists(run_dir(storage) / (id.to_string() + ".json"))) << id.to_string();
  }

  // A new context as the controller builds it, with the loaded state.
  run_clock_.reset();
  ExecutionContext resumed = context(21, std::nullopt, ids);
  resumed.run_state = std::move(*state);
  auto finished = run(resumed, storage);
  ASSERT_TRUE(finished) << finished.error().fmt();
  EXPECT_EQ(resumed.steps_completed, 1440U);
  EXPECT_EQ(resumed.steps_total, std::optional<std::uint64_t>(1440));
  EXPECT_FALSE(run_state_file_exists(fs, storage, kRunner, kRun));
  for (const Uuid& id : {kCrossover, kHolder}) {
    const sdk::quant::AlgorithmInstanceId instance(id);
    EXPECT_EQ(json::to_text(resumed.results.at(instance)), json::to_text(whole.results.at(instance))) << id.to_string();
  }
  fixture::run_python(fmt::format(kCompareRuns, run_dir(root_ / "whole").string(), run_dir(storage).string()));
}

TEST_F(BacktestTest, APauseWhileAResumedRunComesUpKeepsItsSavedState) {
  auto ids = std::make_shared<SeededRandom>(4);
  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  RunControl control;
  ExecutionContext first = context(4, std::nullopt, ids);
  auto paused = run(first, storage, control, std::make_shared<PausingSink>(control, 100));
  ASSERT_EQ(paused.error().kind(), RunnerError::Kind::Paused);
  auto& fs = files::real_file_system();
  const auto state_text = files::read_all(files::real_file_system(), run_state_path(storage, kRunner, kRun));
  ASSERT_TRUE(state_text);

  // Paused before the first source is initialised: still paused, nothing of the saved state gone.
  ExecutionContext resumed = context(4, std::nullopt, ids);
  resumed.run_state = *load_run_state(fs, storage, kRunner, kRun);
  RunControl again;
  again.pause();
  auto result = run(resumed, storage, again);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Paused);
  EXPECT_EQ(files::read_all(files::real_file_system(), run_state_path(storage, kRunner, kRun)), state_text);
  for (const Uuid& id : {kCrossover, kHolder}) {
    EXPECT_TRUE(std::filesystem::exists(run_dir(storage) / (id.to_string() + ".json"))) << id.to_string();
    // The results its supervisor records are those of the first pause, not empty ones.
    const sdk::quant::AlgorithmInstanceId instance(id);
    ASSERT_TRUE(resumed.results.contains(instance)) << id.to_string();
    EXPECT_EQ(json::to_text(resumed.results.at(instance)), json::to_text(first.results.at(instance))) << id.to_string();
  }

  // A fresh run paused the same way is cancelled.
  ExecutionContext fresh = context(4);
  auto cancelled = run(fresh, root_ / "fresh", again);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), RunnerError::Kind::Cancelled);
}

TEST_F(BacktestTest, InstancesWithAnAccountEachSteppedInLanesRecordWhatOneThreadRecords) {
  std::map<std::size_t, ExecutionContext> runs;
  for (std::size_t lanes : {1U, 3U}) {
    step_lanes_ = lanes;
    auto clock = std::make_shared<LaneNotingClock>();
    ExecutionContext ctx = many(31, id_sources(31), clock);
    auto ran = run(ctx, root_ / fmt::format("lanes-{}", lanes));
    ASSERT_TRUE(ran) << ran.error().fmt();
    EXPECT_EQ(ctx.steps_completed, 1440U);
    // The instances step one after another, or in lanes.
    EXPECT_EQ(clock->read_in_lane(), lanes > 1);
    runs.emplace(lanes, std::move(ctx));
  }
  ASSERT_EQ(runs.at(1).results.size(), kMany);
  for (const auto& [id, results] : runs.at(1).results) {
    EXPECT_GT(results.activity.decisions, 0U) << id.to_string();
    EXPECT_EQ(json::to_text(results), json::to_text(runs.at(3).results.at(id))) << id.to_string();
  }
  fixture::run_python(
      fmt::format(kCompareRuns, run_dir(root_ / "lanes-1").string(), run_dir(root_ / "lanes-3").string()));
}

// The bytes of every file under `dir`, by its path below it.
std::map<std::string, std::string> file_bytes_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = files::read_all(files::real_file_system(), entry.path());
    EXPECT_TRUE(bytes) << entry.path().string();
    out.emplace(std::filesystem::relative(entry.path(), dir).string(), bytes ? *bytes : std::string());
  }
  return out;
}

// The instances take their order ids from one source, as the engine's factory hands it to every
// strategy it builds, and still each run records the same bytes, order ids included: whether its
// instances step one after another or in lanes, and whether it runs alone or beside another run
// whose strategies draw from that same source (as the runs of a sweep do).
TEST_F(BacktestTest, RecordsAndOrderIdsDependNeitherOnTheLanesNorOnOtherRuns) {
  struct Case {
    std::string name;
    std::size_t lanes;
    bool beside_another;
  };
  const Case cases[] = {{"alone-1", 1, false}, {"alone-8", 8, false}, {"beside-1", 1, true}, {"beside-8", 8, true}};
  std::map<std::string, std::map<std::string, std::string>> recorded;
  std::map<std::string, std::map<sdk::quant::AlgorithmInstanceId, std::string>> results;
  std::uint64_t factory_seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step_lanes_ = c.lanes;
    // A fresh shared source per case: ids that came from it would differ from case to case.
    const std::vector<std::shared_ptr<RandomSource>> shared(kMany, std::make_shared<SeededRandom>(factory_seed++));
    const auto storage = root_ / c.name;
    ExecutionContext ctx = many(31, shared, clock_);
    if (!c.beside_another) {
      auto ran = run(ctx, storage);
      ASSERT_TRUE(ran) << ran.error().fmt();
    } else {
      ExecutionContext other = many(32, shared, clock_);
      other.seed = 32;
      auto first = boost::asio::co_spawn(runtime_->executor(), run_execution(ctx, services(storage), RunControl{}),
                                         boost::asio::use_future);
      auto second = boost::asio::co_spawn(runtime_->executor(),
                                          run_execution(other, services(root_ / (c.name + "-other")), RunControl{}),
                                          boost::asio::use_future);
      auto ran = first.get();
      auto ran_other = second.get();
      ASSERT_TRUE(ran) << ran.error().fmt();
      ASSERT_TRUE(ran_other) << ran_other.error().fmt();
    }
    EXPECT_EQ(ctx.steps_completed, 1440U);
    for (const auto& [id, r] : ctx.results) {
      EXPECT_GT(r.activity.decisions, 0U) << id.to_string();
      results[c.name].emplace(id, json::to_text(r));
    }
    recorded[c.name] = file_bytes_under(run_dir(storage));
  }
  const auto& want = recorded.at("alone-1");
  EXPECT_FALSE(want.empty());
  EXPECT_TRUE(want.contains(fmt::format("{}.orders.parquet", sdk::quant::AlgorithmInstanceId(*Uuid::parse(
                                                                    "70000000-0000-4000-8000-000000000000"))
                                                                    .to_string())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results.at(c.name), results.at("alone-1"));
    ASSERT_EQ(recorded.at(c.name).size(), want.size());
    for (const auto& [name, bytes] : want) {
      ASSERT_TRUE(recorded.at(c.name).contains(name)) << name;
      EXPECT_TRUE(recorded.at(c.name).at(name) == bytes) << name << " differs";
    }
  }
}

// A pool that runs backtests in turns drives a run's executor until the run offers its worker,
// and may go on with it on another thread. Here each stretch between two offers runs on a thread
// of its own: the run offers its worker every `turn_steps` steps within a chunk of candles too
// (so that a backtest waiting for a worker starts within a few milliseconds), whether its
// instances step one after another or in lanes, and it records the same bytes as a run driven
// on one thread.
TEST_F(BacktestTest, ABacktestOffersItsWorkerEveryFewStepsAndMayGoOnOnAnotherThread) {
  struct Case {
    std::string name;
    std::size_t lanes;
  };
  const Case cases[] = {{"one-by-one", 1}, {"lanes", 3}};
  turn_steps_ = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step_lanes_ = c.lanes;
    ExecutionContext whole = many(41, id_sources(41), clock_);
    auto ran = run(whole, root_ / (c.name + "-one-thread"));
    ASSERT_TRUE(ran) << ran.error().fmt();

    ExecutionContext handed = many(41, id_sources(41), clock_);
    std::optional<Status<RunnerError>> ended;
    async::DrivenTask task(into(run_execution(handed, services(root_ / (c.name + "-handed")), RunControl{}), &ended));
    std::vector<std::uint64_t> offered_at;
    bool over = false;
    while (!over) {
      // Each stretch on a thread of its own, as the pool's workers take the run over in turns.
      std::thread stretch([&] {
        (void)compute::take_turn_offer();
        auto drove = task.drive([&] {
          if (!compute::take_turn_offer()) return false;
          offered_at.push_back(handed.steps_completed);
          return true;
        });
        over = !drove || *drove == async::DrivenTask::Driven::ended;
      });
      stretch.join();
    }
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(*ended) << ended->error().fmt();
    EXPECT_EQ(handed.steps_completed, 1440U);
    ASSERT_FALSE(offered_at.empty());
    EXPECT_LE(offered_at.front(), 100U);
    EXPECT_GE(offered_at.back(), 1340U);
    for (std::size_t k = 1; k < offered_at.size(); ++k) {
      EXPECT_LE(offered_at[k] - offered_at[k - 1], 100U) << "between offers " << k - 1 << " and " << k;
    }
    for (const auto& [id, results] : whole.results) {
      EXPECT_GT(results.activity.decisions, 0U) << id.to_string();
      EXPECT_EQ(json::to_text(results), json::to_text(handed.results.at(id))) << id.to_string();
    }
    const auto want = file_bytes_under(run_dir(root_ / (c.name + "-one-thread")));
    const auto got = file_bytes_under(run_dir(root_ / (c.name + "-handed")));
    EXPECT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
    }
  }
}

// An instrument sweep: every instance reads the hourly source of a ticker of its own, with an
// account of its own. Its instances step in lanes too, each seeing its own ticker's candles only,
// and record what one thread records. An instance that reads a ticker of which another reads a
// second source (here the daily) would see the broker's choice between them, so such a run
// steps on one thread.
TEST_F(BacktestTest, AnInstrumentSweepStepsInLanesAndRecordsWhatOneThreadRecords) {
  sdk::market::Ticker other = btc_usdt();
  other.id = *Uuid::parse("5d1c8f2a-7b3e-4c9d-a1f0-2e6b8c4d0a22");
  other.symbol = "ETHUSDT";
  catalog_->add(other);
  write_history(root_ / "data", other, 40);
  const Uuid other_hourly = *Uuid::parse("10000000-0000-4000-8000-0000000000e1");
  // Instance i reads the hourly candles of BTC (even i) or of the other ticker (odd i); with
  // `shared`, instance 0 reads BTC's daily candles as well.
  auto sweep = [&](const std::shared_ptr<const Clock>& clock, bool shared) {
    ExecutionContext ctx = many(31, id_sources(31), clock);
    const Instant start = sdk::quant::Instant{std::chrono::milliseconds{1'704'067'200'000}};
    const Instant end = sdk::quant::Instant{std::chrono::milliseconds{1'709'251'200'000}};
    ctx.data_sources.emplace(other_hourly, RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                             {other.id, Interval::OneHour, start, end})),
                                                         other.id, Interval::OneHour});
    std::size_t i = 0;
    for (auto& [id, instance] : ctx.algorithms) {
      instance.data_sources = {i % 2 == 0 ? kHourly : other_hourly};
      if (shared && i == 0) instance.data_sources.push_back(kDaily);
      ++i;
    }
    return ctx;
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a ticker read through two sources" : "a ticker each");
    std::map<std::size_t, ExecutionContext> runs;
    for (std::size_t lanes : {1U, 3U}) {
      step_lanes_ = lanes;
      auto clock = std::make_shared<LaneNotingClock>();
      ExecutionContext ctx = sweep(clock, shared);
      const auto storage = root_ / fmt::format("sweep-{}-{}", shared, lanes);
      auto ran = run(ctx, storage);
      ASSERT_TRUE(ran) << ran.error().fmt();
      EXPECT_EQ(ctx.steps_completed, 1440U);
      EXPECT_EQ(clock->read_in_lane(), lanes > 1 && !shared);
      runs.emplace(lanes, std::move(ctx));
    }
    ASSERT_EQ(runs.at(1).results.size(), kMany);
    for (const auto& [id, results] : runs.at(1).results) {
      EXPECT_GT(results.activity.decisions, 0U) << id.to_string();
      EXPECT_EQ(json::to_text(results), json::to_text(runs.at(3).results.at(id))) << id.to_string();
    }
    fixture::run_python(fmt::format(kCompareRuns, run_dir(root_ / fmt::format("sweep-{}-1", shared)).string(),
                                    run_dir(root_ / fmt::format("sweep-{}-3", shared)).string()));
  }
}

TEST_F(BacktestTest, LanesWhoseAccountsAreAllBankruptWaitForTheOthersAndTheLastEndsTheRun) {
  margin_ = broker::testing::margin_rules();  // accounts that can borrow, without interest
  // Paused, then resumed with the accounts of `bankrupt` owing far more than they hold: the
  // first lane (instances 0 and 1) goes down at once, or every lane does.
  auto resumed_with = [&](std::size_t lanes, std::set<std::size_t> bankrupt, const std::string& name) {
    step_lanes_ = lanes;
    auto ids = id_sources(41);
    auto clock = std::make_shared<LaneNotingClock>();
    run_clock_ = std::make_shared<SteppingClock>();
    const auto storage = root_ / name;
    RunControl control;
    ExecutionContext first = many(41, ids, clock);
    auto paused = run(first, storage, control, std::make_shared<PausingSink>(control, 30));
    EXPECT_FALSE(paused);
    auto state = load_run_state(files::real_file_system(), storage, kRunner, kRun);
    EXPECT_TRUE(state) << state.error().fmt();
    for (std::size_t i : bankrupt) {
      auto& saved = state->algorithms.at(
          sdk::quant::AlgorithmInstanceId(*Uuid::parse(fmt::format("7000000{}-0000-4000-8000-00000000000{}", i, i))));
      saved.broker.state.margin_account = true;
      saved.broker.state.liabilities[sdk::market::AssetId(kUsdt)] = {1e9, 0};
    }
    run_clock_.reset();
    sink_ = std::make_shared<RecordingSink>();
    ExecutionContext resumed = many(41, ids, clock);
    resumed.run_state = std::move(*state);
    auto finished = run(resumed, storage);
    EXPECT_TRUE(finished) << finished.error().fmt();
    return std::pair{first.steps_completed, std::move(resumed)};
  };

  const std::set<std::size_t> some{0, 1};
  auto [paused_one, one] = resumed_with(1, some, "some-1");
  auto [paused_lanes, laned] = resumed_with(3, some, "some-3");
  EXPECT_EQ(paused_one, paused_lanes);
  EXPECT_EQ(one.steps_completed, 1440U);
  EXPECT_EQ(laned.steps_completed, 1440U);
  for (const auto& [id, results] : one.results) {
    const bool down = id.to_string().starts_with("70000000") || id.to_string().starts_with("70000001");
    ASSERT_TRUE(results.margin.has_value()) << id.to_string();
    EXPECT_EQ(results.margin->bankruptcy.has_value(), down) << id.to_string();
    EXPECT_EQ(json::to_text(results), json::to_text(laned.results.at(id))) << id.to_string();
  }
  fixture::run_python(
      fmt::format(kCompareRuns, run_dir(root_ / "some-1").string(), run_dir(root_ / "some-3").string()));

  const std::set<std::size_t> all{0, 1, 2, 3, 4};
  auto [paused_all, everyone] = resumed_with(3, all, "all-3");
  EXPECT_EQ(everyone.steps_completed, paused_all + 1);
  const auto updates = sink_->updates();
  ASSERT_GE(updates.size(), 2U);
  EXPECT_EQ(updates[updates.size() - 2], "Every account is bankrupt; the run ends here.");
  EXPECT_EQ(sink_->progress().back(), 100.0F);
  for (const auto& [id, results] : everyone.results) {
    ASSERT_TRUE(results.margin.has_value()) << id.to_string();
    EXPECT_TRUE(results.margin->bankruptcy.has_value()) << id.to_string();
  }
}


}  // namespace

}  // namespace qv::engine::core::runner::run

namespace qv::engine::core::runner::run {
namespace {

// A strategy of the user's, served on 127.0.0.1, trades a backtest like a built-in one; a
// paused run saves the program's own state and hands it back when it resumes.
TEST_F(BacktestTest, ALoopbackRemoteStrategyTradesAndResumesWithItsState) {
  auto started = testing::StrategyServer::start();
  ASSERT_TRUE(started) << started.error().message();
  testing::StrategyServer& program = **started;
  std::atomic<int> steps{0};
  const std::string ticker = ticker_.id.to_string();
  // Buys a little every hundred steps; its state is the number of steps it has seen.
  program.handle("step", [&](const testing::ReceivedCall&) {
    if (++steps % 100 != 1) return testing::StrategyReply::ok(R"({"actions":[]})");
    return testing::StrategyReply::ok(
        R"({"actions":[{"type":"submit_order","order":{"ticker":")" + ticker +
        R"(","side":"buy","order_type":{"type":"market"},"quantity":0.01,"time_in_force":{"type":"good_till_canceled"}}}]})");
  });
  program.handle("store_state", [&](const testing::ReceivedCall&) {
    return testing::StrategyReply::ok(fmt::format(R"({{"state":{{"steps":{}}}}})", steps.load()));
  });
  program.handle("restore_state", [&](const testing::ReceivedCall& call) {
    auto params = json::parse_value(call.params);
    steps = static_cast<int>(params->find("state")->find("steps")->as_unsigned());
    return testing::StrategyReply::ok("{}");
  });
  auto threads = std::make_shared<quant::remote::RemoteSessions>(*runtime_);
  auto services = std::make_shared<quant::remote::RemoteServices>(quant::remote::RemoteServices{
      quant::algorithm::OrderSource(clock_, std::make_shared<SeededRandom>(9)), std::make_shared<SeededRandom>(10),
      quant::remote::SessionSeams{std::shared_ptr<async::Timers>(&async::SystemTimers::instance(), [](async::Timers*) {}),
                                  threads, nullptr},
      "0.1.0-alpha.1"});
  const auto remote_context = [&] {
    ExecutionContext ctx = context(21, quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id);
    const json::Value parameters = *json::parse_value(R"({"url":")" + program.http_url() + R"("})");
    AlgorithmInstance& instance = ctx.algorithms.at(sdk::quant::AlgorithmInstanceId(kCrossover));
    instance.parameters = parameters;
    instance.algorithm = std::make_unique<quant::remote::RemoteAlgorithm>(parameters, services, quant::remote::RemoteTimeouts{});
    return ctx;
  };

  run_clock_ = std::make_shared<SteppingClock>();
  const auto storage = root_ / "storage";
  RunControl control;
  ExecutionContext first = remote_context();
  ASSERT_EQ(run(first, storage, control, std::make_shared<PausingSink>(control, 400)).error().kind(),
            RunnerError::Kind::Paused);
  const int seen_before_pause = steps.load();
  EXPECT_GT(seen_before_pause, 300);
  const auto& before = first.results.at(sdk::quant::AlgorithmInstanceId(kCrossover)).activity;
  EXPECT_GT(before.orders_submitted, 0U);
  EXPECT_GT(before.orders_filled, 0U);
  // The broker's fills reached the program with the steps after them.
  bool filled = false;
  for (const testing::ReceivedCall& call : program.received("step")) {
    filled = filled || json::parse_value(call.params)->find("fills")->as_array().size() > 0;
  }
  EXPECT_TRUE(filled);

  steps = 0;  // the program restarts; the engine tells it where it was
  ExecutionContext resumed = remote_context();
  auto state = load_run_state(files::real_file_system(), storage, kRunner, kRun);
  ASSERT_TRUE(state) << state.error().fmt();
  resumed.steps_completed = state->steps_completed;
  resumed.run_state = std::move(*state);
  auto result = run(resumed, storage);
  ASSERT_TRUE(result) << result.error().fmt();
  const auto restored = program.received("restore_state");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].params.find(fmt::format(R"("state":{{"steps":{}}})", seen_before_pause)), std::string::npos)
      << restored[0].params;
  EXPECT_EQ(steps.load(), 1440);  // the steps before the pause and after it, each seen once
  EXPECT_GT(resumed.results.at(sdk::quant::AlgorithmInstanceId(kCrossover)).activity.orders_filled, before.orders_filled);
  first.algorithms.clear();
  resumed.algorithms.clear();
  EXPECT_EQ(threads->join_all(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(program.received("terminate").size(), 2u);
}

// The sample plug-ins, in C++ and in Rust, trade the same moving-average rule through the C ABI:
// each trades the series, gives the same results as the other, and a run paused halfway and
// resumed from its saved state (the plug-in's captured state among it) ends as the uninterrupted
// run does.
TEST_F(BacktestTest, TheSamplePluginsTradeAndResumeFromAPauseAsIfUninterrupted) {
  std::vector<std::string> samples = {QV_SAMPLE_PLUGIN_CPP};
  if (std::string(QV_SAMPLE_PLUGIN_RUST).empty()) {
    RecordProperty("rust_sample", "not built: cargo was not found when this build was configured");
  } else {
    samples.push_back(QV_SAMPLE_PLUGIN_RUST);
  }
  std::vector<std::string> results;
  for (const std::string& path : samples) {
    SCOPED_TRACE(path);
    auto library = quant::algorithm::plugin::PluginLibrary::load(path);
    ASSERT_TRUE(library) << library.error().message();
    (*library)->install_log_sink();
    plugins_ = {*library};
    const auto id = (*library)->algorithms().at(0).id;
    const auto parameters = json::parse_value(R"({"fast": 5, "slow": 20})");
    const sdk::quant::AlgorithmInstanceId instance(kCrossover);
    const std::string name = std::filesystem::path(path).stem().string();

    ExecutionContext whole = context(21, id, nullptr, *parameters);
    auto ran = run(whole, root_ / name / "whole");
    ASSERT_TRUE(ran) << ran.error().fmt();
    EXPECT_EQ(whole.steps_completed, 1440U);
    const auto& activity = whole.results.at(instance).activity;
    EXPECT_GT(activity.orders_submitted, 2U);
    EXPECT_GT(activity.orders_filled, 2U);
    results.push_back(json::to_text(whole.results.at(instance)));

    auto ids = std::make_shared<SeededRandom>(21);
    run_clock_ = std::make_shared<SteppingClock>();
    const auto storage = root_ / name / "paused";
    RunControl control;
    ExecutionContext first = context(21, id, ids, *parameters);
    auto paused = run(first, storage, control, std::make_shared<PausingSink>(control, 700));
    ASSERT_FALSE(paused);
    ASSERT_EQ(paused.error().kind(), RunnerError::Kind::Paused) << paused.error().fmt();
    EXPECT_GT(first.steps_completed, 600U);
    EXPECT_LT(first.steps_completed, 1440U);
    auto& fs = files::real_file_system();
    auto state = load_run_state(fs, storage, kRunner, kRun);
    ASSERT_TRUE(state) << state.error().fmt();
    run_clock_.reset();
    ExecutionContext resumed = context(21, id, ids, *parameters);
    resumed.run_state = std::move(*state);
    auto finished = run(resumed, storage);
    ASSERT_TRUE(finished) << finished.error().fmt();
    EXPECT_EQ(resumed.steps_completed, 1440U);
    EXPECT_EQ(json::to_text(resumed.results.at(instance)), json::to_text(whole.results.at(instance)));
    plugins_.clear();
  }
  for (const std::string& r : results) EXPECT_EQ(r, results.front());
}

}  // namespace
}  // namespace qv::engine::core::runner::run
