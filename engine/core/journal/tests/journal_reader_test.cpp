// Reading journals back: the merged file or the parts (skipping damaged parts), and the
// files answering a user's SQL over them with DuckDB as our reader does.
#include "quarvelline/engine/core/journal/journal_reader.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using testing::Driver;
using testing::kAlgo;
using testing::kRun;
using testing::kRunner;
using testing::LogCapture;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Ids joined in the order runner, run, algorithm. paused_orders passes this to the writer it
// builds directly, without going through AlgorithmJournal.
const std::string kLabel = kRunner.to_string() + "/" + kRun.to_string() + "/" + kAlgo.to_string();

// Builds one order event of quantity 1. Without a fee, cause and status keep their defaults and
// the fill fields stay unset; with one, the event becomes a taker fill of 1 at a price of 100,
// with the fee charged in the ticker itself.
OrderEvent event(std::int64_t ms, const Uuid& ticker, std::optional<double> fee) {
  OrderEvent e;
  e.timestamp = testing::at_ms(ms);
  e.algorithm = kAlgo;
  e.order_id = testing::id("44444444-4444-4444-8444-444444444444");
  e.ticker = ticker;
  e.quantity = 1;
  e.remaining_quantity = 1;
  // The presence of the fee decides, not its amount: the DuckDB test passes a fee of 0.0 at i = 0,
  // and that row must still count as a trade.
  if (fee) {
    e.cause = Cause::traded;
    e.status = sdk::quant::OrderStatus::filled;
    e.fill_price = 100;
    e.fill_quantity = 1;
    e.fee = *fee;
    e.fee_asset = ticker;
    e.liquidity = Liquidity::taker;
  }
  return e;
}

// Copies out the seq column. A missing column is reported as a failure and gives an empty list,
// since a fatal gtest assertion cannot be used in a function that returns a value. A column of
// another type would make std::get throw.
std::vector<std::uint64_t> seq_of(const Table& table) {
  const auto* column = table.find("seq");
  EXPECT_NE(column, nullptr);
  if (column == nullptr) return {};
  return std::get<std::vector<std::uint64_t>>(column->values);
}

// A paused run's orders journal: parts 00000, 00001, 00002 of 10 rows each.
fs::path paused_orders(const ScratchDir& dir, Driver& driver) {
  // Numbering starts at 0, so the rows of part p run from seq 10p to 10p + 9; the tests tell the
  // parts apart by this.
  JournalWriter<OrderEvent> orders(kLabel, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), 0, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  const Uuid ticker = testing::id("66666666-6666-4666-8666-666666666666");
  for (int part = 0; part < 3; ++part) {
    for (int i = 0; i < 10; ++i) orders.record(event(part * 10 + i, ticker, std::nullopt));
    // Ends the part after 10 rows, without waiting for it to fill, which is what gives three small
    // files.
    orders.flush_part();
  }
  // Parking waits for the part writes and merges nothing. The path returned afterwards is that of
  // the merged file, which does not exist yet; the tests derive the part names from it.
  EXPECT_TRUE(driver.run(orders.park()));
  return orders.path();
}

TEST(JournalReaderTest, ReadsThePartsOfAPausedRunAndSkipsATruncatedOne) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const fs::path path = paused_orders(dir, driver);
  auto files = recording_files(qv::files::real_file_system(), path);
  ASSERT_EQ(files.paths.size(), 3U);
  // Two layers are checked: the outer result says whether reading worked, the inner optional
  // whether there was any table to read. This read of the intact parts gives the 30 rows that the
  // damaged read is measured against.
  auto all = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->rows, 30U);
  EXPECT_EQ((*all)->columns.size(), 27U);

  // A Parquet file ends with a 4-byte footer length and 4 bytes of magic. Cutting 9 bytes takes
  // both and the last byte of the footer, so the part cannot be opened although its row data is
  // still there.
  testing::truncate_file(files.paths[1], fs::file_size(files.paths[1]) - 9);
  auto read = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  // A damaged part does not fail the read: the rows of the other two parts come back and the loss
  // shows only in the log.
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  std::vector<std::uint64_t> want;
  // Part 1 held seq 10 to 19, so the table must jump from 9 straight to 20, with the parts still
  // in order.
  for (std::uint64_t i = 0; i < 10; ++i) want.push_back(i);
  for (std::uint64_t i = 20; i < 30; ++i) want.push_back(i);
  EXPECT_EQ(seq_of(**read), want);
  EXPECT_EQ(log.count("JOURNAL", log::Level::warn, "Journal chunk " + files.paths[1].string() +
                                                       " could not be read and was skipped; the run it belongs to "
                                                       "was most likely killed mid-write: "),
            1U);
  // This shorter text would match a warning about any part, so a count of one shows that the two
  // intact parts gave none.
  EXPECT_EQ(log.count("JOURNAL", log::Level::warn, "could not be read"), 1U);
}

