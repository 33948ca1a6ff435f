// The catalogue of the local data repository: joining months into spans, the walk over the
// tree, and the catalog.json cache, over real files.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/data_repository.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/month_files.h"

namespace qv::engine::data::repository {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::write_month_file;
using fixture::write_text;

// These ids double as folder names in the test trees.
constexpr std::string_view kBtcId = "0b6a3b8e-52b5-4a3e-9a43-7b4c2a1d9e01";
constexpr std::string_view kEthId = "5f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
constexpr std::string_view kDashId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

// Builds the entry one month file would yield, with the month's inclusive bounds. The symbol stays
// BTCUSDT for every id, which does not matter to joining, since that compares only ticker and
// interval.
RepositoryInfo month_entry(std::string_view id, sdk::quant::Interval interval, int year, unsigned month,
                           std::uint64_t size = 10, std::uint64_t rows = 1) {
  const auto [start, end] = month_time_range(year, month);
  return RepositoryInfo{*Uuid::parse(id), sdk::market::HistoricalDataProvider::binance, "BTCUSDT", interval, start, end,
                        size, rows};
}

// The parts of an entry that a join can change, with times as text so that the expected rows can
// state them as literals.
struct Span {
  std::string start;
  std::string end;
  std::uint64_t size = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
// Keeps the order of the entries, so comparing spans also checks the order of the list.
std::vector<Span> spans(const std::vector<RepositoryInfo>& entries) {
  std::vector<Span> out;
  for (const auto& e : entries) {
    out.push_back({time_text::format_rfc3339(e.start), time_text::format_rfc3339(e.end), e.size_in_bytes, e.num_records});
  }
  return out;
}

// The rows probe both limits on a join: a start at most one second past the span's end, and a
// start before that end plus one interval length.
TEST(RepositoryCatalogTest, JoinsOnlyContiguousMonthsAndNeverShrinksASpan) {
  using sdk::quant::Interval;
  struct Case {
    std::string name;
    std::vector<RepositoryInfo> entries;
    std::vector<Span> want;
  };
  // Holds 7 bytes and 3 records. Joined with February's 1 and 1 it must give 8 and 4, with the end
  // still in March.
  RepositoryInfo wide = month_entry(kBtcId, Interval::OneHour, 2024, 1, 7, 3);
  wide.end = month_time_range(2024, 3).second;  // January to March in one entry
  // In the first row April is first in the input and last in the output because of the sort by
  // start, and January and February sum to 10 + 20 bytes and 1 + 2 records. At 1s the next month
  // starts exactly one length after the end, which the strict comparison refuses. At 1mo the gap
  // left by February is far more than the one second allowed.
  const Case cases[] = {
      {"January, February and April at 1h",
       {month_entry(kBtcId, Interval::OneHour, 2024, 4, 5, 50), month_entry(kBtcId, Interval::OneHour, 2024, 1),
        month_entry(kBtcId, Interval::OneHour, 2024, 2, 20, 2)},
       {{"2024-01-01T00:00:00Z", "2024-02-29T23:59:59Z", 30, 3}, {"2024-04-01T00:00:00Z", "2024-04-30T23:59:59Z", 5, 50}}},
      {"the same months at 1s stay apart",
       {month_entry(kBtcId, Interval::OneSecond, 2024, 1), month_entry(kBtcId, Interval::OneSecond, 2024, 2),
        month_entry(kBtcId, Interval::OneSecond, 2024, 4)},
       {{"2024-01-01T00:00:00Z", "2024-01-31T23:59:59Z", 10, 1},
        {"2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z", 10, 1},
        {"2024-04-01T00:00:00Z", "2024-04-30T23:59:59Z", 10, 1}}},
      {"1mo across a missing February stays two entries",
       {month_entry(kBtcId, Interval::OneMonth, 2023, 1), month_entry(kBtcId, Interval::OneMonth, 2023, 3)},
       {{"2023-01-01T00:00:00Z", "2023-01-31T23:59:59Z", 10, 1}, {"2023-03-01T00:00:00Z", "2023-03-31T23:59:59Z", 10, 1}}},
      {"1mo consecutive months join",
       {month_entry(kBtcId, Interval::OneMonth, 2023, 3), month_entry(kBtcId, Interval::OneMonth, 2023, 4)},
       {{"2023-03-01T00:00:00Z", "2023-04-30T23:59:59Z", 20, 2}}},
      {"a month inside a wider entry keeps the wider end",
       {wide, month_entry(kBtcId, Interval::OneHour, 2024, 2, 1, 1)},
       {{"2024-01-01T00:00:00Z", "2024-03-31T23:59:59Z", 8, 4}}},
      {"other tickers and intervals never join",
       {month_entry(kBtcId, Interval::OneHour, 2024, 1), month_entry(kEthId, Interval::OneHour, 2024, 2),
        month_entry(kBtcId, Interval::OneDay, 2024, 2)},
       {{"2024-01-01T00:00:00Z", "2024-01-31T23:59:59Z", 10, 1},
        {"2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z", 10, 1},
        {"2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z", 10, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is passed by value, so the joining works on a copy and the case keeps its entries.
    EXPECT_EQ(spans(coalesce_entries(c.entries)), c.want);
  }
}

TEST(RepositoryCatalogTest, MergesANewMonthIntoItsSeries) {
  using sdk::quant::Interval;
  const RepositoryInfo eth = month_entry(kEthId, Interval::OneHour, 2024, 1);
  // ETH stands second here and first in the merged result, which shows that the series that was
  // touched is appended after the others.
  const std::vector<RepositoryInfo> catalog = {month_entry(kBtcId, Interval::OneHour, 2024, 1), eth};
  // A month already spanned changes nothing.
  EXPECT_EQ(merge_catalog_entry(catalog, month_entry(kBtcId, Interval::OneHour, 2024, 1, 99, 99)), catalog);
  // The month after a span extends it, and the series moves to the end.
  const auto merged = merge_catalog_entry(catalog, month_entry(kBtcId, Interval::OneHour, 2024, 2, 5, 2));
  // Ends the test before the indexing below if the count is wrong.
  ASSERT_EQ(merged.size(), 2U);
  EXPECT_EQ(merged[0], eth);
  // The sums are 10 + 5 bytes and 1 + 2 records.
  EXPECT_EQ(spans({merged[1]}), (std::vector<Span>{{"2024-01-01T00:00:00Z", "2024-02-29T23:59:59Z", 15, 3}}));
}

// A repository over a fresh folder, with the tickers BTCUSDT (binance/binance), ETHUSDT
// (binance/binance) and BTC-USD (eodhd/US), and the log captured.
class RepositoryTreeTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees the files, log lines or threads of another.
  void SetUp() override {
    capture_ = std::make_shared<log::CapturingSink>();
    // All targets but REPOSITORY are off. That one is kept down to trace, because tests look for
    // trace lines and also for their absence.
    log::install(capture_, log::Level::off, {{"REPOSITORY", log::Level::trace}});
    root_ = fixture::fresh_directory() / "data";
    tickers_.add(fixture::ticker(kBtcId, "BTCUSDT", "binance"));
    tickers_.add(fixture::ticker(kEthId, "ETHUSDT", "binance"));
    tickers_.add(fixture::ticker(kDashId, "BTC-USD", "US", sdk::market::HistoricalDataProvider::eodhd));
    auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 2});
    // A fatal failure in SetUp keeps gtest from running the test body, so tests use runtime_
    // without checking it.
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    arena_ = compute::ComputeArena::create(3);
  }

  // The parts carry plain pointers to the file system, the blocking pool and the arena, so a file
  // system passed in must be declared before the repository and outlive it.
  std::shared_ptr<DataRepository> open(files::FileSystem& file_system = files::real_file_system()) {
    RepositoryParts parts;
    parts.root = root_;
    parts.file_system = &file_system;
    parts.blocking = &runtime_->blocking();
    parts.compute = arena_.get();
    parts.tickers = tickers_;
    auto repository = DataRepository::open(std::move(parts));
    // ASSERT cannot be used in a function that returns a value. A failed open is recorded here and
    // comes back as null, so each caller asserts on the pointer before using it.
    EXPECT_TRUE(repository) << (repository ? "" : repository.error().debug());
    return repository ? *repository : nullptr;
  }

  // Builds the path from free text and not through month_file_path(), so tests can place files
  // under names and folders the layout itself would not produce.
  fs::path month(std::string_view id, std::string_view interval_dir, std::string_view name,
                 std::string_view provider = "binance", std::string_view venue = "binance") const {
    return root_ / provider / venue / id / interval_dir / name;
  }

  // There are two layers of result: the outer one says whether the awaited work ran to its end,
  // the inner one is the repository's own answer. An outer failure becomes a concurrency error, so
  // tests have a single result to check.
  Result<std::vector<RepositoryInfo>, RepositoryError> catalog(const DataRepository& repository) {
    auto done = runtime_->block_on(repository.catalog());
    if (!done) return std::unexpected(RepositoryError::concurrency(done.error().message()));
    return std::move(*done);
  }
  // Unwraps the same two layers as catalog(), for a walk of the tree requested directly.
  Result<std::vector<RepositoryInfo>, RepositoryError> scan(const DataRepository& repository) {
    auto done = runtime_->block_on(repository.scan_catalog());
    if (!done) return std::unexpected(RepositoryError::concurrency(done.error().message()));
    return std::move(*done);
  }

  bool logged(log::Level level, std::string_view fragment) const {
    return capture_->contains("REPOSITORY", level, fragment);
  }
  // How many lines of the target hold `fragment`.
  std::size_t times_logged(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : capture_->lines()) {
      // Counts a line at whatever level it was logged, unlike logged(), which takes a level.
      if (line.target == "REPOSITORY" && line.message.find(fragment) != std::string::npos) ++n;
    }
    return n;
  }

