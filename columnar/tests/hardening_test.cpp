// Damaged and hostile files: every one gives an error (or, when the damage hits only
// values, some values), never a crash, a hang or an allocation without bound.
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScratchDir;

// Four column types, one of them nullable, so damage can hit fixed-width values, strings and null
// markers alike.
const Schema kCandleLike{{{"open_time", ColumnType::timestamp_ms, false},
                          {"close", ColumnType::float64, false},
                          {"number_of_trades", ColumnType::int64, false},
                          {"note", ColumnType::utf8, true}}};

// A valid file of `rows` rows in row groups of `group` rows.
std::string valid_file(const ScratchDir& dir, std::size_t rows, bool constant = false, std::size_t group = 40) {
  WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = group;
  const auto path = dir / "valid.parquet";
  auto writer = ParquetWriter::create(path, kCandleLike, options);
  EXPECT_TRUE(writer);
  for (std::size_t i = 0; i < rows; ++i) {
    // With `constant` set each row repeats the same time and numbers, which makes the file
    // compress to very little; otherwise the times run a minute apart.
    const auto k = constant ? 0 : static_cast<std::int64_t>(i);
    const Value row[] = {std::int64_t{1'700'000'000'000} + k * 60'000, static_cast<double>(k) * 0.5, k,
                         i % 4 == 0 ? Value{std::monostate{}} : Value{std::string_view("note")}};
    EXPECT_TRUE(writer->append_row(row));
  }
  EXPECT_TRUE(writer->close());
  return testing::read_text(path);
}

// Opens the bytes and reads every column in every way; answers whether the file opened and
// its columns read as their own types.
bool open_and_read_everything(std::string bytes, const OpenOptions& options = {}) {
  auto file = ParquetFile::open_bytes(std::move(bytes), "damaged.parquet", options);
  if (!file) return false;
  // Each column is asked for as each type, mostly the wrong one, both whole and as the middle
  // third of the rows. The results are dropped: these reads only have to return.
  for (const auto as : {ReadAs::timestamp_ms, ReadAs::float64, ReadAs::int64, ReadAs::uint64, ReadAs::utf8}) {
    for (const auto& column : file->columns()) {
      const ColumnRequest request{column.name, as, true};
      (void)file->read_all(std::span(&request, 1));
      (void)file->read({file->row_count() / 3, file->row_count() / 3}, std::span(&request, 1));
    }
  }
  // The types the columns were written with; only this read and the window lookup below decide the
  // answer for a file that opened.
  const ColumnRequest natural[] = {{"open_time", ReadAs::timestamp_ms, true},
                                   {"close", ReadAs::float64, true},
                                   {"number_of_trades", ReadAs::int64, true},
                                   {"note", ReadAs::utf8, true}};
  // Built once and shared by all calls, since the byte-flipping test calls this function for each
  // damaged copy.
  static const auto arena = compute::ComputeArena::create(3);
  // The result is kept and combined last, so that the window lookup also runs on a file whose
  // columns failed to read.
  const bool read = file->read_all(natural, arena.get()).has_value();
  return file->rows_in_window("open_time", 1'700'000'000'000, 1'700'000'600'000).has_value() && read;
}

