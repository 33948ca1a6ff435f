/*
 * Checks how a dataset is prepared from monthly candle files: which months a range needs, what
 * happens when some are absent, unpublished or unreadable, and which candles come out when the
 * result is read. The fixture writes small month files under a fresh root and hands
 * DataSet::prepare fakes for the catalog, the bus and the download jobs, with a clock that stands
 * still. A test puts files in place first, then prepares, then compares the planned count, the
 * error text, the captured log lines and the jobs the fake recorded. Where months are planned in
 * parallel slices, one serial plan_window call over the same files gives the expected answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/engine/quant/data/dataset.h"
#include "support/candle_fixture.h"
#include "support/fake_services.h"

namespace qv::engine::quant::data {
namespace {

using qv::engine::data::repository::Month;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using ::testing::HasSubstr;

// The parse result is dereferenced unchecked, so only well-formed RFC 3339 literals may be passed
// here.
Instant parse(std::string_view text) { return *time_text::parse_rfc3339(text); }
// A Month carries a day as well. It is pinned to the first, so equal months compare equal and
// sys_days of one is its opening midnight.
Month ym(int y, unsigned m) { return year{y} / month{m} / day{1}; }

// Holds what a preparation needs as separate members, so a test can swap or inspect one service at
// a time. The only ticker in the catalog is ticker_, and no month file exists until a test writes
// one.
class DatasetPreparationTest : public ::testing::Test {
 protected:
  // The directory must exist before the fake downloads are built on it, and the capturing sink is
  // installed before the runtime so that log lines from its threads land in log_.
  void SetUp() override {
    root_ = fixture::fresh_directory("prepare");
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::debug);
    runtime_ = std::move(*async::Runtime::create({2, 2}));
    catalog_ = std::make_shared<fixture::FakeCatalog>();
    catalog_->add(ticker_);
    bus_ = std::make_shared<fixture::FakeBus>();
    downloads_ = std::make_shared<fixture::FakeDownloads>(root_, ticker_);
    // Today is 15 April 2024: March 2024 is the last published month.
    clock_ = std::make_shared<ManualClock>(std::chrono::floor<std::chrono::milliseconds>(parse("2024-04-15T08:00:00Z")));
  }
  void TearDown() override {
    // The runtime goes first, while the sink and the directory its work may still use are in
    // place.
    runtime_.reset();
    // The installed sink outlives a test, so it is replaced here; otherwise later lines would
    // still go to this test's capture.
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
    std::filesystem::remove_all(root_);
  }

  // Builds a new set on each call, so a test can null or replace one member and leave the fixture
  // as it was. The blocking pool and the file system are lent as raw pointers, which ties the set
  // to the life of runtime_.
  DataServices services() {
    return DataServices{catalog_, root_, bus_, downloads_, clock_, &runtime_->blocking(), nullptr,
                        &files::real_file_system()};
  }
  // Each file gets ten one-minute candles that open at 00:00 to 00:09 on the first day of the
  // month. The planned counts below rest on this: a start at 00:03 keeps seven of them.
  void have(std::initializer_list<Month> months) {
    for (const auto& m : months) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMinute, m, 10);
  }
  // Runs the preparation to its end on the runtime and returns its status. By default it passes a
  // token and no sink, which is the case where progress goes under the job's own id.
  Status<engine::data::repository::DataSourceError> prepare(DataSet& dataset, std::optional<DataEventSink> sink = std::nullopt,
                                  std::optional<std::string> token = std::string("token")) {
    return fixture::run(*runtime_, DataSet::prepare(dataset, services(), std::move(token), std::move(sink)));
  }
  // The range is half open: an end at 00:05 keeps the candles of 00:00 to 00:04 and leaves out the
  // one that opens at 00:05.
  DataSet dataset(std::string_view start, std::string_view end) {
    return DataSet(DataSetDescription{ticker_.id, sdk::quant::Interval::OneMinute, parse(start), parse(end)});
  }

  sdk::market::Ticker ticker_ = fixture::test_ticker();
  std::filesystem::path root_;
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<fixture::FakeCatalog> catalog_;
  std::shared_ptr<fixture::FakeBus> bus_;
  // Records the jobs started and finished, and writes the months a test puts in its deliver set.
  // An empty started list is the proof that a preparation asked for no download.
  std::shared_ptr<fixture::FakeDownloads> downloads_;
  std::shared_ptr<ManualClock> clock_;
};

// The end is exclusive, so 1 March at midnight needs nothing of March, while one nanosecond later
// needs its file. The comparison therefore has to keep full precision: cut to seconds, the third
// case would lose March. An empty or reversed range gives no months rather than an error.
TEST(PlannedMonthsTest, AnEndAtMidnightOnTheFirstLeavesItsMonthOut) {
  struct Case {
    std::string start;
    std::string end;
    std::vector<Month> want;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z", {ym(2024, 1), ym(2024, 2)}},
      {"2024-01-01T00:00:00Z", "2024-03-01T00:00:01Z", {ym(2024, 1), ym(2024, 2), ym(2024, 3)}},
      {"2024-01-01T00:00:00Z", "2024-03-01T00:00:00.000000001Z", {ym(2024, 1), ym(2024, 2), ym(2024, 3)}},
      {"2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z", {}},
      {"2024-03-05T00:00:00Z", "2024-03-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " .. " + c.end);
    EXPECT_EQ(planned_months(parse(c.start), parse(c.end)), c.want);
  }
}

// Up to six months are written out, with "and" before the last. Nine months give the first six
// names and "and 3 more", which keeps an error message short for a long range. An empty list gives
// empty text.
TEST(DescribeMonthListTest, WritesAtMostSixMonths) {
  struct Case {
    std::vector<Month> months;
    std::string want;
  };
  std::vector<Month> nine;
  for (unsigned m = 1; m <= 9; ++m) nine.push_back(ym(2024, m));
  const Case cases[] = {
      {{}, ""},
      {{ym(2024, 3)}, "March 2024"},
      {{ym(2024, 1), ym(2024, 2), ym(2024, 3)}, "January 2024, February 2024 and March 2024"},
      {nine, "January 2024, February 2024, March 2024, April 2024, May 2024, June 2024 and 3 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_month_list(c.months), c.want);
}

// Each case takes away one service and expects an error that names it. January is on disk, so the
// refusal comes from the absent service and not from absent data.
TEST_F(DatasetPreparationTest, APreparationWithoutItsClockPoolOrFileSystemIsRefusedNotGuessed) {
  have({ym(2024, 1)});
  auto without_clock = services();
  without_clock.clock = nullptr;
  auto without_pool = services();
  without_pool.blocking = nullptr;
  auto without_files = services();
  without_files.file_system = nullptr;
  struct Case {
    const char* name;
    DataServices services;
    std::string want;
  };
  const Case cases[] = {
      {"no clock", without_clock, "Data Not Available: no clock to tell which months are published"},
      {"no blocking pool", without_pool, "Background task failed: no blocking pool to plan the chunks on"},
      {"no file system", without_files, "Data Not Available: no file system to read the candle files through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = dataset("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z");
    // Calls DataSet::prepare directly, since the fixture's helper would pass a complete set of
    // services.
    auto prepared = fixture::run(*runtime_, DataSet::prepare(set, c.services, std::nullopt, std::nullopt));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), c.want);
    // The refusal has to come before any download job is begun.
    EXPECT_TRUE(downloads_->started.empty());
  }
}

// A month file the file system cannot tell about fails the preparation with its path: it is
// neither fetched again as absent nor planned as present.
TEST_F(DatasetPreparationTest, AProbeOfTheMonthFilesThatFailsIsTheError) {
  have({ym(2024, 1), ym(2024, 2)});
  // The months are probed in order, so the second stat of a round is the one for February, and its
  // path is what the error must carry.
  const auto second = engine::data::repository::month_file_path(root_, ticker_, sdk::quant::Interval::OneMinute, ym(2024, 2));
  for (const int code : {EIO, EACCES}) {
    SCOPED_TRACE(code);
    // Made anew for each code, so that the count up to the second stat starts over in each round.
    files::FaultyFileSystem faulty(files::real_file_system());
    faulty.fail(files::FaultyFileSystem::Op::stat, 2, code);
    auto with_faults = services();
    with_faults.file_system = &faulty;
    auto set = dataset("2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z");
    auto prepared = fixture::run(*runtime_, DataSet::prepare(set, with_faults, std::string("token"), std::nullopt));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(),
              fmt::format("IO Error: Failed to look for the month files of the range: Failed to stat {}: {}",
                          second.string(), std::error_code(code, std::system_category()).message()));
    // A failed probe leaves the dataset with nothing planned, although January was found.
    EXPECT_EQ(set.planned_count(), 0U);
  }
  EXPECT_TRUE(downloads_->started.empty());
}

// With the needed files on disk a preparation only plans. In the first case January from 00:03
// keeps 7 candles, February its 10, and March up to 00:05 keeps 5, which makes 22.
TEST_F(DatasetPreparationTest, PresentMonthsArePlannedWithoutADownload) {
  have({ym(2024, 1), ym(2024, 2), ym(2024, 3)});
  struct Case {
    std::string name;
    std::string start;
    std::string end;
    std::uint64_t planned;
  };
  const Case cases[] = {
      {"start inside the first month", "2024-01-01T00:03:00Z", "2024-03-01T00:05:00Z", 7 + 10 + 5},
      // The presence probe covers the planned months only: April (the current month) is not
      // planned, so no download is needed for a range ending at its first instant.
      {"ends at the first of the current month", "2024-02-01T00:00:00Z", "2024-04-01T00:00:00Z", 20},
      {"empty range", "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z", 0},
      {"start after end", "2024-03-01T00:00:00Z", "2024-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = dataset(c.start, c.end);
    // The empty and the reversed range succeed too: both plan 0 candles, and the log line is
    // written for them as well.
    ASSERT_TRUE(prepare(ds).has_value());
    EXPECT_EQ(ds.planned_count(), c.planned);
    EXPECT_TRUE(log_->contains("DATASET", log::Level::info,
                               fmt::format("DataSet: {} candle(s) planned for ticker BTCUSDT interval 1m", c.planned)));
  }
  // Checked once after the loop, as the fakes and the log gather what all four cases did: no job,
  // no event and no line about downloading.
  EXPECT_TRUE(downloads_->started.empty());
  EXPECT_TRUE(bus_->events().empty());
  EXPECT_FALSE(log_->contains("DATASET", log::Level::info, "Downloading data"));
}

// The candles' open times, every chunk read in turn.
boost::asio::awaitable<Result<std::vector<Instant>, AdapterError>> open_times(DataSet& dataset) {
  std::vector<Instant> out;
  // Candles already loaded are popped until none is left, and only then is the next chunk asked
  // for. next() answers true when there is more to pop and false at the end; a read error is
  // passed on and the times gathered so far are dropped.
  while (true) {
    while (auto candle = dataset.pop_candle()) out.push_back(candle->open_time);
    auto more = co_await dataset.next();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return out;
  }
}

TEST_F(DatasetPreparationTest, ManyMonthsArePlannedApartAndReadInTheirOrder) {
  // Fourteen months are planned in four slices at once; the cuts of the first and last month
  // and the order of the chunks are those of one plan over the files in turn.
  std::vector<Month> months;
  // Counts on over the year's end: k = 11 is December 2023, k = 12 is January 2024 and k = 13 is
  // February 2024.
  for (int k = 0; k < 14; ++k) months.push_back(ym(2023 + k / 12, static_cast<unsigned>(k % 12 + 1)));
  for (const auto& m : months) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMinute, m, 10);
  auto ds = dataset("2023-01-01T00:03:00Z", "2024-02-01T00:05:00Z");
  ASSERT_TRUE(prepare(ds).has_value());
  // The start cuts the first month to 7 candles and the end cuts the last to 5; the twelve months
  // between keep all 10, so 132 are planned.
  EXPECT_EQ(ds.planned_count(), 7u + 12 * 10 + 5);

  // The yardstick: one call plans the same files and the same window in turn, and its chunks are
  // read one after another. The slices of ds must join up to exactly this list.
  auto paths = qv::engine::data::repository::month_file_paths(root_, ticker_, sdk::quant::Interval::OneMinute, months);
  auto serial = BinaryDataSet::plan_window(files::real_file_system(), paths, parse("2023-01-01T00:03:00Z"), parse("2024-02-01T00:05:00Z"),
                                           BinaryDataSet::kChunkRows);
  ASSERT_TRUE(serial.has_value());
  std::vector<Instant> want;
  for (const auto& chunk : serial->chunks) {
    auto candles = BinaryDataSet::read_candles(chunk);
    ASSERT_TRUE(candles.has_value());
    for (const auto& c : *candles) want.push_back(c.open_time);
  }
  auto got = fixture::run(*runtime_, open_times(ds));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two short lists could still be equal, so the yardstick itself is held to 7 + 120 + 5 = 132
  // candles before the comparison.
  ASSERT_EQ(want.size(), 132u);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->front(), parse("2023-01-01T00:03:00Z"));
  // The last candle opens at 00:04, because the end at 00:05 is exclusive.
  EXPECT_EQ(got->back(), parse("2024-02-01T00:04:00Z"));
}

// The first month's first chunk is read while the others are planned; a window that keeps
// no row of the first month starts with the second, read as usual.
TEST_F(DatasetPreparationTest, TheReadOfTheFirstChunkAheadKeepsTheCandlesOfOnePlan) {
  std::vector<Month> months;
  for (unsigned m = 1; m <= 5; ++m) months.push_back(ym(2023, m));
  for (const auto& m : months) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMinute, m, 10);
  const auto paths = qv::engine::data::repository::month_file_paths(root_, ticker_, sdk::quant::Interval::OneMinute, months);
  struct Case {
    std::string start;
    std::uint64_t planned;
  };
  // The starts cover a first month kept whole, cut and left out. From 00:00 all 5 * 10 stay; from
  // 00:04 January keeps six, so 6 + 40 = 46; from 00:30 January keeps none and the 40 of the other
  // four months remain.
  const Case cases[] = {{"2023-01-01T00:00:00Z", 50}, {"2023-01-01T00:04:00Z", 46}, {"2023-01-01T00:30:00Z", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto ds = dataset(c.start, "2023-06-01T00:00:00Z");
    ASSERT_TRUE(prepare(ds).has_value());
    EXPECT_EQ(ds.planned_count(), c.planned);
    // The same window planned in one go, against which the order and the number of candles are
    // compared. A chunk read ahead and then handed out twice, or lost, would show as a difference.
    auto serial = BinaryDataSet::plan_window(files::real_file_system(), paths, parse(c.start), parse("2023-06-01T00:00:00Z"), BinaryDataSet::kChunkRows);
    ASSERT_TRUE(serial.has_value());
    std::vector<Instant> want;
    for (const auto& chunk : serial->chunks) {
      auto candles = BinaryDataSet::read_candles(chunk);
      ASSERT_TRUE(candles.has_value());
      for (const auto& candle : *candles) want.push_back(candle.open_time);
    }
    auto got = fixture::run(*runtime_, open_times(ds));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    ASSERT_EQ(got->size(), c.planned);
  }
}

TEST_F(DatasetPreparationTest, TheFirstBrokenMonthInOrderFailsThePlan) {
  std::vector<Month> months;
  for (unsigned m = 1; m <= 12; ++m) months.push_back(ym(2023, m));
  for (const auto& m : months) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMinute, m, 10);
  // The sixth month lies in the second slice, the tenth in the fourth: the sixth is named.
  const auto paths = qv::engine::data::repository::month_file_paths(root_, ticker_, sdk::quant::Interval::OneMinute, months);
  // The indexes count from zero, so these are June and October. Twelve months in four slices make
  // three to a slice: June ends the second and October begins the fourth.
  for (std::size_t broken : {5U, 9U}) {
    // The file stays in place and only its content is replaced, so the month still counts as
    // present and the failure comes from planning, not from a missing file.
    std::ofstream(paths[broken], std::ios::binary | std::ios::trunc) << "not a parquet file";
  }
  auto serial = BinaryDataSet::plan_window(files::real_file_system(), paths, parse("2023-01-01T00:00:00Z"), parse("2024-01-01T00:00:00Z"), 100);
  ASSERT_FALSE(serial.has_value());
  auto ds = dataset("2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
  auto prepared = prepare(ds);
  ASSERT_FALSE(prepared.has_value());
  // The slices run side by side, so October may fail before June does. The error must still be
  // that of the serial plan, which meets June first.
  EXPECT_EQ(prepared.error().message(), serial.error().message());
  EXPECT_THAT(prepared.error().message(), HasSubstr(paths[5].filename().string()));
}

TEST_F(DatasetPreparationTest, RefusesMonthsThatAreNotPublishedYet) {
  struct Case {
    std::string end;
    std::string month;
  };
  // One second past 1 April already needs April, which the clock of 15 April holds to be
  // unpublished. The July range needs April to July, and the message names only the first of them.
  const Case cases[] = {{"2024-04-01T00:00:01Z", "April 2024"}, {"2024-07-09T00:00:00Z", "April 2024"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    auto ds = dataset("2024-03-10T00:00:00Z", c.end);
    auto prepared = prepare(ds);
    ASSERT_FALSE(prepared.has_value());
    const std::string message = fmt::format(
        "BTCUSDT at 1m: {} is not published yet, so the range cannot end after 31 March 2024.", c.month);
    EXPECT_EQ(prepared.error().message(), "Data Not Available: " + message);
    EXPECT_TRUE(log_->contains("DATASET", log::Level::warn, "DataSet: " + message));
  }
  // March is not on disk either, yet no job was started: the check for unpublished months comes
  // before the download of missing ones.
  EXPECT_TRUE(downloads_->started.empty());
}

// A range with absent months starts one download job, then looks again at what is on disk. Months
// still missing after that fail the preparation by name, with "is" for one month and "are" for
// several.
TEST_F(DatasetPreparationTest, DownloadsMissingMonthsAndRefusesThoseStillMissing) {
  struct Case {
    std::string name;
    std::set<Month> on_disk;
    std::set<Month> delivered;
    std::string start;
    std::string end;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"all delivered", {ym(2024, 1)}, {ym(2024, 2), ym(2024, 3)}, "2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z", ""},
      {"one skipped", {ym(2024, 1), ym(2024, 2)}, {}, "2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z",
       "Data Not Available: BTCUSDT at 1m: March 2024 is not available from the provider."},
      {"three skipped", {}, {}, "2024-01-01T00:00:00Z", "2024-03-31T00:00:00Z",
       "Data Not Available: BTCUSDT at 1m: January 2024, February 2024 and March 2024 are not available from the "
       "provider."},
      {"nine skipped", {}, {}, "2023-04-01T00:00:00Z", "2023-12-31T00:00:00Z",
       "Data Not Available: BTCUSDT at 1m: April 2023, May 2023, June 2023, July 2023, August 2023, September 2023 "
       "and 3 more are not available from the provider."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would count as present, so each case begins with an empty root.
    std::filesystem::remove_all(root_);
    for (const auto& m : c.on_disk) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMinute, m, 10);
    // The months the fake writes when its job runs. A month that is needed but in neither set is
    // one the provider skipped.
    downloads_->deliver = c.delivered;
    // The fake's lists grow over the whole loop, so each case is measured against the count before
    // it.
    const std::size_t jobs_before = downloads_->started.size();
    auto ds = dataset(c.start, c.end);
    auto prepared = prepare(ds);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
      // Three months of ten candles each, whether they were on disk already or delivered by the
      // job.
      EXPECT_EQ(ds.planned_count(), 30u);
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message(), c.error);
    }
    ASSERT_EQ(downloads_->started.size(), jobs_before + 1);
    ASSERT_EQ(downloads_->finished.size(), jobs_before + 1);
    // The job finishes without an error even when months were skipped: only the preparation that
    // needed them fails.
    EXPECT_EQ(downloads_->finished.back(), std::make_pair(downloads_->started.back(), std::optional<std::string>()));
    // Without a sink of the caller's, progress goes under the job's id.
    EXPECT_EQ(downloads_->downloads.back().sink.topic, downloads_->started.back());
    // The caller's token reaches the download unchanged.
    EXPECT_EQ(downloads_->downloads.back().token, std::optional<std::string>("token"));
  }
  EXPECT_TRUE(log_->contains(
      "DATASET", log::Level::info,
      "DataSet: Downloading data for ticker BTCUSDT interval OneMinute start 2024-01-01 00:00:00 UTC end 2024-04-01 "
      "00:00:00 UTC"));
}

TEST_F(DatasetPreparationTest, AFailedDownloadFinishesTheJobWithItsError) {
  // The job itself is refused here, unlike the skipped months above, where it finishes normally
  // and delivers too little.
  downloads_->refuse = qv::engine::data::repository::RepositoryError::cloud(
      "no `data_plane` is configured, so there is nothing to download from");
  // The run and the topic get different ids, so that the checks below can tell which of the two
  // was used where.
  const Uuid run = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const Uuid topic = *Uuid::parse("99999999-2222-4333-8444-555555555555");
  auto ds = dataset("2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z");
  auto prepared = prepare(ds, DataEventSink{topic, bus_, run, true});
  ASSERT_FALSE(prepared.has_value());
  const std::string cloud = "Cloud data error: no `data_plane` is configured, so there is nothing to download from";
  // The run's failure names the month and where it was looked for; the job keeps the text alone.
  const auto january = qv::engine::data::repository::month_file_path(root_, ticker_, sdk::quant::Interval::OneMinute,
                                                 qv::engine::data::repository::Month{std::chrono::year{2024}, std::chrono::January,
                                                                 std::chrono::day{1}});
  EXPECT_EQ(prepared.error().message(), "Data Not Available: Failed to download data: " + cloud +
                                            ". Missing: January 2024 of BTCUSDT at 1m, looked for at " +
                                            january.string());
  ASSERT_EQ(downloads_->finished.size(), 1u);
  // The job is finished with the bare cloud text. Without this call a failed job would stay open
  // in the fake's list.
  EXPECT_EQ(downloads_->finished[0].second, std::optional<std::string>(cloud));
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::error,
                             fmt::format("Repository download job {} failed: {}", downloads_->started[0].to_string(), cloud)));
  const auto events = bus_->events();
  // Exactly one event goes out for the failure. Its message has a prefix for the reader, while its
  // reason holds the cloud text alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, topic);
  EXPECT_EQ(events[0].event.kind(), "failed");
  EXPECT_EQ(events[0].event.message(), "The download failed: " + cloud);
  EXPECT_EQ(events[0].event.reason(), std::optional<std::string>(cloud));
  // The run's copy of the message goes out under the sink's topic too.
  EXPECT_EQ(bus_->run_updates(), (std::vector<fixture::FakeBus::RunUpdate>{{topic, run, "The download failed: " + cloud}}));
  EXPECT_EQ(ds.planned_count(), 0u);  // the dataset is left as it was
}

// SetUp adds only ticker_ to the catalog, so this id is unknown. initialize() wraps the error of
// the preparation in its own prefix, while the log line keeps the plain text without either
// prefix.
TEST_F(DatasetPreparationTest, UnknownTickerAndInitializeWrapping) {
  DataSet ds(DataSetDescription{*Uuid::parse("00000000-0000-4000-8000-000000000001"), sdk::quant::Interval::OneMinute,
                                parse("2024-01-01T00:00:00Z"), parse("2024-02-01T00:00:00Z")});
  auto initialized = fixture::run(*runtime_, ds.initialize(std::nullopt, std::nullopt, services()));
  ASSERT_FALSE(initialized.has_value());
  EXPECT_EQ(initialized.error().kind(), AdapterError::Kind::initialization);
  EXPECT_EQ(initialized.error().message(),
            "Adapter Initialization Error: Failed to initialize DataSet: Data Not Available: Unknown ticker: "
            "00000000-0000-4000-8000-000000000001");
  EXPECT_TRUE(log_->contains("DATASET", log::Level::error,
                             "DataSet: Unknown ticker: 00000000-0000-4000-8000-000000000001"));
}

TEST_F(DatasetPreparationTest, WarmUpReadsTheBucketsBeforeTheHistoryEnd) {
  // Monthly candles: one per month file.
  struct Case {
    std::string history_end;
    std::int64_t count;
    std::vector<Month> months;
    std::string error;
  };
  // The history end is floored to its month, and each month counts as 30 days. From 2024-03-01, 60
  // days back is 2024-01-01, as January and February have 31 + 29 days. For the largest count the
  // span stops at the int64 limit: 1709251200000 ms minus 9223372036854775807 is the number in the
  // message.
  const Case cases[] = {
      {"2024-03-15T12:00:00Z", 2, {ym(2024, 1), ym(2024, 2)}, ""},
      // 60 days before 2023-03-01 is 2022-12-31, floored to December.
      {"2023-03-15T12:00:00Z", 2, {ym(2022, 12), ym(2023, 1), ym(2023, 2)}, ""},
      {"2024-03-15T12:00:00Z", 0, {}, ""},
      {"2024-03-15T12:00:00Z", std::numeric_limits<std::int64_t>::max(), {}, "-9223370327603575807 is not a timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history_end + " " + std::to_string(c.count));
    // Only the months listed in a case may be on disk, as the number of candles read is compared
    // with that list.
    std::filesystem::remove_all(root_);
    for (const auto& m : c.months) fixture::write_month(root_, ticker_, sdk::quant::Interval::OneMonth, m, 1);
    auto candles = fixture::run(*runtime_, DataSet::prepare_for_warm_up(services(), std::nullopt, std::nullopt,
                                                                        ticker_.id, sdk::quant::Interval::OneMonth, c.count,
                                                                        parse(c.history_end)));
    if (!c.error.empty()) {
      ASSERT_FALSE(candles.has_value());
      EXPECT_EQ(candles.error(), c.error);
      continue;
    }
    ASSERT_TRUE(candles.has_value()) << candles.error();
    // The result is measured by the months and not by the count: the second case asks for 2 and
    // gets 3, because its start falls on the last day of December.
    ASSERT_EQ(candles->size(), c.months.size());
    for (std::size_t i = 0; i < c.months.size(); ++i) {
      // The candles come oldest first, and each opens at midnight on the first of its month.
      EXPECT_EQ(candles->at(i).open_time, Instant(std::chrono::sys_days(c.months[i])));
    }
  }
  EXPECT_TRUE(downloads_->started.empty());
}

}  // namespace
}  // namespace qv::engine::quant::data
