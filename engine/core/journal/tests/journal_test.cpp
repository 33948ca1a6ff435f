// The three journals of an algorithm instance: parts of 10,000 rows while the run goes on,
// sequence numbers across pauses, the merge at the end, and the exact layouts that other tools
// read.
#include "quarvelline/engine/core/journal/algorithm_journal.h"

// Asio through the async layer first (see asio.h).
#include "quarvelline/base/async/asio.h"

#include <boost/asio/co_spawn.hpp>

#include <cmath>
#include <future>
#include <optional>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "journal_frames.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using testing::Driver;
using testing::id;
using testing::kAlgo;
using testing::kRun;
using testing::kRunner;
using testing::LogCapture;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Each id repeats its own digit, so an id that lands in the wrong column fails a comparison
// instead of matching by chance.
const Uuid kOrder = id("44444444-4444-4444-8444-444444444444");
const Uuid kParent = id("55555555-5555-4555-8555-555555555555");
const Uuid kTicker = id("66666666-6666-4666-8666-666666666666");
const Uuid kQuote = id("77777777-7777-4777-8777-777777777777");

// The ids that the expected log lines below begin with, in the order runner, run, algorithm.
const std::string kLabel = kRunner.to_string() + "/" + kRun.to_string() + "/" + kAlgo.to_string();

// Builds the plain event most tests record: a market buy of 2.0, submitted and unfilled. Only the
// time varies. The optional fields stay unset, which gives nulls in the file, and seq is left for
// the journal to number.
OrderEvent market_submitted(std::int64_t ms) {
  OrderEvent e;
  e.timestamp = testing::at_ms(ms);
  e.algorithm = kAlgo;
  e.order_id = kOrder;
  e.status = sdk::quant::OrderStatus::pending;
  e.cause = Cause::submitted;
  e.ticker = kTicker;
  e.side = sdk::quant::OrderSide::buy;
  e.order_type = sdk::quant::OrderType::market();
  e.quantity = 2.0;
  e.filled_quantity = 0.0;
  e.remaining_quantity = 2.0;
  e.leverage = 1.0;
  // Infinity is a real value of this column, not a missing one; the layout test checks that it
  // comes back from the file as infinity.
  e.margin_level = std::numeric_limits<double>::infinity();
  return e;
}

// Spells out the folder on its own, so comparing against it also checks where the journals place
// their files.
fs::path run_dir(const ScratchDir& dir) {
  return dir.path() / "runners" / kRunner.to_string() / kRun.to_string();
}

// Reads the sequence numbers of one file through the columnar reader. A file that cannot be opened
// or read is reported and gives an empty list, so a caller expecting rows fails too.
std::vector<std::uint64_t> seqs(const fs::path& file) {
  auto opened = columnar::ParquetFile::open(qv::files::real_file_system(), file);
  EXPECT_TRUE(opened) << file;
  if (!opened) return {};
  // A row range is a first row and a count, not a first and a last row.
  auto values = opened->read_uint64s("seq", {0, opened->row_count()});
  EXPECT_TRUE(values);
  return values ? *values : std::vector<std::uint64_t>{};
}

