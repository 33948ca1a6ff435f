// Files our writer produces, checked from outside by pyarrow (names, physical and logical
// types, codec, statistics, row groups, values including NaN and infinities), read back by
// our reader, refused inputs, and the atomic appearance of the file.
#include "quarvelline/columnar/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvelline/columnar/merge.h"
#include "quarvelline/columnar/reader.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

using testing::ScratchDir;

// NaN compares unequal to itself, so the tests check it through pyarrow's text, std::isnan or the
// bits of the double, and not with EXPECT_EQ on the value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Text and float64 each appear once as a required and once as a nullable column. The order of the
// columns is relied on by position: the rows and the batch of write_journal follow it, and so do
// the expected table and the indexes 3 (parent_id) and 5 (limit_price) in the test that reads the
// file.
Schema journal_schema() {
  return Schema{{{"seq", ColumnType::uint64, false},
                 {"timestamp", ColumnType::timestamp_ms, false},
                 {"algorithm", ColumnType::utf8, false},
                 {"parent_id", ColumnType::utf8, true},
                 {"quantity", ColumnType::float64, false},
                 {"limit_price", ColumnType::float64, true},
                 {"count", ColumnType::int64, true}}};
}

// A failed script is recorded with EXPECT, since a fatal ASSERT cannot stand in a function that
// returns a value. The parser runs with exceptions off, so output that is not JSON comes back as a
// discarded value; callers assert on is_discarded() before they index into it.
nlohmann::json describe(const std::filesystem::path& file) {
  auto run = testing::run_python("pyarrow_describe.py", {file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  return nlohmann::json::parse(run.out, nullptr, false);
}

// Seven rows: four appended one by one, three in one batch; row groups of three rows.
Status write_journal(const std::filesystem::path& path) {
  WriterOptions options;
  options.file_system = &files::real_file_system();
  // With three rows to a group, appended rows 0 to 2 fill the first group. Appended row 3 opens
  // the second, which the batch completes with file rows 4 and 5, and row 6 is left for the third:
  // [3, 3, 1]. A batch given to write_columns therefore carries on in the group that appended rows
  // left open.
  options.max_row_group_rows = 3;
  auto writer = ParquetWriter::create(path, journal_schema(), options);
  if (!writer) return std::unexpected(writer.error());
  const std::uint64_t max_u = std::numeric_limits<std::uint64_t>::max();
  const std::int64_t min_i = std::numeric_limits<std::int64_t>::min();
  // std::monostate stands for a null. The rows put hard values next to plain ones: the largest
  // uint64, the least int64, a time before 1970 (-1), text with several bytes per character, and
  // in row 2 an empty text beside a null parent_id.
  const Value rows[][7] = {
      {std::uint64_t{0}, std::int64_t{1'704'067'200'000}, std::string_view("a"), std::monostate{}, 1.5, 100.25, std::int64_t{7}},
      {std::uint64_t{1}, std::int64_t{-1}, std::string_view("é✓"), std::string_view("p"), kNaN, std::monostate{}, min_i},
      {std::uint64_t{2}, std::int64_t{0}, std::string_view(""), std::monostate{}, kInf, -kInf, std::monostate{}},
      {max_u, std::int64_t{1'704'067'260'000}, std::string_view("d"), std::string_view("q"), -0.5, kNaN, std::int64_t{0}},
  };
  for (const auto& row : rows) {
    if (auto ok = writer->append_row(row); !ok) return ok;
  }
  const std::vector<std::uint64_t> seq{4, 5, 6};
  const std::vector<std::int64_t> times{10, 20, 30};
  const std::vector<std::string> algorithm{"x", "y", "z"};
  // An empty text and a null must stay apart: entry 0 is empty with validity 0 and reads back as
  // null in file row 4, while entry 2 is just as empty with validity 1 and reads back as an empty
  // text in file row 6.
  const std::vector<std::string_view> parent{"", "r", ""};
  const std::vector<std::uint8_t> parent_valid{0, 1, 1};
  const std::vector<double> quantity{2.0, kInf, kNaN};
  const std::vector<double> limit{0.0, 5.5, 0.0};
  const std::vector<std::uint8_t> limit_valid{0, 1, 0};
  const std::vector<std::int64_t> count{1, 2, 3};
  const ColumnValues batch[] = {{std::span<const std::uint64_t>(seq)},
                                {std::span<const std::int64_t>(times)},
                                {std::span<const std::string>(algorithm)},
                                {std::span<const std::string_view>(parent), parent_valid},
                                {std::span<const double>(quantity)},
                                {std::span<const double>(limit), limit_valid},
                                {std::span<const std::int64_t>(count)}};
  if (auto ok = writer->write_columns(batch); !ok) return ok;
  if (writer->rows() != 7) return std::unexpected(ColumnarError(ErrorKind::data, "row count"));
  return writer->close();
}

TEST(ParquetWriterTest, WritesFilesThatPyarrowReadsWithOurTypesCodecAndStatistics) {
  ScratchDir dir;
  const auto path = dir / "journal.parquet";
  ASSERT_TRUE(write_journal(path));
  const auto file = describe(path);
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["rows"], 7);
  EXPECT_EQ(file["row_groups"], nlohmann::json::parse("[3, 3, 1]"));
  EXPECT_EQ(file["key_value_metadata"], false);

  // Doubles are expected as hexadecimal text, which states them exactly: 100.25 is 0x1.91p+6, that
  // is 1.56640625 * 64. NaN and the infinities come as text too, for JSON has no numbers for them.
  // Integers stay JSON numbers, and 18446744073709551615 still fits the parser's unsigned 64-bit
  // type.
  struct Want {
    std::string name, arrow, physical, logical;
    bool nullable;
    std::string values;
  };
  const Want want[] = {
      {"seq", "uint64", "INT64", "Int(bitWidth=64, isSigned=false)", false, "[0,1,2,18446744073709551615,4,5,6]"},
      {"timestamp", "timestamp[ms, tz=UTC]", "INT64",
       "Timestamp(isAdjustedToUTC=true, timeUnit=milliseconds, is_from_converted_type=false, "
       "force_set_converted_type=false)",
       false, "[1704067200000,-1,0,1704067260000,10,20,30]"},
      {"algorithm", "string", "BYTE_ARRAY", "String", false, R"(["a","é✓","","d","x","y","z"])"},
      {"parent_id", "string", "BYTE_ARRAY", "String", true, R"([null,"p",null,"q",null,"r",""])"},
      {"quantity", "double", "DOUBLE", "None", false,
       R"(["0x1.8000000000000p+0","nan","inf","-0x1.0000000000000p-1","0x1.0000000000000p+1","inf","nan"])"},
      {"limit_price", "double", "DOUBLE", "None", true,
       R"(["0x1.9100000000000p+6",null,"-inf","nan",null,"0x1.6000000000000p+2",null])"},
      {"count", "int64", "INT64", "None", true, "[7,-9223372036854775808,null,0,1,2,3]"},
  };
  ASSERT_EQ(file["columns"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = file["columns"][i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got["name"], want[i].name);
    EXPECT_EQ(got["arrow"], want[i].arrow);
    EXPECT_EQ(got["physical"], want[i].physical);
    EXPECT_EQ(got["logical"], want[i].logical);
    EXPECT_EQ(got["nullable"], want[i].nullable);
    EXPECT_EQ(got["codecs"], nlohmann::json::parse(R"(["ZSTD"])"));
    EXPECT_EQ(got["values"], nlohmann::json::parse(want[i].values));
    for (const auto& stats : got["stats"]) {
      // An entry of stats is one row group's triple: whether min and max are there, the null
      // count, and whether a distinct count is there.
      ASSERT_TRUE(stats.is_array());
      EXPECT_EQ(stats[2], false);  // no distinct count
    }
  }
  // Statistics per row group: min/max present, null counts as written.
  EXPECT_EQ(file["columns"][3]["stats"], nlohmann::json::parse("[[true,2,false],[true,1,false],[true,0,false]]"));
  // The third row group holds row 6 alone, and its limit_price is null. With no value to bound
  // there is no min or max, just a null count of 1.
  EXPECT_EQ(file["columns"][5]["stats"][2], nlohmann::json::parse("[false,1,false]"));

  // Our reader answers the same values.
  auto opened = ParquetFile::open(qv::files::real_file_system(), path);
  ASSERT_TRUE(opened);
  // Results are indexed by request and not by position in the schema: (*read)[2] is parent_id,
  // column 3 of the file. The last field is true for the two requested columns that may hold
  // nulls.
  const ColumnRequest requests[] = {{"seq", ReadAs::uint64, false},
                                    {"timestamp", ReadAs::timestamp_ms, false},
                                    {"parent_id", ReadAs::utf8, true},
                                    {"limit_price", ReadAs::float64, true}};
  auto read = opened->read_all(requests);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<std::vector<std::uint64_t>>((*read)[0].values)[3], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<std::vector<std::int64_t>>((*read)[1].values)[1], -1);
  EXPECT_EQ(std::get<StringColumn>((*read)[2].values).at(5), "r");
  EXPECT_EQ((*read)[2].valid, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 1}));
  const auto& limits = std::get<std::vector<double>>((*read)[3].values);
  EXPECT_EQ(limits[2], -kInf);
  EXPECT_TRUE(std::isnan(limits[3]));
  EXPECT_EQ((*read)[3].valid, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1, 0}));
}

