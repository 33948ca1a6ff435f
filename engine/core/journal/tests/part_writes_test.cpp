// Part writes on the blocking pool: a bounded number running and a bounded number unfinished per
// recorder, the caller not held up while there is room, outcomes in start order, and jobs that
// throw or never run reported as join failures.
#include "quarvelline/engine/core/journal/part_series.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using testing::Driver;

// Hands a part's rows to its stream, encoded as the recorders encode them.
void stream_rows(StreamSlot& slot, const std::filesystem::path& part, const columnar::Schema& schema,
                 std::span<const columnar::ColumnValues> columns) {
  columnar::WriterOptions options;
  options.max_row_group_rows = kFinalRowGroupRows;
  auto encoded = columnar::encode_file(part, schema, columns, options);
  ASSERT_TRUE(encoded) << encoded.error().message();
  slot.append(*encoded);
}

TEST(PartWritesTest, NeverMoreWritesRunOrWaitThanTheBoundsAllow) {
  struct Bounds {
    std::size_t running;
    std::size_t queued;
  };
  for (const Bounds b : {Bounds{PartWrites::kDefaultInFlight, PartWrites::kDefaultQueued}, Bounds{2, 0}, Bounds{1, 3},
                         Bounds{1, 0}}) {
    SCOPED_TRACE(b.running * 100 + b.queued);
    Driver driver(8);
    PartWrites writes(driver.pool(), b.running, b.queued);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> active{0};       // on the pool
    std::atomic<int> most{0};
    std::atomic<int> everywhere{0};   // on the pool or the caller's thread
    std::atomic<int> most_everywhere{0};
    std::atomic<int> done{0};
    std::atomic<int> order_breaks{0};
    const auto raise = [](std::atomic<int>& highest, int now) {
      int seen = highest.load();
      while (now > seen && !highest.compare_exchange_weak(seen, now)) {
      }
    };
    for (int i = 0; i < 40; ++i) {
      writes.start([&, i]() -> Status {
        const bool here = std::this_thread::get_id() == caller;
        raise(most_everywhere, everywhere.fetch_add(1) + 1);
        if (!here) raise(most, active.fetch_add(1) + 1);
        // Work long enough that an unbounded producer would get far ahead.
        volatile double x = 0;
        for (int k = 0; k < 200'000; ++k) x = x + 1.0;
        if (!here) active.fetch_sub(1);
        everywhere.fetch_sub(1);
        // Writes are taken up in start order: with one place only, they finish in it.
        if (b.running + b.queued == 1 && done.load() != i) order_breaks.fetch_add(1);
        done.fetch_add(1);
        return {};
      });
      EXPECT_LE(writes.pending(), b.running + b.queued);
    }
    EXPECT_TRUE(driver.run(writes.drain()));
    EXPECT_EQ(done.load(), 40);
    // The pool never runs more than the bound; the caller's thread adds one at most, and never
    // more writes are unfinished than the places.
    EXPECT_LE(most.load(), static_cast<int>(b.running));
    EXPECT_LE(most_everywhere.load(), static_cast<int>(std::min(b.running + 1, b.running + b.queued)));
    EXPECT_EQ(order_breaks.load(), 0);
    EXPECT_EQ(writes.pending(), 0U);
  }
}

// A recorder at its bound does not wait for a write that is still queued: it writes the oldest
// waiting part itself, on its own thread, while the older writes go on on the pool.
TEST(PartWritesTest, AtTheBoundTheCallerWritesTheOldestWaitingPartItself) {
  Driver driver(4);
  std::mutex mutex;
  std::condition_variable changed;
  bool first_running = false;
  bool handed_over = false;
  bool waited_out = false;
  std::vector<int> order;
  std::thread::id second_ran_on;
  PartWrites writes(driver.pool(), 1, 1);
  writes.start([&]() -> Status {
    std::unique_lock guard(mutex);
    first_running = true;
    changed.notify_all();
    // Released once the third start returned; a start that waited for this write would never
    // return, and the bounded wait shows it.
    waited_out = !changed.wait_for(guard, std::chrono::seconds(30), [&] { return handed_over; });
    order.push_back(0);
    return {};
  });
  {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return first_running; });
  }
  writes.start([&]() -> Status {
    std::lock_guard guard(mutex);
    second_ran_on = std::this_thread::get_id();
    order.push_back(1);
    return {};
  });
  writes.start([&]() -> Status {
    std::lock_guard guard(mutex);
    order.push_back(2);
    return {};
  });
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(second_ran_on, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{1}));
    handed_over = true;
  }
  changed.notify_all();
  EXPECT_TRUE(driver.run(writes.drain()));
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(writes.pending(), 0U);
}

