// Reads files that pyarrow writes with other choices than ours (codecs, encodings, page
// versions, time units, integer widths, nullable columns) and checks every value against
// what pyarrow says the file holds.
#include "quarvelline/columnar/reader.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

// The compute arena the reads that decode their columns side by side use.
const std::shared_ptr<compute::ComputeArena>& decoding_arena() {
  // The function-local static is built on the first call and lives until the process ends, so the
  // tests that loop over reads share one arena and do not make one for each read.
  static const auto arena = compute::ComputeArena::create(3);
  return arena;
}


using ::testing::HasSubstr;
using testing::ScratchDir;

// The open_time of row 0, in milliseconds. The windows and bounds expected further down are
// written as kBase plus a number of minutes, so they hold only while the fixtures start here.
constexpr std::int64_t kBase = 1'704'067'200'000;

// Runs the fixture script once for the whole suite and gives the tests its files and its manifest,
// a JSON object keyed by file name that holds the row count, the row group count and every
// column's values. A test opens a file by its manifest key, builds requests from that entry with
// requests_of and passes what it read to expect_values. Both are shared by all tests of the suite,
// so a test that changes a file has to work on a copy.
class PyarrowFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // The script writes into the scratch directory, so the directory must exist before this call.
    // The exit code is checked before the manifest is read, and a failure shows the script's own
    // output.
    auto run = testing::run_python("pyarrow_fixtures.py", {dir_->path().string()});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // Parentheses and not braces: with braces nlohmann::json can take the parsed value for the
    // single element of an array.
    manifest_ = new nlohmann::json(nlohmann::json::parse(testing::read_text(dir_->path() / "manifest.json")));
  }
  // Setup that stops at its assertion leaves manifest_ null, and deleting a null pointer does
  // nothing.
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / (name + ".parquet"); }

  // Maps the "as" text of a manifest column to the type to read it as. Any text not listed falls
  // through to float64, so a new kind of column in the manifest needs a branch here.
  static ReadAs read_as(const std::string& text) {
    if (text == "timestamp_ms") return ReadAs::timestamp_ms;
    if (text == "int64") return ReadAs::int64;
    if (text == "utf8") return ReadAs::utf8;
    return ReadAs::float64;
  }

  // Every column of a manifest entry, nulls allowed, and their names in `names`.
  static std::vector<ColumnRequest> requests_of(const nlohmann::json& entry, std::vector<std::string>& names) {
    std::vector<ColumnRequest> requests;
    for (const auto& [column, want] : entry["columns"].items()) {
      // The final true allows nulls. names grows in step with requests, so one index finds a
      // column's request, its name and its place in the result.
      requests.push_back({column, read_as(want["as"].get<std::string>()), true});
      names.push_back(column);
    }
    return requests;
  }

  // Compares rows [first, first + count) of a column read with nulls allowed against the manifest.
  static void expect_values(const ColumnData& got, const nlohmann::json& want, std::size_t first, std::size_t count) {
    // i counts from the start of the data read, first + i from the start of the file. For the
    // range {17, 50}, value 0 is compared with manifest row 17 and value 49 with row 66.
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(first + i);
      const auto& w = want[first + i];
      // A fatal assertion here leaves only this function, so the calling test goes on with its
      // next column or range.
      ASSERT_EQ(got.is_valid(i), !w.is_null());
      // What lies in the slot of a null is not compared here.
      if (w.is_null()) continue;
      // The branch follows the type the reader delivered, not the one asked for. read_as never
      // asks for uint64, so that alternative has no branch.
      if (const auto* v = std::get_if<std::vector<std::int64_t>>(&got.values)) {
        EXPECT_EQ((*v)[i], w.get<std::int64_t>());
      } else if (const auto* d = std::get_if<std::vector<double>>(&got.values)) {
        // The manifest holds floats as text, which strtod turns back into doubles. The comparison
        // is exact, with no tolerance, because a reader must return the stored value and not one
        // near it.
        EXPECT_EQ((*d)[i], std::strtod(w.get<std::string>().c_str(), nullptr));
      } else if (const auto* s = std::get_if<StringColumn>(&got.values)) {
        EXPECT_EQ(s->at(i), w.get<std::string>());
      }
    }
  }

  // Static because gtest makes a new fixture object for each test, while the files and the
  // manifest are made once. The class owns both from SetUpTestSuite to TearDownTestSuite.
  static ScratchDir* dir_;
  static nlohmann::json* manifest_;
};