// A batch written as row groups of its own closes the group that rows appended or written
// before it left open, and goes to the file at once (a buffered batch waits in memory); the
// bytes so far are in the temporary file, which bears the target's name only once closed.
TEST(ParquetWriterTest, ABatchOfItsOwnRowGroupsClosesTheOpenOneAndGoesToTheFileAtOnce) {
  ScratchDir dir;
  const auto path = dir / "orders.parquet";
  const Schema schema{{{"seq", ColumnType::uint64, false}, {"side", ColumnType::utf8, false}}};
  WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = 3;
  auto writer = ParquetWriter::create(path, schema, options);
  ASSERT_TRUE(writer) << writer.error().message();
  // The temporary file lies in the target's own folder, so the final rename stays within one file
  // system, where it can replace the target in one step.
  EXPECT_EQ(writer->temporary_path().parent_path(), path.parent_path());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{writer->temporary_path().filename().string()});

  // One counter feeds all three ways of adding rows, so the file must read 0 to 9 without gap or
  // repeat; a group written out of order would show in the expected values.
  std::uint64_t next = 0;
  // Both vectors end with the call. Rows given to write_columns may still wait for their group to
  // close at that point, so the writer must not depend on the caller's memory once the call
  // returns; the last checks read such rows back.
  auto batch = [&](std::size_t rows, bool own_groups) {
    std::vector<std::uint64_t> seq;
    std::vector<std::string_view> side;
    for (std::size_t i = 0; i < rows; ++i) {
      seq.push_back(next++);
      side.push_back(seq.back() % 2 == 0 ? "buy" : "sell");
    }
    const ColumnValues columns[] = {{std::span<const std::uint64_t>(seq)}, {std::span<const std::string_view>(side)}};
    return own_groups ? writer->write_row_groups(columns) : writer->write_columns(columns);
  };
  for (int i = 0; i < 2; ++i) {
    const Value row[] = {next, std::string_view(next % 2 == 0 ? "buy" : "sell")};
    ASSERT_TRUE(writer->append_row(row));
    ++next;
  }
  // Measured while the two appended rows are still in an open group. The growth asserted after the
  // next batch covers that group as well as the batch's own two.
  const std::uint64_t at_start = writer->bytes_written();
  ASSERT_TRUE(batch(5, true));  // the two rows appended, then 3 + 2
  const std::uint64_t after_own = writer->bytes_written();
  EXPECT_GT(after_own, at_start);
  // bytes_written() has to agree with the size on disk, so finished groups may not be held back in
  // a buffer between the writer and the file.
  EXPECT_EQ(std::filesystem::file_size(writer->temporary_path()), after_own);
  ASSERT_TRUE(batch(2, false));  // buffered: nothing more in the file yet
  EXPECT_EQ(writer->bytes_written(), after_own);
  ASSERT_TRUE(batch(1, true));  // closes the buffered group of 2
  EXPECT_GT(writer->bytes_written(), after_own);
  EXPECT_EQ(writer->rows(), 10U);
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"orders.parquet"});

  const auto file = describe(path);
  ASSERT_FALSE(file.is_discarded());
  // Groups closed early stay short. The two appended rows form the first, the batch of 5 makes 3
  // and 2, the buffered 2 are not joined to the 2 before them, and the last batch closes them and
  // adds its 1.
  EXPECT_EQ(file["row_groups"], nlohmann::json::parse("[2, 3, 2, 2, 1]"));
  EXPECT_EQ(file["columns"][0]["values"], nlohmann::json::parse("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"));
  EXPECT_EQ(file["columns"][1]["values"],
            nlohmann::json::parse(R"(["buy","sell","buy","sell","buy","sell","buy","sell","buy","sell"])"));
}