// The recorders that fill a row every step of one run share its places: one or two keep the
// defaults, more get fewer each, and each keeps one running and one waiting at least.
TEST(WriteBoundsTest, TheRecordersOfARunShareItsPlaces) {
  struct Case {
    std::size_t recorders;
    WriteBounds bounds;
  };
  for (const Case c : {Case{0, WriteBounds{}}, Case{1, WriteBounds{}}, Case{2, WriteBounds{}}, Case{3, WriteBounds(1, 4)},
                       Case{4, WriteBounds(1, 3)}, Case{5, WriteBounds(1, 2)}, Case{6, WriteBounds(1, 1)},
                       Case{20, WriteBounds(1, 1)}, Case{200, WriteBounds(1, 1)}}) {
    SCOPED_TRACE(c.recorders);
    const WriteBounds got = WriteBounds::shared_by(c.recorders);
    EXPECT_EQ(got.in_flight, c.bounds.in_flight);
    EXPECT_EQ(got.queued, c.bounds.queued);
  }
  EXPECT_EQ(WriteBounds{}, WriteBounds(PartWrites::kDefaultInFlight, PartWrites::kDefaultQueued));
  // The rows of a part are told apart from the places, which they leave as they were.
  EXPECT_EQ(WriteBounds{}.rows, kPartRows);
  for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{2'790}}) {
    const WriteBounds sized = WriteBounds(1, 2).with_rows(rows);
    EXPECT_EQ(sized.in_flight, 1U);
    EXPECT_EQ(sized.queued, 2U);
    EXPECT_EQ(sized.rows, rows == 0 ? 1 : rows);
  }
}

TEST(PartWritesTest, WaitingWritesHoldNeitherTheCallerNorThePool) {
  Driver driver(4);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
  {
    PartWrites writes(driver.pool(), 2, 3);
    for (int i = 0; i < 5; ++i) {
      writes.start([&]() -> Status {
        std::unique_lock guard(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        return {};
      });
    }
    // Five handed over without waiting: two running, three waiting their turn.
    EXPECT_EQ(writes.pending(), 5U);
    {
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return entered == 2; });
    }
    // The waiting writes take no thread: other work on the pool still runs.
    auto other = driver.pool().spawn([] { return 7; });
    auto seven = driver.run(other.join());
    ASSERT_TRUE(seven);
    EXPECT_EQ(*seven, 7);
    {
      std::lock_guard guard(mutex);
      EXPECT_EQ(entered, 2);
      open = true;
    }
    changed.notify_all();
    EXPECT_TRUE(driver.run(writes.drain()));
  }
  EXPECT_EQ(entered, 5);
}