  std::shared_ptr<log::CapturingSink> capture_;
  fs::path root_;
  fixture::Tickers tickers_;
  // A test's repository is a local variable, so it is released at the end of the test body, before
  // this runtime and the arena it was given pointers to.
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<compute::ComputeArena> arena_;
};

// One tree holds good files next to each kind of entry the walk passes over. The entries, the
// exact bytes of the cache and the log lines are then all checked against that tree.
TEST_F(RepositoryTreeTest, ScansATreeIntoExactEntriesAndCacheBytes) {
  // The record counts are the hours of each month: 31 * 24 = 744 here, 29 * 24 = 696 for February
  // and 30 * 24 = 720 for April.
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 744);
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-2.parquet"), 696);    // one digit: February
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-+2024-04.parquet"), 720);  // a plus: April
  // A symbol with hyphens of its own, under another provider and venue: its names have more
  // than four pieces, so they name no month.
  write_month_file(month(kDashId, "1d", "BTC-USD-1d-2023-12.parquet", "eodhd", "US"), 31);
  // What the walk skips, each with its line: a download's temporary file, other extensions,
  // names of too few pieces, unknown providers and tickers.
  write_text(month(kBtcId, "1h", ".BTCUSDT-1h-2024-03.parquet.tmp-77-1"), "partial");
  // The extension is matched with its case. In std::filesystem the name .parquet below has no
  // extension at all, being a dot file.
  write_text(month(kBtcId, "1h", "x.PARQUET"), "x");
  write_text(month(kBtcId, "1h", ".parquet"), "x");
  // A folder is refused although its extension fits, since a month has to be a file.
  fs::create_directories(month(kBtcId, "1h", "x.parquet"));
  write_text(month(kBtcId, "1h", "BTCUSDT-1h-2024.parquet"), "x");
  // This needs a file system that tells Binance from binance; where case is ignored, the two are
  // one folder and no warning comes.
  fs::create_directories(root_ / "Binance");
  fs::create_directories(root_ / "binance" / "binance" / "not-a-uuid");
  // A well-formed id that no ticker carries gets the same warning as the folder above, whose name
  // is no id at all.
  fs::create_directories(root_ / "binance" / "binance" / "11111111-2222-4333-8444-555555555555");
  write_text(root_ / "binance" / "stray.txt", "x");
  write_text(root_ / "notes.txt", "x");

