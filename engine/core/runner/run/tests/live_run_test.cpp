#include "quarvelline/base/async/asio.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/candle_fixture.h"
#include "support/fake_services.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/testing/exchange.h"

namespace qv::engine::core::runner::run {
namespace {

namespace fixture = quant::data::fixture;
using sdk::quant::Interval;
using records::RunnerError;
using testing::StandInExchange;
using testing::StreamScript;
using namespace std::chrono_literals;

const Uuid kBtc = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
const Uuid kUsdt = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kLive = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kCrossover = *Uuid::parse("30000000-0000-4000-8000-000000000003");
const Uuid kHolder = *Uuid::parse("40000000-0000-4000-8000-000000000004");
const Uuid kRunner = *Uuid::parse("50000000-0000-4000-8000-000000000005");
const Uuid kRun = *Uuid::parse("60000000-0000-4000-8000-000000000006");
constexpr std::int64_t kMarch = 1'709'251'200'000;  // 2024-03-01T00:00:00Z
constexpr std::int64_t kMinute = 60'000;

std::string frame(int minute) {
  const std::int64_t open = kMarch + minute * kMinute;
  return testing::kline_frame(testing::ExchangeKline{open, open + kMinute - 1, true, "100.5"});
}

// Wall time shared between the test and the run's threads.
class SharedClock final : public Clock {
 public:
  explicit SharedClock(std::int64_t ms) : utc_(ms) {}
  UtcMillis now_utc() const override { return UtcMillis{std::chrono::milliseconds{utc_.load()}}; }
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::time_point{std::chrono::milliseconds{utc_.load()}};
  }
  void advance(std::chrono::milliseconds by) { utc_ += by.count(); }