// A recorder whose run waits for its writes (at its end or its pause) is no longer queued
// behind the writes of other runs that hold every ordinary thread of the pool.
TEST(PartWritesTest, AHurriedRecorderGoesAheadOfAPoolKeptBusy) {
  Driver driver(1);  // one ordinary thread, and one for the jobs spawned first
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false;
  bool release = false;
  auto other_run = driver.pool().spawn([&] {
    std::unique_lock guard(mutex);
    busy = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return busy; });
  }
  PartWrites writes(driver.pool(), 1, 3);
  std::atomic<int> written{0};
  writes.hurry();
  for (int i = 0; i < 2; ++i) {
    writes.start([&]() -> Status {
      written.fetch_add(1);
      return {};
    });
  }
  EXPECT_TRUE(driver.run(writes.drain()));
  EXPECT_EQ(written.load(), 2);
  {
    std::lock_guard guard(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(driver.run(other_run.join()));
}

// A recorder's last part is handed over at once even when every place is taken: the run's other
// recorders hand over theirs without waiting behind this one's writes.
TEST(PartWritesTest, AHurriedRecorderHandsItsLastPartOverWithoutWaitingForRoom) {
  Driver driver(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool handed_over = false;
  bool waited_out = false;
  PartWrites writes(driver.pool(), 1, 0);
  writes.start([&]() -> Status {
    std::unique_lock guard(mutex);
    // Released by the caller once its next start returned; a start that waited for this write
    // would never return, and the bounded wait shows it.
    waited_out = !changed.wait_for(guard, std::chrono::seconds(30), [&] { return handed_over; });
    return {};
  });
  writes.hurry();
  std::atomic<bool> last_ran{false};
  writes.start([&]() -> Status {
    last_ran = true;
    return {};
  });
  EXPECT_EQ(writes.pending(), 2U);
  {
    std::lock_guard guard(mutex);
    handed_over = true;
  }
  changed.notify_all();
  EXPECT_TRUE(driver.run(writes.drain()));
  EXPECT_FALSE(waited_out);
  EXPECT_TRUE(last_ran.load());
}

TEST(PartWritesTest, TheFirstFailureInStartOrderIsReported) {
  Driver driver(4);
  {
    PartWrites writes(driver.pool(), 8);
    writes.start([] { return Status{}; });
    writes.start([]() -> Status { return std::unexpected(RecordingError::io("first")); });
    writes.start([]() -> Status { return std::unexpected(RecordingError::serialization("second")); });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "IO Error: first");
  }
  {
    // A failure met while waiting at the bound is kept for the drain.
    PartWrites writes(driver.pool(), 1, 0);
    writes.start([]() -> Status { return std::unexpected(RecordingError::io("early")); });
    writes.start([] { return Status{}; });
    writes.start([] { return Status{}; });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "IO Error: early");
  }
  {
    PartWrites writes(driver.pool());
    writes.start([]() -> Status { throw std::runtime_error("disk on fire"); });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().kind(), RecordingError::Kind::JoinError);
    EXPECT_NE(drained.error().message().find("disk on fire"), std::string::npos) << drained.error().message();
    EXPECT_TRUE(drained.error().message().starts_with("Background task error: "));
  }
}

// A failure does not end the drain early: the writes handed over after the failed one still
// run on the recorder's file system, and its caller may remove their folder or finish again
// once the drain has answered.
TEST(PartWritesTest, ADrainAnswersAFailureOnlyOnceEveryWriteHasEnded) {
  struct Case {
    const char* name;
    std::size_t running;  // with one, the failure is met while handing over the third write
  };
  for (const Case c : {Case{"failure kept at a hand-over", 1}, Case{"failure met by the drain", 2}}) {
    SCOPED_TRACE(c.name);
    Driver driver(4);
    PartWrites writes(driver.pool(), c.running, 8);
    std::promise<void> second_started;
    std::promise<void> go;
    std::shared_future<void> go_ahead = go.get_future().share();
    std::atomic<int> ended{0};
    writes.start([]() -> Status { return std::unexpected(RecordingError::io("failed")); });
    writes.start([&, go_ahead]() -> Status {
      second_started.set_value();
      go_ahead.wait();
      volatile double x = 0;
      for (int k = 0; k < 2'000'000; ++k) x = x + 1.0;
      ended.fetch_add(1);
      return {};
    });
    second_started.get_future().wait();
    writes.start([&] {
      ended.fetch_add(1);
      return Status{};
    });
    go.set_value();
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "IO Error: failed");
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(writes.pending(), 0U);
  }
}

TEST(PartWritesTest, AWriteThePoolNeverRanIsAJoinFailure) {
  Driver driver(2);
  auto pool = std::make_unique<async::BlockingPool>(1);
  PartWrites writes(*pool);
  pool->stop();
  writes.start([] { return Status{}; });
  pool.reset();  // drops the job that never started
  auto drained = driver.run(writes.drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), RecordingError::Kind::JoinError);
}