  auto repository = open();
  ASSERT_TRUE(repository);
  auto entries = catalog(*repository);
  ASSERT_TRUE(entries) << entries.error().message();
  // Sizes depend on the Parquet writer, so they are read from disk and not written as literals.
  const auto size_of = [&](std::string_view id, std::string_view dir, std::string_view name, std::string_view p = "binance",
                           std::string_view v = "binance") { return fs::file_size(month(id, dir, name, p, v)); };
  // January and February join into one span, whose size is the sum of both files.
  const std::uint64_t winter = size_of(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet") +
                               size_of(kBtcId, "1h", "BTCUSDT-1h-2024-2.parquet");
  const std::uint64_t april = size_of(kBtcId, "1h", "BTCUSDT-1h-+2024-04.parquet");
  // Doubled braces stand for single ones in the format string. The first span holds 744 + 696 =
  // 1440 records. April stays apart, because the only March entry is a temporary file that is
  // passed over.
  const std::string want = fmt::format(R"([
  {{
    "ticker": "{}",
    "provider": "binance",
    "symbol": "BTCUSDT",
    "interval": "1h",
    "start": "2024-01-01T00:00:00Z",
    "end": "2024-02-29T23:59:59Z",
    "size_in_bytes": {},
    "num_records": 1440
  }},
  {{
    "ticker": "{}",
    "provider": "binance",
    "symbol": "BTCUSDT",
    "interval": "1h",
    "start": "2024-04-01T00:00:00Z",
    "end": "2024-04-30T23:59:59Z",
    "size_in_bytes": {},
    "num_records": 720
  }}
])",
                                       kBtcId, winter, kBtcId, april);
  EXPECT_EQ(read_text(catalog_json_path(root_)), want);  // ends at the bracket: no final line break
  // The caller gets the same entries that were written, so rendering them again must give the
  // bytes of the file.
  EXPECT_EQ(catalog_cache_text(*entries), read_text(catalog_json_path(root_)));

  const std::string tmp = quoted_path(month(kBtcId, "1h", ".BTCUSDT-1h-2024-03.parquet.tmp-77-1"));
  // A wrong kind of entry inside a provider's tree is logged as an error, a badly named file or an
  // unknown folder as a warning, and a stray file at the root only at trace. None of them ends the
  // scan.
  for (const auto& [level, line] : std::vector<std::pair<log::Level, std::string>>{
           {log::Level::debug, "No catalog cache at " + catalog_json_path(root_).string() + ". Scanning the catalog directory."},
           {log::Level::error, "Expected parquet file but found: " + tmp},
           {log::Level::error, "Expected parquet file but found: " + quoted_path(month(kBtcId, "1h", "x.PARQUET"))},
           {log::Level::error, "Expected parquet file but found: " + quoted_path(month(kBtcId, "1h", ".parquet"))},
           {log::Level::error, "Expected parquet file but found: " + quoted_path(month(kBtcId, "1h", "x.parquet"))},
           {log::Level::warn, "Skipping file with invalid format: " + quoted_path(month(kBtcId, "1h", "BTCUSDT-1h-2024.parquet"))},
           {log::Level::warn, "Skipping file with invalid format: " +
                                  quoted_path(month(kDashId, "1d", "BTC-USD-1d-2023-12.parquet", "eodhd", "US"))},
           {log::Level::warn, "Skipping unknown provider directory " + quoted_path(root_ / "Binance") + " in the catalog root"},
           {log::Level::warn, "Skipping " + quoted_path(root_ / "binance" / "binance" / "not-a-uuid") + ": not a ticker in the asset catalog"},
           {log::Level::warn, "Skipping " + quoted_path(root_ / "binance" / "binance" / "11111111-2222-4333-8444-555555555555") +
                                  ": not a ticker in the asset catalog"},
           {log::Level::error, "Expected venue directory but found file: " + quoted_path(root_ / "binance" / "stray.txt")},
           {log::Level::trace, "Skipping non-directory entry at the catalog root: " + quoted_path(root_ / "notes.txt")},
           {log::Level::debug, "Wrote catalog cache to " + catalog_json_path(root_).string()},
       }) {
    EXPECT_TRUE(logged(level, line)) << line;
  }

  // The second catalogue comes from the cache; nothing is walked.
  fs::remove(month(kBtcId, "1h", "BTCUSDT-1h-+2024-04.parquet"));
  auto again = catalog(*repository);
  ASSERT_TRUE(again);
  // A new walk would lack April, whose file was just removed, so equality shows that the cache
  // answered.
  EXPECT_EQ(*again, *entries);
  EXPECT_TRUE(logged(log::Level::debug, "Loaded catalog information from cache at " + catalog_json_path(root_).string()));
}