 private:
  std::atomic<std::int64_t> utc_;
};

class StepSink final : public RunEventSink {
 public:
  void publish(const Uuid&, const RunEvent& event) override {
    std::lock_guard lock(mutex_);
    if (auto* step = std::get_if<RunEvent::Step>(&event.body)) steps_.push_back(step->step);
    if (auto* update = std::get_if<RunEvent::Update>(&event.body); update && update->message) {
      updates_.push_back(*update->message);
    }
  }
  std::vector<LiveStep> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::vector<std::string> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LiveStep> steps_;
  std::vector<std::string> updates_;
};

// Waits on real sockets and threads for `done`, yielding; fails after 20 s.
template <class Pred>
bool eventually(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class LiveRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::info);
    runtime_ = std::move(*async::Runtime::create({2, 2}));
    exchange_ = std::move(*StandInExchange::start());
    ticker_ = fixture::test_ticker();
    ticker_.base = sdk::market::AssetId(kBtc);
    ticker_.quote = sdk::market::AssetId(kUsdt);
    catalog_ = std::make_shared<fixture::FakeCatalog>();
    catalog_->add(ticker_);
    root_ = fixture::fresh_directory("live_run");
    // February 2024 in one-minute candles: the warm-up's history.
    fixture::write_month(root_ / "data", ticker_, Interval::OneMinute,
                         data::repository::Month{std::chrono::year{2024}, std::chrono::February, std::chrono::day{1}}, 29 * 1440);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_->lines()) std::cerr << line.target << ": " << line.message << "\n";
    }
    // A run left waiting by a failed check ends before the runtime goes.
    control_.shutdown();
    advance(std::chrono::hours(1));
    exchange_->stop();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
  }

  ExecutionContext context() {
    ExecutionContext ctx;
    broker::SimulatorConfig settings;
    settings.initial_holdings = {{sdk::market::AssetId(kUsdt), 10'000.0}};
    settings.primary_quote_asset = sdk::market::AssetId(kUsdt);
    settings.taker_fee = 0.001;
    ctx.broker_config = broker::BrokerConfig::multi_simulated(settings);
    ctx.data_sources.emplace(kLive, RunDataSource{quant::data::DataSource(quant::data::live::LiveDataSet(
                                                      {ticker_.id, Interval::OneMinute, quant::data::LiveVenue::Binance})),
                                                  ticker_.id, Interval::OneMinute});
    auto factory = quant::algorithm::AlgorithmFactory::with_builtins(
        quant::algorithm::OrderSource(clock_, std::make_shared<SeededRandom>(3)));
    auto add = [&](const Uuid& id, const sdk::quant::algorithm::AlgorithmId& kind, std::string label) {
      auto algorithm = factory.create(kind, std::nullopt);
      ASSERT_TRUE(algorithm) << algorithm.error().message();
      ctx.algorithms.emplace(sdk::quant::AlgorithmInstanceId(id), AlgorithmInstance{sdk::quant::AlgorithmInstanceId(id), std::move(label),
                                                                               {kLive}, std::nullopt, std::move(*algorithm)});
    };
    add(kCrossover, quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id, "crossover");
    add(kHolder, quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, "holder");
    ctx.runner_id = kRunner;
    ctx.run_id = kRun;
    ctx.seed = 9;
    ctx.history_end = Instant(std::chrono::milliseconds(kMarch));
    return ctx;
  }

  RunServices services() {
    RunServices s;
    s.storage = root_ / "storage";
    s.file_system = file_system_;
    s.sources.data.catalog = catalog_;
    s.sources.data.repository_root = root_ / "data";
    s.sources.data.bus = std::make_shared<fixture::FakeBus>();
    s.sources.data.downloads = std::make_shared<fixture::FakeDownloads>(root_ / "data", ticker_);
    s.sources.data.clock = clock_;
    s.sources.data.blocking = &runtime_->blocking();
    s.sources.data.file_system = &files::real_file_system();
    quant::data::live::FeedSettings feed;
    feed.endpoints = {exchange_->stream_base(), exchange_->rest_base()};
    s.sources.live = quant::data::live::LiveServices{runtime_->executor(), feed,
                                                     quant::data::live::FeedTime{feed_timers_, clock_}};
    s.blocking = &runtime_->blocking();
    s.events = sink_;
    s.clock = clock_;
    s.timers = &run_timers_;
    s.random = std::make_shared<SeededRandom>(1);
    s.live_history = history_;
    s.start_time = Instant(std::chrono::milliseconds(kMarch));
    return s;
  }

  std::future<Status<RunnerError>> start(ExecutionContext& ctx, RunControl control) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime_->executor()),
                                 run_execution(ctx, services(), std::move(control)), boost::asio::use_future);
  }
  // Moves the run's wall time and its sleeps together.
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    run_timers_.advance(by);
  }
  // The run folder and the files of the run's recordings in it.
  std::filesystem::path run_folder() const {
    return root_ / "storage" / "runners" / kRunner.to_string() / kRun.to_string();
  }
  // Asserts with pyarrow that each file holds so many rows.
  static void expect_rows(const std::vector<std::pair<std::filesystem::path, int>>& files) {
    std::string script = "import pyarrow.parquet as pq\n";
    for (const auto& [path, rows] : files) {
      script += fmt::format("n = pq.read_table(\"{}\").num_rows\nassert n == {}, (\"{}\", n)\n", path.string(), rows,
                            path.filename().string());
    }
    fixture::run_python(script);
  }
  // A part file of an instance's recording ("" the timeline, ".indicators", ".orders", ...).
  std::filesystem::path part(const Uuid& instance, std::string_view kind, int number) const {
    return run_folder() / fmt::format("{}{}.part-{:05}.parquet", instance.to_string(), kind, number);
  }
  std::filesystem::path feed_part(int number) const {
    return run_folder() / "feed" / fmt::format("{}.part-{:05}.parquet", kLive.to_string(), number);
  }
  static std::string parts_written(std::size_t steps) {
    return fmt::format("{}/{}: Recorded rows written as parts after {} steps", kRunner.to_string(), kRun.to_string(),
                       steps);
  }
  // Starts the run with the candles of minutes 5 to 7 on their way: they arrive while it sleeps
  // (the feed's first connections are refused, so nothing comes until the test ends its
  // back-off) and wait there for 00:11:02.
  std::future<Status<RunnerError>> start_with_three_candles(ExecutionContext& ctx) {
    exchange_->script_stream({StreamScript{StreamScript::Open::refuse}, StreamScript{StreamScript::Open::refuse},
                              StreamScript{StreamScript::Open::accept, {frame(5), frame(6), frame(7)}}});
    auto done = start(ctx, control_);
    if (!sleeping_after(0)) return done;
    auto stats = ctx.data_sources.at(kLive).source.live()->stats();
    const bool arrived = eventually([&] {
      feed_timers_->advance(1s);
      return stats->forwarded.load() == 3;
    });
    EXPECT_TRUE(arrived) << "the feed never forwarded the three candles";
    return done;
  }
  bool sleeping_after(std::size_t steps) {
    const bool ok = eventually([&] { return run_timers_.pending() == 1 && sink_->steps().size() == steps; });
    if (!ok) std::cerr << "sleeps " << run_timers_.pending() << ", steps " << sink_->steps().size() << "\n";
    return ok;
  }

  // The runs' file system (the operating system's unless a test says otherwise), made before
  // the runtime and gone after it.
  files::FaultyFileSystem disk_{files::real_file_system()};
  files::FileSystem* file_system_ = &files::real_file_system();
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<StandInExchange> exchange_;
  sdk::market::Ticker ticker_;
  std::shared_ptr<fixture::FakeCatalog> catalog_;
  std::filesystem::path root_;
  // 2024-03-01 00:10:30, half a minute into a bucket.
  std::shared_ptr<SharedClock> clock_ = std::make_shared<SharedClock>(kMarch + 10 * kMinute + 30'000);
  std::shared_ptr<async::ManualTimers> feed_timers_ = std::make_shared<async::ManualTimers>();
  async::ManualTimers run_timers_;
  std::shared_ptr<StepSink> sink_ = std::make_shared<StepSink>();
  LiveHistory history_{LiveHistoryState(100)};
  RunControl control_;
};