// Text columns get a dictionary unless marked distinct; statistics cover every column or only
// the integer and time columns; pages are compressed as asked. The values read back the same
// whichever was chosen, and a file written in one call keeps its row groups.
TEST(ParquetWriterTest, EncodesAndBoundsEachColumnAsTheSchemaAndOptionsAsk) {
  // The fourth field of a column is distinct. Of the two text columns, algorithm leaves it unset
  // and is to get a dictionary, while order_id sets it and is to go without.
  const Schema schema{{{"seq", ColumnType::uint64, false},
                       {"timestamp", ColumnType::timestamp_ms, false},
                       {"count", ColumnType::int64, false},
                       {"algorithm", ColumnType::utf8, false},
                       {"order_id", ColumnType::utf8, true, true},
                       {"price", ColumnType::float64, false}}};
  const std::vector<std::uint64_t> seq{0, 1, 2, 3};
  const std::vector<std::int64_t> times{10, 20, 30, 40};
  const std::vector<std::int64_t> count{-1, 0, 1, 2};
  const std::vector<std::string_view> algorithm{"a", "a", "a", "a"};
  const std::vector<std::string_view> order_id{"o1", "", "o3", "o4"};
  const std::vector<std::uint8_t> order_valid{1, 0, 1, 1};
  const std::vector<double> price{1.5, kNaN, -kInf, 2.0};
  const ColumnValues batch[] = {{std::span<const std::uint64_t>(seq)},
                                {std::span<const std::int64_t>(times)},
                                {std::span<const std::int64_t>(count)},
                                {std::span<const std::string_view>(algorithm)},
                                {std::span<const std::string_view>(order_id), order_valid},
                                {std::span<const double>(price)}};
  // bounded has one flag for each of the six schema columns, in their order. integer_columns
  // bounds seq, timestamp and count, the first three, and leaves the texts and the doubles without
  // statistics.
  struct Case {
    std::string_view name;
    WriterOptions::Codec codec;
    std::string_view codec_name;
    WriterOptions::Statistics statistics;
    std::array<bool, 6> bounded;
  };
  const Case cases[] = {
      {"every column", WriterOptions::Codec::zstd, "ZSTD", WriterOptions::Statistics::every_column,
       {true, true, true, true, true, true}},
      {"integer columns", WriterOptions::Codec::snappy, "SNAPPY", WriterOptions::Statistics::integer_columns,
       {true, true, true, false, false, false}},
      {"integer columns, uncompressed", WriterOptions::Codec::none, "UNCOMPRESSED",
       WriterOptions::Statistics::integer_columns, {true, true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "file.parquet";
    WriterOptions options;
    options.file_system = &files::real_file_system();
    options.codec = c.codec;
    options.statistics = c.statistics;
    // Four rows give groups of 3 and 1. Each column has a valid value in both groups, the null
    // order_id sitting between two valid ones in the first, so where statistics are asked for,
    // both groups have a min and a max.
    options.max_row_group_rows = 3;
    ASSERT_TRUE(write_file(path, schema, batch, options));
    const auto file = describe(path);
    ASSERT_FALSE(file.is_discarded());
    EXPECT_EQ(file["row_groups"], nlohmann::json::parse("[3, 1]"));
    ASSERT_EQ(file["columns"].size(), schema.columns.size());
    for (std::size_t i = 0; i < schema.columns.size(); ++i) {
      const auto& got = file["columns"][i];
      SCOPED_TRACE(schema.columns[i].name);
      const bool dictionary = schema.columns[i].type == ColumnType::utf8 && !schema.columns[i].distinct;
      EXPECT_EQ(got["codecs"], nlohmann::json::array({c.codec_name}));
      // One flag per row group, hence the value twice: a dictionary belongs to a column within one
      // row group, and the second group needs its own.
      EXPECT_EQ(got["dictionary_pages"], nlohmann::json::array({dictionary, dictionary}));
      const auto& encodings = got["encodings"];
      // The check works both ways: RLE_DICTIONARY has to be listed where a dictionary is expected
      // and absent elsewhere. It is searched for because a column lists further encodings beside
      // it, such as the one of its dictionary page.
      EXPECT_EQ(std::find(encodings.begin(), encodings.end(), "RLE_DICTIONARY") != encodings.end(), dictionary)
          << encodings.dump();
      ASSERT_EQ(got["stats"].size(), 2u);
      for (const auto& stats : got["stats"]) {
        EXPECT_EQ(stats.is_array(), c.bounded[i]) << got["stats"].dump();
        if (c.bounded[i]) {
          EXPECT_EQ(stats[0], true);
        }
      }
    }
    EXPECT_EQ(file["columns"][4]["values"], nlohmann::json::parse(R"(["o1",null,"o3","o4"])"));
    EXPECT_EQ(file["columns"][5]["values"], nlohmann::json::parse(R"(["0x1.8000000000000p+0","nan","-inf","0x1.0000000000000p+1"])"));

    // Our reader still bounds the row group by its time column.
    auto opened = ParquetFile::open(qv::files::real_file_system(), path);
    ASSERT_TRUE(opened) << opened.error().message();
    // Both settings of statistics cover the timestamp column, so all three cases expect the same
    // bounds: rows 0 to 2 give 10 to 30, and row 3 alone gives 40 to 40.
    auto bounds = opened->time_bounds("timestamp");
    ASSERT_TRUE(bounds) << bounds.error().message();
    EXPECT_EQ(*bounds, (std::vector<std::optional<TimeBounds>>{TimeBounds{10, 30}, TimeBounds{40, 40}}));
  }
}

// Columns written as differences or split by byte plane: pyarrow finds the encodings and the
// values, our reader the same values, over several row groups, with nulls, extremes (the
// differences of the smallest and largest integers overflow), falling and repeated values,
// NaN and infinities.
TEST(ParquetWriterTest, WritesDeltaAndSplitColumnsThatPyarrowAndOurReaderReadBack) {
  const std::int64_t min_i = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max_i = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t max_u = std::numeric_limits<std::uint64_t>::max();
  const Schema schema{{{"seq", ColumnType::uint64, false, false, Encoding::delta},
                       {"timestamp", ColumnType::timestamp_ms, false, false, Encoding::delta},
                       {"count", ColumnType::int64, true, false, Encoding::delta},
                       {"total", ColumnType::float64, false, false, Encoding::split},
                       {"level", ColumnType::float64, true, false, Encoding::split},
                       {"plain", ColumnType::float64, false}}};
  // A column starts anew in each row group, so the steps that matter lie inside one. In the second
  // group seq goes from the largest uint64 to 0, a difference that wraps round to 1; the jump from
  // 2 to max_u falls on the border between the first two groups.
  const std::vector<std::uint64_t> seq{0, 1, 2, max_u, 0, 7, 7};
  const std::vector<std::int64_t> times{1'704'067'200'000, 1'704'067'260'000, 1'704'067'320'000, -5, 0, 0, 60'000};
  // From max_i to min_i the difference does not fit an int64 and wraps to 1. The null in row 2
  // shares that group. The null in row 6 is the only row of the third group, so the delta column
  // has no values at all there.
  const std::vector<std::int64_t> count{max_i, min_i, 0, max_i, 3, -3, 0};
  const std::vector<std::uint8_t> count_valid{1, 1, 0, 1, 1, 1, 0};
  const std::vector<double> total{100.25, 100.5, kNaN, kInf, -kInf, -0.0, 1e-300};
  const std::vector<double> level{kInf, kInf, 0.0, 2.5, 0.0, kNaN, 3.0};
  const std::vector<std::uint8_t> level_valid{1, 1, 0, 1, 0, 1, 1};
  const std::vector<double> plain{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  const ColumnValues batch[] = {{std::span<const std::uint64_t>(seq)},
                                {std::span<const std::int64_t>(times)},
                                {std::span<const std::int64_t>(count), count_valid},
                                {std::span<const double>(total)},
                                {std::span<const double>(level), level_valid},
                                {std::span<const double>(plain)}};
  ScratchDir dir;
  const auto path = dir / "encoded.parquet";
  WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = 3;
  ASSERT_TRUE(write_file(path, schema, batch, options));

  const auto file = describe(path);
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["row_groups"], nlohmann::json::parse("[3, 3, 1]"));
  struct Want {
    std::string_view encoding;
    std::string values;
  };
  // One entry per schema column, in order. Nulls appear as null whatever number stands under them
  // in the batch: the 0 of count in row 2, or the 0.0 of level in rows 2 and 4. -0.0 has a text of
  // its own, -0x0.0p+0.
  const Want want[] = {
      {"DELTA_BINARY_PACKED", "[0,1,2,18446744073709551615,0,7,7]"},
      {"DELTA_BINARY_PACKED", "[1704067200000,1704067260000,1704067320000,-5,0,0,60000]"},
      {"DELTA_BINARY_PACKED", "[9223372036854775807,-9223372036854775808,null,9223372036854775807,3,-3,null]"},
      {"BYTE_STREAM_SPLIT", R"(["0x1.9100000000000p+6","0x1.9200000000000p+6","nan","inf","-inf","-0x0.0p+0",)"
                            R"("0x1.56e1fc2f8f359p-997"])"},
      {"BYTE_STREAM_SPLIT", R"(["inf","inf",null,"0x1.4000000000000p+1",null,"nan","0x1.8000000000000p+1"])"},
      {"PLAIN", R"(["0x1.0000000000000p+0","0x1.0000000000000p+1","0x1.8000000000000p+1","0x1.0000000000000p+2",)"
                R"("0x1.4000000000000p+2","0x1.8000000000000p+2","0x1.c000000000000p+2"])"},
  };
  ASSERT_EQ(file["columns"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = file["columns"][i];
    SCOPED_TRACE(schema.columns[i].name);
    const auto& encodings = got["encodings"];
    // The wanted encoding is looked up in the list rather than compared with it, because a column
    // with nulls also lists the encoding of its definition levels.
    EXPECT_NE(std::find(encodings.begin(), encodings.end(), want[i].encoding), encodings.end()) << encodings.dump();
    EXPECT_EQ(got["codecs"], nlohmann::json::parse(R"(["ZSTD"])"));
    EXPECT_EQ(got["values"], nlohmann::json::parse(want[i].values));
  }

  // Our reader answers the same values, and still bounds the row groups by their times.
  auto opened = ParquetFile::open(qv::files::real_file_system(), path);
  ASSERT_TRUE(opened) << opened.error().message();
  const ColumnRequest requests[] = {{"seq", ReadAs::uint64, false},
                                    {"timestamp", ReadAs::timestamp_ms, false},
                                    {"count", ReadAs::int64, true},
                                    {"total", ReadAs::float64, false},
                                    {"level", ReadAs::float64, true}};
  // From the middle of a row group to the end, and the whole file.
  for (const RowRange rows : {RowRange{0, 7}, RowRange{2, 5}}) {
    SCOPED_TRACE(rows.first);
    auto read = opened->read(rows, requests);
    ASSERT_TRUE(read) << read.error().message();
    const auto first = seq.begin() + static_cast<std::ptrdiff_t>(rows.first);
    EXPECT_EQ(std::get<std::vector<std::uint64_t>>((*read)[0].values), std::vector<std::uint64_t>(first, seq.end()));
    EXPECT_EQ(std::get<std::vector<std::int64_t>>((*read)[1].values),
              std::vector<std::int64_t>(times.begin() + static_cast<std::ptrdiff_t>(rows.first), times.end()));
    EXPECT_EQ((*read)[2].valid,
              std::vector<std::uint8_t>(count_valid.begin() + static_cast<std::ptrdiff_t>(rows.first), count_valid.end()));
    const auto& counts = std::get<std::vector<std::int64_t>>((*read)[2].values);
    const auto& totals = std::get<std::vector<double>>((*read)[3].values);
    const auto& levels = std::get<std::vector<double>>((*read)[4].values);
    for (std::size_t r = 0; r < rows.count; ++r) {
      const std::size_t at = rows.first + r;
      // What a null's slot holds among the values is not part of the check; the validity compared
      // above already says that the slot is null.
      if (count_valid[at] != 0) {
        EXPECT_EQ(counts[r], count[at]) << at;
      }
      // Comparing the 64 bits tells -0.0 from 0.0 and accepts a NaN that came back unchanged,
      // neither of which a plain comparison of doubles does.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(totals[r]), std::bit_cast<std::uint64_t>(total[at])) << at;
      if (level_valid[at] != 0) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(levels[r]), std::bit_cast<std::uint64_t>(level[at])) << at;
      }
    }
  }
  auto bounds = opened->time_bounds("timestamp");
  ASSERT_TRUE(bounds) << bounds.error().message();
  EXPECT_EQ(*bounds, (std::vector<std::optional<TimeBounds>>{TimeBounds{1'704'067'200'000, 1'704'067'320'000},
                                                             TimeBounds{-5, 0}, TimeBounds{60'000, 60'000}}));
}

// Each case takes a new writer, appends one good row, offers one bad row or batch and then closes.
// The refusal has to leave the writer usable: close succeeds and the file holds the good row
// alone. All cases write the same path, so each close replaces the file of the case before.
TEST(ParquetWriterTest, RefusesBadInputAndKeepsTheRowsBefore) {
  ScratchDir dir;
  const std::string path = (dir / "refused.parquet").string();
  const std::vector<double> two{1.0, 2.0};
  const std::vector<double> three{1.0, 2.0, 3.0};
  const std::vector<std::int64_t> three_ints{1, 2, 3};
  // The null is at index 1. Messages count rows from the start of the file, not of the batch, and
  // one row is already in, so the message names row 2. The bad text at index 1 is row 2 for the
  // same reason.
  const std::vector<std::uint8_t> one_null{1, 0, 1};
  const std::vector<std::string> bad_text{"ok", "\xff\xfe", "ok"};
  struct Case {
    std::string name;
    std::function<Status(ParquetWriter&)> act;
    std::string want;
  };
  const Case cases[] = {
      {"short row", [](ParquetWriter& w) { const Value row[] = {1.0}; return w.append_row(row); },
       "Failed to write " + path + ": a row holds 1 values for 3 columns"},
      {"wrong type", [](ParquetWriter& w) {
         const Value row[] = {std::int64_t{1}, std::int64_t{2}, std::string_view("x")};
         return w.append_row(row);
       },
       "Failed to write " + path + ": column price holds float64 values, not a 64-bit integer"},
      {"null in required", [](ParquetWriter& w) {
         const Value row[] = {std::monostate{}, std::int64_t{2}, std::string_view("x")};
         return w.append_row(row);
       },
       "null value in column price at row 1"},
      {"text not UTF-8", [](ParquetWriter& w) {
         // \xc3 opens a two-byte character whose second byte is missing, so the text is cut off
         // and not UTF-8.
         const Value row[] = {1.0, std::int64_t{2}, std::string_view("\xc3")};
         return w.append_row(row);
       },
       "Failed to write " + path + ": the text in column note at row 1 is not UTF-8"},
      {"batch lengths differ", [&](ParquetWriter& w) {
         // The first column sets the length of the batch. The third is too long and has bad text
         // as well, yet the expected message is about time: the first column whose length differs
         // is reported, ahead of the text.
         const ColumnValues batch[] = {{std::span<const double>(two)}, {std::span<const std::int64_t>(three_ints)},
                                       {std::span<const std::string>(bad_text)}};
         return w.write_columns(batch);
       },
       "Failed to write " + path + ": column time holds 3 rows where the batch has 2"},
      {"batch null in required", [&](ParquetWriter& w) {
         // This batch has two faults, a null in price and bad text in note, both at index 1. The
         // expected message is the null's, the fault of the earlier column.
         const ColumnValues batch[] = {{std::span<const double>(three), one_null},
                                       {std::span<const std::int64_t>(three_ints)},
                                       {std::span<const std::string>(bad_text)}};
         return w.write_columns(batch);
       },
       "null value in column price at row 2"},
      {"batch text not UTF-8", [&](ParquetWriter& w) {
         // Here price and time are good and the fault lies in the last column alone; the values of
         // the columns before it must not stay behind in the file.
         const ColumnValues batch[] = {{std::span<const double>(three)}, {std::span<const std::int64_t>(three_ints)},
                                       {std::span<const std::string>(bad_text)}};
         return w.write_columns(batch);
       },
       "Failed to write " + path + ": the text in column note at row 2 is not UTF-8"},
      {"batch wrong type", [&](ParquetWriter& w) {
         const ColumnValues batch[] = {{std::span<const std::int64_t>(three_ints)},
                                       {std::span<const std::int64_t>(three_ints)},
                                       {std::span<const std::string>(bad_text)}};
         return w.write_columns(batch);
       },
       "Failed to write " + path + ": column price holds float64 values"},
  };
  const Schema schema{{{"price", ColumnType::float64, false},
                       {"time", ColumnType::timestamp_ms, false},
                       {"note", ColumnType::utf8, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = ParquetWriter::create(path, schema, WriterOptions::through(files::real_file_system()));
    ASSERT_TRUE(writer);
    const Value first[] = {0.5, std::int64_t{9}, std::monostate{}};
    ASSERT_TRUE(writer->append_row(first));
    auto refused = c.act(*writer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
    ASSERT_TRUE(writer->close());
    auto back = ParquetFile::open(qv::files::real_file_system(), path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->row_count(), 1U);
  }
}

// A text column handed over with its few distinct texts and each row's code among them is
// the file its texts alone make, to the byte: in one row group, with nulls, with texts that
// come back after others, with more rows than a row group holds (then the codes are not used).
TEST(ParquetWriterTest, CodedTextColumnsMakeTheFileTheirTextsMake) {
  const std::string_view a = "05f46f84-dc61-5b5b-a767-3272a7aa0618";
  const std::string_view b = "buy";
  const std::string_view c = "é✓";
  struct Case {
    std::string name;
    std::vector<std::string_view> texts;
    // Empty means that no row is null; it also makes side a required column in the schema below.
    std::vector<std::uint8_t> valid;
    std::size_t max_row_group_rows = 262'144;
  };
  // 3000 rows cycle through a, b, c. With a limit of 1000 they make three row groups, and the
  // second starts at row 1000 with b (1000 % 3 is 1). Its texts first appear in the order b, c, a,
  // which is not the order of the dictionary built over the whole column.
  std::vector<std::string_view> many;
  for (int i = 0; i < 3000; ++i) many.push_back(i % 3 == 0 ? a : i % 3 == 1 ? b : c);
  const Case cases[] = {
      {"one text", {a, a, a, a}, {}},
      {"three, coming back", {b, a, b, c, a, a}, {}},
      {"nulls", {a, b, a, a, b}, {1, 0, 1, 0, 1}},
      {"a null first", {a, b, a}, {0, 1, 1}},
      {"many rows", many, {}},
      {"several row groups", many, {}, 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t n = k.texts.size();
    // Texts enter in the order of their first appearance, the way a dictionary encoder numbers
    // them. For b, a, b, c, a, a the dictionary is b, a, c and the codes are 0, 1, 0, 2, 1, 1.
    // Another order would make other bytes, and the files are compared to the byte.
    std::vector<std::string_view> dictionary;
    std::vector<std::int32_t> codes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // The text under a null must not enter the dictionary, and its code stays 0. In the case
      // with a null first (a, b, a) the dictionary is b, a with codes 0, 0, 1; without the skip it
      // would be a, b.
      if (!k.valid.empty() && k.valid[i] == 0) continue;
      auto at = std::find(dictionary.begin(), dictionary.end(), k.texts[i]);
      // insert may move the vector's storage, so at is taken from its return value; the code on
      // the next line is then counted from the new begin().
      if (at == dictionary.end()) at = dictionary.insert(dictionary.end(), k.texts[i]);
      codes[i] = static_cast<std::int32_t>(at - dictionary.begin());
    }
    std::vector<std::int64_t> seq(n);
    for (std::size_t i = 0; i < n; ++i) seq[i] = static_cast<std::int64_t>(i);
    const Schema schema{{{"seq", ColumnType::int64, false}, {"side", ColumnType::utf8, !k.valid.empty()}}};
    WriterOptions options;
    options.max_row_group_rows = k.max_row_group_rows;
    const ColumnValues plain[] = {{std::span<const std::int64_t>(seq)},
                                  {std::span<const std::string_view>(k.texts), k.valid}};
    // The coded column keeps its texts beside the dictionary and the codes. They are what is left
    // to write from when the codes are not used, as with several row groups.
    ColumnValues coded[] = {plain[0], plain[1]};
    coded[1].dictionary = dictionary;
    coded[1].codes = codes;
    auto want = encode_file("coded.parquet", schema, plain, options);
    auto got = encode_file("coded.parquet", schema, coded, options);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bytes(), want->bytes());
  }
}

// Writers of files of one shape share what their set-up makes (properties, Parquet schema):
// a file differing from the one before it in one thing only gets the encoding of its own
// shape, and a file of the first shape again is that file again.
TEST(ParquetWriterTest, AFileOfAnotherShapeIsNotWrittenWithTheShapeBefore) {
  std::vector<std::int64_t> seq(40);
  std::vector<double> price(40);
  std::vector<std::string_view> side(40);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    seq[i] = static_cast<std::int64_t>(i * i);
    price[i] = 100.0 + static_cast<double>(i % 7) * 0.25;
    side[i] = i % 3 == 0 ? "buy" : "sell";
  }
  const ColumnValues batch[] = {{std::span<const std::int64_t>(seq)},
                                {std::span<const double>(price)},
                                {std::span<const std::string_view>(side)}};
  const Schema base{{{"seq", ColumnType::int64, false},
                     {"price", ColumnType::float64, false},
                     {"side", ColumnType::utf8, false}}};
  // All 40 rows fit one group of 64. The case that sets 16 splits them into 16, 16 and 8, which is
  // how the limit shows in the bytes.
  WriterOptions base_options;
  base_options.max_row_group_rows = 64;
  struct Case {
    std::string_view name;
    // A change alters one field of the copies it is given, so the cases do not build on one
    // another. The nullable case hands over no validity: the schema alone makes the difference
    // there.
    std::function<void(Schema&, WriterOptions&)> change;
  };
  const Case cases[] = {
      {"a column's name", [](Schema& s, WriterOptions&) { s.columns[1].name = "limit"; }},
      {"nullable", [](Schema& s, WriterOptions&) { s.columns[1].nullable = true; }},
      {"distinct", [](Schema& s, WriterOptions&) { s.columns[2].distinct = true; }},
      {"delta", [](Schema& s, WriterOptions&) { s.columns[0].encoding = Encoding::delta; }},
      {"split", [](Schema& s, WriterOptions&) { s.columns[1].encoding = Encoding::split; }},
      {"row groups", [](Schema&, WriterOptions& o) { o.max_row_group_rows = 16; }},
      {"level", [](Schema&, WriterOptions& o) { o.zstd_level = 19; }},
      {"codec", [](Schema&, WriterOptions& o) { o.codec = WriterOptions::Codec::none; }},
      {"statistics", [](Schema&, WriterOptions& o) { o.statistics = WriterOptions::Statistics::integer_columns; }},
  };
  auto first = encode_file("shape.parquet", base, batch, base_options);
  ASSERT_TRUE(first) << first.error().message();
  const std::string want(first->bytes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schema schema = base;
    WriterOptions options = base_options;
    c.change(schema, options);
    ColumnValues changed[] = {batch[0], batch[1], batch[2]};
    auto other = encode_file("shape.parquet", schema, changed, options);
    ASSERT_TRUE(other) << other.error().message();
    // Had the set-up of the base shape been taken for the changed one, the two files would be
    // equal. The file name passed in is the same throughout, so it cannot be what tells them
    // apart.
    EXPECT_NE(std::string(other->bytes()), want);
    // Its own shape, as a reader finds it.
    ScratchDir dir;
    WriterOptions to_disk = options;
    to_disk.file_system = &files::real_file_system();
    ASSERT_TRUE(write_file(dir / "other.parquet", schema, changed, to_disk));
    auto read = ParquetFile::open(files::real_file_system(), dir / "other.parquet");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->columns()[1].name, schema.columns[1].name);
    EXPECT_EQ(read->columns()[1].nullable, schema.columns[1].nullable);
    // base comes again after another shape was set up, so a shared set-up that the other shape had
    // altered would show here.
    auto again = encode_file("shape.parquet", base, batch, base_options);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(std::string(again->bytes()), want);
  }
}

TEST(ParquetWriterTest, RefusesCodesThatNameNoTextAndDictionariesThatAreNotUtf8) {
  const std::vector<std::int64_t> seq{1, 2, 3};
  const std::vector<std::string_view> texts{"x", "y", "x"};
  const std::vector<std::string_view> dictionary{"x", "y"};
  // \xff occurs nowhere in UTF-8. The expected message names the column and no row, as a text of
  // the dictionary may belong to many rows.
  const std::vector<std::string_view> bad_dictionary{"x", "\xff"};
  const std::vector<std::int32_t> codes{0, 1, 0};
  // Two texts allow the codes 0 and 1, so 2 is the first code past the end. It stands at index 1,
  // the row the message names.
  const std::vector<std::int32_t> out_of_range{0, 2, 0};
  const Schema schema{{{"seq", ColumnType::int64, false}, {"side", ColumnType::utf8, false}}};
  struct Case {
    std::string name;
    std::span<const std::string_view> dictionary;
    std::span<const std::int32_t> codes;
    std::string want;
  };
  const Case cases[] = {
      {"code past the dictionary", dictionary, out_of_range,
       "Failed to write coded.parquet: the code in column side at row 1 names no text"},
      {"dictionary not UTF-8", bad_dictionary, codes, "Failed to write coded.parquet: a text of column side is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnValues batch[] = {{std::span<const std::int64_t>(seq)}, {std::span<const std::string_view>(texts)}};
    batch[1].dictionary = c.dictionary;
    batch[1].codes = c.codes;
    auto encoded = encode_file("coded.parquet", schema, batch);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), c.want);
  }
}

// The refusal has to come from create itself, before a row is offered. A schema that cannot be
// written is an error of kind data, a folder that is not there one of kind io, so callers can tell
// the two apart.
TEST(ParquetWriterTest, RefusesSchemasAndFoldersItCannotWrite) {
  ScratchDir dir;
  const auto path = dir / "f.parquet";
  struct Case {
    std::filesystem::path path;
    Schema schema;
    ErrorKind kind;
    std::string want;
  };
  // The two columns named a differ in type and still clash. The encoding cases show that delta
  // takes neither float64 nor text, and that split takes neither uint64, times nor text; marking a
  // text column distinct does not make delta acceptable.
  const Case cases[] = {
      {path, Schema{}, ErrorKind::data, "Failed to write " + path.string() + ": the schema has no columns"},
      {path, Schema{{{"a", ColumnType::int64, false}, {"a", ColumnType::utf8, false}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column a is named twice"},
      {path, Schema{{{"", ColumnType::int64, false}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": a column has no name"},
      {path, Schema{{{"price", ColumnType::float64, false, false, Encoding::delta}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column price holds float64 values, which the delta encoding does not take"},
      {path, Schema{{{"id", ColumnType::utf8, false, true, Encoding::delta}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column id holds utf8 values, which the delta encoding does not take"},
      {path, Schema{{{"seq", ColumnType::uint64, false, false, Encoding::split}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column seq holds uint64 values, which the split encoding does not take"},
      {path, Schema{{{"at", ColumnType::timestamp_ms, false, false, Encoding::split}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column at holds timestamp_ms values, which the split encoding does not take"},
      {path, Schema{{{"id", ColumnType::utf8, false, false, Encoding::split}}}, ErrorKind::data,
       "Failed to write " + path.string() + ": column id holds utf8 values, which the split encoding does not take"},
      {dir / "missing" / "f.parquet", Schema{{{"a", ColumnType::int64, false}}}, ErrorKind::io,
       "Failed to create " + (dir / "missing" / "f.parquet").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto writer = ParquetWriter::create(c.path, c.schema, WriterOptions::through(files::real_file_system()));
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), c.kind);
    EXPECT_EQ(writer.error().message(), c.want);
  }
  // The refused calls left no temporary file, and the missing folder was not made on the caller's
  // behalf.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ParquetWriterTest, TheFileAppearsOnlyWhenComplete) {
  ScratchDir dir;
  const auto path = dir / "timeline.parquet";
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}, {"total", ColumnType::float64, false}}};
  const std::vector<std::int64_t> times{1, 2};
  const std::vector<double> totals{3.0, 4.0};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}, {std::span<const double>(totals)}};
  {
    auto dropped = ParquetWriter::create(path, schema, WriterOptions::through(files::real_file_system()));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write_columns(batch));
    ASSERT_EQ(dir.entries().size(), 1U);
    EXPECT_NE(dir.entries()[0], "timeline.parquet");  // only the temporary file so far
  }
  EXPECT_TRUE(dir.entries().empty());  // a writer dropped before close leaves nothing

  ASSERT_TRUE(write_file(path, schema, batch, WriterOptions::through(files::real_file_system())));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"timeline.parquet"});

  // Rewriting: the old file stays readable until the new one is complete.
  auto writer = ParquetWriter::create(path, schema, WriterOptions::through(files::real_file_system()));
  ASSERT_TRUE(writer);
  const Value row[] = {std::int64_t{5}, 6.0};
  ASSERT_TRUE(writer->append_row(row));
  // The old file has 2 rows and the new one will have 1, so the count tells which file bears the
  // name: still 2 before close, 1 after.
  EXPECT_EQ(count_rows(qv::files::real_file_system(), path), std::uint64_t{2});
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(count_rows(qv::files::real_file_system(), path), std::uint64_t{1});
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"timeline.parquet"});
  auto again = writer->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to write " + path.string() + ": the file is already closed");
}

// Every step of writing a file failing halfway, through the file-system seam: the old file
// stays whole and readable, no temporary is left, and the error says what failed.
TEST(ParquetWriterTest, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  using Op = files::FaultyFileSystem::Op;
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}, {"total", ColumnType::float64, false}}};
  const std::vector<std::int64_t> times{1, 2, 3};
  const std::vector<double> totals{3.0, 4.0, 5.0};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}, {std::span<const double>(totals)}};
  struct Case {
    const char* name;
    Op op;
    // Calls of one operation are counted from 1. Writing this file takes at least two writes, so
    // the second can stop short with a part of the new file already in the temporary.
    std::uint64_t nth;
    bool short_write;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {"create", Op::create, 1, false, "Failed to create "},
      {"first write", Op::write, 1, false, "Failed to write "},
      {"a later write stops short", Op::write, 2, true, "No space left on device"},
      {"sync", Op::sync, 1, false, "Failed to sync "},
      {"close", Op::close, 1, false, "Failed to close "},
      {"rename", Op::rename, 1, false, "Failed to rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "timeline.parquet";
    // One row in the old file against three in the new one, so a count of 1 at the end shows that
    // the old file is still the one in place.
    const std::vector<std::int64_t> old_times{7};
    const std::vector<double> old_totals{8.0};
    const ColumnValues old_batch[] = {{std::span<const std::int64_t>(old_times)}, {std::span<const double>(old_totals)}};
    ASSERT_TRUE(write_file(path, schema, old_batch, WriterOptions::through(files::real_file_system())));

    // Made after the old file was written through the real file system, so that nth counts the
    // calls of the new write alone.
    files::FaultyFileSystem fs{files::real_file_system()};
    // A write that stops short is set up by its own call; the other cases make the nth call of
    // their operation fail with ENOSPC.
    if (c.short_write) {
      fs.stop_short(c.nth);
    } else {
      fs.fail(c.op, c.nth, ENOSPC);
    }
    WriterOptions options;
    options.file_system = &fs;
    auto written = write_file(path, schema, batch, options);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find(c.error), std::string::npos) << written.error().message();
    EXPECT_EQ(count_rows(qv::files::real_file_system(), path), std::uint64_t{1});
    // Just the target is left, so the temporary has to go after each of these failures, including
    // the one at the rename, when the new file was already complete.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"timeline.parquet"});
  }
}

TEST(ParquetWriterTest, AWrittenFileIsSyncedOnceBeforeItsRename) {
  ScratchDir dir;
  files::FaultyFileSystem fs{files::real_file_system()};
  WriterOptions options;
  options.file_system = &fs;
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}}};
  const std::vector<std::int64_t> times{1, 2};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}};
  ASSERT_TRUE(write_file(dir / "t.parquet", schema, batch, options));
  using Op = files::FaultyFileSystem::Op;
  // Syncing the data before the rename keeps a crash from leaving the name on a file whose
  // contents did not reach the disk. The sync of the folder is a separate call, needed for the new
  // name itself to last.
  EXPECT_EQ(fs.calls(Op::sync), 1U);
  EXPECT_EQ(fs.calls(Op::rename), 1U);
  EXPECT_EQ(fs.calls(Op::sync_directory), 1U);
  EXPECT_EQ(count_rows(qv::files::real_file_system(), dir / "t.parquet"), std::uint64_t{2});
}

