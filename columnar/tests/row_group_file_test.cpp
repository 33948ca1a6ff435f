// Files encoded in memory and files assembled from their row groups: byte for byte the files
// our writer makes of the same rows, read back by pyarrow and by our reader; appends refused
// when they would not fit the file; failures halfway leave nothing behind.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

using testing::read_text;
using testing::ScratchDir;

using Batch = testing::OrderRows;

WriterOptions final_options() {
  WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = 1'000;
  return options;
}

// The appended file is the file our writer makes of the same batches, to the byte: the same
// row groups, pages, statistics and footer. pyarrow and our reader read it; each encoded
// file, written on its own, is the file write_file makes of its batch.
TEST(RowGroupFileTest, AFileOfAppendedRowGroupsIsTheFileTheWriterMakesOfTheSameBatches) {
  ScratchDir dir;
  const std::vector<Batch> batches = [] {
    std::vector<Batch> made;
    made.emplace_back(1'000, 0);
    made.emplace_back(2'500, 1);  // three row groups of its own
    made.emplace_back(7, 2);
    return made;
  }();

  auto writer = ParquetWriter::create(dir / "written.parquet", testing::order_rows_schema(), final_options());
  ASSERT_TRUE(writer);
  for (const auto& batch : batches) ASSERT_TRUE(writer->write_row_groups(batch.columns));
  ASSERT_TRUE(writer->close());

  auto assembled = RowGroupFile::create(dir / "assembled.parquet", final_options());
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->schema(), nullptr);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto part = dir / ("part-" + std::to_string(b) + ".parquet");
    auto encoded = encode_file(part, testing::order_rows_schema(), batches[b].columns, final_options());
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(encoded->rows(), batches[b].seq.size());
    ASSERT_TRUE(write_encoded(part, *encoded, final_options()));
    ASSERT_TRUE(write_file(dir / "alone.parquet", testing::order_rows_schema(), batches[b].columns, final_options()));
    EXPECT_EQ(read_text(part), read_text(dir / "alone.parquet"));
    ASSERT_TRUE(assembled->append(*encoded)) << b;
  }
  ASSERT_NE(assembled->schema(), nullptr);
  EXPECT_EQ(*assembled->schema(), testing::order_rows_schema());
  EXPECT_EQ(assembled->rows(), 3'507U);
  ASSERT_TRUE(assembled->close());
  EXPECT_TRUE(read_text(dir / "assembled.parquet") == read_text(dir / "written.parquet"));

  auto run = testing::run_python("pyarrow_describe.py", {(dir / "assembled.parquet").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto described = nlohmann::json::parse(run.out);
  EXPECT_EQ(described["rows"], 3'507);
  EXPECT_EQ(described["row_groups"], nlohmann::json::parse("[1000, 1000, 1000, 500, 7]"));
  EXPECT_EQ(described["columns"][2]["dictionary_pages"], nlohmann::json::parse("[true, true, true, true, true]"));
  EXPECT_EQ(described["columns"][4]["values"][1000], nullptr);
  EXPECT_EQ(described["columns"][4]["values"][1001], "parent-25000");

  auto opened = ParquetFile::open(qv::files::real_file_system(), dir / "assembled.parquet");
  ASSERT_TRUE(opened) << opened.error().message();
  const ColumnRequest requests[] = {{"seq", ReadAs::uint64, false}, {"order_id", ReadAs::utf8, false}};
  auto read = opened->read_all(requests);
  ASSERT_TRUE(read) << read.error().message();
  const auto& seq = std::get<std::vector<std::uint64_t>>((*read)[0].values);
  ASSERT_EQ(seq.size(), 3'507U);
  EXPECT_EQ(seq[1'000], 100'000U);
  EXPECT_EQ(seq[3'506], 200'006U);
  EXPECT_EQ(std::get<StringColumn>((*read)[1].values).at(3'506), "id-" + std::to_string(200'006 * 7919));
}

// An append that would not fit the file is refused and leaves it as it was: other columns,
// another codec, a file without rows first. Nothing appended, nothing to seal; a dropped
// file leaves nothing behind.
TEST(RowGroupFileTest, RefusesAppendsThatDoNotFitAndKeepsTheFileUsable) {
  ScratchDir dir;
  const Batch batch(10);
  const auto path = dir / "t.parquet";
  {
    auto file = RowGroupFile::create(path, final_options());
    ASSERT_TRUE(file);
    auto sealed = file->seal();
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "Failed to write " + path.string() + ": nothing was appended");
  }
  EXPECT_TRUE(dir.entries().empty());

  auto file = RowGroupFile::create(path, final_options());
  ASSERT_TRUE(file);
  auto empty = encode_file(path, testing::order_rows_schema(), std::vector<ColumnValues>(8, ColumnValues{std::span<const std::int64_t>()}),
                           final_options());
  ASSERT_FALSE(empty);  // the columns must have the schema's types

  const std::vector<std::uint64_t> no_seq;
  const std::vector<std::int64_t> no_times;
  const std::vector<std::string> no_text;
  const std::vector<double> no_prices;
  const std::vector<ColumnValues> nothing = {
      {std::span<const std::uint64_t>(no_seq)}, {std::span<const std::int64_t>(no_times)},
      {std::span<const std::string>(no_text)},  {std::span<const std::string>(no_text)},
      {std::span<const std::string>(no_text)},  {std::span<const double>(no_prices)},
      {std::span<const std::int64_t>(no_times)}, {std::span<const std::string>(no_text)}};
  auto no_rows = encode_file(path, testing::order_rows_schema(), nothing, final_options());
  ASSERT_TRUE(no_rows) << no_rows.error().message();
  auto refused = file->append(*no_rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to write " + path.string() + ": the first file appended holds no row group");

  auto good = encode_file(path, testing::order_rows_schema(), batch.columns, final_options());
  ASSERT_TRUE(good);
  ASSERT_TRUE(file->append(*good));

  Schema other = testing::order_rows_schema();
  other.columns[6].name = "total";
  auto renamed = encode_file(path, other, batch.columns, final_options());
  ASSERT_TRUE(renamed);
  refused = file->append(*renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to write " + path.string() + ": the rows appended have another schema than the file's");

  WriterOptions plain = final_options();
  plain.codec = WriterOptions::Codec::none;
  auto uncompressed = encode_file(path, testing::order_rows_schema(), batch.columns, plain);
  ASSERT_TRUE(uncompressed);
  refused = file->append(*uncompressed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to write " + path.string() + ": the row groups appended are compressed otherwise than the file's");

  ASSERT_TRUE(file->append(*no_rows));  // no row group to add, once the file has its columns
  ASSERT_TRUE(file->append(*good));
  ASSERT_TRUE(file->close());
  auto opened = ParquetFile::open(qv::files::real_file_system(), path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->row_count(), 20U);
  auto again = file->append(*good);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to write " + path.string() + ": the file is already closed");
}

// A file of many row groups ends with a page index of two entries a column chunk and its
// footer: they go to the file in a few large writes, not one a chunk (a long recording's file
// holds thousands of chunks). The file is the one the writer makes of the same batches.
TEST(RowGroupFileTest, TheEndOfAFileOfManyRowGroupsGoesOutInFewWrites) {
  using Op = files::FaultyFileSystem::Op;
  ScratchDir dir;
  files::FaultyFileSystem fs{files::real_file_system()};
  WriterOptions options = final_options();
  options.file_system = &fs;
  const Batch batch(5);
  constexpr int kParts = 300;
  auto written = ParquetWriter::create(dir / "written.parquet", testing::order_rows_schema(), final_options());
  ASSERT_TRUE(written);
  auto assembled = RowGroupFile::create(dir / "assembled.parquet", options);
  ASSERT_TRUE(assembled);
  auto encoded = encode_file(dir / "part.parquet", testing::order_rows_schema(), batch.columns, options);
  ASSERT_TRUE(encoded) << encoded.error().message();
  for (int p = 0; p < kParts; ++p) {
    ASSERT_TRUE(written->write_row_groups(batch.columns));
    ASSERT_TRUE(assembled->append(*encoded));
  }
  ASSERT_TRUE(written->close());
  const std::uint64_t before = fs.calls(Op::write);
  EXPECT_EQ(before, 1U + kParts);  // the magic, then one write an append
  const std::uint64_t body = assembled->bytes_written();
  ASSERT_TRUE(assembled->close());
  const std::uint64_t end = std::filesystem::file_size(dir / "assembled.parquet") - body;
  const std::size_t chunks = kParts * testing::order_rows_schema().columns.size();
  EXPECT_LE(fs.calls(Op::write) - before, end / (64 << 10) + 2)
      << "the page index and footer of " << chunks << " chunks, " << end << " bytes";
  EXPECT_TRUE(read_text(dir / "assembled.parquet") == read_text(dir / "written.parquet"));
}

// Every step failing halfway, through the file-system seam: no file appears and no temporary
// is left, for the assembled file and for an encoded file written out.
TEST(RowGroupFileTest, AFailedStepLeavesNothingBehind) {
  using Op = files::FaultyFileSystem::Op;
  const Batch batch(10);
  struct Case {
    const char* name;
    Op op;
    std::uint64_t nth;
    std::string error;
  };
  const Case cases[] = {
      {"create", Op::create, 1, "Failed to create "},
      {"first write", Op::write, 1, "Failed to write "},
      {"second write", Op::write, 2, "Failed to write "},
      {"sync", Op::sync, 1, "Failed to sync "},
      {"rename", Op::rename, 1, "Failed to rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    files::FaultyFileSystem fs{files::real_file_system()};
    fs.fail(c.op, c.nth, ENOSPC);
    WriterOptions options = final_options();
    options.file_system = &fs;
    auto encoded = encode_file(dir / "p.parquet", testing::order_rows_schema(), batch.columns, options);
    ASSERT_TRUE(encoded);
    Status outcome = [&]() -> Status {
      auto file = RowGroupFile::create(dir / "t.parquet", options);
      if (!file) return std::unexpected(file.error());
      if (auto appended = file->append(*encoded); !appended) return appended;
      if (auto appended = file->append(*encoded); !appended) return appended;
      return file->close();
    }();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find(c.error), std::string::npos) << outcome.error().message();
    EXPECT_TRUE(dir.entries().empty());

    files::FaultyFileSystem part_fs{files::real_file_system()};
    part_fs.fail(c.op == Op::write ? Op::write : c.op, 1, ENOSPC);
    options.file_system = &part_fs;
    auto written = write_encoded(dir / "p.parquet", *encoded, options);
    ASSERT_FALSE(written);
    EXPECT_TRUE(dir.entries().empty());
  }
}

// Moved into place with its contents synced and its folder not: the file comes back whole
// should its name survive a crash, and survives one once its caller syncs the folder; the
// default close syncs the folder itself.
TEST(RowGroupFileTest, AFileClosedWithItsContentsOnlyWaitsForItsFolderSync) {
  const Batch batch(10);
  for (const files::Durability durability : {files::Durability::contents, files::Durability::synced}) {
    const bool contents = durability == files::Durability::contents;
    SCOPED_TRACE(contents ? "contents" : "synced");
    ScratchDir dir;
    files::FaultyFileSystem fs{files::real_file_system()};
    WriterOptions options = final_options();
    options.file_system = &fs;
    auto encoded = encode_file(dir / "p.parquet", testing::order_rows_schema(), batch.columns, options);
    ASSERT_TRUE(encoded);
    auto file = RowGroupFile::create(dir / "t.parquet", options);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(*encoded));
    const auto folder_syncs = fs.calls(files::FaultyFileSystem::Op::sync_directory);
    ASSERT_TRUE(file->close(durability));
    EXPECT_EQ(fs.calls(files::FaultyFileSystem::Op::sync_directory) - folder_syncs, contents ? 0U : 1U);
    EXPECT_TRUE(fs.whole_after_crash(dir / "t.parquet"));
    EXPECT_EQ(fs.durable(dir / "t.parquet"), !contents);
    ASSERT_TRUE(fs.sync_directory(dir.path()));
    EXPECT_TRUE(fs.durable(dir / "t.parquet"));
    auto opened = ParquetFile::open(fs, dir / "t.parquet");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->row_count(), 10U);
  }
}

}  // namespace
}  // namespace qv::columnar