TEST(JournalReaderTest, AMergedFileMustBeReadableAndWinsOverParts) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const fs::path path = paused_orders(dir, driver);
  // A copy of the last part takes the merged file's place while all three parts stay beside it.
  // Its first seq is 20 and that of part 0 is 0, so the first row read tells which source was
  // used.
  fs::copy_file(part_file_path(path, 2), path);
  auto files = recording_files(qv::files::real_file_system(), path);
  ASSERT_TRUE(files.merged);
  auto read = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(seq_of(**read).front(), 20U);

  // Half the file is gone, footer included. Where a damaged part is skipped with a warning, a
  // damaged merged file is an error, even with readable parts in the same folder.
  testing::truncate_file(path, fs::file_size(path) / 2);
  auto broken = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), RecordingError::Kind::SerializationError);

  fs::remove(path);
  // A directory under the journal's name exists but cannot be read as a file. This must come back
  // as an IoError naming the path, distinct from the SerializationError that damaged contents
  // give.
  fs::create_directory(path);
  auto unopenable = read_journal(qv::files::real_file_system(), files.paths, true);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().kind(), RecordingError::Kind::IoError);
  EXPECT_TRUE(unopenable.error().detail().starts_with("Failed to open journal file " + path.string() + ": "))
      << unopenable.error().detail();
}

// Makes one chosen file system call fail per case and checks that the error names both the file
// and the system's reason, wherever in the read the failure falls.
TEST(JournalReaderTest, AFailedOpenOrReadOfTheMergedFileIsToldWithTheFileAndTheReason) {
  ScratchDir dir;
  Driver driver;
  const fs::path path = paused_orders(dir, driver);
  fs::copy_file(part_file_path(path, 2), path);
  using Op = files::FaultyFileSystem::Op;
  struct Case {
    Op op;
    std::uint64_t nth;  // the failing call, counted over the whole read
  };
  // The open, the first read (the file's tail), and reads further on (the footer, the pages).
  const Case cases[] = {{Op::open, 1}, {Op::read, 1}, {Op::read, 2}, {Op::read, 3}, {Op::read, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("call {} of {}", c.nth, c.op == Op::open ? "open" : "read"));
    // A new wrapper for each case starts the call counts at zero, so nth is counted within this
    // read alone.
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth);
    const std::vector<fs::path> files{path};
    auto read = read_journal(faulty, files, true);
    // How many reads the file takes is left open. If it takes three, the case for read 4 succeeds
    // with 3 calls, and 3 < 4 holds. The open case cannot slip through here: a successful read
    // needs at least one read call, and 1 < 1 is false.
    if (read) {
      // A read past the last one the file needs: nothing failed.
      EXPECT_LT(faulty.calls(Op::read), c.nth);
      continue;
    }
    const std::string text = read.error().detail();
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    // The system's text for EIO, which must survive into the detail instead of being replaced by a
    // general message.
    EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
  }
  // The same file read whole through the same seam when nothing fails.
  files::FaultyFileSystem healthy{files::real_file_system()};
  auto whole = read_journal(healthy, std::vector<fs::path>{path}, true);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->rows, 10U);
  // At least two reads are needed, so the cases that fail read 1 and read 2 do hit a call that
  // takes place.
  EXPECT_GE(healthy.calls(Op::read), 2U);
}