// A file that need not be durable on its own appears whole as well, without the two syncs;
// whoever relies on it syncs it later.
TEST(ParquetWriterTest, AnUnsyncedFileIsMovedIntoPlaceWithoutSyncs) {
  ScratchDir dir;
  files::FaultyFileSystem fs{files::real_file_system()};
  WriterOptions options;
  options.file_system = &fs;
  options.sync = false;
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}}};
  const std::vector<std::int64_t> times{1, 2};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}};
  ASSERT_TRUE(write_file(dir / "t.part-00000.parquet", schema, batch, options));
  using Op = files::FaultyFileSystem::Op;
  // The rename is still made, so the file appears whole to readers; what is given up is the
  // assurance that it outlasts a crash, which is why durable() is expected to be false.
  EXPECT_EQ(fs.calls(Op::sync), 0U);
  EXPECT_EQ(fs.calls(Op::rename), 1U);
  EXPECT_EQ(fs.calls(Op::sync_directory), 0U);
  EXPECT_FALSE(fs.durable(dir / "t.part-00000.parquet"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.part-00000.parquet"});
  EXPECT_EQ(count_rows(qv::files::real_file_system(), dir / "t.part-00000.parquet"), std::uint64_t{2});
}

// Sealing writes the footer and syncs the file under its temporary name; close() then only
// renames it and syncs the folder. A sealed file takes no more rows, and a failed seal leaves
// nothing behind.
TEST(ParquetWriterTest, ASealedFileIsSyncedUnderItsTemporaryNameAndAppearsAtClose) {
  using Op = files::FaultyFileSystem::Op;
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}}};
  const std::vector<std::int64_t> times{1, 2, 3};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}};
  {
    ScratchDir dir;
    const auto path = dir / "t.parquet";
    files::FaultyFileSystem fs{files::real_file_system()};
    WriterOptions options;
    options.file_system = &fs;
    auto writer = ParquetWriter::create(path, schema, options);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_columns(batch));
    ASSERT_TRUE(writer->seal());
    // Sync has run and rename has not, so a caller can get the file ready first and choose later
    // when it appears under its name.
    EXPECT_EQ(fs.calls(Op::sync), 1U);
    EXPECT_EQ(fs.calls(Op::rename), 0U);
    ASSERT_EQ(dir.entries().size(), 1U);
    EXPECT_NE(dir.entries()[0], "t.parquet");  // still the temporary file
    auto more = writer->write_columns(batch);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message(), "Failed to write " + path.string() + ": the file is already closed");
    ASSERT_TRUE(writer->close());
    // The sync count is still 1: close did not sync the data again, it added the rename and the
    // sync of the folder.
    EXPECT_EQ(fs.calls(Op::sync), 1U);
    EXPECT_EQ(fs.calls(Op::rename), 1U);
    EXPECT_EQ(fs.calls(Op::sync_directory), 1U);
    EXPECT_TRUE(fs.durable(path));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.parquet"});
    EXPECT_EQ(count_rows(qv::files::real_file_system(), path), std::uint64_t{3});
  }
  {
    ScratchDir dir;
    files::FaultyFileSystem fs{files::real_file_system()};
    // The first sync is the one seal makes, so the failure strikes before any rename.
    fs.fail(Op::sync, 1, ENOSPC);
    WriterOptions options;
    options.file_system = &fs;
    {
      auto writer = ParquetWriter::create(dir / "t.parquet", schema, options);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_columns(batch));
      auto sealed = writer->seal();
      ASSERT_FALSE(sealed);
      EXPECT_NE(sealed.error().message().find("No space left on device"), std::string::npos) << sealed.error().message();
      // A failed seal is not forgotten: close fails as well, so an unsynced file does not get the
      // target's name.
      EXPECT_FALSE(writer->close());
    }
    // Checked after the inner block, once the writer is gone too, so the temporary must have been
    // removed by its destructor at the latest.
    EXPECT_TRUE(dir.entries().empty());
  }
}

