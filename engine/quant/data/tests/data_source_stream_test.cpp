#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quarvelline/base/log.h"
#include "quarvelline/testing/forwarding_file_system.h"
#include "quarvelline/engine/quant/data/data_source.h"
#include "support/candle_fixture.h"
#include "support/fake_services.h"

namespace qv::engine::quant::data {
namespace {

using qv::engine::data::repository::Month;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

using Answer = Result<bool, AdapterError>;

Instant parse(std::string_view text) { return *time_text::parse_rfc3339(text); }
Month ym(int y, unsigned m) { return year{y} / month{m} / day{1}; }
std::int64_t ms(Instant at) { return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count(); }

class DataSourceStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixture::fresh_directory("stream");
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::info);
    runtime_ = std::move(*async::Runtime::create({2, 2}));
    catalog_ = std::make_shared<fixture::FakeCatalog>();
    catalog_->add(ticker_);
    clock_ = std::make_shared<ManualClock>(std::chrono::floor<std::chrono::milliseconds>(parse("2025-06-01T00:00:00Z")));
  }
  void TearDown() override {
    runtime_.reset();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
    std::filesystem::remove_all(root_);
  }
  DataServices services() {
    return DataServices{catalog_, root_, std::make_shared<fixture::FakeBus>(), nullptr, clock_, &runtime_->blocking(),
                        arena_.get(), &files::real_file_system()};
  }
  // A stream over one file of `rows` minute candles cut into chunks of `max_rows`.
  OhlcStream small_stream(const std::filesystem::path& path, std::size_t rows, std::uint64_t max_rows) {
    fixture::write_candle_file(path, fixture::candles_from(0, rows), 4);
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, Instant{}, Instant(std::chrono::hours(24 * 365)), max_rows);
    EXPECT_TRUE(plan.has_value());
    OhlcStream stream;
    stream.install(std::move(plan->chunks), plan->total, &runtime_->blocking(), arena_.get());
    return stream;
  }

  sdk::market::Ticker ticker_ = fixture::test_ticker();
  std::shared_ptr<compute::ComputeArena> arena_ = compute::ComputeArena::create(2);
  std::filesystem::path root_;
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<fixture::FakeCatalog> catalog_;
  std::shared_ptr<ManualClock> clock_;
};

TEST(AdapterErrorTest, Texts) {
  EXPECT_EQ(AdapterError::initialization("x").message(), "Adapter Initialization Error: x");
  EXPECT_EQ(AdapterError::read("y").message(), "Adapter Read Error: y");
}

TEST_F(DataSourceStreamTest, TwelveMonthsYieldEveryCandleOnceInOrder) {
  for (unsigned m = 1; m <= 12; ++m) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneHour, ym(2024, m), 20, 3'600'000);
  DataSource source(DataSet(DataSetDescription{ticker_.id, sdk::quant::Interval::OneHour, parse("2024-01-01T05:00:00Z"),
                                               parse("2024-12-01T10:00:00Z")}));
  const SourceServices all{services(), {}};
  auto result = fixture::run(*runtime_, [&]() -> boost::asio::awaitable<std::vector<sdk::quant::OHLC>> {
    // Called apart from the co_await: g++ 12 destroys such argument temporaries twice.
    auto initializing = source.initialize(std::nullopt, std::nullopt, all);
    auto initialized = co_await std::move(initializing);
    EXPECT_TRUE(initialized.has_value());
    std::vector<sdk::quant::OHLC> out;
    while (true) {
      while (auto candle = source.pop_candle()) out.push_back(*candle);
      auto more = co_await source.next();
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
    }
    auto again = co_await source.next();
    EXPECT_EQ(again, Answer(false));
    co_return out;
  }());
  // January from 05:00 (15 rows), ten whole months, December up to 10:00 (10 rows).
  ASSERT_EQ(result.size(), 15u + 10u * 20u + 10u);
  EXPECT_EQ(source.planned_count(), result.size());
  EXPECT_EQ(ms(result.front().open_time), ms(parse("2024-01-01T05:00:00Z")));
  EXPECT_EQ(ms(result.back().open_time), ms(parse("2024-12-01T09:00:00Z")));
  for (std::size_t i = 1; i < result.size(); ++i) ASSERT_LT(result[i - 1].open_time, result[i].open_time);
  EXPECT_TRUE(log_->contains("DATASET", log::Level::info,
                             "DataSet: 225 candle(s) planned for ticker BTCUSDT interval 1h in 12 chunk(s)"));
}