TEST(JournalReaderTest, NoFilesGiveNoTableAndPartsOfDifferentLayoutsFail) {
  ScratchDir dir;
  // An empty list of files is a success without a table, so callers must check the inner optional
  // before using it.
  auto nothing = read_journal(qv::files::real_file_system(), {}, false);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  // The algorithm comes before the run here, the reverse of algorithm_file_path. The file name
  // checked next is built from the algorithm, so swapped ids would show.
  const auto account = account_journal_path(dir.path(), kRunner, kAlgo, kRun);
  EXPECT_EQ(account.filename(), kAlgo.to_string() + ".account.parquet");
  // A journal that never wrote a file gives an empty list, which read_journal accepts as shown
  // above.
  EXPECT_TRUE(recording_files(qv::files::real_file_system(), account).paths.empty());

  const std::vector<std::uint64_t> seq{0};
  const std::vector<std::int64_t> time{5};
  // Both schemas hold the same two columns with the same types, only in the other order, so the
  // test shows that column order is part of the layout.
  const columnar::Schema ab{{{"seq", columnar::ColumnType::uint64, false}, {"timestamp", columnar::ColumnType::timestamp_ms, false}}};
  const columnar::Schema ba{{{"timestamp", columnar::ColumnType::timestamp_ms, false}, {"seq", columnar::ColumnType::uint64, false}}};
  // The column values are spans over seq and time, which must therefore outlive both writes.
  const columnar::ColumnValues ab_values[] = {{std::span<const std::uint64_t>(seq)}, {std::span<const std::int64_t>(time)}};
  const columnar::ColumnValues ba_values[] = {{std::span<const std::int64_t>(time)}, {std::span<const std::uint64_t>(seq)}};
  // The names follow the part pattern that recording_files looks for beside j.parquet.
  ASSERT_TRUE(columnar::write_file(dir / "j.part-00000.parquet", ab, ab_values, columnar::WriterOptions::through(files::real_file_system())));
  ASSERT_TRUE(columnar::write_file(dir / "j.part-00001.parquet", ba, ba_values, columnar::WriterOptions::through(files::real_file_system())));
  const auto files = recording_files(qv::files::real_file_system(), dir / "j.parquet");
  auto read = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  // Each part is readable by itself, so neither is skipped as damaged; rows of different layouts
  // cannot form one table, and the whole read fails.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), RecordingError::Kind::SerializationError);
}

