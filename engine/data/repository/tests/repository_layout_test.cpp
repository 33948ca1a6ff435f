/*
 * Checks month arithmetic, the path layout and the error texts of a repository that keeps one file
 * per month. The calendar and text helpers are compared with fixed expected values, while the
 * presence probes run on a real directory obtained from the fixture. In the probing test the order
 * of steps matters, because each expectation depends on the month files created before it. Failing
 * probes come from a wrapper around the real file system that makes a chosen stat call fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/month_files.h"

namespace qv::engine::data::repository {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// The result is dereferenced unchecked, so the text must be valid RFC 3339.
Instant parse(std::string_view text) { return *time_text::parse_rfc3339(text); }
// Months are represented by their first day, so expected values compare equal only if the code
// under test normalises to day 1.
Month ym(int y, unsigned m) { return year{y} / month{m} / day{1}; }

// Market and provider are both binance, which is why that name appears twice in the expected path
// further down.
sdk::market::Ticker btc() {
  sdk::market::Ticker t;
  t.id = *Uuid::parse("0b6a3b8e-52b5-4a3e-9a43-7b4c2a1d9e01");
  t.symbol = "BTCUSDT";
  t.market = "binance";
  t.provider = sdk::market::HistoricalDataProvider::binance;
  return t;
}

TEST(RepositoryLayoutTest, ListsTheMonthsOfARange) {
  struct Case {
    std::string start;
    std::string end;
    std::vector<Month> want;
  };
  // A month counts as soon as the range touches it: an end at exactly 2024-02-01T00:00:00Z still
  // adds February, and equal start and end give one month. The reversed range lies within March
  // alone and yields nothing, so the order test must compare the full instants, not just their
  // months.
  const Case cases[] = {
      {"2023-12-15T10:00:00Z", "2024-02-01T00:00:00Z", {ym(2023, 12), ym(2024, 1), ym(2024, 2)}},
      {"2024-03-01T00:00:00Z", "2024-03-31T23:59:59Z", {ym(2024, 3)}},
      {"2024-03-31T23:00:00Z", "2024-03-02T00:00:00Z", {}},
      {"2024-03-05T00:00:00Z", "2024-03-05T00:00:00Z", {ym(2024, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " .. " + c.end);
    EXPECT_EQ(month_starts_between(parse(c.start), parse(c.end)), c.want);
  }
}

TEST(RepositoryLayoutTest, CalendarHelpers) {
  // The end of a month is its last whole second, inclusive, and the 29th shows that leap years are
  // honoured.
  EXPECT_EQ(month_time_range(2024, 2), std::make_pair(parse("2024-02-01T00:00:00Z"), parse("2024-02-29T23:59:59Z")));
  EXPECT_EQ(month_time_range(2023, 12).second, parse("2023-12-31T23:59:59Z"));
  // January must step back into December of the year before.
  EXPECT_EQ(last_day_of_previous_month(year{2024} / month{1} / day{17}), year{2023} / month{12} / day{31});
  EXPECT_EQ(last_day_of_previous_month(year{2024} / month{3} / day{1}), year{2024} / month{2} / day{29});
  EXPECT_EQ(first_day_of_month(year{2024} / month{3} / day{19}), ym(2024, 3));
  // Years below 1000 are padded to four digits, so 987 becomes 0987 in both the month text and the
  // file name.
  EXPECT_EQ(month_text(ym(987, 3)), "0987-03");
  EXPECT_EQ(month_file_name("BTCUSDT", "1h", ym(987, 3)), "BTCUSDT-1h-0987-03.parquet");
}

TEST(RepositoryLayoutTest, PlacesMonthFilesInTheTree) {
  const std::filesystem::path root = "/repo";
  // The interval's short text, here 1h, is used twice: as a directory and inside the file name.
  EXPECT_EQ(month_file_path(root, btc(), sdk::quant::Interval::OneHour, ym(2024, 3)),
            std::filesystem::path("/repo/binance/binance/0b6a3b8e-52b5-4a3e-9a43-7b4c2a1d9e01/1h/BTCUSDT-1h-2024-03.parquet"));
  EXPECT_EQ(catalog_json_path(root), std::filesystem::path("/repo/catalog.json"));
}

TEST(RepositoryLayoutTest, ProbesWhichMonthFilesArePresent) {
  const auto root = fixture::fresh_directory();
  const auto ticker = btc();
  const auto interval = sdk::quant::Interval::OneMinute;
  files::FileSystem& fs = files::real_file_system();
  // The parent directories have to exist first, since an ofstream does not create them. One byte
  // is enough because the probes look at presence, not at content.
  auto touch = [&](Month m) {
    const auto p = month_file_path(root, ticker, interval, m);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  const Instant start = parse("2024-01-10T00:00:00Z");
  const Instant end = parse("2024-03-10T00:00:00Z");
  // The range runs from mid January to mid March, so three month files are expected and none
  // exists yet.
  EXPECT_EQ(plan_months(fs, root, ticker, interval, start, end), LocalPresence::Absent);
  touch(ym(2024, 1));
  touch(ym(2024, 3));
  EXPECT_EQ(plan_months(fs, root, ticker, interval, start, end), LocalPresence::Partial);
  EXPECT_EQ(missing_months(fs, {ym(2024, 1), ym(2024, 2), ym(2024, 3)}, root, ticker, interval),
            std::vector<Month>{ym(2024, 2)});
  // A directory at a month file's path counts as present.
  std::filesystem::create_directories(month_file_path(root, ticker, interval, ym(2024, 2)));
  EXPECT_EQ(plan_months(fs, root, ticker, interval, start, end), LocalPresence::Complete);
  // With the bounds swapped there are no months to look for, and the answer is Absent even though
  // all three files are in place.
  EXPECT_EQ(plan_months(fs, root, ticker, interval, end, start), LocalPresence::Absent);
  std::filesystem::remove_all(root);
}

// A probe the file system fails is the error, with the month file's path, never a month
// that passes for absent (and would be fetched again) or for present.
TEST(RepositoryLayoutTest, AProbeTheFileSystemFailsIsTheError) {
  const auto root = fixture::fresh_directory();
  const auto ticker = btc();
  const auto interval = sdk::quant::Interval::OneMinute;
  const auto second = month_file_path(root, ticker, interval, ym(2024, 2));
  // January is made present, so the first stat succeeds and the injected failure meets February.
  std::filesystem::create_directories(month_file_path(root, ticker, interval, ym(2024, 1)));
  const std::vector<Month> months{ym(2024, 1), ym(2024, 2), ym(2024, 3)};
  for (const int code : {EIO, EACCES}) {
    SCOPED_TRACE(code);
    files::FaultyFileSystem fs(files::real_file_system());
    // Fails the second stat. Months are probed in order with one stat each, so that is February's,
    // and the error must name its path.
    fs.fail(files::FaultyFileSystem::Op::stat, 2, code);
    auto missing = missing_months(fs, months, root, ticker, interval);
    ASSERT_FALSE(missing);
    // Equality of error codes covers value and category, so the errno must arrive unchanged in the
    // system category.
    EXPECT_EQ(missing.error().code(), std::error_code(code, std::system_category()));
    EXPECT_THAT(missing.error().message(), ::testing::HasSubstr(second.string()));
    // The fault is set up again so that plan_months, which derives the same three months from its
    // range, also fails on February.
    fs.fail(files::FaultyFileSystem::Op::stat, 2, code);
    auto planned = plan_months(fs, root, ticker, interval, parse("2024-01-10T00:00:00Z"), parse("2024-03-10T00:00:00Z"));
    ASSERT_FALSE(planned);
    EXPECT_THAT(planned.error().message(), ::testing::HasSubstr(second.string()));
  }
  std::filesystem::remove_all(root);
}

TEST(RepositoryLayoutTest, ErrorTexts) {
  using repository::DataSourceError;
  // Given in upper case without hyphens, while the expected message shows the lower-case
  // hyphenated form.
  const Uuid id = *Uuid::parse("0B6A3B8E52B54A3E9A437B4C2A1D9E01");
  struct Case {
    RepositoryError error;
    std::string text;
  };
  // Each kind puts its own prefix before the text. A wrapped data error keeps its inner prefix as
  // well, and an empty text still leaves the prefix with its trailing space.
  const Case cases[] = {
      {RepositoryError::io(std::make_error_code(std::errc::permission_denied), "Permission denied"),
       "IO Error: Permission denied"},
      {RepositoryError::concurrency("lock poisoned"), "Concurrency Error: lock poisoned"},
      {RepositoryError::unknown_ticker(id), "Unknown ticker: 0b6a3b8e-52b5-4a3e-9a43-7b4c2a1d9e01"},
      {RepositoryError::data(DataSourceError::data_not_available("x")), "Data error: Data Not Available: x"},
      {RepositoryError::cloud(""), "Cloud data error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(RepositoryError::concurrency("m").debug(), R"(Concurrency { message: "m" })");
}

TEST(RepositoryLayoutTest, DataSourceErrorTextsAndChain) {
  using repository::DataSourceError;
  struct Case {
    DataSourceError error;
    std::string text;
    std::string debug;
    bool has_source;
  };
  // The io text comes from the string passed in, not from the error code. Kinds that report a
  // source print their debug text as a plain quoted value, the other two as a named message field.
  const Case cases[] = {
      {DataSourceError::io(std::make_error_code(std::errc::no_such_file_or_directory), "gone"), "IO Error: gone",
       R"(IOError("gone"))", true},
      {DataSourceError::binary_dataset("bad"), "Binary Dataset Error: bad", R"(BinaryDatasetError("bad"))", true},
      {DataSourceError::task_join("died"), "Background task failed: died", R"(TaskJoin("died"))", true},
      {DataSourceError::concurrency("c"), "Concurrency Error: c", R"(ConcurrencyError { message: "c" })", false},
      {DataSourceError::data_not_available("d"), "Data Not Available: d", R"(DataNotAvailable { message: "d" })",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
  }
}

}  // namespace
}  // namespace qv::engine::data::repository