TEST_F(DataSourceStreamTest, ReadsOneChunkAheadOfTheRun) {
  OhlcStream stream = small_stream(root_ / "one.parquet", 10, 4);  // chunks of 4, 4, 2
  ASSERT_EQ(stream.chunk_count(), 3u);
  EXPECT_FALSE(stream.read_pending());
  EXPECT_FALSE(stream.pop_candle().has_value());
  struct Step {
    std::size_t candles;
    std::size_t next_chunk;
    bool pending;
  };
  const Step steps[] = {{4, 2, true}, {4, 3, true}, {2, 3, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.next_chunk);
    auto more = fixture::run(*runtime_, stream.next());
    ASSERT_EQ(more, Answer(true));
    // The following chunk's read was started before this one was installed.
    EXPECT_EQ(stream.next_chunk(), s.next_chunk);
    EXPECT_EQ(stream.read_pending(), s.pending);
    std::size_t got = 0;
    while (stream.pop_candle()) ++got;
    EXPECT_EQ(got, s.candles);
  }
  EXPECT_EQ(fixture::run(*runtime_, stream.next()), Answer(false));
  EXPECT_EQ(fixture::run(*runtime_, stream.next()), Answer(false));
  EXPECT_EQ(stream.handed_out(), 10u);
}

// A read started before the plan was installed stands for its first chunk when it reads the
// same rows; any other is left alone and the first chunk is read as usual. Either way every
// candle comes once, in order.
TEST_F(DataSourceStreamTest, AReadStartedAheadStandsOnlyForTheFirstChunk) {
  const auto path = root_ / "ahead.parquet";
  fixture::write_candle_file(path, fixture::candles_from(0, 10), 4);
  struct Case {
    const char* name;
    std::uint64_t first_row;
    std::uint64_t rows;
    bool taken;
  };
  const Case cases[] = {
      {"the first chunk", 0, 4, true},
      {"the second chunk", 4, 4, false},
      {"a longer piece at the start", 0, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, Instant{}, Instant(std::chrono::hours(24)), 4);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->chunks.size(), 3u);
    CandleChunk ahead = plan->chunks.front();
    ahead.first_row = c.first_row;
    ahead.row_count = c.rows;
    OhlcStream stream;
    stream.install(std::move(plan->chunks), plan->total, &runtime_->blocking(), arena_.get(),
                   OhlcStream::read_ahead(ahead, runtime_->blocking(), arena_.get()));
    EXPECT_EQ(stream.read_pending(), c.taken);
    EXPECT_EQ(stream.next_chunk(), c.taken ? 1u : 0u);
    std::vector<std::int64_t> times;
    while (fixture::run(*runtime_, stream.next()) == Answer(true)) {
      while (auto candle = stream.pop_candle()) times.push_back(ms(candle->open_time));
    }
    std::vector<std::int64_t> want;
    for (std::int64_t k = 0; k < 10; ++k) want.push_back(k * 60'000);
    EXPECT_EQ(times, want);
  }
}

// A candle taken into a held place is the one pop_candle would copy out, and each candle is
// handed out once either way.
TEST_F(DataSourceStreamTest, CandlesTakenIntoAHeldPlaceAreThoseThatPopCopies) {
  OhlcStream popped = small_stream(root_ / "popped.parquet", 10, 4);
  OhlcStream taken = small_stream(root_ / "taken.parquet", 10, 4);
  sdk::quant::OHLC held;
  EXPECT_EQ(taken.take_candle(held), nullptr);
  std::size_t count = 0;
  while (fixture::run(*runtime_, popped.next()) == Answer(true)) {
    ASSERT_EQ(fixture::run(*runtime_, taken.next()), Answer(true));
    std::size_t in_chunk = 0;
    while (auto candle = popped.pop_candle()) {
      const sdk::quant::OHLC* in_place = taken.take_candle(held);
      ASSERT_EQ(in_place, &held);
      EXPECT_EQ(*in_place, *candle);
      ++in_chunk;
    }
    EXPECT_EQ(taken.take_candle(held), nullptr);
    EXPECT_GT(in_chunk, 0u);
    count += in_chunk;
  }
  EXPECT_EQ(fixture::run(*runtime_, taken.next()), Answer(false));
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(taken.handed_out(), popped.handed_out());
}

TEST_F(DataSourceStreamTest, APlanWithoutChunksEndsAtOnce) {
  OhlcStream stream;
  stream.install({}, 0, &runtime_->blocking(), arena_.get());
  EXPECT_FALSE(stream.pop_candle().has_value());
  EXPECT_EQ(fixture::run(*runtime_, stream.next()), Answer(false));
  EXPECT_FALSE(stream.read_pending());
  EXPECT_EQ(stream.next_chunk(), 0u);
}

TEST_F(DataSourceStreamTest, AFileRemovedAfterPlanningFailsItsChunk) {
  const auto path = root_ / "gone.parquet";
  OhlcStream stream = small_stream(path, 6, 100);
  std::filesystem::remove(path);
  auto more = fixture::run(*runtime_, stream.next());
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().kind(), AdapterError::Kind::read);
  EXPECT_EQ(more.error().text(),
            fmt::format("Failed to read candle chunk: IO Error: Failed to open data file {}: No such file or directory",
                        path.string()));
  EXPECT_TRUE(log_->contains("DATASET", log::Level::error, fmt::format("Failed to read rows 0..6 of {}: IOError(", path.string())));
}

// A gate a job waits at until the test opens it, and word that the job got there. Both waits
// are bounded so that a fault fails the test instead of hanging it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }
  [[nodiscard]] bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// Once armed, holds the next read of a file it opened at `gate` until the test opens it.
