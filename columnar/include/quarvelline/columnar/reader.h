#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/error.h"

namespace qv::columnar {

namespace detail {
struct FooterData;
}

// A contiguous run of rows of one file: rows first .. first + count - 1.
struct RowRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;

  std::uint64_t end() const { return first + count; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// What one column of a file holds, as the file describes it.
struct ColumnInfo {
  std::string name;
  std::string physical_type;  // "INT64", "DOUBLE", "BYTE_ARRAY", ...
  std::string logical_type;   // "Timestamp(isAdjustedToUTC=true, timeUnit=milliseconds, ...)", "None", ...
  bool nullable = false;
};

// The parsed footer of one file, shared read-only by every holder; opening the same file
// again with it skips parsing.
class Footer {
 public:
  Footer() = default;

  std::uint64_t row_count() const;
  // Row groups in file order, each as the rows it holds.
  const std::vector<RowRange>& row_groups() const;
  const std::vector<ColumnInfo>& columns() const;
  bool empty() const { return data_ == nullptr; }

 private:
  friend class ParquetFile;
  explicit Footer(std::shared_ptr<const detail::FooterData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::FooterData> data_;
};

// How a column is taken. Conversions: `timestamp_ms` takes timestamps of any unit (floored
// to milliseconds) and bare integers (taken as milliseconds); `float64` takes DOUBLE, FLOAT
// and integers; `int64` and `uint64` take 32- and 64-bit integers, signed or unsigned;
// `utf8` takes text. A value the target cannot represent counts as missing.
enum class ReadAs : std::uint8_t { timestamp_ms, float64, int64, uint64, utf8 };

// Text values of one column in one buffer: value i is data[offsets[i] .. offsets[i + 1]).
struct StringColumn {
  std::string data;
  std::vector<std::uint64_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  std::string_view at(std::size_t i) const {
    return std::string_view(data).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// The least and greatest time of a row group, both included.
struct TimeBounds {
  std::int64_t min_ms = 0;
  std::int64_t max_ms = 0;
  friend bool operator==(const TimeBounds&, const TimeBounds&) = default;
};

struct ColumnRequest {
  std::string name;
  ReadAs as = ReadAs::float64;
  // false: a missing value fails the read ("null value in column {} at row {}").
  bool allow_nulls = false;
};

// One column read: its values, and when nulls were allowed and met, one byte per row
// (0 = missing; the value at a missing row is 0 or empty).
struct ColumnData {
  std::variant<std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<double>, StringColumn> values;
  std::vector<std::uint8_t> valid;

  bool is_valid(std::size_t row) const { return valid.empty() || valid[row] != 0; }
};

struct OpenOptions {
  // Files claiming more rows are refused before anything is decoded.
  std::uint64_t max_rows = std::uint64_t{1} << 26;
  std::uint64_t max_row_groups = std::uint64_t{1} << 16;
  std::uint64_t max_columns = 4096;
  // Bytes the decoder may hold at once (decompressed pages, dictionaries) above the file size.
  std::uint64_t max_decode_bytes = std::uint64_t{256} << 20;
};

// One open Parquet file. Opening checks that the bytes are Parquet (magic, footer length),
// parses the footer and checks it against the file's size before anything is decoded;
// files from outside are untrusted and never crash the reader or make it allocate without
// bound. Reads of different ranges may run at once from several threads.
class ParquetFile {
 public:
  // The file is read through `fs`, which must outlive the ParquetFile.
  static Result<ParquetFile> open(files::FileSystem& fs, const std::filesystem::path& path,
                                  const OpenOptions& options = {});
  // Opens a file whose footer was parsed before; fails when the file changed since.
  static Result<ParquetFile> open(files::FileSystem& fs, const std::filesystem::path& path, const Footer& footer,
                                  const OpenOptions& options = {});
  // Reads a file held in memory (`name` is used in messages).
  static Result<ParquetFile> open_bytes(std::string bytes, std::string name, const OpenOptions& options = {});

  ParquetFile(ParquetFile&&) noexcept;
  ParquetFile& operator=(ParquetFile&&) noexcept;
  ~ParquetFile();

  const std::filesystem::path& path() const;
  const Footer& footer() const;
  std::uint64_t row_count() const { return footer().row_count(); }
  const std::vector<ColumnInfo>& columns() const { return footer().columns(); }
  const std::vector<RowRange>& row_groups() const { return footer().row_groups(); }
  bool has_column(std::string_view name) const;

  // Reads the named columns over `rows` (which must lie inside the file). Columns are decoded
  // side by side on `arena` when one is given, else one after another on this thread.
  Result<std::vector<ColumnData>> read(RowRange rows, std::span<const ColumnRequest> columns,
                                       compute::ComputeArena* arena = nullptr) const;
  // As read(), filling `out` and reusing the buffers it holds from an earlier read (a reader
  // of consecutive chunks allocates once). On failure `out` holds no meaningful values.
  Status read_into(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& out,
                   compute::ComputeArena* arena = nullptr) const;
  // Where read_pieces hands the pieces of column `column` (its index in the request), in row
  // order on one thread per column: rows [first, first + count) of the range read, counted from
  // its first row, are the values and validity of `piece`. Answering false ends that column's
  // read with "Failed to read column {} of {}". Columns may be handed over at once.
  using PieceSink =
      std::function<bool(std::size_t column, std::uint64_t first, std::size_t count, const ColumnData& piece)>;
  // As read_into, a piece of at most `piece_rows` rows of each column at a time, which `sink`
  // takes before the next is decoded into the same buffer of `scratch` (text columns come as
  // one piece). The columns are decoded side by side on `arena` when one is given, else one after
  // another on this thread.
  Status read_pieces(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& scratch,
                     std::size_t piece_rows, const PieceSink& sink, compute::ComputeArena* arena = nullptr) const;
  Result<std::vector<ColumnData>> read_all(std::span<const ColumnRequest> columns,
                                           compute::ComputeArena* arena = nullptr) const {
    return read(RowRange{0, row_count()}, columns, arena);
  }

  // Single required columns; a missing value fails the read.
  Result<std::vector<std::int64_t>> read_timestamps_ms(std::string_view column, RowRange rows) const;
  Result<std::vector<double>> read_doubles(std::string_view column, RowRange rows) const;
  Result<std::vector<std::int64_t>> read_int64s(std::string_view column, RowRange rows) const;
  Result<std::vector<std::uint64_t>> read_uint64s(std::string_view column, RowRange rows) const;
  Result<StringColumn> read_strings(std::string_view column, RowRange rows) const;

  // The smallest and largest value of `time_column` in each row group (in milliseconds, see
  // ReadAs::timestamp_ms), from the group's statistics alone; none for a group whose
  // statistics are missing, count nulls or cannot be converted. Nothing is decoded.
  Result<std::vector<std::optional<TimeBounds>>> time_bounds(std::string_view time_column) const;

  // The rows whose `time_column` value t (in milliseconds, see ReadAs::timestamp_ms) holds
  // from_ms <= t < to_ms, as ascending, disjoint ranges. Row groups that the column's
  // statistics place outside the window are skipped without decoding; the others are read.
  Result<std::vector<RowRange>> rows_in_window(std::string_view time_column, std::int64_t from_ms,
                                               std::int64_t to_ms) const;

  struct Impl;

 private:
  explicit ParquetFile(std::unique_ptr<Impl> impl);
  // read_into without a sink; read_pieces with one.
  Status read_columns(RowRange rows, std::span<const ColumnRequest> columns, std::vector<ColumnData>& out,
                      std::size_t piece_rows, const PieceSink* sink, compute::ComputeArena* arena) const;
  std::unique_ptr<Impl> impl_;
};

// Row count from the footer alone.
Result<std::uint64_t> count_rows(files::FileSystem& fs, const std::filesystem::path& path,
                                 const OpenOptions& options = {});

}  // namespace qv::columnar
