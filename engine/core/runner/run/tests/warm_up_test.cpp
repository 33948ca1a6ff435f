/*
 * Runs warm_up over real algorithm instances and a scripted store that hands out one-minute
 * candles ending at a fixed time. The fixture builds and prepares instances through the factory,
 * and warm() passes them on together with a reader that records each requested count and a
 * publisher that records each message. The tests then compare the requests, the returned statuses,
 * the messages and the captured log. Instances and records stay in the fixture between calls to
 * warm(), so a test that calls it again clears what it wants to count afresh.
 */
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/async/asio.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/candle_fixture.h"
#include "support/fake_services.h"
#include "warm_up.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::core::runner::run {
namespace {

namespace fixture = quant::data::fixture;
using sdk::quant::algorithm::AlgorithmId;

const Uuid kSource = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kSlow = *Uuid::parse("30000000-0000-4000-8000-000000000003");
const Uuid kHolder = *Uuid::parse("40000000-0000-4000-8000-000000000004");
constexpr std::int64_t kEndMs = 1'709'251'200'000;  // 2024-03-01 00:00:00 UTC

class WarmUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*async::Runtime::create({1, 1}));
    log_ = std::make_shared<log::CapturingSink>();
    // Info level is needed because the tests look for info lines as well as warnings.
    log::install(log_, log::Level::info);
  }
  // Puts a fresh sink in place of this test's, so later log lines no longer land in log_.
  void TearDown() override { log::install(std::make_shared<log::CapturingSink>(), log::Level::warn); }

  // Returns void because the ASSERT macros return from the function they stand in; a failure ends
  // add() but not the test that called it.
  void add(const Uuid& id, const AlgorithmId& kind, std::optional<std::string> parameters, std::string label) {
    std::optional<json::Value> p;
    // The result is dereferenced unchecked, so callers must pass valid JSON text.
    if (parameters) p = *json::parse_value(*parameters);
    auto algorithm = factory_.create(kind, p);
    ASSERT_TRUE(algorithm) << algorithm.error().message();
    ASSERT_TRUE((*algorithm)->prepare({ticker_}));
    // emplace keeps an entry that already exists, so adding the same id again takes effect only
    // after algorithms_ has been cleared.
    algorithms_.emplace(sdk::quant::AlgorithmInstanceId(id),
                        AlgorithmInstance{sdk::quant::AlgorithmInstanceId(id), std::move(label), {kSource}, p,
                                          std::move(*algorithm)});
  }
  void add_slow(std::uint64_t period) {
    add(kSlow, quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id,
        fmt::format(R"({{"fast_period": 9, "slow_period": {}}})", period), "slow");
  }

  // A store holding `held` one-minute candles before the end; `fail_at` fails that read.
  std::map<AlgorithmInstanceId, WarmUpStatus> warm(std::int64_t held, int fail_at = 0) {
    const std::vector<WarmUpSeries> series{{kSource, ticker_.id, sdk::quant::Interval::OneMinute}};
    const std::map<Uuid, sdk::market::TickerId> tickers{{kSource, ticker_.id}};
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // closure must outlive each read it starts.
    WarmUpReader read = [this, held, fail_at](const WarmUpSeries&, std::int64_t count,
                                              Instant) -> boost::asio::awaitable<Result<std::vector<sdk::quant::OHLC>, std::string>> {
      // Recorded before the failure check, so a failing read is counted too and fail_at is
      // 1-based: 2 fails the second read since asked_ was last cleared. The default 0 matches no
      // read, as the size is at least 1 here.
      asked_.push_back(count);
      if (static_cast<int>(asked_.size()) == fail_at) co_return std::unexpected(std::string("the store is gone"));
      // The store gives what it has when asked for more. Asked for 128 with 100 held, it returns
      // 100 candles starting 6'000'000 ms before the end, so the history reaches the end time
      // whatever its length.
      const std::int64_t n = std::min(count, held);
      co_return fixture::candles_from(kEndMs - n * 60'000, static_cast<std::size_t>(n), 60'000);
    };
    auto publish = [this](std::string message) { published_.push_back(std::move(message)); };
    return fixture::run(*runtime_, warm_up(algorithms_, series, tickers, Instant(std::chrono::milliseconds(kEndMs)), read,
                                           "r/u", publish));
  }

  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<log::CapturingSink> log_;
  sdk::market::Ticker ticker_ = fixture::test_ticker();
  // A manual clock set to 2024-01-01 00:00:00 UTC and a fixed seed keep the machine's time and
  // randomness out of the algorithms.
  quant::algorithm::AlgorithmFactory factory_ = quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7)));
  std::map<AlgorithmInstanceId, AlgorithmInstance> algorithms_;
  std::vector<std::int64_t> asked_;
  std::vector<std::string> published_;
};