class HeldRead final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Gate gate;
  std::atomic<bool> armed{false};
  std::atomic<bool> stream_gone{false};
  std::atomic<bool> read_after_stream{false};

  FileResult<std::unique_ptr<files::ReadableFile>> open(const Path& p) override {
    auto inner = ForwardingFileSystem::open(p);
    if (!inner) return inner;
    return std::unique_ptr<files::ReadableFile>(new File(*this, std::move(*inner)));
  }

 private:
  class File final : public files::ReadableFile {
   public:
    File(HeldRead& owner, std::unique_ptr<files::ReadableFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    std::uint64_t size() const override { return inner_->size(); }
    Result<std::size_t, files::FileError> read_at(std::uint64_t offset, std::span<char> out) override {
      if (owner_.armed.exchange(false)) owner_.gate.wait();
      auto read = inner_->read_at(offset, out);
      if (owner_.stream_gone) owner_.read_after_stream = true;
      return read;
    }

   private:
    HeldRead& owner_;
    std::unique_ptr<files::ReadableFile> inner_;
  };
};

// A stream's reads reach the files through a file system it does not own, which its caller may
// take away once the stream is gone: a read no thread has taken yet when the stream ends never
// runs.
TEST_F(DataSourceStreamTest, AReadStillQueuedWhenTheStreamEndsNeverRuns) {
  using Op = files::FaultyFileSystem::Op;
  const auto path = root_ / "queued.parquet";
  fixture::write_candle_file(path, fixture::candles_from(0, 10), 4);
  files::FaultyFileSystem counting{files::real_file_system()};
  auto plan = BinaryDataSet::plan_window(counting, {path}, Instant{}, Instant(std::chrono::hours(24)), 4);
  ASSERT_TRUE(plan.has_value());
  Gate any;  // these outlive the pool, whose threads are the last to touch them
  Gate kept;
  async::BlockingPool pool(1);  // one thread for every job and one kept for the jobs spawned first
  auto held_any = pool.spawn_first([&] { any.wait(); });
  auto held_kept = pool.spawn_first([&] { kept.wait(); });
  ASSERT_TRUE(any.reached());
  ASSERT_TRUE(kept.reached());
  {
    OhlcStream stream;
    const CandleChunk first = plan->chunks.front();
    stream.install(std::move(plan->chunks), plan->total, &pool, nullptr, OhlcStream::read_ahead(first, pool, nullptr));
    ASSERT_TRUE(stream.read_pending());
  }
  const std::uint64_t opens = counting.calls(Op::open);
  const std::uint64_t reads = counting.calls(Op::read);
  // The threads take the jobs spawned first oldest first: once this one has run, the stream's
  // read has been taken if it ever will be, and the shut-down waits for it.
  std::promise<void> drained;
  auto marker = pool.spawn_first([&] { drained.set_value(); });
  any.open();
  kept.open();
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the pool did not get to the job queued after the stream's read";
  pool.shutdown();
  EXPECT_EQ(counting.calls(Op::open), opens) << "a read of an ended stream opened its file";
  EXPECT_EQ(counting.calls(Op::read), reads) << "a read of an ended stream ran through its file system";
}

// A read under way when its stream ends is waited for: the stream is gone only once that read
// has left the file system.
TEST_F(DataSourceStreamTest, AStreamEndsOnlyOnceTheReadUnderWayHasEnded) {
  const auto path = root_ / "running.parquet";
  fixture::write_candle_file(path, fixture::candles_from(0, 10), 4);
  HeldRead held{files::real_file_system()};
  auto plan = BinaryDataSet::plan_window(held, {path}, Instant{}, Instant(std::chrono::hours(24)), 4);
  ASSERT_TRUE(plan.has_value());
  held.armed = true;
  auto stream = std::make_unique<OhlcStream>();
  const CandleChunk first = plan->chunks.front();
  stream->install(std::move(plan->chunks), plan->total, &runtime_->blocking(), nullptr,
                  OhlcStream::read_ahead(first, runtime_->blocking(), nullptr));
  ASSERT_TRUE(held.gate.reached()) << "the stream's first read never reached the file";
  std::promise<void> ending;
  std::thread ender([&] {
    ending.set_value();
    stream.reset();
    held.stream_gone = true;
  });
  ASSERT_EQ(ending.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  held.gate.open();
  ender.join();
  runtime_.reset();  // whatever the stream left running ends before `held` does
  EXPECT_FALSE(held.read_after_stream) << "the stream ended while its read was still in the file system";
}

TEST_F(DataSourceStreamTest, DroppingASourceWithAReadPendingIsClean) {
  const auto path = root_ / "pending.parquet";
  for (int round = 0; round < 20; ++round) {
    auto stream = std::make_unique<OhlcStream>(small_stream(path, 40, 4));
    ASSERT_EQ(fixture::run(*runtime_, stream->next()), Answer(true));
    ASSERT_TRUE(stream->read_pending());
    stream.reset();  // the read in flight is waited for; its result is dropped
  }
}

}  // namespace
}  // namespace qv::engine::quant::data