// Reads a whole file unchanged. A missing file gives an empty string, so two missing files would
// compare as equal; callers check for content before they rely on equality.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The upper end is left out: iota(10'000, 12'000) holds 2,000 numbers, the last being 11,999.
std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Records 25,000 rows with two part sizes. Parts of 10,000 give two full parts while recording and
// 5,000 rows left for the end; parts of 6,000 give four and 1,000 left.
TEST(JournalWriterTest, WritesFullPartsWhileRunningAndMergesThemAtTheEnd) {
  struct Case {
    std::size_t part_rows;
    std::uint64_t parts_written_along;  // full parts started while recording
    // Each range is a first row and a count, so {20'000, 5'000} is the short last part.
    std::vector<columnar::RowRange> row_groups;
  };
  const std::vector<Case> cases = {
      {kPartRows, 2, {{0, 10'000}, {10'000, 10'000}, {20'000, 5'000}}},
      {AlgorithmJournal::kFewestPartRows * 3,
       4,
       {{0, 6'000}, {6'000, 6'000}, {12'000, 6'000}, {18'000, 6'000}, {24'000, 1'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part_rows);
    ScratchDir dir;
    Driver driver;
    LogCapture log;
    auto journal =
        AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system(), c.part_rows);
    for (int i = 0; i < 25'000; ++i) journal.orders.record(market_submitted(i));
    // Numbers start at 0, so the number of the next part is also how many parts have been handed
    // over. The rows still in memory do not count until finish.
    EXPECT_EQ(journal.orders.next_part(), c.parts_written_along);

    auto paths = driver.run(journal.finish());
    ASSERT_TRUE(paths) << paths.error().message();
    const fs::path orders = run_dir(dir) / (kAlgo.to_string() + ".orders.parquet");
    EXPECT_EQ(paths->orders, orders);
    // The merge must keep the parts in order: any swap, gap or repeat at a part's border would
    // break this run of numbers.
    EXPECT_EQ(seqs(orders), iota(0, 25'000));
    auto file = columnar::ParquetFile::open(qv::files::real_file_system(), orders);
    ASSERT_TRUE(file);
    // Written along the run: a row group for each part.
    EXPECT_EQ(file->row_groups(), c.row_groups);
    // The merged file stands alone: its parts are gone, and the decisions and account journals,
    // which recorded nothing, left no file behind.
    EXPECT_EQ(testing::entries(run_dir(dir)), (std::vector<std::string>{kAlgo.to_string() + ".orders.parquet"}));
    // The count includes the short part written by finish, so it is one more than the parts handed
    // over while recording: 3 and 5 in the two cases.
    EXPECT_EQ(log.count("JOURNAL", log::Level::info,
                        kLabel + ": Merging " + std::to_string(c.row_groups.size()) + " orders journal chunk(s) into " +
                            orders.string()),
              1U);
    EXPECT_EQ(log.count("JOURNAL", log::Level::info, kLabel + ": decisions journal recorded no rows; nothing to write."),
              1U);
    EXPECT_EQ(log.count("JOURNAL", log::Level::info, kLabel + ": account journal recorded no rows; nothing to write."),
              1U);
  }
}

// Runs `body` as the end of a backtest runs: on the thread of a job of the compute arena,
// which runs the run's coroutines.
template <class T>
T run_in_arena(compute::ComputeArena& arena, boost::asio::awaitable<T> body) {
  // Both locals are used by reference from the arena's thread. The wait below is what keeps them
  // alive until the job has finished with them.
  std::optional<T> out;
  std::promise<void> done;
  arena.enqueue([&] {
    // The context lives inside the job, so the coroutine is resumed on the arena's thread and not
    // on the caller's.
    boost::asio::io_context io;
    // An exception leaves `out` empty, which the caller's check then reports as a failure.
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr thrown, T value) {
      if (!thrown) out.emplace(std::move(value));
    });
    // Returns once the coroutine and its completion handler are done, so the promise must be set
    // after it and not before.
    io.run();
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// The last part, which the end of the run waits for, is encoded in pieces of its columns on
// the free workers of the compute arena that the run's thread works for: the journal file is
// still, to the byte, the file that one encoding of each part's rows makes (a row group per
// part), with an arena of several workers or of one, with no arena, and with a last part too
// small to share out.
TEST(JournalWriterTest, TheLastPartEncodedInPiecesGivesTheFileOfOneEncodingPerPart) {
  struct Case {
    std::size_t workers;  // 0: no arena
    std::uint64_t rows;
  };
  // With parts of 10,000 rows, 24,800 leave a last part of 4,800 and 20,300 leave one of only 300,
  // the case too small to share out.
  for (const Case c : {Case{4, 24'800}, Case{1, 24'800}, Case{0, 24'800}, Case{4, 20'300}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.rows << " rows");
    ScratchDir dir;
    Driver driver;
    auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
    std::vector<OrderEvent> events;
    for (std::uint64_t i = 0; i < c.rows; ++i) {
      OrderEvent e = market_submitted(static_cast<std::int64_t>(i) * 60'000);
      // The expected file is built straight from these events, with no journal to number them, so
      // they need the numbers the journal will give: 0 upwards.
      e.seq = i;
      // The values repeat every 97 rows, while the parent and the fill price are present in every
      // third and every fifth row only. The pieces therefore have to get nulls and varied values
      // right, not just constant columns.
      e.quantity = 0.001 * static_cast<double>(i % 97);
      if (i % 3 == 0) e.parent_id = kParent;
      if (i % 5 == 0) e.fill_price = 40'000.0 + static_cast<double>(i);
      events.push_back(e);
      journal.orders.record(e);
    }
    std::shared_ptr<compute::ComputeArena> arena = c.workers == 0 ? nullptr : compute::ComputeArena::create(c.workers);
    // Only run_in_arena puts finish on a thread of the arena. The driver's run covers the case
    // with no arena to share work with.
    auto paths = arena ? run_in_arena(*arena, journal.finish()) : driver.run(journal.finish());
    ASSERT_TRUE(paths) << paths.error().message();

    // These options have to agree with those of the journal's final file, since a different row
    // group limit would change the bytes without any row being wrong.
    columnar::WriterOptions options;
    options.file_system = &files::real_file_system();
    options.max_row_group_rows = kFinalRowGroupRows;
    // One row is enough to get the schema, as the layout of the columns does not depend on the
    // rows.
    const detail::Frame first = detail::orders_frame(std::span<const OrderEvent>(events).first(1));
    auto expected = columnar::ParquetWriter::create(dir.path() / "expected.parquet", first.schema(), options);
    ASSERT_TRUE(expected);
    // Cuts the events where the journal cuts its parts. For 24,800 rows the parts start at 0,
    // 10,000 and 20,000, and the minimum keeps the last at 4,800.
    for (std::size_t from = 0; from < events.size(); from += kPartRows) {
      const auto part = std::span<const OrderEvent>(events).subspan(from, std::min(kPartRows, events.size() - from));
      const detail::Frame frame = detail::orders_frame(part);
      // One call per part ends the row group at the part's border; passing all rows at once would
      // put the borders elsewhere.
      ASSERT_TRUE(expected->write_row_groups(frame.columns()));
    }
    // The Parquet footer is written at the close, so the bytes can be compared only after it.
    ASSERT_TRUE(expected->close());
    const std::string written = bytes_of(paths->orders);
    // Guards the comparison that follows, which two empty strings would pass.
    EXPECT_GT(written.size(), 1'000U);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binary files.
    EXPECT_TRUE(written == bytes_of(dir.path() / "expected.parquet"));
    EXPECT_EQ(seqs(paths->orders), iota(0, c.rows));
  }
}

// A run of many instances writes smaller journal parts: ten instances or fewer keep the usual
// rows, more share ten parts' rows, down to a floor.
// The journals of a run's instances share the buffers of their parts: a buffer one of them
// wrote a part from is filled by another next. Each journal file is still, to the byte, the
// file a journal with buffers of its own writes of the same rows.
TEST(JournalWriterTest, JournalsThatShareTheirBuffersEachWriteTheirOwnRows) {
  // A second instance of the same run: its files share the folder with those of kAlgo and differ
  // in name.
  const Uuid other = id("88888888-8888-4888-8888-888888888888");
  // The smallest parts make buffers change hands often: 5,000 rows fill two parts of 2,000 and
  // 7,000 rows fill three, each leaving 1,000 for the end.
  constexpr std::size_t kRows = AlgorithmJournal::kFewestPartRows;
  // Every row carries its own instance's id, so a row left in a shared buffer by the other journal
  // would change the bytes.
  const auto order_at = [](const Uuid& algorithm, std::int64_t ms) {
    OrderEvent e = market_submitted(ms);
    e.algorithm = algorithm;
    return e;
  };
  struct Written {
    std::string first;
    std::string second;
  };
  // Instance kAlgo records 5,000 orders' events and `other` 7,000, one after the other's.
  const auto write = [&](bool shared) {
    ScratchDir dir;
    Driver driver;
    // The shared buffers are made for the same number of rows as the parts of both journals. A
    // null pointer leaves each journal with buffers of its own, the reference case.
    const auto buffers = shared ? std::make_shared<JournalBuffers>(kRows) : nullptr;
    auto first = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system(),
                                        kRows, buffers);
    auto second = AlgorithmJournal::open(dir.path(), kRunner, kRun, other, {}, driver.pool(), files::real_file_system(),
                                         kRows, buffers);
    // The two journals take turns, so both are filling and handing over parts during the same
    // stretch. The first stops at 5,000 while the second goes on.
    for (int i = 0; i < 7'000; ++i) {
      if (i < 5'000) first.orders.record(order_at(kAlgo, i));
      // Times from 1,000,000 ms upwards keep these rows apart from the first journal's, which end
      // at 4,999 ms.
      second.orders.record(order_at(other, 1'000'000 + i));
    }
    auto a = driver.run(first.finish());
    auto b = driver.run(second.finish());
    EXPECT_TRUE(a && b);
    // A failed run gives empty strings, which the checks on `alone` below turn into a failure.
    if (!a || !b) return Written{};
    EXPECT_EQ(seqs(a->orders), iota(0, 5'000));
    EXPECT_EQ(seqs(b->orders), iota(0, 7'000));
    return Written{bytes_of(a->orders), bytes_of(b->orders)};
  };
  const Written alone = write(false);
  const Written shared = write(true);
  // Without these two checks, a failure in both runs would compare empty with empty and pass.
  ASSERT_FALSE(alone.first.empty());
  ASSERT_FALSE(alone.second.empty());
  EXPECT_TRUE(shared.first == alone.first);
  EXPECT_TRUE(shared.second == alone.second);
}

TEST(JournalWriterTest, TheRowsOfAPartShrinkWithTheInstancesOfARun) {
  struct Case {
    std::size_t instances;
    std::size_t rows;
  };
  // Ten parts' rows, 100,000, are shared out: 16 instances get 6,250 each and 40 get 2,500. At 100
  // the share would be 1,000, so the floor of 2,000 applies. Zero instances must give the usual
  // rows, not a division by zero.
  for (const Case c : {Case{0, kPartRows}, Case{1, kPartRows}, Case{10, kPartRows}, Case{16, 6'250}, Case{40, 2'500},
                       Case{100, AlgorithmJournal::kFewestPartRows}, Case{10'000, AlgorithmJournal::kFewestPartRows}}) {
    SCOPED_TRACE(c.instances);
    EXPECT_EQ(AlgorithmJournal::part_rows_for(c.instances), c.rows);
  }
}

// A run of a fixed length writes parts sized to it: a short run's recordings that fill a row a
// step write parts of a sixteenth of its steps, its journals a quarter of that, each down to a
// floor; a run of 160,000 steps or more, or one of no fixed end (a live run), the usual rows.
TEST(JournalWriterTest, TheRowsOfAPartFollowTheStepsOfAShortRun) {
  struct Case {
    std::optional<std::uint64_t> steps;
    std::size_t step_rows;
    std::size_t journal_rows;
  };
  // 44,640 steps give 44,640 / 16 = 2,790 rows, and a quarter of that, 697.5, is cut to 697. At
  // 159,999 the results are 9,999 and 2,499; one step more and the journals jump to the full
  // 10,000 instead of 2,500. No step count means no fixed end, whereas 0 steps is the shortest run
  // and gets the floors.
  for (const Case c : {Case{std::nullopt, kPartRows, kPartRows}, Case{0, kFewestPartRows, kFewestJournalPartRows},
                       Case{10'080, kFewestPartRows, kFewestJournalPartRows}, Case{44'640, 2'790, 697},
                       Case{159'999, 9'999, 2'499}, Case{160'000, kPartRows, kPartRows},
                       Case{525'600, kPartRows, kPartRows}}) {
    SCOPED_TRACE(c.steps.value_or(0));
    EXPECT_EQ(part_rows_for_steps(c.steps), c.step_rows);
    EXPECT_EQ(journal_part_rows_for_steps(c.steps), c.journal_rows);
  }
}

// Follows one run through two pauses and an end, each stage with a journal object of its own, so
// what carries over is the files in the folder and the sequences handed on.
TEST(JournalWriterTest, APauseParksThePartsAndTheResumedRunContinuesNumbersAndSequence) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const fs::path orders = run_dir(dir) / (kAlgo.to_string() + ".orders.parquet");
  {
    auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
    // Part 0 is handed over at 10,000 rows while recording; the other 2,000 become part 1 only
    // when the journal is parked.
    for (int i = 0; i < 12'000; ++i) journal.orders.record(market_submitted(i));
    journal.decisions.record(DecisionRecord::from_action(sdk::quant::Action::cancel_order(kAlgo, kOrder), testing::at_ms(5)));
    auto sequences = driver.run(journal.park());
    ASSERT_TRUE(sequences) << sequences.error().message();
    // The order is decisions, orders, account. Each number is the next one to use, which is also
    // the count of rows recorded so far.
    EXPECT_EQ(*sequences, (JournalSequences{1, 12'000, 0}));
  }
  EXPECT_EQ(log.count("JOURNAL", log::Level::info, kLabel + ": orders journal parked at seq 12000."), 1U);
  EXPECT_EQ(seqs(part_file_path(orders, 0)), iota(0, 10'000));
  EXPECT_EQ(seqs(part_file_path(orders, 1)), iota(10'000, 12'000));

  // Only sequence numbers are passed in. The part number has to follow from the parts already in
  // the folder, as starting again at 0 would overwrite them.
  auto resumed = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {1, 12'000, 0}, driver.pool(), files::real_file_system());
  for (int i = 0; i < 500; ++i) resumed.orders.record(market_submitted(20'000 + i));
  resumed.orders.flush_part();
  // The 500 rows went out as part 2, so the next is 3.
  EXPECT_EQ(resumed.orders.next_part(), 3U);
  auto drained = driver.run(resumed.park());
  ASSERT_TRUE(drained);
  EXPECT_EQ(seqs(part_file_path(orders, 2)), iota(12'000, 12'500));

  // Records nothing itself, so this finish has only the three parts of the earlier stages to
  // merge.
  auto final_run = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, *drained, driver.pool(), files::real_file_system());
  auto paths = driver.run(final_run.finish());
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(seqs(orders), iota(0, 12'500));
  EXPECT_EQ(seqs(paths->decisions), (std::vector<std::uint64_t>{0}));
  // The path of the account journal is returned even though nothing was recorded, so a returned
  // path does not mean that the file exists.
  EXPECT_FALSE(fs::exists(paths->account));
}

// At a checkpoint of its run a journal seals the rows it holds that no part or seal file holds
// yet; a seal file goes once a part holds its rows (after the writes started by then have
// ended), at the end of the run with the parts, or at a pause, whose parts hold every row.
TEST(JournalWriterTest, SealFilesHoldTheRowsSinceTheLastPartUntilAPartHoldsThem) {
  ScratchDir dir;
  Driver driver;
  const fs::path orders = run_dir(dir) / (kAlgo.to_string() + ".orders.parquet");
  // Parts of 100 rows, so that part 0 fills up in the middle of the test.
  JournalWriter<OrderEvent> writer(kLabel, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), 0, driver.pool(),
                                   PartWrites::kDefaultInFlight, files::real_file_system(), 100);
  // A seal file is named after the part its rows will belong to and the position of its first row
  // within that part.
  const auto sealed_at = [&](std::uint64_t part, std::uint64_t offset) { return seal_file_path(orders, part, offset); };
  for (int i = 0; i < 30; ++i) writer.record(market_submitted(i));
  writer.seal();
  for (int i = 30; i < 50; ++i) writer.record(market_submitted(i));
  // Only the 20 rows since the last seal are written, so this file starts at offset 30 of part 0
  // and does not repeat the first 30.
  writer.seal();
  writer.seal();  // nothing new to seal
  // The writes go on in the background, so the files can be read only after this wait.
  EXPECT_TRUE(writer.series().watch().wait());
  EXPECT_EQ(seqs(sealed_at(0, 0)), iota(0, 30));
  EXPECT_EQ(seqs(sealed_at(0, 30)), iota(30, 50));
  EXPECT_EQ(writer.rows_recorded(), 50U);
  EXPECT_TRUE(writer.series().take_superseded_seals().empty());  // part 0 is still being filled

  // The first 50 of these rows complete part 0 and the last 10 start part 1.
  for (int i = 50; i < 110; ++i) writer.record(market_submitted(i));  // part 0 handed over at 100
  EXPECT_EQ(writer.rows_recorded(), 110U);
  writer.seal();
  // Taken after the seal, so that it covers both the write of part 0 and the new seal file.
  const journal::WriteWatch watch = writer.series().watch();
  EXPECT_TRUE(watch.wait());
  EXPECT_EQ(seqs(part_file_path(orders, 0)), iota(0, 100));
  // Offsets count within a part, so the first seal of part 1 is back at 0 although its rows are
  // numbered from 100.
  EXPECT_EQ(seqs(sealed_at(1, 0)), iota(100, 110));
  // Part 0 now holds all the rows of its two seals, so they are handed to the caller for removal.
  // The seal of part 1 is still needed and is not among them.
  EXPECT_EQ(writer.series().take_superseded_seals(), (std::vector<fs::path>{sealed_at(0, 0), sealed_at(0, 30)}));

  // The last 10 rows are in a seal file and still in memory; the merged file must hold them once.
  auto path = driver.run(writer.finish());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(seqs(orders), iota(0, 110));
  // The part-0 seals were the checkpoint's to remove; the end removed its own.
  EXPECT_EQ(testing::entries(run_dir(dir)),
            (std::vector<std::string>{kAlgo.to_string() + ".orders.parquet",
                                      sealed_at(0, 0).filename().string(), sealed_at(0, 30).filename().string()}));

  // A fresh folder for the pause, so that the two seals left over above do not appear in its
  // listing.
  ScratchDir paused_dir;
  const fs::path paused = run_dir(paused_dir) / (kAlgo.to_string() + ".orders.parquet");
  {
    JournalWriter<OrderEvent> parked(kLabel, algorithm_file_path(paused_dir.path(), kRunner, kRun, kAlgo), 0,
                                     driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system(), 100);
    for (int i = 0; i < 5; ++i) parked.record(market_submitted(i));
    parked.seal();
    // The 5 rows are sealed already, yet parking still writes them as part 0. Only then can the
    // seal file go, which leaves the part alone in the folder.
    ASSERT_TRUE(driver.run(parked.park()));
  }
  EXPECT_EQ(testing::entries(run_dir(paused_dir)),
            (std::vector<std::string>{part_file_path(paused, 0).filename().string()}));
  EXPECT_EQ(seqs(part_file_path(paused, 0)), iota(0, 5));
}

// A finish that finds a merged file already in place must add to it, keeping the old rows ahead of
// the new ones, and must not replace it.
TEST(JournalWriterTest, RowsRecordedAfterTheFinalFileExistsAreMergedIntoIt) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const fs::path orders = run_dir(dir) / (kAlgo.to_string() + ".orders.parquet");
  {
    JournalWriter<OrderEvent> first(kLabel, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), 0, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
    for (int i = 0; i < 3; ++i) first.record(market_submitted(i));
    ASSERT_TRUE(driver.run(first.finish()));
  }
  // Starts at 3, the number after the rows already merged, so that the joined file counts on
  // without a repeat.
  JournalWriter<OrderEvent> late(kLabel, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), 3, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  for (int i = 0; i < 2; ++i) late.record(market_submitted(10 + i));
  auto path = driver.run(late.finish());
  ASSERT_TRUE(path) << path.error().message();
  // Three rows from the existing file come first, then the two late ones, numbered 3 and 4.
  EXPECT_EQ(seqs(orders), iota(0, 5));
  EXPECT_EQ(testing::entries(run_dir(dir)), (std::vector<std::string>{kAlgo.to_string() + ".orders.parquet"}));
  EXPECT_EQ(log.count("JOURNAL", log::Level::warn, "orders journal was already merged into " + orders.string()), 1U);

  // A final file with nothing new beside it is left as it is.
  JournalWriter<OrderEvent> idle(kLabel, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), 5, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  // With no rows and no parts there is nothing to merge, and finish still succeeds.
  ASSERT_TRUE(driver.run(idle.finish()));
  EXPECT_EQ(seqs(orders), iota(0, 5));
}

// Part writes run in the background, so their failure has to be kept and returned by finish, which
// must then not merge.
TEST(JournalWriterTest, AFailedPartWriteFailsTheFinishAndMergesNothing) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  // A regular file takes the name of the folder the journals go into, so creating the folders
  // below it fails.
  std::ofstream(dir / "runners") << "a file where the runners folder should be";
  auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
  // One default event is enough: a journal without rows writes nothing and would never meet the
  // error.
  journal.account.record(AccountEvent{});
  auto paths = driver.run(journal.finish());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), RecordingError::Kind::IoError);
  EXPECT_TRUE(paths.error().message().starts_with("IO Error: Failed to create ")) << paths.error().message();
  EXPECT_EQ(log.count("JOURNAL", log::Level::error, kLabel + ": Error saving account journal chunk: IO Error: "), 1U);
}

// The JSON pyarrow gives for one column: name, Arrow type, nullability, physical and logical type.
struct Layout {
  const char* name;
  const char* arrow;
  bool nullable;
  const char* physical;
  // The text pyarrow prints for the logical type; columns of plain doubles have none and read
  // "None".
  const char* logical;
};

constexpr const char* kMs = "Timestamp(isAdjustedToUTC=true, timeUnit=milliseconds, is_from_converted_type=false, force_set_converted_type=false)";
// The tables below take only the logical type's text from here and spell out the other fields of
// their seq rows.
constexpr Layout kU64{"", "uint64", false, "INT64", "Int(bitWidth=64, isSigned=false)"};

// Compares the columns by position, so their order is part of the layout that other tools can rely
// on. Each column must also be ZSTD only and carry the expected statistics.
void expect_layout(const nlohmann::json& described, std::span<const Layout> want) {
  const auto& columns = described.at("columns");
  // Must stop here on a mismatch, as the loop indexes both lists by the same number. It leaves
  // only this function, and the calling test goes on.
  ASSERT_EQ(columns.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(columns[i].at("name"), want[i].name);
    EXPECT_EQ(columns[i].at("arrow"), want[i].arrow);
    EXPECT_EQ(columns[i].at("nullable"), want[i].nullable);
    EXPECT_EQ(columns[i].at("physical"), want[i].physical);
    EXPECT_EQ(columns[i].at("logical"), want[i].logical);
    EXPECT_EQ(columns[i].at("codecs"), nlohmann::json::array({"ZSTD"}));
    // Minimum, maximum and null count (an all-null chunk has no minimum), no distinct count.
    const auto& stats = columns[i].at("stats");
    ASSERT_EQ(stats.size(), described.at("row_groups").size());
    for (std::size_t g = 0; g < stats.size(); ++g) {
      // Each statistics entry is a flag for minimum and maximum, the null count, and a flag for a
      // distinct count. A null count equal to the row group's rows means that no value is left to
      // take a minimum from.
      const bool all_null = stats[g][1] == described.at("row_groups")[g];
      // The null count is taken from the file itself, so what this checks is the two flags around
      // it.
      EXPECT_EQ(stats[g], nlohmann::json::array({!all_null, stats[g][1], false}));
    }
  }
  EXPECT_EQ(described.at("key_value_metadata"), false);
}

// Finds a column by name and returns a copy. A missing one is recorded as a failure and gives a
// null value, on which a later at() throws and ends the test.
nlohmann::json column(const nlohmann::json& described, std::string_view name) {
  for (const auto& c : described.at("columns")) {
    if (c.at("name") == name) return c;
  }
  ADD_FAILURE() << "no column " << name;
  return {};
}

TEST(JournalLayoutTest, OrdersJournalHasItsTwentySevenColumnsAsPyarrowReadsThem) {
  ScratchDir dir;
  Driver driver;
  auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
  OrderEvent submitted = market_submitted(0);
  // Carries nanoseconds below the millisecond, so the file must show 1704067200123 with the
  // remaining 456,789 ns dropped.
  submitted.timestamp = sdk::quant::Instant(std::chrono::nanoseconds(1'704'067'200'123'456'789LL));
  // Sets every one of the twelve nullable columns, while the submitted event leaves them unset.
  // Each such column therefore holds one null and one value.
  OrderEvent fill = market_submitted(1);
  fill.status = sdk::quant::OrderStatus::partially_filled;
  fill.cause = Cause::traded;
  // The trigger price is the first argument and the limit price the second, matching the two
  // fields set below.
  fill.order_type = sdk::quant::OrderType::stop_limit(99.5, 100.25);
  fill.limit_price = 100.25;
  fill.trigger_price = 99.5;
  fill.parent_id = kParent;
  fill.oco_group = kParent;
  fill.time_in_force = sdk::quant::TimeInForce::Kind::GoodTillDate;
  // One nanosecond short of the next millisecond: the expected 1704067260000 shows that the time
  // is cut, since rounding would give 1704067260001.
  fill.deadline = sdk::quant::Instant(std::chrono::nanoseconds(1'704'067'260'000'999'999LL));
  fill.fill_price = 100.0;
  fill.fill_quantity = 0.5;
  fill.fee = 0.05;
  fill.fee_asset = kQuote;
  fill.liquidity = Liquidity::maker;
  fill.filled_quantity = 0.5;
  // Consistent with the order's quantity of 2.0 less the 0.5 filled.
  fill.remaining_quantity = 1.5;
  fill.collateral_asset = kQuote;
  fill.collateral_delta = -50.0;
  fill.leverage = 3.0;
  fill.margin_level = 2.5;
  journal.orders.record(submitted);
  journal.orders.record(fill);
  auto paths = driver.run(journal.finish());
  ASSERT_TRUE(paths) << paths.error().message();

  const auto d = testing::describe(paths->orders);
  const Layout want[] = {
      {"seq", "uint64", false, "INT64", kU64.logical},
      {"timestamp", "timestamp[ms, tz=UTC]", false, "INT64", kMs},
      {"algorithm", "string", false, "BYTE_ARRAY", "String"},
      {"order_id", "string", false, "BYTE_ARRAY", "String"},
      {"parent_id", "string", true, "BYTE_ARRAY", "String"},
      {"oco_group", "string", true, "BYTE_ARRAY", "String"},
      {"status", "string", false, "BYTE_ARRAY", "String"},
      {"cause", "string", false, "BYTE_ARRAY", "String"},
      {"ticker", "string", false, "BYTE_ARRAY", "String"},
      {"side", "string", false, "BYTE_ARRAY", "String"},
      {"order_type", "string", false, "BYTE_ARRAY", "String"},
      {"quantity", "double", false, "DOUBLE", "None"},
      {"limit_price", "double", true, "DOUBLE", "None"},
      {"trigger_price", "double", true, "DOUBLE", "None"},
      {"time_in_force", "string", false, "BYTE_ARRAY", "String"},
      {"deadline", "timestamp[ms, tz=UTC]", true, "INT64", kMs},
      {"fill_price", "double", true, "DOUBLE", "None"},
      {"fill_quantity", "double", true, "DOUBLE", "None"},
      {"fee", "double", true, "DOUBLE", "None"},
      {"fee_asset", "string", true, "BYTE_ARRAY", "String"},
      {"liquidity", "string", true, "BYTE_ARRAY", "String"},
      {"filled_quantity", "double", false, "DOUBLE", "None"},
      {"remaining_quantity", "double", false, "DOUBLE", "None"},
      {"collateral_asset", "string", true, "BYTE_ARRAY", "String"},
      {"collateral_delta", "double", true, "DOUBLE", "None"},
      {"leverage", "double", false, "DOUBLE", "None"},
      {"margin_level", "double", false, "DOUBLE", "None"},
  };
  expect_layout(d, want);
  using J = nlohmann::json;
  EXPECT_EQ(column(d, "seq").at("values"), J::array({0, 1}));
  // The second event was recorded at 1 ms, so times are not forced to rise from row to row.
  EXPECT_EQ(column(d, "timestamp").at("values"), J::array({1704067200123LL, 1}));
  EXPECT_EQ(column(d, "algorithm").at("values"), J::array({kAlgo.to_string(), kAlgo.to_string()}));
  EXPECT_EQ(column(d, "parent_id").at("values"), J::array({nullptr, kParent.to_string()}));
  EXPECT_EQ(column(d, "status").at("values"), J::array({"pending", "partially_filled"}));
  EXPECT_EQ(column(d, "cause").at("values"), J::array({"submitted", "traded"}));
  EXPECT_EQ(column(d, "ticker").at("values"), J::array({kTicker.to_string(), kTicker.to_string()}));
  EXPECT_EQ(column(d, "side").at("values"), J::array({"buy", "buy"}));
  EXPECT_EQ(column(d, "order_type").at("values"), J::array({"market", "stop_limit"}));
  // The first event never sets a time in force, so "gtc" is the default of the field.
  EXPECT_EQ(column(d, "time_in_force").at("values"), J::array({"gtc", "gtd"}));
  EXPECT_EQ(column(d, "deadline").at("values"), J::array({nullptr, 1704067260000LL}));
  EXPECT_EQ(column(d, "liquidity").at("values"), J::array({nullptr, "maker"}));
  EXPECT_EQ(column(d, "fee_asset").at("values"), J::array({nullptr, kQuote.to_string()}));
  const auto limit = testing::floats(column(d, "limit_price"));
  // The helper gives NaN for a null, which is how the missing limit price of the market order
  // appears.
  EXPECT_TRUE(std::isnan(limit[0]));
  EXPECT_EQ(limit[1], 100.25);
  EXPECT_EQ(testing::floats(column(d, "trigger_price"))[1], 99.5);
  EXPECT_EQ(testing::floats(column(d, "fee"))[1], 0.05);
  EXPECT_EQ(testing::floats(column(d, "collateral_delta"))[1], -50.0);
  // Infinity has to come back as a number; a null is not allowed in this column.
  EXPECT_EQ(testing::floats(column(d, "margin_level")),
            (std::vector<double>{std::numeric_limits<double>::infinity(), 2.5}));
  EXPECT_EQ(testing::floats(column(d, "remaining_quantity")), (std::vector<double>{2.0, 1.5}));
}

// Records two rows in each journal, one that fills the optional columns which apply to it and one
// that leaves them empty.
TEST(JournalLayoutTest, DecisionsAndAccountJournalsHaveTheirColumnsAsPyarrowReadsThem) {
  ScratchDir dir;
  Driver driver;
  auto journal = AlgorithmJournal::open(dir.path(), kRunner, kRun, kAlgo, {}, driver.pool(), files::real_file_system());
  sdk::quant::Order order;
  order.id = kOrder;
  order.ticker = kTicker;
  order.side = sdk::quant::OrderSide::sell;
  order.order_type = sdk::quant::OrderType::take_profit(120.0);
  order.quantity = 1.5;
  order.time_in_force = sdk::quant::TimeInForce::good_till_date(testing::at_ms(86'400'000));
  journal.decisions.record(DecisionRecord::from_action(sdk::quant::Action::submit_order(kAlgo, order), testing::at_ms(7)));
  // A cancel carries no order details besides the id, so the ticker, side, type, quantity and time
  // in force of this row must be null.
  journal.decisions.record(DecisionRecord::from_action(sdk::quant::Action::cancel_order(kAlgo, kOrder), testing::at_ms(8)));
  AccountEvent borrowed;
  borrowed.timestamp = testing::at_ms(9);
  borrowed.algorithm = kAlgo;
  borrowed.kind = AccountEventKind::borrowed;
  borrowed.asset = kQuote;
  borrowed.amount = 250.0;
  borrowed.order_id = kOrder;
  borrowed.assets = 1000.0;
  borrowed.liabilities = 250.0;
  // Fits the other figures: 1,000 of assets less 250 of liabilities is 750, and 1,000 / 250 gives
  // the margin level of 4.
  borrowed.equity = 750.0;
  borrowed.margin_level = 4.0;
  // This event concerns the account as a whole, so its asset, amount and order id stay unset and
  // become nulls.
  AccountEvent call;
  call.timestamp = testing::at_ms(10);
  call.algorithm = kAlgo;
  call.kind = AccountEventKind::margin_call_cleared;
  call.assets = 1000.0;
  call.margin_level = std::numeric_limits<double>::infinity();
  journal.account.record(borrowed);
  journal.account.record(call);
  auto paths = driver.run(journal.finish());
  ASSERT_TRUE(paths) << paths.error().message();
  using J = nlohmann::json;

  const auto decisions = testing::describe(paths->decisions);
  const Layout want_decisions[] = {
      {"seq", "uint64", false, "INT64", kU64.logical},
      {"timestamp", "timestamp[ms, tz=UTC]", false, "INT64", kMs},
      {"algorithm", "string", false, "BYTE_ARRAY", "String"},
      {"action", "string", false, "BYTE_ARRAY", "String"},
      {"order_id", "string", false, "BYTE_ARRAY", "String"},
      {"parent_id", "string", true, "BYTE_ARRAY", "String"},
      {"oco_group", "string", true, "BYTE_ARRAY", "String"},
      {"ticker", "string", true, "BYTE_ARRAY", "String"},
      {"side", "string", true, "BYTE_ARRAY", "String"},
      {"order_type", "string", true, "BYTE_ARRAY", "String"},
      {"quantity", "double", true, "DOUBLE", "None"},
      {"limit_price", "double", true, "DOUBLE", "None"},
      {"trigger_price", "double", true, "DOUBLE", "None"},
      {"time_in_force", "string", true, "BYTE_ARRAY", "String"},
      {"deadline", "timestamp[ms, tz=UTC]", true, "INT64", kMs},
  };
  expect_layout(decisions, want_decisions);
  EXPECT_EQ(column(decisions, "action").at("values"), J::array({"submit_order", "cancel_order"}));
  EXPECT_EQ(column(decisions, "order_id").at("values"), J::array({kOrder.to_string(), kOrder.to_string()}));
  EXPECT_EQ(column(decisions, "ticker").at("values"), J::array({kTicker.to_string(), nullptr}));
  EXPECT_EQ(column(decisions, "side").at("values"), J::array({"sell", nullptr}));
  EXPECT_EQ(column(decisions, "order_type").at("values"), J::array({"take_profit", nullptr}));
  EXPECT_EQ(column(decisions, "time_in_force").at("values"), J::array({"gtd", nullptr}));
  EXPECT_EQ(column(decisions, "deadline").at("values"), J::array({86'400'000, nullptr}));
  // A take-profit order has a trigger price and no limit price, and the cancel has neither. The
  // column is therefore entirely null, which also takes expect_layout through its case without a
  // minimum.
  EXPECT_EQ(column(decisions, "limit_price").at("values"), J::array({nullptr, nullptr}));
  EXPECT_EQ(testing::floats(column(decisions, "trigger_price"))[0], 120.0);

  const auto account = testing::describe(paths->account);
  const Layout want_account[] = {
      {"seq", "uint64", false, "INT64", kU64.logical},
      {"timestamp", "timestamp[ms, tz=UTC]", false, "INT64", kMs},
      {"algorithm", "string", false, "BYTE_ARRAY", "String"},
      {"kind", "string", false, "BYTE_ARRAY", "String"},
      {"asset", "string", true, "BYTE_ARRAY", "String"},
      {"amount", "double", true, "DOUBLE", "None"},
      {"order_id", "string", true, "BYTE_ARRAY", "String"},
      {"assets", "double", false, "DOUBLE", "None"},
      {"liabilities", "double", false, "DOUBLE", "None"},
      {"equity", "double", false, "DOUBLE", "None"},
      {"margin_level", "double", false, "DOUBLE", "None"},
  };
  expect_layout(account, want_account);
  EXPECT_EQ(column(account, "kind").at("values"), J::array({"borrowed", "margin_call_cleared"}));
  EXPECT_EQ(column(account, "asset").at("values"), J::array({kQuote.to_string(), nullptr}));
  EXPECT_EQ(column(account, "order_id").at("values"), J::array({kOrder.to_string(), nullptr}));
  EXPECT_EQ(testing::floats(column(account, "margin_level")),
            (std::vector<double>{4.0, std::numeric_limits<double>::infinity()}));
}

}  // namespace
}  // namespace qv::engine::core::journal
