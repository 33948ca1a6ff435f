#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/data/repository/data_source_error.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data {

// One monthly candle file as a stream knows it: its path and parsed footer, shared by
// every chunk of the file, and the file system it is read through (which outlives it). The
// file itself is opened on the first chunk read and kept open for the following chunks until
// release() or the last holder lets go.
class CandleFile {
 public:
  CandleFile(files::FileSystem& fs, std::filesystem::path path, columnar::Footer footer)
      : fs_(&fs), path_(std::move(path)), footer_(std::move(footer)) {}

  const std::filesystem::path& path() const { return path_; }
  const columnar::Footer& footer() const { return footer_; }

  // The open file, opening it with the kept footer when it is not open yet.
  Result<std::shared_ptr<const columnar::ParquetFile>, engine::data::repository::DataSourceError> open() const;
  // Closes the file (the footer stays); a later read opens it again.
  void release() const;

 private:
  files::FileSystem* fs_;
  std::filesystem::path path_;
  columnar::Footer footer_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const columnar::ParquetFile> open_;
};

// One planned piece of a monthly candle file: rows first_row .. first_row + row_count - 1.
// Its rows are read through `footer`, which a chunk to be read must have.
struct CandleChunk {
  std::filesystem::path path;
  std::shared_ptr<const CandleFile> footer;
  std::uint64_t first_row = 0;
  std::uint64_t row_count = 0;
};

struct ChunkPlan {
  std::vector<CandleChunk> chunks;
  std::uint64_t total = 0;
};

// The decoded columns of one chunk, checked: the candles are made from them as they are
// handed out, so the columns are the only copy of a chunk's candles. A reader of consecutive
// chunks hands the same buffer back so that nothing is allocated again. Moving a buffer keeps
// its columns in place; it is never copied.
class CandleBuffer {
 public:
  CandleBuffer() = default;
  CandleBuffer(CandleBuffer&&) noexcept = default;
  CandleBuffer& operator=(CandleBuffer&&) noexcept = default;
  CandleBuffer(const CandleBuffer&) = delete;
  CandleBuffer& operator=(const CandleBuffer&) = delete;

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Candle k of the chunk (k < size()), written whole into `c`.
  void candle_into(std::size_t k, sdk::quant::OHLC& c) const {
    c.open_time = Instant(std::chrono::milliseconds(open_time_[k]));
    c.open = open_[k];
    c.high = high_[k];
    c.low = low_[k];
    c.close = close_[k];
    c.volume = volume_[k];
    c.close_time = Instant(std::chrono::milliseconds(close_time_[k]));
    c.quote_asset_volume = quote_volume_[k];
    c.number_of_trades = static_cast<std::uint64_t>(trades_[k]);
    c.taker_buy_base_asset_volume = taker_base_[k];
    c.taker_buy_quote_asset_volume = taker_quote_[k];
  }
  sdk::quant::OHLC candle(std::size_t k) const {
    sdk::quant::OHLC c;
    candle_into(k, c);
    return c;
  }
  // Every candle, in file order.
  std::vector<sdk::quant::OHLC> candles() const;
  // The file the candles were read from.
  const std::filesystem::path& path() const { return path_; }
  // The column buffers, in the order of the candle columns (candle_columns.h).
  const std::vector<columnar::ColumnData>& columns() const { return columns_; }

 private:
  friend class BinaryDataSet;
  // Points the candles at the columns once a read has filled and checked them.
  void bind(std::size_t rows);

  std::vector<columnar::ColumnData> columns_;
  std::filesystem::path path_;
  std::size_t rows_ = 0;
  const std::int64_t* open_time_ = nullptr;
  const double* open_ = nullptr;
  const double* high_ = nullptr;
  const double* low_ = nullptr;
  const double* close_ = nullptr;
  const double* volume_ = nullptr;
  const std::int64_t* close_time_ = nullptr;
  const double* quote_volume_ = nullptr;
  const std::int64_t* trades_ = nullptr;  // checked: none is negative
  const double* taker_base_ = nullptr;
  const double* taker_quote_ = nullptr;
};

