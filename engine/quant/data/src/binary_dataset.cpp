/*
 * Turns candle files into chunks of rows to read, and chunks into checked columns of candles.
 * Planning opens a file, finds the rows [lo, hi) of it that lie in the time window, and cuts them
 * into chunks along the file's row groups. Chunks of one file share a CandleFile, which keeps the
 * footer from planning and opens the file when a chunk is read. Reading decodes a chunk into a
 * CandleBuffer, checks its times and trade counts, and binds the buffer's column pointers as the
 * last step, so a failed read leaves no rows to hand out. Writing goes the other way, from candles
 * to columns to a file.
 */
#include "quarvelline/engine/quant/data/binary_dataset.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/quant/data/candle_columns.h"

namespace qv::engine::quant::data {
namespace {

constexpr log::Target kLog("DATASET");

// Keeps I/O failures apart from faults in the file's content. An I/O error without a code still
// becomes an I/O error, under the generic io_error code and with the reader's own message as its
// reason; other kinds carry the reader's message alone, without the path.
engine::data::repository::DataSourceError from_columnar(const columnar::ColumnarError& error, const std::filesystem::path& path) {
  if (error.kind() == columnar::ErrorKind::io) {
    const std::error_code code = error.code() ? error.code() : std::make_error_code(std::errc::io_error);
    const std::string reason = error.code() ? error.code().message() : error.message();
    return engine::data::repository::DataSourceError::io(code, fmt::format("Failed to open data file {}: {}", path.string(), reason));
  }
  return engine::data::repository::DataSourceError::binary_dataset(error.message());
}

// Rounds towards the past, also before 1970: 1.5 ms becomes 1 and -0.5 ms becomes -1, where a
// plain duration_cast would give 0.
std::int64_t to_millis(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

// Instants of the candle type count nanoseconds in 64 bits.
std::optional<Instant> from_millis(std::int64_t ms) {
  // The limit is 9,223,372,036,854 ms on either side of the epoch; beyond it the conversion to
  // nanoseconds would overflow, so such a value has no instant.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Instant(std::chrono::milliseconds(ms));
}

// Cuts rows [lo, hi) of one file into chunks along its row groups.
void cut_chunks(const std::filesystem::path& path, const std::shared_ptr<const CandleFile>& file, std::uint64_t lo,
                std::uint64_t hi, std::uint64_t max_rows, std::vector<CandleChunk>& out) {
  // The chunk still growing. It is held back from `out` until a piece comes that cannot join it,
  // so that small neighbouring row groups share one chunk.
  std::optional<CandleChunk> open;
  for (const auto& group : file->footer().row_groups()) {
    const std::uint64_t a = std::max(group.first, lo);
    const std::uint64_t b = std::min(group.end(), hi);
    if (a >= b) continue;
    // A group longer than max_rows is split. With max_rows 100, a group of 250 rows gives pieces
    // of 100, 100 and 50. The step is the length of the piece itself, so the loop ends exactly at
    // `b`; a max_rows of 0 would never advance, which is why the callers raise it to at least 1.
    for (std::uint64_t piece = a; piece < b; piece += std::min(max_rows, b - piece)) {
      const std::uint64_t count = std::min(max_rows, b - piece);
      // A piece joins the open chunk when it starts where that chunk ends and the sum still fits.
      // After the 50 rows above, a following group of 30 makes a chunk of 80, while one of 60
      // would start a new chunk.
      if (open && open->first_row + open->row_count == piece && open->row_count + count <= max_rows) {
        open->row_count += count;
        continue;
      }
      if (open) out.push_back(std::move(*open));
      open = CandleChunk{path, file, piece, count};
    }
  }
  // The last chunk has no successor to push it out; without rows in the range there is none.
  if (open) out.push_back(std::move(*open));
}

// The rows of a file that belong to the window: `lo` is the first of them, `hi` is one past the
// last.
struct Cut {
  std::uint64_t lo;
  std::uint64_t hi;
};

// Finds the window's rows from the open times `t` of a file with `n` rows. The start `s` is
// applied to the first file and the end `e` to the last, so a file that is neither keeps all its
// rows. The window includes `s` and excludes `e`.
Cut place_cuts(const std::vector<std::int64_t>& t, std::uint64_t n, bool first, bool last, std::int64_t s,
               std::int64_t e, const std::filesystem::path& path) {
  Cut cut{0, n};
  if (t.empty()) {
    cut.hi = last ? 0 : n;
    return cut;
  }
  // Both bounds look for the first time not below the limit. Times 0, 60, 120, 180 with s = 60 and
  // e = 180 give lo = 1 and hi = 3, the rows at 60 and 120.
  if (std::is_sorted(t.begin(), t.end())) {
    if (first) cut.lo = static_cast<std::uint64_t>(std::lower_bound(t.begin(), t.end(), s) - t.begin());
    if (last) cut.hi = static_cast<std::uint64_t>(std::lower_bound(t.begin(), t.end(), e) - t.begin());
    return cut;
  }
  kLog.warn("open_time is not ascending in {}; falling back to a linear scan.", path.string());
  // Without an order, the cut runs from the first row at or after `s` to the last row before `e`,
  // and rows between them stay even if their own time is outside the window. Times 0, 120, 60, 180
  // with s = 60 and e = 180 give lo = 1 and hi = 3.
  if (first) {
    const auto it = std::find_if(t.begin(), t.end(), [&](std::int64_t v) { return v >= s; });
    cut.lo = it == t.end() ? n : static_cast<std::uint64_t>(it - t.begin());
  }
  if (last) {
    const auto it = std::find_if(t.rbegin(), t.rend(), [&](std::int64_t v) { return v < e; });
    // The distance from a reverse iterator to rend() is the element's index plus one, which is the
    // exclusive end needed here.
    cut.hi = it == t.rend() ? 0 : static_cast<std::uint64_t>(t.rend() - it);
  }
  return cut;
}

// Whether the statistics of every row group of `file` place its open times inside the
// window where it could lose rows: at or after `s` for the first file, before `e` for the
// last. Then no cut falls inside it and its times need not be read.
bool inside_by_statistics(const columnar::ParquetFile& file, bool first, bool last, std::int64_t s, std::int64_t e) {
  auto bounds = file.time_bounds("open_time");
  if (!bounds) return false;
  const auto& groups = file.footer().row_groups();
  bool any = false;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // An empty group has no rows to lose, so its missing statistics do not matter; a group with
    // rows but without bounds forces the times to be read.
    if (groups[g].count == 0) continue;
    const auto& b = (*bounds)[g];
    if (!b || (first && b->min_ms < s) || (last && b->max_ms >= e)) return false;
    any = true;
  }
  // A file without a single filled group proves nothing by its statistics and takes the slower
  // path.
  return any;
}

// The requests are built once and shared by later reads. They follow the order of kCandleColumns,
// which the column numbers in bind() and in the read's checks rely on.
const std::array<columnar::ColumnRequest, kCandleColumnCount>& candle_columns() {
  static const auto columns = [] {
    std::array<columnar::ColumnRequest, kCandleColumnCount> out;
    for (std::size_t i = 0; i < kCandleColumnCount; ++i) {
      out[i] = {std::string(kCandleColumns[i].name), kCandleColumns[i].read_as, false};
    }
    return out;
  }();
  return columns;
}

}  // namespace

// Opens the file on first use and hands the same reader to later callers. The lock covers the
// opening itself, so two chunks read at once do not open the file twice. A failure is not
// remembered: the next call tries again.
Result<std::shared_ptr<const columnar::ParquetFile>, engine::data::repository::DataSourceError> CandleFile::open() const {
  std::lock_guard lock(mutex_);
  if (open_) return open_;
  auto file = columnar::ParquetFile::open(*fs_, path_, footer_);
  if (!file) return std::unexpected(from_columnar(file.error(), path_));
  open_ = std::make_shared<const columnar::ParquetFile>(std::move(*file));
  return open_;
}

// Gives up this object's share of the reader. A read that is under way holds its own share, so the
// reader lives until that read is done, and a later open() opens the file anew.
void CandleFile::release() const {
  std::lock_guard lock(mutex_);
  open_.reset();
}

Result<columnar::ParquetFile, engine::data::repository::DataSourceError> BinaryDataSet::open_file(files::FileSystem& fs,
                                                                              const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(fs, path);
  if (!file) return std::unexpected(from_columnar(file.error(), path));
  return std::move(*file);
}

Result<std::uint64_t, engine::data::repository::DataSourceError> BinaryDataSet::count_records(files::FileSystem& fs,
                                                                           const std::filesystem::path& path) {
  auto rows = columnar::count_rows(fs, path);
  if (!rows) return std::unexpected(from_columnar(rows.error(), path));
  return *rows;
}

// Finds the rows of one file that lie in the window. Files between the first and the last are
// taken whole, without a look at their times, so the paths must be in time order.
Result<BinaryDataSet::FilePlan, engine::data::repository::DataSourceError> BinaryDataSet::plan_file(files::FileSystem& fs,
                                                                               std::filesystem::path path, bool first,
                                                                               bool last, Instant start, Instant end) {
  const std::int64_t s = to_millis(start);
  const std::int64_t e = to_millis(end);
  auto opened = open_file(fs, path);
  if (!opened) return std::unexpected(opened.error());
  const std::uint64_t n = opened->row_count();
  Cut cut{0, n};
  // The time column is read only when the statistics cannot show that the cut takes nothing away.
  if ((first || last) && !inside_by_statistics(*opened, first, last, s, e)) {
    auto times = opened->read_timestamps_ms("open_time", columnar::RowRange{0, n});
    if (!times) return std::unexpected(from_columnar(times.error(), path));
    cut = place_cuts(*times, n, first, last, s, e, path);
  }
  // Cuts that cross mean that no row fits. With lo = 100 and hi = 40 the range becomes [100, 100);
  // otherwise the unsigned row counts taken from it would wrap around.
  cut.hi = std::max(cut.hi, cut.lo);
  // The reader opened here ends with this call; the plan carries the footer on. The path is copied
  // into the CandleFile first, because the next line moves it away.
  auto file = std::make_shared<const CandleFile>(fs, path, opened->footer());
  return FilePlan{std::move(path), std::move(file), cut.lo, cut.hi};
}

// Joins the files' plans in the order given. Chunks do not cross files, since the cutting starts
// afresh for each one. A `first_rows` other than 0 shortens the plan's first chunk, so that the
// first candles arrive sooner.
ChunkPlan BinaryDataSet::assemble(std::span<const FilePlan> files, std::uint64_t max_rows, std::uint64_t first_rows) {
  max_rows = std::max<std::uint64_t>(max_rows, 1);
  ChunkPlan plan;
  for (const FilePlan& f : files) {
    cut_chunks(f.path, f.file, f.first_row, f.end_row, max_rows, plan.chunks);
    plan.total += f.end_row - f.first_row;
  }
  // A first chunk of 1000 rows with first_rows = 100 becomes chunks of 100 and 900. The rest is
  // copied before the front is shortened, so it keeps the path and the shared file.
  if (first_rows != 0 && !plan.chunks.empty() && plan.chunks.front().row_count > first_rows) {
    CandleChunk rest = plan.chunks.front();
    rest.first_row += first_rows;
    rest.row_count -= first_rows;
    plan.chunks.front().row_count = first_rows;
    plan.chunks.insert(plan.chunks.begin() + 1, std::move(rest));
  }
  kLog.debug("Planned {} candle(s) across {} segment(s) from {} file(s).", plan.total, plan.chunks.size(),
             files.size());
  return plan;
}

// The chunk that assemble() will put first when this file leads the plan. Both calls must be given
// the same max_rows and first_rows, or a read started from this chunk will not match the plan. A
// file without rows in the window has no first chunk.
std::optional<CandleChunk> BinaryDataSet::first_chunk(const FilePlan& file, std::uint64_t max_rows,
                                                      std::uint64_t first_rows) {
  std::vector<CandleChunk> chunks;
  cut_chunks(file.path, file.file, file.first_row, file.end_row, std::max<std::uint64_t>(max_rows, 1), chunks);
  if (chunks.empty()) return std::nullopt;
  if (first_rows != 0) chunks.front().row_count = std::min(chunks.front().row_count, first_rows);
  return std::move(chunks.front());
}

Result<ChunkPlan, engine::data::repository::DataSourceError> BinaryDataSet::plan_window(files::FileSystem& fs,
                                                                     std::vector<std::filesystem::path> paths,
                                                                     Instant start, Instant end,
                                                                     std::uint64_t max_rows) {
  std::vector<FilePlan> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A single path is first and last at once, so both cuts fall in the same file.
    auto planned = plan_file(fs, std::move(paths[i]), i == 0, i + 1 == paths.size(), start, end);
    if (!planned) return std::unexpected(planned.error());
    files.push_back(std::move(*planned));
  }
  return assemble(files, max_rows);
}