TEST_F(RepositoryTreeTest, NoNameOfAnotherShapeEndsTheScanOfTheOthers) {
  // Three names of March 2024, joined into one entry.
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-3.parquet"), 1);
  // The three March files hold 1, 2 and 4 records, so the expected 7 can only come from counting
  // each of them exactly once.
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-+2024-03.parquet"), 2);
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-03.parquet"), 4);
  // At 1mo a missing February leaves two entries: one would claim a February the tree lacks.
  write_month_file(month(kBtcId, "1mo", "BTCUSDT-1mo-2023-01.parquet"), 1);
  write_month_file(month(kBtcId, "1mo", "BTCUSDT-1mo-2023-03.parquet"), 1);
  // Names that do not split into four hyphen pieces, each a readable month file: passed over
  // with a warning, wherever the extra or missing hyphen stands.
  const std::vector<std::string> odd = {
      "BTC-USD-1h-2024-03.parquet", "ETH-USDT-1h-2024-03.parquet", "BTCUSDT-1h-2024.parquet",
      "BTCUSDT-1h-03.parquet",      "BTCUSDT.parquet",             "BTCUSDT-1h-2024-03-01.parquet",
      "BTCUSDT--1h-2024-03.parquet", "-BTCUSDT-1h-2024-03.parquet", "BTCUSDT-1h-2024-03-.parquet",
      "BTCUSDT-1h-2024--03.parquet", "BTCUSDT-1h--2024-03.parquet", "-----.parquet",
  };
  // Each of these is a readable file with 5 records, so a name accepted by mistake would change
  // the spans expected below.
  for (const auto& name : odd) write_month_file(month(kBtcId, "1h", name), 5);
  write_month_file(month(kDashId, "1d", "BTC-USD-1d-2023-12.parquet", "eodhd", "US"), 31);
  // Entries that are no .parquet file: passed over with an error line.
  const std::vector<std::string> other = {
      "BTCUSDT-1h-2024-03.parquet.bak", ".BTCUSDT-1h-2024-04.parquet.tmp-9-1", "x.PARQUET", ".parquet",
      "BTCUSDT-1h-2024-04",
  };
  // The content is not Parquet, so trying to read the footer of one of these would fail the whole
  // scan.
  for (const auto& name : other) write_text(month(kBtcId, "1h", name), "x");
  fs::create_directories(month(kBtcId, "1h", "x.parquet"));

  auto repository = open();
  ASSERT_TRUE(repository);
  auto entries = catalog(*repository);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<Span> got = spans(*entries);
  // Sorting by start frees the comparison from the order in which the folders were walked; the
  // three starts all differ.
  std::sort(got.begin(), got.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  const auto size_of = [&](std::string_view dir, std::string_view name) { return fs::file_size(month(kBtcId, dir, name)); };
  const std::vector<Span> want = {
      {"2023-01-01T00:00:00Z", "2023-01-31T23:59:59Z", size_of("1mo", "BTCUSDT-1mo-2023-01.parquet"), 1},
      {"2023-03-01T00:00:00Z", "2023-03-31T23:59:59Z", size_of("1mo", "BTCUSDT-1mo-2023-03.parquet"), 1},
      {"2024-03-01T00:00:00Z", "2024-03-31T23:59:59Z",
       size_of("1h", "BTCUSDT-1h-2024-3.parquet") + size_of("1h", "BTCUSDT-1h-+2024-03.parquet") +
           size_of("1h", "BTCUSDT-1h-2024-03.parquet"),
       7},
  };
  EXPECT_EQ(got, want);
  for (const auto& name : odd) {
    EXPECT_TRUE(logged(log::Level::warn, "Skipping file with invalid format: " + quoted_path(month(kBtcId, "1h", name)))) << name;
  }
  EXPECT_TRUE(logged(log::Level::warn, "Skipping file with invalid format: " +
                                           quoted_path(month(kDashId, "1d", "BTC-USD-1d-2023-12.parquet", "eodhd", "US"))));
  for (const auto& name : other) {
    EXPECT_TRUE(logged(log::Level::error, "Expected parquet file but found: " + quoted_path(month(kBtcId, "1h", name)))) << name;
  }
  // A name with extra hyphens has to be refused by its number of pieces before ticker and interval
  // are compared, since a comparison would log a mismatch as an error.
  EXPECT_FALSE(logged(log::Level::error, "mismatch")) << "no name was read as another ticker's or interval's";
  // Passing over odd names does not make the scan a failed one, so it still writes its cache.
  EXPECT_TRUE(fs::exists(catalog_json_path(root_)));
}

// A name with the wrong number of pieces is only passed over. One that splits into four pieces but
// contradicts its folders, or names no real month or year, ends the scan with an error.
TEST_F(RepositoryTreeTest, AMonthFileThatContradictsItsFoldersFailsTheScan) {
  struct Case {
    std::string name;
    fs::path file;
    std::string error;
    bool logged;          // the error's text is also logged at error
    bool damaged = false;  // the file is no Parquet file; `error` is the start of the message
  };
  // A month that is a number but out of range, a foreign ticker and a foreign interval are logged
  // at error as well as returned. Pieces that are not numbers, an unknown interval folder, a wrong
  // venue and a damaged footer are returned without that log line.
  const Case cases[] = {
      {"month 13", month(kBtcId, "1h", "BTCUSDT-1h-2024-13.parquet"), "IO Error: Invalid month value in filename: 13", true},
      {"a month that is no number", month(kBtcId, "1h", "BTCUSDT-1h-2024-xx.parquet"),
       "IO Error: Invalid month in filename: xx", false},
      {"a year that is no number", month(kBtcId, "1h", "BTCUSDT-1h-20x4-03.parquet"),
       "IO Error: Invalid year in filename: 20x4", false},
      {"another ticker's file", month(kBtcId, "1h", "ETHUSDT-1h-2024-03.parquet"),
       "IO Error: Ticker mismatch in filename: expected BTCUSDT, got ETHUSDT", true},
      {"another interval's file", month(kBtcId, "1h", "BTCUSDT-1d-2024-03.parquet"),
       "IO Error: Interval mismatch in filename: expected 1h, got 1d", true},
      {"an interval folder of no interval", month(kBtcId, "7h", "BTCUSDT-7h-2024-03.parquet"),
       "IO Error: Invalid interval name: 7h", false},
      {"a misfiled venue", month(kBtcId, "1h", "BTCUSDT-1h-2024-03.parquet", "binance", "kraken"),
       fmt::format("IO Error: {} holds BTCUSDT ({}), which the catalog files under binance/binance",
                   quoted_path(root_ / "binance" / "kraken" / kBtcId), kBtcId),
       false},
      // A month file whose footer cannot be read: the repository is damaged, and the scan says
      // which file.
      {"a damaged month file", month(kBtcId, "1h", "BTCUSDT-1h-2024-05.parquet"),
       "IO Error: Failed to read number of records from " +
           quoted_path(month(kBtcId, "1h", "BTCUSDT-1h-2024-05.parquet")) + ": Binary Dataset Error: ",
       false, true},
  };
  auto repository = open();
  ASSERT_TRUE(repository);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same repository serves all cases over a tree rebuilt each time. A catalog.json left in
    // place would answer instead of the scan.
    fs::remove_all(root_);
    // A good file stands beside the faulty one, so a scan that merely skipped the fault would
    // succeed and be caught below.
    write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 3);
    if (c.damaged) {
      write_text(c.file, "not parquet at all");
    } else {
      write_month_file(c.file, 3);
    }
    auto entries = catalog(*repository);
    ASSERT_FALSE(entries);
    if (c.damaged) {
      // The words of the Parquet reader follow this start and are left unchecked.
      EXPECT_TRUE(entries.error().message().starts_with(c.error)) << entries.error().message();
    } else {
      EXPECT_EQ(entries.error().message(), c.error);
    }
    EXPECT_EQ(entries.error().kind(), RepositoryError::Kind::IO);
    // message() adds this prefix for the IO kind, while the log line holds the bare text.
    const std::string text = c.error.substr(std::string("IO Error: ").size());
    // This checks the absence of the line as well as its presence. The sink keeps the lines of
    // earlier cases, so each case needs a text of its own.
    EXPECT_EQ(logged(log::Level::error, text), c.logged);
    EXPECT_FALSE(fs::exists(catalog_json_path(root_))) << "a failed scan writes no cache";
  }
  // A missing root is the operating system's not-found error.
  fs::remove_all(root_);
  auto missing = scan(*repository);
  ASSERT_FALSE(missing);
  // std::errc is compared by meaning, so this matches the platform's own code for a missing file.
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
}