// Time is handed to a live run, never taken from the system behind its back.
TEST_F(LiveRunTest, ALiveRunWithoutTimersFailsToStart) {
  ExecutionContext ctx = context();
  RunServices s = services();
  s.timers = nullptr;
  auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime_->executor()),
                                    run_execution(ctx, std::move(s), control_), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the run without timers did not end";
  const Status<RunnerError> result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::IOError);
  EXPECT_EQ(result.error().text(), "A live run needs timers.");
  EXPECT_TRUE(sink_->steps().empty());
}

TEST_F(LiveRunTest, StepsOnArrivalWakesTwoSecondsPastEachBucketAndStopsAtOnce) {
  // Both instances read the source, which is initialised for each; its first connections are
  // refused, so nothing arrives until the test ends the feed's back-off.
  exchange_->script_stream({StreamScript{StreamScript::Open::refuse}, StreamScript{StreamScript::Open::refuse},
                            StreamScript{StreamScript::Open::accept, {frame(5), frame(6), frame(7)}}});
  ExecutionContext ctx = context();
  RunControl& control = control_;
  auto done = start(ctx, control);

  // Nothing pending: asleep until 00:11:02. Meanwhile the feed reconnects and delivers three
  // candles, which wait for the end of the sleep.
  ASSERT_TRUE(sleeping_after(0));
  // (The run has registered its sleep, so its source's counters are set up and stay put.)
  auto stats = ctx.data_sources.at(kLive).source.live()->stats();
  ASSERT_TRUE(eventually([&] {
    feed_timers_->advance(1s);
    return stats->forwarded.load() == 3;
  }));
  advance(31'999ms);
  EXPECT_EQ(run_timers_.pending(), 1U);
  EXPECT_TRUE(sink_->steps().empty());

  // Awake at 00:11:02: the three candles step back to back, one per step.
  advance(1ms);
  ASSERT_TRUE(sleeping_after(3));
  auto steps = sink_->steps();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[static_cast<std::size_t>(i)].timestamp_ms, kMarch + (5 + i) * kMinute);
    EXPECT_EQ(steps[static_cast<std::size_t>(i)].candles.size(), 1U);
    EXPECT_EQ(steps[static_cast<std::size_t>(i)].algorithms.size(), 2U);
  }
  const AlgorithmSnapshot& holder = steps[0].algorithms.at(sdk::quant::AlgorithmInstanceId(kHolder));
  ASSERT_TRUE(holder.account);
  EXPECT_EQ(holder.account->percent, std::optional<double>(0.0));  // the first total is the base
  EXPECT_FALSE(holder.account->margin_level);                       // no liabilities

  // Next wake at 00:12:02 finds nothing: one empty step stamped with the bucket start.
  advance(59'999ms);
  EXPECT_EQ(sink_->steps().size(), 3U);
  advance(1ms);
  ASSERT_TRUE(sleeping_after(4));
  EXPECT_EQ(sink_->steps()[3].timestamp_ms, kMarch + 12 * kMinute);
  EXPECT_TRUE(sink_->steps()[3].candles.empty());

  // A stop while the run sleeps ends it at once.
  control.stop();
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Cancelled);
  EXPECT_EQ(ctx.steps_completed, 4U);
  EXPECT_FALSE(ctx.steps_total);
  EXPECT_TRUE(log_->contains("EXEC", log::Level::info,
                             fmt::format("{}/{}: Run was cancelled after 4/indefinite steps.", kRunner.to_string(),
                                         kRun.to_string())));

  // The warm-up fed the crossover from February's history; the holder keeps no indicators.
  const WarmUpStatus& crossover = ctx.warm_up.at(sdk::quant::AlgorithmInstanceId(kCrossover));
  EXPECT_TRUE(crossover.warm) << crossover.cold_reason.value_or("");
  EXPECT_EQ(crossover.fed, 128U);
  EXPECT_EQ(ctx.warm_up.at(sdk::quant::AlgorithmInstanceId(kHolder)), (WarmUpStatus{0, true, std::nullopt}));
  const auto updates = sink_->updates();
  EXPECT_NE(std::find(updates.begin(), updates.end(), "crossover: indicators warmed up on 128 candles"), updates.end());

  // The live history holds every step shown and the warm-up; the received feed is merged.
  auto guard = *history_.try_read();
  EXPECT_EQ(guard->steps.size(), 4U);
  EXPECT_EQ(guard->warm_up, ctx.warm_up);
  EXPECT_FALSE(guard->order_events.empty());  // the holder bought
  const auto feed = root_ / "storage" / "runners" / kRunner.to_string() / kRun.to_string() / "feed" /
                    (kLive.to_string() + ".parquet");
  fixture::run_python(fmt::format(R"(
import pyarrow.parquet as pq
t = pq.read_table("{}")
assert t.num_rows == 3, t.num_rows
)",
                                  feed.string()));
}

