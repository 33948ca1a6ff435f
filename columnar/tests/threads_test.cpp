// Reads and writes start no threads of their own: a read decodes its columns on the compute arena
// it is given (or on the reading thread), and Arrow's CPU pool is never started.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "support/columnar_test_support.h"

namespace qv::columnar {
namespace {

// Linux lists one entry per live thread of the process under /proc/self/task, so counting entries
// counts threads.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ColumnarThreadsTest, ReadsAndWritesStartNoThreadsBesideTheArena) {
  testing::ScratchDir dir;
  constexpr std::size_t kRows = 200'000;
  constexpr std::size_t kColumns = 12;
  std::vector<std::vector<double>> values(kColumns, std::vector<double>(kRows));
  for (std::size_t c = 0; c < kColumns; ++c) {
    for (std::size_t r = 0; r < kRows; ++r) values[c][r] = static_cast<double>(r * (c + 1)) / 3.0;
  }
  Schema schema;
  std::vector<ColumnValues> columns;
  std::vector<ColumnRequest> requests;
  for (std::size_t c = 0; c < kColumns; ++c) {
    const std::string name = "c" + std::to_string(c);
    schema.columns.push_back({name, ColumnType::float64, false});
    columns.push_back(ColumnValues{std::span<const double>(values[c])});
    requests.push_back({name, ReadAs::float64, false});
  }

  // Counted before the arena exists, so its two workers have to fit into the allowance checked at
  // the end.
  const std::size_t before = process_threads();
  constexpr std::size_t kArena = 2;
  auto arena = compute::ComputeArena::create(kArena);
  struct Case {
    std::string name;
    compute::ComputeArena* arena;
  };
  // The arena outlives both cases, so its workers still count while the second case reads without
  // it; one limit serves both.
  const Case cases[] = {{"on the arena", arena.get()}, {"on this thread", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / ("t-" + std::to_string(&c - cases) + ".parquet");
    WriterOptions options;
    options.file_system = &files::real_file_system();
    // Four row groups of 50'000 rows, so a read has several groups as well as twelve columns to
    // decode.
    options.max_row_group_rows = kRows / 4;
    ASSERT_TRUE(write_file(path, schema, columns, options).has_value());
    auto file = ParquetFile::open(qv::files::real_file_system(), path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::vector<ColumnData> out;
    // The second range starts at row 66'666 and takes 100'000 rows: it begins inside the second
    // row group and ends inside the fourth.
    for (const RowRange range : {RowRange{0, kRows}, RowRange{kRows / 3, kRows / 2}}) {
      // out is reused, so the size check below also shows that the shorter second read left none
      // of the first read's 200'000 values behind.
      ASSERT_TRUE(file->read_into(range, requests, out, c.arena).has_value());
      ASSERT_EQ(out.size(), kColumns);
      for (std::size_t k = 0; k < kColumns; ++k) {
        const auto& read = std::get<std::vector<double>>(out[k].values);
        ASSERT_EQ(read.size(), range.count);
        EXPECT_EQ(read.back(), values[k][range.end() - 1]);
      }
    }
    EXPECT_LE(process_threads(), before + kArena);
  }
}

}  // namespace
}  // namespace qv::columnar