TEST(PartSeriesTest, APartThatCannotBeRemovedAfterAMergeIsReportedAndTheRestGoes) {
  testing::ScratchDir dir;
  Driver driver(2);
  const auto final_path = dir / "feed.parquet";
  PartSeries series(final_path, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  for (int i = 0; i < 2; ++i) {
    series.start_part([](files::FileSystem&, const std::filesystem::path& part) -> Status {
      const std::vector<std::int64_t> t{1, 2};
      const columnar::ColumnValues values[] = {{std::span<const std::int64_t>(t)}};
      auto written = columnar::write_file(part, {{{"open_time", columnar::ColumnType::timestamp_ms, false}}}, values, columnar::WriterOptions::through(files::real_file_system()));
      if (!written) return std::unexpected(recording_error(written.error()));
      return {};
    });
  }
  ASSERT_TRUE(driver.run(series.drain()));
  FinishPlan plan = series.plan();
  ASSERT_EQ(plan.kind, FinishPlan::Kind::merge);
  ASSERT_EQ(plan.parts.size(), 2U);
  // A folder that cannot be removed (it is not empty) stands between the two parts.
  const auto stuck = dir / "stuck";
  std::filesystem::create_directories(stuck / "inside");
  plan.parts.insert(plan.parts.begin() + 1, stuck);
  auto removed = driver.run(series.merge(plan, "feed"));
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->size(), 1U);
  EXPECT_EQ((*removed)[0].path, stuck);
  EXPECT_TRUE(std::filesystem::exists(final_path));
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), final_path).empty());
  auto file = columnar::ParquetFile::open(qv::files::real_file_system(), final_path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->row_count(), 4U);
}

// The final file streamed along the run is synced as it grows (here after every part but the
// last, whose seal syncs the rest), so that its end has little left to flush; a sync along the
// way that fails ends the stream and the parts are merged instead, into the same rows.
TEST(PartSeriesTest, TheStreamedFinalFileIsSyncedAlongTheWayAndAFailedSyncLeavesItToTheParts) {
  using Op = files::FaultyFileSystem::Op;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> failing_sync;  // the n-th sync through the file's name fails
    std::uint64_t syncs;                        // syncs through the file's name
    std::uint64_t creates;                      // the stream's temporary, four parts, a merge
    std::vector<columnar::RowRange> groups;
  };
  constexpr std::uint64_t kRows = 1'000;
  const Case cases[] = {
      {"every sync done", std::nullopt, 3, 5, {{0, kRows}, {kRows, kRows}, {2 * kRows, kRows}, {3 * kRows, kRows}}},
      {"the second sync fails", 2, 2, 6, {{0, 4 * kRows}}},
  };
  const columnar::Schema schema{{{"timestamp", columnar::ColumnType::timestamp_ms, false},
                                 {"total", columnar::ColumnType::float64, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    Driver driver(2);
    files::FaultyFileSystem faulty{files::real_file_system()};
    if (c.failing_sync) faulty.fail(Op::sync_file, *c.failing_sync);
    const auto final_path = dir / "timeline.parquet";
    PartSeries series(final_path, driver.pool(), 1, faulty);
    series.stream_into_final(1);
    // The writes begin once the end is announced, as the last part's would.
    std::promise<void> announced;
    std::shared_future<void> end_known = announced.get_future().share();
    for (std::uint64_t n = 0; n < 4; ++n) {
      series.start_part(PartSeries::StreamedWrite([&schema, n, end_known](files::FileSystem& fs,
                                                                          const std::filesystem::path& part,
                                                                          StreamSlot& slot) -> Status {
        end_known.wait();
        std::vector<std::int64_t> times;
        std::vector<double> totals;
        for (std::uint64_t i = n * kRows; i < (n + 1) * kRows; ++i) {
          times.push_back(static_cast<std::int64_t>(i) * 60'000);
          totals.push_back(1000.0 + static_cast<double>(i));
        }
        const columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times)},
                                                  {std::span<const double>(totals)}};
        stream_rows(slot, part, schema, columns);
        columnar::WriterOptions options;
        options.file_system = &fs;
        options.sync = false;
        options.codec = columnar::WriterOptions::Codec::none;
        auto written = columnar::write_file(part, schema, columns, options);
        if (!written) return std::unexpected(recording_error(written.error()));
        return {};
      }));
    }
    series.seal_stream();
    announced.set_value();
    ASSERT_TRUE(driver.run(series.drain()));
    FinishPlan plan = series.plan();
    ASSERT_EQ(plan.kind, FinishPlan::Kind::merge);
    auto merged = driver.run(series.merge(std::move(plan), "timeline"));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_TRUE(merged->empty());
    EXPECT_EQ(faulty.calls(Op::sync_file), c.syncs);
    EXPECT_EQ(faulty.calls(Op::create), c.creates);
    EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"timeline.parquet"});
    EXPECT_TRUE(faulty.durable(final_path));
    auto file = columnar::ParquetFile::open(qv::files::real_file_system(), final_path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->row_groups(), c.groups);
    auto times = file->read_timestamps_ms("timestamp", {0, file->row_count()});
    ASSERT_TRUE(times) << times.error().message();
    ASSERT_EQ(times->size(), 4 * kRows);
    for (std::size_t i = 0; i < times->size(); ++i) ASSERT_EQ((*times)[i], static_cast<std::int64_t>(i) * 60'000) << i;
  }
}

