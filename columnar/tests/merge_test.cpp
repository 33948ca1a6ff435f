// Merging part files: rows in part order, row groups packed up to the limit, the layout of
// every part checked against the first, and the target written atomically.
#include "quarvelline/columnar/merge.h"

#include <fstream>

#include <gtest/gtest.h>

#include "quarvelline/columnar/reader.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

using testing::ScratchDir;

// The layout the parts share unless a test passes another one.
const Schema kParts{{{"timestamp", ColumnType::timestamp_ms, false},
                     {"total", ColumnType::float64, false},
                     {"kind", ColumnType::utf8, true}}};

// A part of `rows` rows whose timestamps continue from `first`.
std::filesystem::path write_part(const ScratchDir& dir, const std::string& name, std::int64_t first, std::size_t rows,
                                 const Schema& schema = kParts) {
  auto writer = ParquetWriter::create(dir / name, schema, WriterOptions::through(files::real_file_system()));
  EXPECT_TRUE(writer);
  for (std::size_t i = 0; i < rows; ++i) {
    // Each value follows from this number: 4 gives a total of 2.0 and the kind "fill", 3 gives 1.5
    // and a null. Parts that continue each other's numbers can thus be checked by row index after
    // a merge.
    const auto t = first + static_cast<std::int64_t>(i);
    std::vector<Value> row;
    // Goes by the schema and not by fixed positions, so that the layout tests can write parts with
    // columns moved, retyped or added.
    for (const auto& column : schema.columns) {
      switch (column.type) {
        case ColumnType::timestamp_ms:
        case ColumnType::int64: row.emplace_back(t); break;
        case ColumnType::uint64: row.emplace_back(static_cast<std::uint64_t>(t)); break;
        case ColumnType::float64: row.emplace_back(static_cast<double>(t) * 0.5); break;
        case ColumnType::utf8:
          row.emplace_back(t % 3 == 0 ? Value{std::monostate{}} : Value{std::string_view("fill")});
          break;
      }
    }
    EXPECT_TRUE(writer->append_row(row));
  }
  EXPECT_TRUE(writer->close());
  return dir / name;
}

TEST(MergeFilesTest, MergesPartsInOrderIntoPackedRowGroups) {
  ScratchDir dir;
  // The jump from 00001 to 00007 shows that part numbers need not be consecutive.
  const std::vector<std::filesystem::path> parts{write_part(dir, "t.part-00000.parquet", 0, 10),
                                                 write_part(dir, "t.part-00001.parquet", 10, 10),
                                                 write_part(dir, "t.part-00007.parquet", 20, 5)};
  WriterOptions options;
  options.file_system = &files::real_file_system();
  // Twelve is no multiple of a part's ten rows, so groups must span parts: the first takes ten
  // rows and two of the next part, the second takes the remaining eight and four of the last, and
  // one row is left over.
  options.max_row_group_rows = 12;
  auto merged = merge_files(dir / "t.parquet", parts, "timeline", options);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, 25U);

  auto file = ParquetFile::open(qv::files::real_file_system(), dir / "t.parquet");
  ASSERT_TRUE(file);
  // A range is the first row and a count, so {24, 1} is the last row alone.
  EXPECT_EQ(file->row_groups(), (std::vector<RowRange>{{0, 12}, {12, 12}, {24, 1}}));
  const ColumnRequest requests[] = {{"timestamp", ReadAs::timestamp_ms, false}, {"kind", ReadAs::utf8, true}};
  auto read = file->read_all(requests);
  ASSERT_TRUE(read);
  const auto& times = std::get<std::vector<std::int64_t>>((*read)[0].values);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], static_cast<std::int64_t>(i));
    // The null pattern has to line up with the row index across part borders, which a merge that
    // misplaced null markers would break.
    EXPECT_EQ((*read)[1].is_valid(i), i % 3 != 0);
  }
  // pyarrow sees the same layout as the parts, compressed with ZSTD, without metadata.
  auto run = testing::run_python("pyarrow_describe.py", {(dir / "t.parquet").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find(R"("arrow": "timestamp[ms, tz=UTC]", "nullable": false)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("key_value_metadata": false)"), std::string::npos);
  EXPECT_EQ(run.out.find("SNAPPY"), std::string::npos);
  // The parts stay; removing them is the caller's step after a merge succeeded.
  EXPECT_EQ(dir.entries().size(), 4U);
}