// The reader of monthly candle files, through the file system whoever builds the data set
// hands in. Every operation blocks on the disk and on decoding: call it on the blocking pool.
class BinaryDataSet {
 public:
  static constexpr std::uint64_t kChunkRows = 65'536;
  // The first chunk of a run's plan is short: the run's first step waits for it, and the rest
  // of its month is read while the run takes these candles.
  static constexpr std::uint64_t kFirstChunkRows = 16'384;

  // Opens one file; "Failed to open data file {}: {}" when it cannot be read.
  static Result<columnar::ParquetFile, engine::data::repository::DataSourceError> open_file(files::FileSystem& fs,
                                                                        const std::filesystem::path& path);
  // The number of rows that a file's footer records.
  static Result<std::uint64_t, engine::data::repository::DataSourceError> count_records(files::FileSystem& fs,
                                                                     const std::filesystem::path& path);
  // Plans the rows of consecutive monthly files whose open_time t holds start <= t < end as
  // chunks of at most `max_rows` rows (0 counts as 1), following the row groups: each file
  // planned with plan_file (the first of `paths` as first, the last as last), then put
  // together with assemble.
  static Result<ChunkPlan, engine::data::repository::DataSourceError> plan_window(files::FileSystem& fs,
                                                               std::vector<std::filesystem::path> paths,
                                                               Instant start, Instant end, std::uint64_t max_rows);

  // One file of a window: its footer and the rows [first_row, end_row) the window keeps.
  struct FilePlan {
    std::filesystem::path path;
    std::shared_ptr<const CandleFile> file;
    std::uint64_t first_row = 0;
    std::uint64_t end_row = 0;
  };
  // Opens one file of a window and parses its footer. Only the window's first file can lose
  // rows at its start and only its last at its end: their open_time is read to place the cut,
  // unless the row groups' statistics already show every row inside the window. Files are
  // planned apart from each other, so they can be planned at once.
  static Result<FilePlan, engine::data::repository::DataSourceError> plan_file(files::FileSystem& fs, std::filesystem::path path,
                                                            bool first, bool last, Instant start, Instant end);
  // The chunks of the planned files, in their order; the first holds at most `first_rows`
  // rows when that is given (not 0) and the rest of its piece follows as a chunk of its own.
  static ChunkPlan assemble(std::span<const FilePlan> files, std::uint64_t max_rows, std::uint64_t first_rows = 0);
  // The first chunk that assemble gives for a plan starting with `file`; none when the window
  // keeps no row of it.
  static std::optional<CandleChunk> first_chunk(const FilePlan& file, std::uint64_t max_rows,
                                                std::uint64_t first_rows = 0);
  // Decodes the rows of one chunk, in file row order. A chunk without its file (`footer`)
  // cannot be read: "Failed to read {path}: the chunk has no candle file to read it through".
  static Result<std::vector<sdk::quant::OHLC>, engine::data::repository::DataSourceError> read_candles(const CandleChunk& chunk);
  // As read_candles, into `into`, reusing the buffers it holds. On failure the buffer holds no
  // candles.
  // The columns are decoded side by side on `arena` when one is given.
  static Result<void, engine::data::repository::DataSourceError> read_candles_into(const CandleChunk& chunk, CandleBuffer& into,
                                                                compute::ComputeArena* arena = nullptr);
  // Gives `buffer` room for chunks of up to `rows` rows (every column), so that reading them
  // into it allocates nothing.
  static void reserve(CandleBuffer& buffer, std::uint64_t rows);
};

// Writes `candles` as one monthly candle file in the form the reader expects: the eleven
// columns of candle_columns.h (a trade count beyond INT64 saturates), ZSTD, written
// atomically through `options.file_system`.
Result<void, engine::data::repository::DataSourceError> write_candle_file(const std::filesystem::path& path,
                                                       std::span<const sdk::quant::OHLC> candles,
                                                       const columnar::WriterOptions& options);

}  // namespace qv::engine::quant::data