Result<std::vector<sdk::quant::OHLC>, engine::data::repository::DataSourceError> BinaryDataSet::read_candles(const CandleChunk& chunk) {
  CandleBuffer buffer;
  if (auto read = read_candles_into(chunk, buffer); !read) return std::unexpected(read.error());
  return buffer.candles();
}

// Gives the columns their value types and room for `rows` values before a read fills them. A
// column holding the wrong type is replaced; capacity grows but is not given back, so a buffer
// used again for chunks of similar length need not allocate.
void BinaryDataSet::reserve(CandleBuffer& buffer, std::uint64_t rows) {
  const auto n = static_cast<std::size_t>(rows);
  auto& columns = buffer.columns_;
  if (columns.size() != kCandleColumnCount) columns.resize(kCandleColumnCount);
  for (std::size_t i = 0; i < kCandleColumnCount; ++i) {
    auto& values = columns[i].values;
    if (kCandleColumns[i].read_as == columnar::ReadAs::float64) {
      auto* doubles = std::get_if<std::vector<double>>(&values);
      if (doubles == nullptr) doubles = &values.emplace<std::vector<double>>();
      if (doubles->capacity() < n) doubles->reserve(n);
    } else {
      auto* integers = std::get_if<std::vector<std::int64_t>>(&values);
      if (integers == nullptr) integers = &values.emplace<std::vector<std::int64_t>>();
      if (integers->capacity() < n) integers->reserve(n);
    }
  }
}