// A recording cut at a step of its run: the first rows of its parts, in order, the part that
// holds the cut cut short and the parts after it never opened (one of them is not Parquet).
TEST(MergeFilesTest, WritesAtMostTheRowsAsked) {
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t want;
  };
  // The cuts fall before any row, inside the first part, on the border, inside the second part
  // (ten rows and seven more) and at its end. The last case asks for more than the parts hold and
  // gets the 20 there are.
  const Case cases[] = {{0, 0}, {4, 4}, {10, 10}, {17, 17}, {20, 20}, {25, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rows);
    ScratchDir dir;
    const std::vector<std::filesystem::path> parts{write_part(dir, "t.part-00000.parquet", 0, 10),
                                                   write_part(dir, "t.part-00001.parquet", 10, 10), dir / "torn"};
    std::ofstream(dir / "torn") << "PAR1 and no more";
    WriterOptions options = WriterOptions::through(files::real_file_system());
    // Groups of six make the cut at 17 fall inside a row group (6, 6, 5) as well as inside a part.
    options.max_row_group_rows = 6;
    // Up to 20 rows the torn part is passed along and must stay unopened, even when the limit is
    // met exactly at the end of the second part. For 25 it is left out, since the merge would have
    // to go on to it.
    auto merged = merge_files(dir / "t.parquet", std::span(parts).first(c.max_rows <= 20 ? 3 : 2), "timeline", options,
                              {}, c.max_rows);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, c.want);
    // With a limit of zero a target is still written and opens as a file without rows, unlike the
    // merge of an empty list, which creates no file.
    auto file = ParquetFile::open(qv::files::real_file_system(), dir / "t.parquet");
    ASSERT_TRUE(file) << file.error().message();
    const ColumnRequest requests[] = {{"timestamp", ReadAs::timestamp_ms, false}};
    auto read = file->read_all(requests);
    ASSERT_TRUE(read) << read.error().message();
    const auto& times = std::get<std::vector<std::int64_t>>((*read)[0].values);
    ASSERT_EQ(times.size(), c.want);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<std::int64_t>(i));
  }
}

// Parts whose times are written as differences and floats split by byte plane merge into a
// file of the same encodings (the first part's), and parts written plainly (by an older
// writer) merge with them either way round: the layout is the columns, not their encoding.
TEST(MergeFilesTest, KeepsTheFirstPartsEncodingsAndTakesPartsOfOtherEncodings) {
  Schema encoded = kParts;
  // Column 0 is the timestamp and column 1 the total; these encodings match their types.
  encoded.columns[0].encoding = Encoding::delta;
  encoded.columns[1].encoding = Encoding::split;
  struct Case {
    std::string_view name;
    const Schema* first;
    const Schema* second;
    // Whether the merged file should carry both encodings, which depends on the first part alone.
    bool delta_and_split;
  };
  const Case cases[] = {
      {"encoded parts", &encoded, &encoded, true},
      {"an encoded part, then a plain one", &encoded, &kParts, true},
      {"a plain part, then an encoded one", &kParts, &encoded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::vector<std::filesystem::path> parts{write_part(dir, "t.part-00000.parquet", 0, 10, *c.first),
                                                   write_part(dir, "t.part-00001.parquet", 10, 15, *c.second)};
    auto merged = merge_files(dir / "t.parquet", parts, "timeline", WriterOptions::through(files::real_file_system()));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, 25U);
    auto file = ParquetFile::open(qv::files::real_file_system(), dir / "t.parquet");
    ASSERT_TRUE(file) << file.error().message();
    const ColumnRequest requests[] = {{"timestamp", ReadAs::timestamp_ms, false}, {"total", ReadAs::float64, false}};
    auto read = file->read_all(requests);
    ASSERT_TRUE(read) << read.error().message();
    const auto& times = std::get<std::vector<std::int64_t>>((*read)[0].values);
    const auto& totals = std::get<std::vector<double>>((*read)[1].values);
    ASSERT_EQ(times.size(), 25U);
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i], static_cast<std::int64_t>(i));
      // Halves of small whole numbers are exact in a double, so plain equality shows whether the
      // values came through the change of encoding unchanged.
      EXPECT_EQ(totals[i], static_cast<double>(i) * 0.5);
    }
    auto run = testing::run_python("pyarrow_describe.py", {(dir / "t.parquet").string()});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // Compared with the expected flag both ways, so encodings that appear after a plain first part
    // fail the test just as missing ones do.
    EXPECT_EQ(run.out.find("DELTA_BINARY_PACKED") != std::string::npos, c.delta_and_split) << run.out;
    EXPECT_EQ(run.out.find("BYTE_STREAM_SPLIT") != std::string::npos, c.delta_and_split) << run.out;
    EXPECT_NE(run.out.find(R"("arrow": "timestamp[ms, tz=UTC]", "nullable": false)"), std::string::npos) << run.out;
  }
}