TEST_F(WarmUpTest, GrowsThePassesUntilTheWindowsAreFull) {
  struct Case {
    std::uint64_t period;
    std::int64_t held;
    std::vector<std::int64_t> asked;
    std::uint64_t fed;
    bool warm;
    std::optional<std::string> reason;
  };
  // Each pass asks for four times as many candles as the one before, up to 8192. A period of 300
  // does not fit in 128 but does in 512. `fed` is the size of the last pass, not the sum of them:
  // 8192 for the period of 5'000, not 10'880. A period of 20'000 stays cold although the store
  // holds more, because no pass follows 8192.
  const Case cases[] = {
      {20, 50'000, {128}, 128, true, std::nullopt},
      {300, 50'000, {128, 512}, 512, true, std::nullopt},
      {5'000, 50'000, {128, 512, 2048, 8192}, 8192, true, std::nullopt},
      {20'000, 50'000, {128, 512, 2048, 8192}, 8192, false,
       "the store holds 8192 candles before 2024-03-01 00:00:00 UTC, which did not fill every window"},
      // The store runs out: no further pass.
      {300, 100, {128}, 100, false,
       "the store holds 100 candles before 2024-03-01 00:00:00 UTC, which did not fill every window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    algorithms_.clear();
    asked_.clear();
    published_.clear();
    add_slow(c.period);
    auto statuses = warm(c.held);
    EXPECT_EQ(asked_, c.asked);
    const WarmUpStatus& status = statuses.at(sdk::quant::AlgorithmInstanceId(kSlow));
    EXPECT_EQ(status.fed, c.fed);
    EXPECT_EQ(status.warm, c.warm);
    EXPECT_EQ(status.cold_reason, c.reason);
    // One opening message and one for the single instance; the assertion also guards the indexing
    // below.
    ASSERT_EQ(published_.size(), 2U);
    EXPECT_EQ(published_[0], "Warming up indicators from the store...");
    EXPECT_EQ(published_[1], c.reason ? "slow: indicators not fully warmed \u2014 " + *c.reason
                                      : fmt::format("slow: indicators warmed up on {} candles", c.fed));
  }
  // The sink is not cleared between cases, so these checks search the lines of the whole loop: 512
  // candles comes from the period of 300, the cold start from the last two cases.
  EXPECT_TRUE(log_->contains("EXEC", log::Level::info,
                             "r/u: Warming up indicators from the store, history ending 2024-03-01 00:00:00 UTC"));
  EXPECT_TRUE(log_->contains("EXEC", log::Level::info, "r/u: Algorithm " + kSlow.to_string() + " warmed up on 512 candles"));
  EXPECT_TRUE(log_->contains("EXEC", log::Level::warn, "r/u: Algorithm " + kSlow.to_string() + " starts cold \u2014 "));
}

TEST_F(WarmUpTest, AFailedReadEndsTheWarmUpAndInstancesWithoutIndicatorsAreWarm) {
  add_slow(300);
  add(kHolder, quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, std::nullopt, "holder");
  // The first read succeeds but 128 candles cannot fill a window of 300, so a second pass is asked
  // for, and that one fails.
  auto statuses = warm(50'000, 2);
  // The failed read is neither repeated nor followed by the next larger pass.
  EXPECT_EQ(asked_, (std::vector<std::int64_t>{128, 512}));
  const WarmUpStatus& slow = statuses.at(sdk::quant::AlgorithmInstanceId(kSlow));
  EXPECT_FALSE(slow.warm);
  EXPECT_EQ(slow.cold_reason, "the history could not be read: the store is gone");
  EXPECT_TRUE(log_->contains("EXEC", log::Level::warn,
                             "r/u: Warm-up history for data source " + kSource.to_string() +
                                 " could not be read: the store is gone"));
  // The holder keeps no indicators: warm, nothing fed, nothing said about it.
  EXPECT_EQ(statuses.at(sdk::quant::AlgorithmInstanceId(kHolder)), (WarmUpStatus{0, true, std::nullopt}));
  for (const std::string& m : published_) EXPECT_EQ(m.find("holder"), std::string::npos) << m;

  // No instance to warm: nothing is read.
  algorithms_.erase(sdk::quant::AlgorithmInstanceId(kSlow));
  // Drops the two reads and the messages of the first warm-up, which would otherwise hide that the
  // second one asks for nothing.
  asked_.clear();
  published_.clear();
  statuses = warm(50'000);
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(published_.empty());
  // The holder still gets its status although no candle was read for it.
  EXPECT_EQ(statuses.size(), 1U);
}

}  // namespace
}  // namespace qv::engine::core::runner::run