TEST(HardeningTest, RefusesBytesThatAreNoParquetFile) {
  ScratchDir dir;
  const std::string good = valid_file(dir, 100);
  auto with_footer_length = [&](std::uint32_t length) {
    std::string bytes = good;
    // A Parquet file ends with a four-byte footer length and four magic bytes, so the length
    // starts eight bytes before the end.
    std::memcpy(bytes.data() + bytes.size() - 8, &length, 4);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
    // A leading "~" asks for the rest to occur somewhere in the message; without it the whole
    // message must match.
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "damaged.parquet is not a Parquet file: it holds only 0 bytes"},
      {"magic only", "PAR1PAR1", "damaged.parquet is not a Parquet file: it holds only 8 bytes"},
      {"text", std::string(64, 'x'), "damaged.parquet is not a Parquet file: the magic bytes are missing"},
      {"no closing magic", good.substr(0, good.size() - 1) + "0",
       "damaged.parquet is not a Parquet file: the magic bytes are missing"},
      {"cut in the middle", good.substr(0, good.size() / 2),
       "damaged.parquet is not a Parquet file: the magic bytes are missing"},
      {"encrypted footer", good.substr(0, good.size() - 4) + "PARE",
       "damaged.parquet is an encrypted Parquet file, which cannot be read"},
      {"footer length zero", with_footer_length(0), "~its footer length 0 does not fit"},
      {"footer length beyond the file", with_footer_length(static_cast<std::uint32_t>(good.size())),
       "~does not fit a file of"},
      {"footer length huge", with_footer_length(0xFFFFFFF0U), "~its footer length 4294967280 does not fit"},
      // The footer kept, the data before it cut: the column chunks point outside the file.
      {"data removed", good.substr(0, 4) + good.substr(good.size() / 2), "~lies outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = ParquetFile::open_bytes(c.bytes, "damaged.parquet");
    ASSERT_FALSE(file);
    // Damage of any of these forms is reported as bad data and not as an I/O failure.
    EXPECT_EQ(file.error().kind(), ErrorKind::data);
    if (c.want.starts_with("~")) {
      EXPECT_THAT(file.error().message(), HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(file.error().message(), c.want);
    }
  }
}

TEST(HardeningTest, SurvivesEveryFlippedByteOfTheFooterAndSampledDataBytes) {
  ScratchDir dir;
  const std::string good = valid_file(dir, 100);
  // The undamaged file must pass first, or a file that never reads would make each flip below
  // count as refused.
  ASSERT_TRUE(open_and_read_everything(good));
  std::uint32_t footer = 0;
  std::memcpy(&footer, good.data() + good.size() - 8, 4);
  const std::size_t footer_start = good.size() - 8 - footer;
  std::size_t refused = 0;
  std::size_t tried = 0;
  // Starts after the opening magic and stops before the footer length and closing magic, which the
  // previous test covers. Data bytes are sampled one in three, footer bytes are all tried.
  for (std::size_t at = 4; at < good.size() - 8; at += (at >= footer_start ? 1 : 3)) {
    // Flips all bits, the lowest bit or the highest one. In the footer's variable-length integers
    // the highest bit tells whether another byte follows, so flipping it shifts how the rest is
    // parsed.
    for (const std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(static_cast<std::uint8_t>(bytes[at]) ^ mask);
      ++tried;
      if (!open_and_read_everything(std::move(bytes))) ++refused;
    }
  }
  // Most damage is noticed; what is not only changed values. Reaching here means no crash.
  EXPECT_GT(refused, tried / 4);
}

TEST(HardeningTest, CapsRowsAndDecodeMemoryFromTheFooter) {
  ScratchDir dir;
  OpenOptions few_rows;
  // The file has 100 rows, so the limit has to refuse it on opening, going by the count the footer
  // claims.
  few_rows.max_rows = 50;
  auto too_many = ParquetFile::open_bytes(valid_file(dir, 100), "big.parquet", few_rows);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "big.parquet claims 100 rows, more than the 50 a file may hold");

  // 200,000 equal values compress to almost nothing but decode to 1.6 MB per column.
  const std::string compressible = valid_file(dir, 200'000, true, 1 << 20);
  ASSERT_LT(compressible.size(), 400'000U);
  OpenOptions small_budget;
  // Opening still succeeds with a budget of one byte; it is the read that must be refused, with an
  // error naming the column and the file.
  small_budget.max_decode_bytes = 1;
  auto file = ParquetFile::open_bytes(compressible, "bomb.parquet", small_budget);
  ASSERT_TRUE(file) << file.error().message();
  auto read = file->read_doubles("close", {0, file->row_count()});
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), StartsWith("Failed to read column close of bomb.parquet: "));
  // The same bytes read in full under the default options, which shows that the budget caused the
  // refusal and not the file.
  EXPECT_TRUE(open_and_read_everything(compressible));
}

}  // namespace
}  // namespace qv::columnar