std::vector<sdk::quant::OHLC> CandleBuffer::candles() const {
  std::vector<sdk::quant::OHLC> out(rows_);
  for (std::size_t k = 0; k < rows_; ++k) candle_into(k, out[k]);
  return out;
}

// Points the buffer at its decoded columns, by their place in kCandleColumns. The pointers lead
// into the vectors, so this must follow the decoding, which may move their storage. A column of
// another type would make std::get throw.
void CandleBuffer::bind(std::size_t rows) {
  const auto integers = [&](std::size_t i) { return std::get<std::vector<std::int64_t>>(columns_[i].values).data(); };
  const auto doubles = [&](std::size_t i) { return std::get<std::vector<double>>(columns_[i].values).data(); };
  open_time_ = integers(0);
  open_ = doubles(1);
  high_ = doubles(2);
  low_ = doubles(3);
  close_ = doubles(4);
  volume_ = doubles(5);
  close_time_ = integers(6);
  quote_volume_ = doubles(7);
  trades_ = integers(8);
  taker_base_ = doubles(9);
  taker_quote_ = doubles(10);
  rows_ = rows;
}

Result<void, engine::data::repository::DataSourceError> BinaryDataSet::read_candles_into(const CandleChunk& chunk, CandleBuffer& into,
                                                                      compute::ComputeArena* arena) {
  using engine::data::repository::DataSourceError;
  // The buffer counts as empty until the read has passed its checks, so a failure below leaves
  // none of the old rows to hand out.
  into.rows_ = 0;
  if (!chunk.footer) {
    return std::unexpected(DataSourceError::binary_dataset(
        fmt::format("Failed to read {}: the chunk has no candle file to read it through", chunk.path.string())));
  }
  auto opened = chunk.footer->open();
  if (!opened) return std::unexpected(opened.error());
  // This share keeps the reader alive through the read, even if release() is called meanwhile.
  std::shared_ptr<const columnar::ParquetFile> file = std::move(*opened);
  const auto rows = static_cast<std::size_t>(chunk.row_count);
  into.path_ = chunk.path;
  // Each column is checked by the task that decoded it, while its values are at hand: the
  // first value no candle can hold is noted, and reported for its first row (of one row's
  // faults, the first column's), as when the candles were checked one after another.
  struct Fault {
    // The largest row number stands for no fault.
    std::size_t row = std::numeric_limits<std::size_t>::max();
    std::int64_t value = 0;
  };
  // One slot per column: checks running at once for different columns write to different elements
  // and need no lock. `unordered` is written for column 0 alone.
  std::array<Fault, kCandleColumnCount> faults{};
  bool unordered = false;
  const auto check = [&](std::size_t column, std::uint64_t first, std::size_t count, const columnar::ColumnData& piece) {
    // The three integer columns are checked: open time, close time and trade count. The
    // floating-point columns pass as they are.
    if (column != 0 && column != 6 && column != 8) return true;
    const std::int64_t* v = std::get<std::vector<std::int64_t>>(piece.values).data();
    const bool trades = column == 8;
    for (std::size_t i = 0; i < count; ++i) {
      if (trades ? v[i] < 0 : !from_millis(v[i])) {
        faults[column] = Fault{static_cast<std::size_t>(first) + i, v[i]};
        break;
      }
    }
    // The plan may have trusted the statistics and never read these times.
    if (column == 0) unordered = !std::is_sorted(v, v + count);
    return true;
  };
  // One piece per column: the columns keep their values for the candles.
  auto read = file->read_pieces(columnar::RowRange{chunk.first_row, chunk.row_count}, candle_columns(), into.columns_,
                                std::max<std::size_t>(rows, 1), check, arena);
  if (!read) return std::unexpected(from_columnar(read.error(), chunk.path));
  // A file whose rows are out of time order is reported whenever its candles are read (and
  // handed on as they are).
  if (unordered) {
    kLog.warn("open_time is not ascending in {}; its candles reach the run out of time order.", chunk.path.string());
  }
  // The smallest row wins, and the strict comparison leaves a tie with the earlier column. Faults
  // in close time and trade count at row 5 report the close time; a trade count fault at row 3
  // would be reported instead.
  const Fault* first = nullptr;
  std::size_t first_column = 0;
  for (const std::size_t k : {std::size_t{0}, std::size_t{6}, std::size_t{8}}) {
    if (faults[k].row != std::numeric_limits<std::size_t>::max() && (first == nullptr || faults[k].row < first->row)) {
      first = &faults[k];
      first_column = k;
    }
  }
  if (first != nullptr) {
    const std::string text =
        first_column == 8 ? fmt::format("negative number_of_trades: {}", first->value)
                          : fmt::format("{} is not a valid timestamp: {}", kCandleColumns[first_column].name, first->value);
    return std::unexpected(DataSourceError::binary_dataset(text));
  }
  into.bind(rows);
  return {};
}

Result<void, engine::data::repository::DataSourceError> write_candle_file(const std::filesystem::path& path,
                                                       std::span<const sdk::quant::OHLC> candles,
                                                       const columnar::WriterOptions& options) {
  // The views made from `values` do not own their data, so `values` has to stay alive until the
  // file is written.
  const auto values = candle_columns_of(candles);
  const auto columns = candle_column_views(values);
  auto written = columnar::write_file(path, candle_schema(), columns, options);
  if (!written) {
    const auto& error = written.error();
    if (error.kind() == columnar::ErrorKind::io) {
      return std::unexpected(
          engine::data::repository::DataSourceError::io(error.code() ? error.code() : std::make_error_code(std::errc::io_error), error.message()));
    }
    return std::unexpected(engine::data::repository::DataSourceError::binary_dataset(error.message()));
  }
  return {};
}

}  // namespace qv::engine::quant::data