// A write through options that name no file system is refused with a clear error, never sent
// to some file system of the writer's choosing, and nothing appears.
TEST(ParquetWriterTest, EveryWriteNeedsAFileSystem) {
  ScratchDir dir;
  const Schema schema{{{"timestamp", ColumnType::timestamp_ms, false}}};
  const std::vector<std::int64_t> times{1, 2};
  const ColumnValues batch[] = {{std::span<const std::int64_t>(times)}};
  const auto source = dir / "source.parquet";
  // The source is written with a real file system, so the merge has a readable input and the
  // missing file system is the one reason for its refusal. It is also the one entry the folder may
  // hold after each case.
  ASSERT_TRUE(write_file(source, schema, batch, WriterOptions::through(files::real_file_system())));
  auto encoded = encode_file(dir / "encoded.parquet", schema, batch);  // writes nothing: needs none
  ASSERT_TRUE(encoded);
  const std::filesystem::path sources[] = {source};

  const WriterOptions none;
  const auto target = dir / "t.parquet";
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  const Case cases[] = {
      {"writer", [&]() -> Status {
         // Either call may refuse: an error from create is passed on, and otherwise close gives
         // the result.
         auto writer = ParquetWriter::create(target, schema, none);
         if (!writer) return std::unexpected(writer.error());
         return writer->close();
       }},
      {"whole file", [&] { return write_file(target, schema, batch, none); }},
      {"encoded file", [&] { return write_encoded(target, *encoded, none); }},
      {"row-group file", [&]() -> Status {
         auto file = RowGroupFile::create(target, none);
         if (!file) return std::unexpected(file.error());
         return file->close();
       }},
      {"merge", [&]() -> Status {
         auto merged = merge_files(target, sources, "feed", none);
         if (!merged) return std::unexpected(merged.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::io);
    EXPECT_EQ(written.error().message(), "Failed to write " + target.string() + ": the writer options name no file system");
    // The error carries the target's path in a field of its own, for the merge as well, which has
    // a source path it could name instead.
    EXPECT_EQ(written.error().path(), target);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"source.parquet"});
  }
}

}  // namespace
}  // namespace qv::columnar