// Writes an orders journal and a broker timeline, then compares sums, counts, types and encodings
// found by our readers with what a Python script gets from the same two files.
TEST(JournalReaderTest, DuckDbAnswersTheSameAsOurReaders) {
  ScratchDir dir;
  Driver driver;
  const Uuid btc = testing::id("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const Uuid eth = testing::id("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
  BrokerTimeline timeline(kRunner, kAlgo, kRun, dir.path(), std::nullopt, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  // Records 12,000 events plus a fill for every seventh step, 1,715 of them, so 13,715 rows in
  // all. That is more than one part of 10,000, so the journal read below is a merged one.
  for (int i = 0; i < 12'000; ++i) {
    journal.orders.record(event(i, i % 3 == 0 ? eth : btc, std::nullopt));
    if (i % 7 == 0) journal.orders.record(event(i, i % 2 == 0 ? eth : btc, 0.001 * (i % 13)));
    // Every fifth row owes nothing, 2,400 of the 12,000, which gives the infinity count below
    // something to find; the others owe 100 to 116.
    const double liabilities = i % 5 == 0 ? 0.0 : 100.0 + i % 17;
    timeline.record({testing::at_ms(i), 1000.0 - i % 101, 10.0, liabilities});
  }
  auto paths = driver.run(journal.finish());
  ASSERT_TRUE(paths) << paths.error().message();
  auto timeline_path = driver.run(timeline.finish());
  ASSERT_TRUE(timeline_path);

  // Our side: the journal reader and the timeline reader.
  const auto files = recording_files(qv::files::real_file_system(), paths->orders);
  auto table = read_journal(qv::files::real_file_system(), files.paths, files.merged);
  ASSERT_TRUE(table && *table);
  const auto& t = **table;
  const auto& tickers = std::get<columnar::StringColumn>(t.find("ticker")->values);
  const auto& causes = std::get<columnar::StringColumn>(t.find("cause")->values);
  const auto* fee = t.find("fee");
  // The map keeps the tickers in text order, and the loop over the answer relies on that: it pairs
  // the n-th key here with the n-th row there.
  std::map<std::string, std::pair<double, int>> fees;
  for (std::size_t r = 0; r < t.rows; ++r) {
    // Rows that are not trades carry no fee and must stay out of both the sum and the count.
    if (causes.at(r) != "traded") continue;
    auto& entry = fees[std::string(tickers.at(r))];
    entry.first += std::get<std::vector<double>>(fee->values)[r];
    entry.second += 1;
  }
  auto described = describe_broker_timeline(qv::files::real_file_system(), *timeline_path);
  ASSERT_TRUE(described);
  // The result holds one list per requested column, in the order requested, so index 0 is
  // margin_level here.
  auto levels = read_broker_timeline_values(*described, 0, described->rows, {"margin_level"});
  ASSERT_TRUE(levels);
  const double lowest = *std::min_element((*levels)[0].begin(), (*levels)[0].end());
  const auto infinite = std::count((*levels)[0].begin(), (*levels)[0].end(), std::numeric_limits<double>::infinity());

  // DuckDB's side.
  auto run = columnar::testing::run_python(std::string(QV_SOURCE_DIR) + "/engine/core/journal/tests/support/duckdb_query.py",
                                           {paths->orders.string(), timeline_path->string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto answer = nlohmann::json::parse(run.out);
  // Checked before the loop, which indexes the answer by position and would otherwise run past its
  // end or leave tickers uncompared.
  ASSERT_EQ(answer.at("fees").size(), fees.size());
  std::size_t i = 0;
  for (const auto& [ticker, sum] : fees) {
    SCOPED_TRACE(ticker);
    const auto& row = answer.at("fees")[i++];
    EXPECT_EQ(row[0], ticker);
    // The sums arrive as text and are compared with a small tolerance, because adding doubles in
    // another order can change the last digits.
    EXPECT_NEAR(std::strtod(row[1].get<std::string>().c_str(), nullptr), sum.first, 1e-9);
    EXPECT_EQ(row[2], sum.second);
  }
  // Exact equality is right here: a minimum is one of the stored values, with no arithmetic that
  // could round it.
  EXPECT_EQ(std::strtod(answer.at("lowest_margin_level").get<std::string>().c_str(), nullptr), lowest);
  EXPECT_EQ(answer.at("infinite_margin_levels"), infinite);
  EXPECT_EQ(answer.at("types").at("seq"), "UBIGINT");
  EXPECT_EQ(answer.at("types").at("timestamp"), "TIMESTAMP WITH TIME ZONE");
  EXPECT_EQ(answer.at("types").at("fee"), "DOUBLE");

  // Every time, sequence number and timeline value, as DuckDB decodes them from the encodings
  // the recorders chose: the keys as differences, the timeline's values split by byte plane.
  std::int64_t order_times = 0;
  std::uint64_t seqs = 0;
  for (std::size_t r = 0; r < t.rows; ++r) {
    order_times += std::get<std::vector<std::int64_t>>(t.find("timestamp")->values)[r];
    seqs += std::get<std::vector<std::uint64_t>>(t.find("seq")->values)[r];
  }
  // Integer sums have no rounding, so they are compared exactly. With 13,715 rows numbered from 0,
  // the seq sum is 94,043,755; one lost or wrongly decoded row would move it.
  EXPECT_EQ(answer.at("orders_sums"), nlohmann::json::array({order_times, seqs, t.rows}));
  auto times = read_broker_timeline_timestamps(*described, 0, described->rows);
  ASSERT_TRUE(times);
  auto values = read_broker_timeline_values(*described, 0, described->rows, {"free", "liabilities"});
  ASSERT_TRUE(values);
  // The checks below use positions 0 to 3: time sum, free sum, liabilities sum and row count.
  ASSERT_EQ(answer.at("timeline_sums").size(), 4u);
  // The type of the starting value sets the type of the sum, so this adds in 64 bits. The times 0
  // to 11,999 ms add up to 71,994,000.
  EXPECT_EQ(answer.at("timeline_sums")[0], std::accumulate(times->begin(), times->end(), std::int64_t{0}));
  EXPECT_NEAR(std::strtod(answer.at("timeline_sums")[1].get<std::string>().c_str(), nullptr),
              std::accumulate((*values)[0].begin(), (*values)[0].end(), 0.0), 1e-6);
  EXPECT_NEAR(std::strtod(answer.at("timeline_sums")[2].get<std::string>().c_str(), nullptr),
              std::accumulate((*values)[1].begin(), (*values)[1].end(), 0.0), 1e-6);
  EXPECT_EQ(answer.at("timeline_sums")[3], described->rows);
  // Looks for the encoding anywhere in the column's list, because one Parquet column can use
  // several, such as a plain dictionary page beside dictionary-coded data pages.
  const auto uses = [](const nlohmann::json& encodings, const std::string& column, const std::string& encoding) {
    const auto& used = encodings.at(column);
    return std::find(used.begin(), used.end(), encoding) != used.end();
  };
  const auto& orders_encodings = answer.at("orders_encodings");
  EXPECT_TRUE(uses(orders_encodings, "seq", "DELTA_BINARY_PACKED")) << orders_encodings.dump();
  EXPECT_TRUE(uses(orders_encodings, "timestamp", "DELTA_BINARY_PACKED")) << orders_encodings.dump();
  EXPECT_TRUE(uses(orders_encodings, "ticker", "RLE_DICTIONARY")) << orders_encodings.dump();
  EXPECT_TRUE(uses(orders_encodings, "fee", "PLAIN")) << orders_encodings.dump();
  const auto& timeline_encodings = answer.at("timeline_encodings");
  EXPECT_TRUE(uses(timeline_encodings, "timestamp", "DELTA_BINARY_PACKED")) << timeline_encodings.dump();
  for (const char* column : {"free", "frozen", "total", "percent", "liabilities", "margin_level"}) {
    EXPECT_TRUE(uses(timeline_encodings, column, "BYTE_STREAM_SPLIT")) << column << " " << timeline_encodings.dump();
  }
}

}  // namespace
}  // namespace qv::engine::core::journal