// The real file system, whose writes to the files named with a prefix wait at a gate while it
// is shut (at most 30 s, so that a test that would otherwise hang fails instead); the first
// write to each such file, a Parquet file's magic written when its writer is made, passes.
class GatedFileSystem final : public files::FileSystem {
 public:
  explicit GatedFileSystem(std::string prefix) : prefix_(std::move(prefix)) {}

  void shut() {
    std::lock_guard guard(mutex_);
    shut_ = true;
  }
  void let_through() {
    {
      std::lock_guard guard(mutex_);
      shut_ = false;
    }
    changed_.notify_all();
  }
  // Whether a write came to the gate (waiting for one at most 30 s).
  bool held() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return held_; });
  }
  // Whether a write held at the gate went on because its wait ran out.
  bool ran_out() {
    std::lock_guard guard(mutex_);
    return ran_out_;
  }

  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const std::filesystem::path& path) override {
    auto made = files::real_file_system().create(path);
    if (!made || !path.filename().string().starts_with(prefix_)) return made;
    return std::make_unique<GatedFile>(*this, std::move(*made));
  }
  qv::Status<files::FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return files::real_file_system().rename(from, to);
  }
  qv::Status<files::FileError> remove(const std::filesystem::path& path) override {
    return files::real_file_system().remove(path);
  }
  qv::Status<files::FileError> remove_all(const std::filesystem::path& path) override {
    return files::real_file_system().remove_all(path);
  }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const std::filesystem::path& path) override {
    return files::real_file_system().open(path);
  }
  qv::Status<files::FileError> sync_directory(const std::filesystem::path& folder) override {
    return files::real_file_system().sync_directory(folder);
  }
  qv::Status<files::FileError> sync_file(const std::filesystem::path& path) override {
    return files::real_file_system().sync_file(path);
  }
  qv::Status<files::FileError> create_directories(const std::filesystem::path& folder) override {
    return files::real_file_system().create_directories(folder);
  }
  Result<std::vector<std::string>, files::FileError> list(const std::filesystem::path& folder) override {
    return files::real_file_system().list(folder);
  }
  Result<files::FileInfo, files::FileError> stat(const std::filesystem::path& path) override {
    return files::real_file_system().stat(path);
  }

 private:
  class GatedFile final : public files::WritableFile {
   public:
    GatedFile(GatedFileSystem& gate, std::unique_ptr<files::WritableFile> file) : gate_(gate), file_(std::move(file)) {}
    qv::Status<files::FileError> write(std::string_view bytes) override {
      if (writes_++ > 0) gate_.pass();
      return file_->write(bytes);
    }
    qv::Status<files::FileError> sync() override { return file_->sync(); }
    qv::Status<files::FileError> close() override { return file_->close(); }

   private:
    GatedFileSystem& gate_;
    std::unique_ptr<files::WritableFile> file_;
    std::uint64_t writes_ = 0;
  };

  void pass() {
    std::unique_lock guard(mutex_);
    if (!shut_) return;
    held_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(guard, std::chrono::seconds(30), [&] { return !shut_; })) ran_out_ = true;
  }

  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool held_ = false;
  bool ran_out_ = false;
};

