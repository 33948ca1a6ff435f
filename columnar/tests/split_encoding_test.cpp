// Files encoded in pieces of their columns on several threads and joined: byte for byte the
// file one encoding of every column makes, whatever the pieces and row groups; usable as any
// encoded file (written out, appended to a file of row groups); failures of a piece or of the
// batch reported, not joined over.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

using testing::read_text;
using testing::ScratchDir;

using Batch = testing::OrderRows;

WriterOptions options_of(std::size_t group_rows, WriterOptions::Codec codec) {
  WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = group_rows;
  options.codec = codec;
  return options;
}

// Each piece on a thread of its own, all at once.
Result<EncodedFile> encode_in_pieces(const Batch& batch, const WriterOptions& options, std::size_t pieces,
                                     std::size_t* planned = nullptr) {
  auto split = SplitEncoding::plan("split.parquet", testing::order_rows_schema(), batch.columns, options, pieces);
  if (!split) return std::unexpected(split.error());
  if (planned != nullptr) *planned = split->pieces();
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < split->pieces(); ++p) threads.emplace_back([&, p] { (void)split->encode(p); });
  for (auto& thread : threads) thread.join();
  return split->join();
}

// Whatever the pieces (one, some, one per column, more than columns), the rows (none, a few,
// several row groups) and the codec, the joined file is the file encode_file makes, to the
// byte; its footer is the one a reader of those bytes finds (a file of row groups appended
// from it is again the same file), and our reader (and pyarrow, once) read it.
TEST(SplitEncodingTest, TheJoinedFileIsTheFileOneEncodingMakesToTheByte) {
  struct Case {
    std::size_t rows;
    std::size_t group_rows;
    std::size_t pieces;
    std::size_t planned;
    WriterOptions::Codec codec;
  };
  const Case cases[] = {
      {2'500, 1'000, 1, 1, WriterOptions::Codec::zstd},  {2'500, 1'000, 2, 2, WriterOptions::Codec::zstd},
      {2'500, 1'000, 3, 3, WriterOptions::Codec::zstd},  {2'500, 1'000, 8, 8, WriterOptions::Codec::zstd},
      {2'500, 1'000, 20, 8, WriterOptions::Codec::zstd}, {7, 262'144, 4, 4, WriterOptions::Codec::zstd},
      {0, 262'144, 3, 3, WriterOptions::Codec::zstd},    {4'800, 262'144, 4, 4, WriterOptions::Codec::none},
      {1, 1, 0, 1, WriterOptions::Codec::snappy},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows in groups of " << c.group_rows << ", " << c.pieces
                                      << " pieces");
    const Batch batch(c.rows);
    const WriterOptions options = options_of(c.group_rows, c.codec);
    auto alone = encode_file("split.parquet", testing::order_rows_schema(), batch.columns, options);
    ASSERT_TRUE(alone) << alone.error().message();
    std::size_t planned = 0;
    auto joined = encode_in_pieces(batch, options, c.pieces, &planned);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(planned, c.planned);
    EXPECT_EQ(joined->rows(), c.rows);
    EXPECT_EQ(joined->schema(), testing::order_rows_schema());
    EXPECT_TRUE(joined->bytes() == alone->bytes());
    if (c.rows == 0) continue;

    const auto written = dir / "joined.parquet";
    ASSERT_TRUE(write_encoded(written, *joined, options));
    auto assembled = RowGroupFile::create(dir / "assembled.parquet", options);
    ASSERT_TRUE(assembled);
    ASSERT_TRUE(assembled->append(*joined));
    ASSERT_TRUE(assembled->close());
    EXPECT_TRUE(read_text(dir / "assembled.parquet") == read_text(written));

    if (c.pieces == 3) {
      auto run = testing::run_python("pyarrow_describe.py", {written.string()});
      ASSERT_EQ(run.exit_code, 0) << run.out;
    }
    auto opened = ParquetFile::open(files::real_file_system(), written);
    ASSERT_TRUE(opened) << opened.error().message();
    const ColumnRequest requests[] = {{"seq", ReadAs::uint64, false},
                                      {"order_id", ReadAs::utf8, false},
                                      {"parent_id", ReadAs::utf8, true}};
    auto read = opened->read_all(requests);
    ASSERT_TRUE(read) << read.error().message();
    const auto& seq = std::get<std::vector<std::uint64_t>>((*read)[0].values);
    ASSERT_EQ(seq.size(), c.rows);
    EXPECT_EQ(seq.back(), c.rows - 1);
    EXPECT_EQ(std::get<StringColumn>((*read)[1].values).at(c.rows - 1), batch.ids.back());
    EXPECT_EQ((*read)[2].valid.front(), 0);
  }
}

// A batch whose columns do not fit the schema is refused before anything is encoded; a piece
// that cannot be encoded (text that is not UTF-8, a null where none may be) fails its own
// encode and the join, which names it; a piece encoded twice, or none, is refused.
TEST(SplitEncodingTest, FailuresOfTheBatchOrOfAPieceAreReportedAndNothingIsJoined) {
  const WriterOptions options = options_of(1'000, WriterOptions::Codec::zstd);
  {
    Batch batch(10);
    batch.columns.pop_back();
    auto split = SplitEncoding::plan("split.parquet", testing::order_rows_schema(), batch.columns, options, 3);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), "Failed to write split.parquet: a batch holds 7 columns for 8 in the schema");
  }
  {
    Batch batch(10);
    batch.columns[6] = ColumnValues{std::span<const std::int64_t>(batch.counts).first(9)};
    auto split = SplitEncoding::plan("split.parquet", testing::order_rows_schema(), batch.columns, options, 3);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), "Failed to write split.parquet: column count holds 9 rows where the batch has 10");
  }
  struct Broken {
    const char* what;
    std::function<void(Batch&)> damage;
    std::string message;
  };
  const Broken broken[] = {
      {"not UTF-8", [](Batch& b) { b.notes[4] = "\xff\xfe"; },
       "Failed to write split.parquet: the text in column note at row 4 is not UTF-8"},
      {"a null in a column without nulls",
       [](Batch& b) {
         static const std::vector<std::uint8_t> valid{1, 1, 1, 0, 1, 1, 1, 1, 1, 1};
         b.columns[0].valid = valid;
       },
       "null value in column seq at row 3"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    Batch batch(10);
    b.damage(batch);
    auto joined = encode_in_pieces(batch, options, 3);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), b.message);
  }
  Batch batch(10);
  auto split = SplitEncoding::plan("split.parquet", testing::order_rows_schema(), batch.columns, options, 2);
  ASSERT_TRUE(split);
  ASSERT_TRUE(split->encode(0));
  auto early = split->join();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Failed to write split.parquet: piece 1 was not encoded");
  auto twice = split->encode(0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Failed to write split.parquet: piece 0 was encoded already");
  EXPECT_FALSE(split->encode(2));
  ASSERT_TRUE(split->encode(1));
  auto joined = split->join();
  ASSERT_TRUE(joined) << joined.error().message();
  auto alone = encode_file("split.parquet", testing::order_rows_schema(), batch.columns, options);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(joined->bytes() == alone->bytes());
}

}  // namespace
}  // namespace qv::columnar