ScratchDir* PyarrowFiles::dir_ = nullptr;
nlohmann::json* PyarrowFiles::manifest_ = nullptr;

TEST_F(PyarrowFiles, ReadsEveryVariantWholeAndInRanges) {
  // Without a lower bound, a manifest that came out empty or short would let the loop below pass
  // while checking little or nothing.
  ASSERT_GE(manifest_->size(), 19U);
  for (const auto& [name, entry] : manifest_->items()) {
    SCOPED_TRACE(name);
    auto opened = ParquetFile::open(qv::files::real_file_system(), file(name));
    ASSERT_TRUE(opened) << opened.error().message();
    const auto rows = entry["rows"].get<std::uint64_t>();
    EXPECT_EQ(opened->row_count(), rows);
    EXPECT_EQ(opened->row_groups().size(), entry["row_groups"].get<std::size_t>());

    std::vector<std::string> names;
    const std::vector<ColumnRequest> requests = requests_of(entry, names);
    // A range that starts inside one row group and ends inside another.
    const RowRange ranges[] = {{0, rows}, {17, 50}, {rows - 1, 1}, {45, 0}};
    // Each range is a first row and a count: the whole file, rows 17..66, the last row alone, and
    // no rows at all. The empty range must still be read without an error, and expect_values then
    // has nothing to compare.
    for (const auto range : ranges) {
      SCOPED_TRACE(range.first);
      // Every range is read with the arena and without one, and both must give the same values.
      // The cast gives both list elements one type, which the loop needs to deduce the type of the
      // list.
      for (compute::ComputeArena* arena : {decoding_arena().get(), static_cast<compute::ComputeArena*>(nullptr)}) {
        auto read = opened->read(range, requests, arena);
        ASSERT_TRUE(read) << read.error().message();
        // Results come in the order of the requests, so c picks the same column in *read and in
        // names.
        for (std::size_t c = 0; c < names.size(); ++c) {
          SCOPED_TRACE(names[c]);
          expect_values((*read)[c], entry["columns"][names[c]]["values"], range.first, range.count);
        }
      }
    }
    // Trade counts read as any integer or float; every file here holds them without nulls.
    auto trades = opened->read_uint64s("number_of_trades", {0, rows});
    ASSERT_TRUE(trades) << trades.error().message();
    // The range starts at row 0, so index 33 is also row 33 of the file.
    EXPECT_EQ((*trades)[33], 99U);
    auto as_double = opened->read_doubles("number_of_trades", {0, rows});
    ASSERT_TRUE(as_double) << as_double.error().message();
    EXPECT_EQ((*as_double)[33], 99.0);
  }
}

