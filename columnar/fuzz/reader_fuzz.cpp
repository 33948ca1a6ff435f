// libFuzzer target over the Parquet reader: any bytes are opened as a file and every column
// is read in every way the reader offers. Errors are fine; crashes, leaks, hangs and
// unbounded allocations are not. See columnar/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quarvelline/columnar/reader.h"

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::columnar;
  OpenOptions options;
  options.max_rows = std::uint64_t{1} << 20;
  options.max_decode_bytes = std::uint64_t{64} << 20;
  auto file = ParquetFile::open_bytes(std::string(reinterpret_cast<const char*>(data), size), "fuzz.parquet", options);
  if (!file) return 0;
  const std::uint64_t rows = file->row_count();
  const RowRange ranges[] = {{0, rows}, {rows / 3, rows - rows / 3}};
  std::vector<ColumnData> reused;
  for (const auto& column : file->columns()) {
    for (const auto as : {ReadAs::timestamp_ms, ReadAs::float64, ReadAs::int64, ReadAs::uint64, ReadAs::utf8}) {
      for (const bool nulls : {true, false}) {
        const ColumnRequest request{column.name, as, nulls};
        for (const auto range : ranges) (void)file->read_into(range, std::span(&request, 1), reused);
      }
    }
    (void)file->rows_in_window(column.name, -1'000'000, 1'000'000'000'000'000);
  }
  return 0;
}