// A part of a thousand one-minute rows, numbered from `n` thousand, for a streamed series.
PartSeries::StreamedWrite thousand_rows(std::uint64_t n, bool withdraw = false) {
  return PartSeries::StreamedWrite([n, withdraw](files::FileSystem& fs, const std::filesystem::path& part,
                                                 StreamSlot& slot) -> Status {
    const columnar::Schema schema{{{"timestamp", columnar::ColumnType::timestamp_ms, false}}};
    std::vector<std::int64_t> times;
    for (std::uint64_t i = n * 1'000; i < (n + 1) * 1'000; ++i) times.push_back(static_cast<std::int64_t>(i) * 60'000);
    const columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times)}};
    if (withdraw) {
      slot.withdraw();
    } else {
      stream_rows(slot, part, schema, columns);
    }
    columnar::WriterOptions options;
    options.file_system = &fs;
    options.sync = false;
    auto written = columnar::write_file(part, schema, columns, options);
    if (!written) return std::unexpected(recording_error(written.error()));
    return {};
  });
}

// A part's rows are encoded into the streamed final file outside its lock: while the first
// part's bytes wait at the gate, the end is announced (the finishing recorder goes on to the
// next one's finish) or a later part gives the stream up (and the end merges the parts) without
// waiting for them.
TEST(PartSeriesTest, NothingWaitsForAPartBeingAppendedToTheStream) {
  struct Case {
    const char* name;
    bool second_withdrawn;  // a second part that gives the stream up while the first is held
    std::vector<columnar::RowRange> groups;
  };
  const Case cases[] = {
      {"the end announced", false, {{0, 1'000}}},
      {"the stream given up", true, {{0, 2'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    Driver driver(3);
    GatedFileSystem gated(".timeline.parquet.tmp");
    const auto final_path = dir / "timeline.parquet";
    PartSeries series(final_path, driver.pool(), 2, gated);
    series.stream_into_final();
    gated.shut();
    series.start_part(thousand_rows(0));
    ASSERT_TRUE(gated.held());
    if (c.second_withdrawn) {
      series.start_part(thousand_rows(1, true));
      // Its part file is written after it gave the stream up.
      const auto second = part_file_path(final_path, 1);
      while (!std::filesystem::exists(second) && !gated.ran_out()) std::this_thread::yield();
    }
    series.seal_stream();
    EXPECT_FALSE(gated.ran_out());
    gated.let_through();
    ASSERT_TRUE(driver.run(series.drain()));
    FinishPlan plan = series.plan();
    auto merged = driver.run(series.merge(std::move(plan), "timeline"));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_FALSE(gated.ran_out());
    EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"timeline.parquet"});
    auto file = columnar::ParquetFile::open(qv::files::real_file_system(), final_path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->row_groups(), c.groups);
  }
}

// Along a run that lasts (a live run), checkpoints make the parts written since the last one
// durable and no others; a part whose write failed is passed over and its failure is still
// answered at the end; parts whose sync failed are synced again by the next checkpoint.
TEST(PartSeriesTest, ACheckpointSyncsTheNewPartsAndAFailedWriteStillFailsTheEnd) {
  using Op = files::FaultyFileSystem::Op;
  testing::ScratchDir dir;
  Driver driver(2);
  files::FaultyFileSystem faulty{files::real_file_system()};
  const auto final_path = dir / "timeline.parquet";
  const auto part = [&](std::uint64_t n) { return part_file_path(final_path, n); };
  PartSeries series(final_path, driver.pool(), 2, faulty);

  series.start_part(thousand_rows(0));
  series.start_part(thousand_rows(1));
  EXPECT_TRUE(driver.run(series.checkpoint()));
  EXPECT_EQ(faulty.calls(Op::sync_file), 2U);
  EXPECT_TRUE(faulty.durable(part(0)));
  EXPECT_TRUE(faulty.durable(part(1)));

  // The third part's write fails before it makes its file; the fourth is written.
  series.start_part([](files::FileSystem&, const std::filesystem::path&) -> Status {
    return std::unexpected(RecordingError::io("disk full"));
  });
  series.start_part(thousand_rows(3));
  auto checked = driver.run(series.checkpoint());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "IO Error: disk full");
  EXPECT_EQ(faulty.calls(Op::sync_file), 3U);  // the fourth part alone
  EXPECT_FALSE(std::filesystem::exists(part(2)));
  EXPECT_TRUE(faulty.durable(part(3)));
  // The end still hears of the failed write.
  auto drained = driver.run(series.drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message(), "IO Error: disk full");

  // A sync that fails leaves its part to the next checkpoint, which syncs it.
  series.start_part(thousand_rows(4));
  faulty.fail(Op::sync_file, 1);
  EXPECT_FALSE(driver.run(series.checkpoint()));
  EXPECT_FALSE(faulty.durable(part(4)));
  EXPECT_TRUE(driver.run(series.checkpoint()));
  EXPECT_TRUE(faulty.durable(part(4)));
  // Nothing new since: neither a checkpoint nor the park syncs anything again.
  const std::uint64_t syncs = faulty.calls(Op::sync_file);
  EXPECT_TRUE(driver.run(series.checkpoint()));
  EXPECT_TRUE(driver.run(series.park()));
  EXPECT_EQ(faulty.calls(Op::sync_file), syncs);
}

TEST(PartSeriesTest, PlansThePartsOnDiskAtItsStartThenItsOwn) {
  struct Case {
    const char* name;
    int earlier;       // parts on disk when the series is made
    int own;           // parts the series writes
    bool final_there;  // the final file is on disk
    FinishPlan::Kind kind;
  };
  const Case cases[] = {
      {"nothing", 0, 0, false, FinishPlan::Kind::nothing},
      {"own parts", 0, 2, false, FinishPlan::Kind::merge},
      {"earlier and own parts", 2, 1, false, FinishPlan::Kind::merge},
      {"earlier parts only", 2, 0, false, FinishPlan::Kind::merge},
      {"own parts after a merged file", 0, 2, true, FinishPlan::Kind::append},
      {"a merged file and earlier parts", 1, 0, true, FinishPlan::Kind::already_merged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    Driver driver(2);
    const auto final_path = dir / "feed.parquet";
    std::vector<std::filesystem::path> want;
    for (int n = 0; n < c.earlier; ++n) {
      want.push_back(part_file_path(final_path, static_cast<std::uint64_t>(n)));
      std::ofstream(want.back()) << "part";
    }
    if (c.final_there) {
      std::ofstream(final_path) << "final";
      want.clear();  // parts before the merged file are not this series' to merge
    }
    PartSeries series(final_path, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
    for (int n = 0; n < c.own; ++n) {
      want.push_back(part_file_path(final_path, static_cast<std::uint64_t>(c.earlier + n)));
      series.start_part([](files::FileSystem&, const std::filesystem::path& part) -> Status {
        std::ofstream(part) << "part";
        return {};
      });
    }
    ASSERT_TRUE(driver.run(series.drain()));
    const FinishPlan plan = series.plan();
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.parts, want);
    std::vector<std::filesystem::path> sources = want;
    if (c.kind == FinishPlan::Kind::append) sources.insert(sources.begin(), final_path);
    if (c.kind == FinishPlan::Kind::already_merged) sources.clear();
    EXPECT_EQ(plan.sources, sources);
  }
}

}  // namespace
}  // namespace qv::engine::core::journal