// A paper run may follow the market for days before anything ends it: while it waits for its
// next bucket, what its recorders hold goes to disk as ordinary part files, synced, first
// before its first wait after a step and then whenever an hour of its clock has gone since.
TEST_F(LiveRunTest, WhatTheRecordersHoldIsWrittenAsPartsEveryHour) {
  file_system_ = &disk_;
  ExecutionContext ctx = context();
  auto done = start_with_three_candles(ctx);
  ASSERT_TRUE(sleeping_after(0));
  // Nothing stepped before this first wait, so nothing was written.
  EXPECT_FALSE(log_->contains("EXEC", log::Level::info, "Recorded rows written as parts"));
  EXPECT_FALSE(std::filesystem::exists(part(kHolder, "", 0)));

  // 00:11:02: three steps, then the rows of all three go to disk before the run sleeps again.
  advance(32s);
  ASSERT_TRUE(eventually([&] { return log_->contains("EXEC", log::Level::info, parts_written(3)); }));
  ASSERT_TRUE(sleeping_after(3));
  const std::vector<std::filesystem::path> first = {part(kCrossover, "", 0), part(kHolder, "", 0),
                                                    part(kCrossover, ".indicators", 0), part(kHolder, ".orders", 0),
                                                    part(kHolder, ".decisions", 0), feed_part(0)};
  for (const auto& path : first) EXPECT_TRUE(disk_.durable(path)) << path << " would not survive a crash";
  expect_rows({{part(kCrossover, "", 0), 3}, {part(kHolder, "", 0), 3}, {part(kCrossover, ".indicators", 0), 3},
               {feed_part(0), 3}});

  // Every minute after brings a step without candles; none of them is written until an hour
  // of the run's clock has passed since the first write.
  for (std::size_t steps = 4; steps <= 62; ++steps) {
    advance(60s);
    ASSERT_TRUE(sleeping_after(steps));
  }
  EXPECT_FALSE(std::filesystem::exists(part(kHolder, "", 1)));
  EXPECT_FALSE(log_->contains("EXEC", log::Level::info, parts_written(62)));
  // 01:11:02, an hour after the first write: the sixty steps since go to disk.
  advance(60s);
  ASSERT_TRUE(eventually([&] { return log_->contains("EXEC", log::Level::info, parts_written(63)); }));
  ASSERT_TRUE(sleeping_after(63));
  for (const auto& path : {part(kCrossover, "", 1), part(kHolder, "", 1), part(kCrossover, ".indicators", 1)}) {
    EXPECT_TRUE(disk_.durable(path)) << path << " would not survive a crash";
  }
  expect_rows({{part(kCrossover, "", 1), 60}, {part(kHolder, "", 1), 60}, {part(kCrossover, ".indicators", 1), 60}});
  EXPECT_FALSE(std::filesystem::exists(feed_part(1)));  // no candle came since

  // They are ordinary parts: the end merges them with the rest, and none is left.
  control_.stop();
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Cancelled);
  const std::filesystem::path run = run_folder();
  expect_rows({{run / (kCrossover.to_string() + ".parquet"), 63},
               {run / (kHolder.to_string() + ".parquet"), 63},
               {run / (kCrossover.to_string() + ".indicators.parquet"), 63},
               {run / "feed" / (kLive.to_string() + ".parquet"), 3}});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run)) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
}

// A part that cannot be written along the run is told at once; the run goes on stepping, and
// its end, which cannot merge that recording whole, fails with the write's error.
TEST_F(LiveRunTest, APartThatCannotBeWrittenAlongTheRunIsToldAndFailsItsEnd) {
  file_system_ = &disk_;
  ExecutionContext ctx = context();
  auto done = start_with_three_candles(ctx);
  ASSERT_TRUE(sleeping_after(0));
  // The first part to be moved into place along the run fails.
  disk_.fail(files::FaultyFileSystem::Op::rename, 1, ENOSPC);
  advance(32s);
  const std::string told = fmt::format("{}/{}: Failed to write the recorded rows as parts after 3 steps: ",
                                       kRunner.to_string(), kRun.to_string());
  ASSERT_TRUE(eventually([&] { return log_->contains("EXEC", log::Level::error, told); }));
  ASSERT_TRUE(sleeping_after(3));
  EXPECT_FALSE(log_->contains("EXEC", log::Level::info, parts_written(3)));
  advance(60s);
  ASSERT_TRUE(sleeping_after(4));

  control_.stop();
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::BrokerAdapterError) << result.error().message();
  EXPECT_NE(result.error().message().find("No space left on device"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace qv::engine::core::runner::run