TEST(MergeFilesTest, RefusesAPartWithAnotherLayoutAndLeavesTheTargetAlone) {
  struct Case {
    std::string name;
    Schema schema;
  };
  // Each case differs from the first part in a single respect: order, type, number of columns or
  // nullability. In the first one the set of columns is the same, so comparing names regardless of
  // position would not notice it.
  const Case cases[] = {
      {"columns in another order",
       Schema{{{"total", ColumnType::float64, false},
               {"timestamp", ColumnType::timestamp_ms, false},
               {"kind", ColumnType::utf8, true}}}},
      {"a column of another type",
       Schema{{{"timestamp", ColumnType::timestamp_ms, false},
               {"total", ColumnType::int64, false},
               {"kind", ColumnType::utf8, true}}}},
      {"one column more", Schema{{{"timestamp", ColumnType::timestamp_ms, false},
                                  {"total", ColumnType::float64, false},
                                  {"kind", ColumnType::utf8, true},
                                  {"extra", ColumnType::float64, false}}}},
      {"another nullability",
       Schema{{{"timestamp", ColumnType::timestamp_ms, false},
               {"total", ColumnType::float64, true},
               {"kind", ColumnType::utf8, true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto target = dir / "x.orders.parquet";
    // Not a Parquet file on purpose: its three bytes can be compared directly, and the merge has
    // no need to read what it is about to replace.
    std::ofstream(target) << "old";
    // Only the middle part differs, so the merge has already accepted one part when it meets the
    // mismatch, and the error has to name the second part and not the first.
    const std::vector<std::filesystem::path> parts{write_part(dir, "x.orders.part-00000.parquet", 0, 4),
                                                   write_part(dir, "x.orders.part-00001.parquet", 4, 4, c.schema),
                                                   write_part(dir, "x.orders.part-00002.parquet", 8, 4)};
    auto merged = merge_files(target, parts, "journal", WriterOptions::through(files::real_file_system()));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), ErrorKind::layout);
    EXPECT_EQ(merged.error().path(), parts[1]);
    EXPECT_EQ(merged.error().message(), "journal chunk " + parts[1].string() + " does not match the layout of " +
                                            parts[0].string());
    EXPECT_EQ(testing::read_text(target), "old");
    EXPECT_EQ(dir.entries().size(), 4U);  // no temporary file left behind
  }
}

TEST(MergeFilesTest, EmptyListsAndUnreadablePartsWriteNothing) {
  ScratchDir dir;
  const auto target = dir / "feed.parquet";
  // No parts is a success with zero rows, and it leaves no target behind.
  auto none = merge_files(target, {}, "feed", WriterOptions::through(files::real_file_system()));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
  EXPECT_FALSE(std::filesystem::exists(target));

  const auto good = write_part(dir, "feed.part-00000.parquet", 0, 3);
  const auto cut = dir / "feed.part-00001.parquet";
  {
    const auto bytes = testing::read_text(good);
    // Half the file keeps the opening magic but loses the footer. The temporary stream closes at
    // the end of the statement, so the bytes are on disk before the merges run.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const auto missing = dir / "feed.part-00002.parquet";
  struct Case {
    std::vector<std::filesystem::path> parts;
    ErrorKind kind;
  };
  // The cut part is tried both after a good one and as the first, whose layout the others are held
  // against. A part that does not exist is an I/O error, while a cut one is bad data.
  const Case cases[] = {{{good, cut}, ErrorKind::data}, {{cut, good}, ErrorKind::data}, {{good, missing}, ErrorKind::io}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.back().string());
    auto merged = merge_files(target, c.parts, "feed", WriterOptions::through(files::real_file_system()));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), c.kind);
    EXPECT_FALSE(std::filesystem::exists(target));
    // Only the good and the cut part remain, so no partly written output stays in the directory.
    EXPECT_EQ(dir.entries().size(), 2U);
  }
}

TEST(MergeFilesTest, AFailedWriteOfTheTargetKeepsTheOldTargetAndTheParts) {
  using Op = files::FaultyFileSystem::Op;
  // The flag picks a write that stops short in place of one that fails outright; for that entry
  // the operation serves only as the trace label.
  const std::pair<Op, bool> faults[] = {{Op::write, false}, {Op::write, true}, {Op::sync, false}, {Op::rename, false}};
  for (const auto& [op, short_write] : faults) {
    SCOPED_TRACE(static_cast<int>(op));
    ScratchDir dir;
    const auto target = dir / "t.parquet";
    const std::vector<std::filesystem::path> parts{write_part(dir, "t.part-00000.parquet", 0, 4),
                                                   write_part(dir, "t.part-00001.parquet", 4, 4)};
    // Puts a valid target of four rows in place through the real file system. A merge of both
    // parts would have eight, so the row count at the end tells which file is there.
    ASSERT_TRUE(merge_files(target, std::span(parts).first(1), "timeline", WriterOptions::through(files::real_file_system())));
    // Only the second merge goes through this wrapper; the parts, the old target and the final
    // check use the real file system, so the fault can hit nothing else.
    files::FaultyFileSystem fs{files::real_file_system()};
    if (short_write) {
      fs.stop_short(1);
    } else {
      fs.fail(op, 1, ENOSPC);
    }
    WriterOptions options;
    options.file_system = &fs;
    auto merged = merge_files(target, parts, "timeline", options);
    ASSERT_FALSE(merged);
    // Opening the target again proves more than that it exists: its footer must still be whole
    // after the failed attempt.
    auto file = ParquetFile::open(qv::files::real_file_system(), target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->row_count(), 4U);
    // The exact listing shows that both parts are still there and that the failed merge left no
    // temporary file.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.parquet", "t.part-00000.parquet", "t.part-00001.parquet"}));
  }
}

}  // namespace
}  // namespace qv::columnar