// Rows marked `used` must be answered from the text as it stands. The others must warn, walk the
// tree and replace the file.
TEST_F(RepositoryTreeTest, ReadsTheCacheItCanAndRescansTheRest) {
  const std::string ticker(kBtcId);
  // The cached entry claims 6 records while the file in the tree has 9, so num_records tells which
  // of the two answered.
  const std::string full = R"({"ticker":")" + ticker +
                           R"(","provider":"binance","symbol":"BTCUSDT","interval":"1h","start":"2024-01-01T00:00:00Z","end":"2024-01-31T23:59:59Z","size_in_bytes":5,"num_records":6})";
  struct Case {
    std::string name;
    std::string cache;
    bool used;  // read as it is, no scan
    std::uint64_t rows = 0;
  };
  // An unknown member is ignored, but a repeated one makes the cache unusable. Those two rows cut
  // the closing brace with size() - 1 to append a member. The alias row swaps the four characters
  // of the quoted 1h, hence the + 4.
  const Case cases[] = {
      {"a complete entry", "[" + full + "]", true, 6},
      {"an empty array, even with files in the tree", "[]", true, 0},
      {"sizes left out read as 0",
       R"([{"ticker":")" + ticker +
           R"(","provider":"binance","symbol":"BTCUSDT","interval":"1h","start":"2024-01-01T00:00:00Z","end":"2024-01-31T23:59:59Z"}])",
       true, 0},
      {"the positional form", R"([[")" + ticker + R"(","binance","BTCUSDT","1h","2024-01-01T00:00:00Z","2024-01-31T23:59:59Z",5,6]])",
       true, 6},
      {"an extra member", "[" + full.substr(0, full.size() - 1) + R"(,"more":[1]})" + "]", true, 6},
      {"a duplicate key", "[" + full.substr(0, full.size() - 1) + R"(,"symbol":"X"})" + "]", false},
      {"an entry without its symbol",
       R"([{"ticker":")" + ticker + R"(","provider":"binance","interval":"1h","start":"2024-01-01T00:00:00Z","end":"2024-01-31T23:59:59Z"}])",
       false},
      {"an interval alias", "[" + full.substr(0, full.find("\"1h\"")) + "\"1hr\"" + full.substr(full.find("\"1h\"") + 4) + "]",
       false},
      {"text after the array", "[" + full + "] x", false},
      {"a truncated array", "[" + full.substr(0, 40), false},
      {"an object", "{}", false},
  };
  auto repository = open();
  ASSERT_TRUE(repository);
  // Written once, because the cases below replace only the cache file beside it.
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(catalog_json_path(root_), c.cache);
    auto entries = catalog(*repository);
    // An unusable cache must not reach the caller as an error, since the scan answers in its
    // place.
    ASSERT_TRUE(entries) << entries.error().message();
    if (c.used) {
      EXPECT_EQ(read_text(catalog_json_path(root_)), c.cache) << "a usable cache is left as it is";
      if (c.cache != "[]") {
        ASSERT_EQ(entries->size(), 1U);
        EXPECT_EQ(entries->front().num_records, c.rows);
      } else {
        EXPECT_TRUE(entries->empty());
      }
    } else {
      EXPECT_TRUE(logged(log::Level::warn, "Failed to parse catalog cache at " + catalog_json_path(root_).string()));
      ASSERT_EQ(entries->size(), 1U);
      EXPECT_EQ(entries->front().num_records, 9U) << "rescanned";
      EXPECT_EQ(read_text(catalog_json_path(root_)), catalog_cache_text(*entries)) << "overwritten";
    }
  }
}