// Runs a table of reads that refuse nulls and compares the error text of each. The texts are part
// of what is tested, so rewording a message in the reader means changing the table too.
TEST_F(PyarrowFiles, RefusesWhatCannotBeReadWithTheFileAndColumnNamed) {
  struct Case {
    std::string file;
    std::string column;
    ReadAs as;
    RowRange rows;
    // An empty text means that the read must succeed.
    std::string want;  // exact text; "~" in front: a part of it
  };
  const std::string zstd = file("zstd_dictionary_v1").string();
  // Rows in the null messages count from the start of the range. The null of close_null_at_2 is in
  // file row 2, so the range {0, 100} reports row 2, {1, 5} reports row 1, and {3, 97} starts
  // behind it and succeeds. The end in the message about rows outside the file is exclusive: 90 +
  // 11 = 101, one more than the 100 rows there are.
  const Case cases[] = {
      {"zstd_dictionary_v1", "no_such_column", ReadAs::float64, {0, 10}, "Column no_such_column not found in " + zstd},
      {"zstd_dictionary_v1", "symbol", ReadAs::float64, {0, 10},
       "Column symbol of " + zstd + " holds BYTE_ARRAY (String) and cannot be read as 64-bit floats"},
      {"zstd_dictionary_v1", "open_time", ReadAs::float64, {0, 10}, "~cannot be read as 64-bit floats"},
      {"zstd_dictionary_v1", "open", ReadAs::int64, {0, 10}, "~holds DOUBLE (None) and cannot be read as 64-bit integers"},
      {"zstd_dictionary_v1", "close", ReadAs::timestamp_ms, {0, 10}, "~cannot be read as timestamps"},
      {"zstd_dictionary_v1", "number_of_trades", ReadAs::utf8, {0, 10}, "~cannot be read as text"},
      {"zstd_dictionary_v1", "symbol", ReadAs::utf8, {0, 10}, "null value in column symbol at row 3"},
      {"close_null_at_2", "close", ReadAs::float64, {0, 100}, "null value in column close at row 2"},
      {"close_null_at_2", "close", ReadAs::float64, {1, 5}, "null value in column close at row 1"},
      {"close_null_at_2", "close", ReadAs::float64, {3, 97}, ""},
      // A value the target cannot hold counts as missing: -1 as unsigned.
      {"bare_int64_times", "open_time", ReadAs::uint64, {0, 100}, "null value in column open_time at row 99"},
      {"zstd_dictionary_v1", "open", ReadAs::float64, {90, 11},
       "Rows 90..101 lie outside " + zstd + ", which holds 100 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.column + " " + c.want);
    auto opened = ParquetFile::open(qv::files::real_file_system(), file(c.file));
    ASSERT_TRUE(opened);
    // Nulls are refused here, unlike in requests_of; the cases that expect a null message depend
    // on it.
    const ColumnRequest request{c.column, c.as, false};
    auto read = opened->read(c.rows, std::span(&request, 1));
    // Cases that must succeed end here, because everything below expects an error.
    if (c.want.empty()) {
      EXPECT_TRUE(read) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    // All these refusals are of the data kind; a file that cannot be opened is reported as io, as
    // the last test checks.
    EXPECT_EQ(read.error().kind(), ErrorKind::data);
    if (c.want.starts_with("~")) {
      // substr(1) drops the "~" marker, which is not part of the message.
      EXPECT_THAT(read.error().message(), HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(read.error().message(), c.want);
    }
  }
}

TEST_F(PyarrowFiles, ReadsInPiecesWhatAWholeReadGives) {
  // Every column comes in consecutive pieces of at most the size asked (text as one piece),
  // each holding the rows and nulls a whole read gives there, with and without an arena.
  for (const auto& [name, entry] : manifest_->items()) {
    SCOPED_TRACE(name);
    auto opened = ParquetFile::open(qv::files::real_file_system(), file(name));
    ASSERT_TRUE(opened) << opened.error().message();
    const auto rows = entry["rows"].get<std::uint64_t>();
    std::vector<std::string> names;
    const std::vector<ColumnRequest> requests = requests_of(entry, names);
    const RowRange ranges[] = {{0, rows}, {17, 50}, {rows - 1, 1}, {45, 0}};
    for (const auto range : ranges) {
      // Pieces of one row, pieces whose size does not divide the ranges evenly, and a size far
      // above the 50 rows of the middle range. With 7 rows a piece, those 50 rows need at least
      // eight pieces.
      for (const std::size_t piece_rows : {std::size_t{1}, std::size_t{7}, std::size_t{4'096}}) {
        for (compute::ComputeArena* arena : {decoding_arena().get(), static_cast<compute::ComputeArena*>(nullptr)}) {
          SCOPED_TRACE(fmt::format("rows {}+{} in pieces of {}{}", range.first, range.count, piece_rows,
                                   arena != nullptr ? " on the arena" : ""));
          // next holds, for each column, the row its next piece must start at, counted from the
          // start of the range. With an arena, columns may be decoded side by side, so next and
          // faults are sized beforehand and the sink touches only the slot of its own column.
          std::vector<std::uint64_t> next(requests.size(), 0);
          std::vector<std::string> faults(requests.size());
          std::vector<ColumnData> scratch;
          const auto read = opened->read_pieces(
              range, requests, scratch, piece_rows,
              [&](std::size_t column, std::uint64_t first, std::size_t count, const ColumnData& piece) {
                const bool text = requests[column].as == ReadAs::utf8;
                // Counts the values the piece really holds, whichever type it has, to compare with
                // the count the reader announced.
                const std::size_t size = std::visit([](const auto& v) { return v.size(); }, piece.values);
                // A piece must start where the last one of its column ended, hold at least one row
                // and exactly count values, and keep to piece_rows unless it is text. Its validity
                // is either empty, meaning no nulls, or has one entry for each row.
                if (first != next[column] || count == 0 || size != count || (!text && count > piece_rows) ||
                    (!piece.valid.empty() && piece.valid.size() != count)) {
                  faults[column] = fmt::format("piece {}+{} of {} values after row {}", first, count, size, next[column]);
                  return false;
                }
                next[column] = first + count;
                // first counts from the start of the range, so range.first is added to get the
                // manifest row: in the range {17, 50}, a piece that starts at 7 is compared from
                // row 24 on.
                expect_values(piece, entry["columns"][names[column]]["values"], range.first + first, count);
                return true;
              },
              arena);
          ASSERT_TRUE(read) << read.error().message();
          // The sink sees only the pieces that arrive, so a missing tail shows up here, as a next
          // below range.count. For the empty range next stays 0 and no piece may have come at all.
          for (std::size_t c = 0; c < names.size(); ++c) {
            EXPECT_EQ(faults[c], "") << names[c];
            EXPECT_EQ(next[c], range.count) << names[c];
          }
        }
      }
    }
  }
}

TEST_F(PyarrowFiles, APieceCountsItsRowsFromTheRangeAndItsSinkMayEndTheRead) {
  auto opened = ParquetFile::open(qv::files::real_file_system(), file("close_null_at_2"));
  ASSERT_TRUE(opened);
  const ColumnRequest refused{"close", ReadAs::float64, false};
  struct Case {
    RowRange rows;
    std::size_t piece_rows;
    std::string want;
    std::uint64_t handed;  // the rows of the whole pieces before the null
  };
  // The null is in file row 2. From row 0 in pieces of 2, the first piece is handed over and the
  // null is in the second, so 2 rows arrive. From row 1 in pieces of 1, one row arrives before it.
  // From row 1 in pieces of 4, the null is the second row of the first piece, so nothing arrives.
  // The row in the message counts from the range, not from the piece.
  const Case cases[] = {
      {{0, 100}, 1, "null value in column close at row 2", 2},
      {{0, 100}, 2, "null value in column close at row 2", 2},
      {{1, 5}, 1, "null value in column close at row 1", 1},
      {{1, 5}, 4, "null value in column close at row 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("rows {}+{} in pieces of {}", c.rows.first, c.rows.count, c.piece_rows));
    std::vector<ColumnData> scratch;
    // A plain sum is enough because only one column is requested.
    std::uint64_t taken = 0;
    const auto read = opened->read_pieces(
        c.rows, std::span(&refused, 1), scratch, c.piece_rows,
        [&](std::size_t, std::uint64_t, std::size_t count, const ColumnData&) {
          taken += count;
          return true;
        });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.want);
    // The pieces before the null were handed over, and none after.
    EXPECT_EQ(taken, c.handed);
  }
  // A sink that refuses a piece ends the read of its column there.
  std::vector<ColumnData> scratch;
  std::size_t calls = 0;
  const ColumnRequest open{"open", ReadAs::float64, false};
  const auto stopped = opened->read_pieces(RowRange{0, 100}, std::span(&open, 1), scratch, 10,
                                           [&](std::size_t, std::uint64_t, std::size_t, const ColumnData&) {
                                             ++calls;
                                             // Accepts two pieces and refuses the third. The 100
                                             // rows would need at least ten pieces, so a count of
                                             // exactly 3 shows that no call followed the refusal.
                                             return calls < 3;
                                           });
  // A refusal by the sink comes back as a failed read that names the column and the file, not as a
  // short success.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Failed to read column open of " + file("close_null_at_2").string());
  EXPECT_EQ(calls, 3u);
}

TEST_F(PyarrowFiles, FindsTheRowsOfATimeWindow) {
  // Rows 0..98 are one minute apart from kBase (odd rows carry sub-millisecond parts in the
  // micro- and nanosecond files); row 99 lies at -1 ms. Row groups hold 30 rows.
  struct Case {
    std::string file;
    std::int64_t from;
    std::int64_t to;
    std::vector<RowRange> want;
  };
  const std::int64_t m = 60'000;
  // A window includes from and excludes to. From 10 minutes and 1 ms to 11 minutes and 1 ms, row
  // 10 is just too early and row 11 is in. Neighbouring rows of different row groups come as one
  // range, as in {25, 40}. The window up to 200 minutes ends at row 98, since row 99 lies at -1
  // ms. The 1 ms window in micros finds row 1 only because its sub-millisecond part is floored
  // away.
  const Case cases[] = {
      {"zstd_dictionary_v1", kBase, kBase + 10 * m, {{0, 10}}},
      {"zstd_dictionary_v1", kBase + 25 * m, kBase + 65 * m, {{25, 40}}},
      {"zstd_dictionary_v1", kBase + 10 * m + 1, kBase + 11 * m + 1, {{11, 1}}},
      {"zstd_dictionary_v1", -1, 0, {{99, 1}}},
      {"zstd_dictionary_v1", -5, kBase + 100 * m, {{0, 100}}},
      {"zstd_dictionary_v1", kBase + 90 * m, kBase + 200 * m, {{90, 9}}},
      {"zstd_dictionary_v1", kBase + 5 * m, kBase + 5 * m, {}},
      {"zstd_dictionary_v1", kBase + 200 * m, kBase + 300 * m, {}},
      {"micros", kBase + m, kBase + m + 1, {{1, 1}}},
      {"nanos_other_zone", kBase + 3 * m, kBase + 5 * m, {{3, 2}}},
      {"int96_times", kBase + 29 * m, kBase + 31 * m, {{29, 2}}},
      {"bare_int64_times", kBase + 98 * m, kBase + 99 * m, {{98, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.from) + " " + std::to_string(c.to));
    auto opened = ParquetFile::open(qv::files::real_file_system(), file(c.file));
    ASSERT_TRUE(opened);
    auto rows = opened->rows_in_window("open_time", c.from, c.to);
    ASSERT_TRUE(rows) << rows.error().message();
    // Compares the whole list, so a window answered with the right rows split into two ranges
    // would fail.
    EXPECT_EQ(*rows, c.want);
  }
}

TEST_F(PyarrowFiles, GivesEachRowGroupsTimeBoundsFromItsStatistics) {
  // Row groups of 30 rows: rows 0..98 one minute apart from kBase, row 99 at -1 ms.
  const std::int64_t m = 60'000;
  auto opened = ParquetFile::open(qv::files::real_file_system(), file("zstd_dictionary_v1"));
  ASSERT_TRUE(opened);
  auto bounds = opened->time_bounds("open_time");
  ASSERT_TRUE(bounds) << bounds.error().message();
  // Both bounds are times that occur in the group, so the maximum is inclusive, unlike the end of
  // a window: the first group ends with row 29, at 29 minutes. In the last group row 99 gives the
  // minimum of -1, though it is the last row, and row 98 gives the maximum.
  const std::vector<std::optional<TimeBounds>> want = {TimeBounds{kBase, kBase + 29 * m},
                                                       TimeBounds{kBase + 30 * m, kBase + 59 * m},
                                                       TimeBounds{kBase + 60 * m, kBase + 89 * m},
                                                       TimeBounds{-1, kBase + 98 * m}};
  EXPECT_EQ(*bounds, want);
  // Other units floor to milliseconds like the values do.
  auto micros = ParquetFile::open(qv::files::real_file_system(), file("micros"));
  ASSERT_TRUE(micros);
  auto micro_bounds = micros->time_bounds("open_time");
  ASSERT_TRUE(micro_bounds) << micro_bounds.error().message();
  // front() needs an element, and the optional in it needs a value, so both are asserted before
  // the bound is read.
  ASSERT_FALSE(micro_bounds->empty());
  ASSERT_TRUE(micro_bounds->front());
  EXPECT_EQ(micro_bounds->front()->min_ms, kBase);
  // A file opened again with the footer of one that is closed since gives the same bounds
  // and windows (the statistics are not decoded again through the closed file's buffers).
  const Footer footer = opened->footer();
  *opened = std::move(*micros);
  // The move assignment above replaced the first file, and footer is all this test keeps of it.
  // micros has been moved from and must not be used below.
  auto again = ParquetFile::open(qv::files::real_file_system(), file("zstd_dictionary_v1"), footer);
  ASSERT_TRUE(again) << again.error().message();
  auto again_bounds = again->time_bounds("open_time");
  ASSERT_TRUE(again_bounds);
  EXPECT_EQ(*again_bounds, want);
  // The same window as in FindsTheRowsOfATimeWindow, so the file opened with the kept footer must
  // give the same answer.
  auto window = again->rows_in_window("open_time", kBase + 25 * m, kBase + 65 * m);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (std::vector<RowRange>{{25, 40}}));
  // A column that holds no times is refused as reading it would be.
  EXPECT_FALSE(again->time_bounds("symbol"));
  EXPECT_FALSE(again->time_bounds("no_such_column"));
}

TEST_F(PyarrowFiles, ReusesAParsedFooterAndNoticesAChangedFile) {
  // A copy of its own, because this test appends to the file and the fixtures are shared by the
  // whole suite.
  const auto path = dir_->path() / "copy.parquet";
  std::filesystem::copy_file(file("snappy"), path);
  auto first = ParquetFile::open(qv::files::real_file_system(), path);
  ASSERT_TRUE(first);
  const Footer footer = first->footer();
  auto again = ParquetFile::open(qv::files::real_file_system(), path, footer);
  ASSERT_TRUE(again) << again.error().message();
  auto closes = again->read_doubles("close", {28, 4});
  ASSERT_TRUE(closes);
  // The values are quarters, which a double holds exactly, so comparing with == is sound.
  EXPECT_EQ(*closes, (std::vector<double>{107.5, 107.75, 108.0, 108.25}));
  EXPECT_EQ(count_rows(qv::files::real_file_system(), path), std::uint64_t{100});

  // The stream is a temporary that is destroyed at the end of this statement, so the four extra
  // bytes have been written out before the file is opened again.
  std::ofstream(path, std::ios::app) << "more";
  auto changed = ParquetFile::open(qv::files::real_file_system(), path, footer);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), path.string() + " changed since its footer was read");
}

TEST_F(PyarrowFiles, ReadsConsecutiveChunksIntoTheSameBuffers) {
  auto opened = ParquetFile::open(qv::files::real_file_system(), file("close_null_at_2"));
  ASSERT_TRUE(opened);
  const ColumnRequest requests[] = {{"close", ReadAs::float64, true}, {"symbol", ReadAs::utf8, true}};
  const auto& close = (*manifest_)["close_null_at_2"]["columns"]["close"]["values"];
  const auto& symbol = (*manifest_)["close_null_at_2"]["columns"]["symbol"]["values"];
  // Declared outside the loop so that each read gets the buffers the one before it filled. The
  // chunks go from 40 rows down to 5, then to 10 and up to 100, so values left from a longer chunk
  // would show in the sizes checked below.
  std::vector<ColumnData> out;
  const RowRange chunks[] = {{50, 40}, {0, 5}, {60, 10}, {0, 100}};
  for (const auto chunk : chunks) {
    SCOPED_TRACE(chunk.first);
    ASSERT_TRUE(opened->read_into(chunk, requests, out));
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(std::get<std::vector<double>>(out[0].values).size(), chunk.count);
    EXPECT_EQ(std::get<StringColumn>(out[1].values).size(), chunk.count);
    expect_values(out[0], close, chunk.first, chunk.count);
    expect_values(out[1], symbol, chunk.first, chunk.count);
    if (chunk.first == 0) {
      // Both chunks that start at row 0 contain the null of close in row 2.
      EXPECT_EQ(std::get<std::vector<double>>(out[0].values)[2], 0.0);  // a null reads as 0
    }
    if (chunk.first == 60) {
      // The chunk before, {0, 5}, had a null in close and this one has none, so validity left in
      // the reused buffer would be seen here.
      EXPECT_TRUE(out[0].valid.empty());
    }
  }
}

TEST_F(PyarrowFiles, ServesReadsFromSeveralThreadsAtOnce) {
  auto opened = ParquetFile::open(qv::files::real_file_system(), file("dictionary_pages_v2_small_pages"));
  ASSERT_TRUE(opened);
  // Sized before any thread starts, so each thread writes a slot of its own and the vector never
  // reallocates under them. The optional is the empty state of a slot until its thread fills it.
  std::vector<std::optional<Result<std::vector<double>>>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and must outlive them. Neighbouring threads read ranges that overlap by ten
    // rows: thread 0 reads rows 0..19 and thread 1 rows 10..29.
    threads.emplace_back([&, t] { results[t] = opened->read_doubles("high", {t * 10, 20}); });
  }
  // Every thread must have ended before the results are read.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(*results[t]);
    // The first star opens the optional, the second the Result. high is 101 plus a quarter for
    // each row: thread 3 starts at row 30 with 108.5 and ends at row 49 with 113.25.
    EXPECT_EQ((**results[t])[0], 101.0 + static_cast<double>(t * 10) * 0.25);
    EXPECT_EQ((**results[t])[19], 101.0 + static_cast<double>(t * 10 + 19) * 0.25);
  }
}

// Does not use the PyarrowFiles fixture, so it needs neither the Python script nor its files.
TEST(ParquetFileOpen, ReportsFilesThatCannotBeOpenedAsInputOutputErrors) {
  ScratchDir dir;
  struct Case {
    std::filesystem::path path;
    int code;
  };
  // A path that does not exist and one that names a directory; each must keep its own system error
  // code.
  const Case cases[] = {{dir / "missing.parquet", ENOENT}, {dir.path(), EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = ParquetFile::open(qv::files::real_file_system(), c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::io);
    // Two error codes are equal only if both value and category match, so the reader must report
    // the errno value in the system category.
    EXPECT_EQ(opened.error().code(), std::error_code(c.code, std::system_category()));
    EXPECT_EQ(opened.error().message(), "Failed to open " + c.path.string() + ": " + std::strerror(c.code));
  }
}

}  // namespace
}  // namespace qv::columnar