TEST_F(RepositoryTreeTest, EachCatalogueTellsOnceWhatItFoundOfTheCache) {
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 9);
  auto repository = open();
  ASSERT_TRUE(repository);
  const std::string path = catalog_json_path(root_).string();
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // none: no catalog.json
    std::string line;                  // what the catalogue logs of the cache, once
  };
  const Case cases[] = {
      {"no cache", std::nullopt, "No catalog cache at " + path + ". Scanning the catalog directory."},
      {"a cache that cannot be parsed", "[{", "Failed to parse catalog cache at " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan of the previous case has left a catalog.json behind. Removing a file that does not
    // exist is no error, so the first case passes here too.
    fs::remove(catalog_json_path(root_));
    if (c.cache) write_text(catalog_json_path(root_), *c.cache);
    // The sink keeps all lines since SetUp, so only the difference across one call can be tested
    // for exactly one.
    const std::size_t before = times_logged(c.line);
    auto entries = catalog(*repository);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(times_logged(c.line) - before, 1U);
    EXPECT_EQ(times_logged("Loaded catalog information from cache"), 0U) << "the second look found none either";
  }
  // The next catalogue reads the cache the scan wrote, and says so once.
  auto again = catalog(*repository);
  ASSERT_TRUE(again);
  // The loop has shown that no such line existed before, so the total is the count of this one
  // call.
  EXPECT_EQ(times_logged("Loaded catalog information from cache at " + path), 1U);
}

TEST_F(RepositoryTreeTest, AnEmptyRepositoryIsCachedAsTwoCharacters) {
  auto repository = open();
  ASSERT_TRUE(repository);
  auto entries = catalog(*repository);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // The pretty layout puts no line break into an empty array. Finding nothing is still a result
  // worth caching, so the file is written all the same.
  EXPECT_EQ(read_text(catalog_json_path(root_)), "[]");
}

// Failing to read a cache that exists is returned as an error, while failing to write one costs
// only the cache and the catalogue is still delivered.
TEST_F(RepositoryTreeTest, ACacheThatCannotBeReadOrWrittenIsAnErrorOrAWarning) {
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 4);
  // A folder named catalog.json: every catalogue fails with the error of reading it, unscanned.
  {
    auto repository = open();
    ASSERT_TRUE(repository);
    // A folder can be found but not read as a file. That is not the same as a missing cache, so it
    // must not lead to a scan.
    fs::create_directories(catalog_json_path(root_));
    auto entries = catalog(*repository);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), RepositoryError::Kind::IO);
    EXPECT_FALSE(logged(log::Level::trace, "Scanning data repository catalog"));
    // Cleared so that the second part starts without a cache.
    fs::remove_all(catalog_json_path(root_));
  }
  // A root where nothing can be created: every catalogue scans, warns and still answers.
  files::FaultyFileSystem read_only(files::real_file_system());
  auto repository = open(read_only);
  ASSERT_TRUE(repository);
  for (int round = 0; round < 2; ++round) {
    // The fault is set anew for each round; EROFS is the error of a read-only file system.
    read_only.fail(files::FaultyFileSystem::Op::create, 1, EROFS);
    auto entries = catalog(*repository);
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ(entries->front().num_records, 4U);
    // With no file left behind, the next round has nothing to load and must walk the tree again.
    EXPECT_FALSE(fs::exists(catalog_json_path(root_)));
  }
  EXPECT_TRUE(logged(log::Level::warn, "Failed to write catalog cache to " + catalog_json_path(root_).string() + ": "));
  EXPECT_EQ(read_only.calls(files::FaultyFileSystem::Op::create), 2U) << "scanned and tried to write each time";
}

// Hands every call on to the real file system; the tests below change what a listing gives.
class ForwardingFileSystem : public files::FileSystem {
 public:
  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override { return inner().list(folder); }
  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const fs::path& p) override { return inner().create(p); }
  Status<files::FileError> rename(const fs::path& a, const fs::path& b) override { return inner().rename(a, b); }
  Status<files::FileError> remove(const fs::path& p) override { return inner().remove(p); }
  Status<files::FileError> remove_all(const fs::path& p) override { return inner().remove_all(p); }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const fs::path& p) override { return inner().open(p); }
  Status<files::FileError> sync_directory(const fs::path& p) override { return inner().sync_directory(p); }
  Status<files::FileError> sync_file(const fs::path& p) override { return inner().sync_file(p); }
  Status<files::FileError> create_directories(const fs::path& p) override { return inner().create_directories(p); }
  Result<files::FileInfo, files::FileError> stat(const fs::path& p) override { return inner().stat(p); }

 protected:
  // Derived classes call this to get the real listing before they reorder it or hold it back.
  static files::FileSystem& inner() { return files::real_file_system(); }
};

// Lists every folder in byte order of its names, so a test knows which entry the walk meets first.
class SortedListings final : public ForwardingFileSystem {
 public:
  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override {
    auto names = inner().list(folder);
    // A failed listing is passed on as it is, since there are no names to sort.
    if (names) std::sort(names->begin(), names->end());
    return names;
  }
};

// Holds the walk right after it has listed one folder, until the test lets it go.
class GatedFileSystem final : public ForwardingFileSystem {
 public:
  // Only the listing of this one folder is held, and all others pass straight through.
  explicit GatedFileSystem(fs::path gate) : gate_(std::move(gate)) {}
  // A promise gives out its future once and throws on a second request, so a test calls this a
  // single time.
  std::future<void> reached() { return reached_.get_future(); }
  // The flag is set under the mutex, so a walk that has just tested it and is about to sleep
  // cannot miss the notification. It stays set, and later listings of the folder do not wait.
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override {
    // The names are taken before the wait, so a file that lands while the gate is shut is missing
    // from the result.
    auto names = inner().list(folder);
    if (folder == gate_) {
      std::unique_lock lock(mutex_);
      // Setting the promise twice would throw, so only the first listing of the folder signals.
      if (!signalled_) {
        signalled_ = true;
        reached_.set_value();
      }
      // wait() gives up the mutex while it sleeps, which lets open_gate() take it. The predicate
      // handles spurious wakeups and a gate that is already open.
      opened_.wait(lock, [&] { return open_; });
    }
    return names;
  }

 private:
  fs::path gate_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool signalled_ = false;
  std::promise<void> reached_;
};

TEST_F(RepositoryTreeTest, TheFirstFaultInWalkOrderIsTheOneReported) {
  // The footers are read side by side once the names are checked; the fault reported is still
  // the one a walk reading each file in turn meets first.
  SortedListings sorted;
  auto repository = open(sorted);
  ASSERT_TRUE(repository);
  const fs::path damaged = month(kBtcId, "1h", "BTCUSDT-1h-2024-05.parquet");
  struct Case {
    std::string name;
    fs::path misnamed;  // a month file whose name fails the scan
    std::string error;  // the start of the failure's text
  };
  // In byte order 2024-00 comes before the damaged 2024-05 and 2024-13 after it, and the folder 1h
  // comes before 1mo. The walk therefore meets the damaged file first in the first and third rows,
  // and the bad name first in the second.
  const Case cases[] = {
      {"a damaged file before a bad name", month(kBtcId, "1h", "BTCUSDT-1h-2024-13.parquet"),
       "IO Error: Failed to read number of records from " + quoted_path(damaged)},
      {"a bad name before a damaged file", month(kBtcId, "1h", "BTCUSDT-1h-2024-00.parquet"),
       "IO Error: Invalid month value in filename: 0"},
      {"a bad name in a later folder", month(kBtcId, "1mo", "BTCUSDT-1mo-2024-13.parquet"),
       "IO Error: Failed to read number of records from " + quoted_path(damaged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 3);
    write_text(damaged, "not parquet");
    // The content is valid, so only the name of this file can fail the scan.
    write_month_file(c.misnamed, 3);
    auto entries = catalog(*repository);
    ASSERT_FALSE(entries);
    EXPECT_TRUE(entries.error().message().starts_with(c.error)) << entries.error().message();
  }
}

// The step of a download that commits a month: under the update lock, the cache read, the
// month recorded, the cache written back (or the tree scanned when there is no cache).
boost::asio::awaitable<Status<RepositoryError>> commit_month(const DataRepository& repository, fs::path file,
                                                             RepositoryInfo month) {
  auto locking = repository.update_lock().lock();
  // The guard is a local of the coroutine, so the lock stays held across every co_await below
  // until the coroutine ends.
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(RepositoryError::concurrency("cancelled"));
  auto loading = repository.load_catalog();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::vector<RepositoryInfo> catalog;
  // The value is empty when there was no cache to extend. The scan then finds the new file in the
  // tree by itself, and no merge is needed.
  if (*loaded) {
    // Size and record count are taken from the file. The month passed in supplies only its
    // identity and bounds, so the placeholder 10 bytes and 1 record of month_entry() do not reach
    // the cache.
    auto entry = repository.count_records(file, month.provider, month.ticker, month.symbol, month.interval,
                                          month.start, month.end);
    if (!entry) co_return std::unexpected(entry.error());
    catalog = merge_catalog_entry(std::move(**loaded), std::move(*entry));
  } else {
    auto scanning = repository.scan_catalog();
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(scanned.error());
    catalog = std::move(*scanned);
  }
  // The write happens while the lock is still held. Released earlier, it would let another writer
  // replace the cache with a list that lacks this month.
  auto writing = repository.write_catalog_cache(std::move(catalog));
  co_await std::move(writing);
  co_return Status<RepositoryError>{};
}

// The order forced here is the harmful one: the scan lists the folder, the month lands, and only
// then does the scan finish. If scan and commit did not share a lock, the scan's write could come
// last and drop February from the cache.
TEST_F(RepositoryTreeTest, ACatalogueScanningWhileAMonthIsCommittedKeepsTheMonth) {
  write_month_file(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet"), 2);
  // The gate compares paths, so this one must be spelled as the walk builds it from the root.
  GatedFileSystem gated(root_ / "binance" / "binance" / kBtcId / "1h");
  auto repository = open(gated);
  ASSERT_TRUE(repository);

  // The catalogue finds no cache and starts its scan, which is held once it has listed the
  // interval folder: its result will lack any month that lands from now on.
  auto reached = gated.reached();
  auto scanning = runtime_->spawn(repository->catalog());
  // After this wait January has been listed, and February is certain to come too late for the
  // scan.
  reached.wait();
  // A download commits February meanwhile: the file lands, then the commit waits for the lock.
  const fs::path february = month(kBtcId, "1h", "BTCUSDT-1h-2024-02.parquet");
  write_month_file(february, 3);
  RepositoryInfo feb = month_entry(kBtcId, sdk::quant::Interval::OneHour, 2024, 2);
  auto committing = runtime_->spawn(commit_month(*repository, february, feb));
  // Tested while the gate is still shut, when the scan cannot have ended and given up the lock.
  EXPECT_FALSE(repository->update_lock().try_lock().has_value()) << "the scan holds the update lock";
  gated.open_gate();

  // The three checks below unwrap the wait, the spawned task and the catalogue's own answer, in
  // that order.
  auto scanned = runtime_->block_on(scanning.join());
  ASSERT_TRUE(scanned && *scanned && **scanned);
  auto committed = runtime_->block_on(committing.join());
  ASSERT_TRUE(committed && *committed && **committed);
  // Read back from disk, because the last write to this file decides what the next catalogue will
  // see.
  auto cached = read_catalog_cache(read_text(catalog_json_path(root_)));
  ASSERT_TRUE(cached) << cached.error().message();
  // Both months join into one span, with 2 + 3 = 5 records and the sizes of the two files.
  EXPECT_EQ(spans(*cached), (std::vector<Span>{{"2024-01-01T00:00:00Z", "2024-02-29T23:59:59Z",
                                                fs::file_size(month(kBtcId, "1h", "BTCUSDT-1h-2024-01.parquet")) +
                                                    fs::file_size(february),
                                                5}}));
}

}  // namespace
}  // namespace qv::engine::data::repository
