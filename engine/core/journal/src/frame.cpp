#include "frame.h"

#include "quarvelline/engine/core/journal/part_files.h"

#include <exception>

#include <fmt/format.h>

namespace qv::engine::core::journal::detail {

void Frame::push(std::string name, columnar::ColumnType type, bool nullable, columnar::ColumnValues values) {
  schema_.columns.push_back(columnar::Column{std::move(name), type, nullable});
  columns_.push_back(values);
}

void Frame::add(std::string name, columnar::ColumnType type, bool nullable, std::vector<std::int64_t> values,
                std::vector<std::uint8_t> valid) {
  const auto& stored = i64_.emplace_back(std::move(values));
  const auto& flags = valid_.emplace_back(std::move(valid));
  push(std::move(name), type, nullable, columnar::ColumnValues{std::span<const std::int64_t>(stored), flags});
}

void Frame::add(std::string name, std::vector<std::uint64_t> values) {
  const auto& stored = u64_.emplace_back(std::move(values));
  push(std::move(name), columnar::ColumnType::uint64, false, columnar::ColumnValues{std::span<const std::uint64_t>(stored)});
}

void Frame::add(std::string name, bool nullable, std::vector<double> values, std::vector<std::uint8_t> valid) {
  const auto& stored = f64_.emplace_back(std::move(values));
  const auto& flags = valid_.emplace_back(std::move(valid));
  push(std::move(name), columnar::ColumnType::float64, nullable,
       columnar::ColumnValues{std::span<const double>(stored), flags});
}

void Frame::add(std::string name, bool nullable, std::vector<std::string> values, std::vector<std::uint8_t> valid) {
  const auto& stored = text_.emplace_back(std::move(values));
  const auto& flags = valid_.emplace_back(std::move(valid));
  push(std::move(name), columnar::ColumnType::utf8, nullable,
       columnar::ColumnValues{std::span<const std::string>(stored), flags});
}

void Frame::write_id(const Uuid& id, char* out) { id.write_text(out); }

Frame::Codes Frame::start_codes(std::size_t rows) { return Codes{&views_.emplace_back(), &codes_.emplace_back(rows, 0)}; }

void Frame::add_views(std::string name, bool nullable, const std::vector<std::string_view>& views,
                      std::vector<std::uint8_t> valid) {
  add_views(std::move(name), nullable, views, std::move(valid), Codes{});
}

void Frame::add_views(std::string name, bool nullable, const std::vector<std::string_view>& views,
                      std::vector<std::uint8_t> valid, Codes codes) {
  const auto& flags = valid_.emplace_back(std::move(valid));
  columnar::ColumnValues column{std::span<const std::string_view>(views), flags};
  if (codes.dictionary != nullptr && codes.codes != nullptr) {
    column.dictionary = *codes.dictionary;
    column.codes = *codes.codes;
  }
  push(std::move(name), columnar::ColumnType::utf8, nullable, column);
}

namespace {

// A part of fewer values (rows times columns) is encoded on one thread: sharing it out costs
// more than it saves.
constexpr std::size_t kSplitValues = 64'000;
// Pieces of a part's columns: each costs a file's encoding of its own and the join a copy of
// every chunk, so a few pieces of several columns each.
constexpr std::size_t kPieces = 4;

// Encodes `columns` as encode_file does; with helpers and enough rows, in pieces of the
// columns, side by side on the helpers' free workers and this thread (which encodes every
// piece no worker takes, so busy workers only cost the split itself).
Result<columnar::EncodedFile, columnar::ColumnarError> encode_part(const std::filesystem::path& path,
                                                                   const columnar::Schema& schema,
                                                                   std::span<const columnar::ColumnValues> columns,
                                                                   std::size_t rows, const columnar::WriterOptions& options,
                                                                   compute::ComputeArena* helpers) {
  if (helpers == nullptr || rows * columns.size() < kSplitValues) {
    return columnar::encode_file(path, schema, columns, options);
  }
  auto split = columnar::SplitEncoding::plan(path, schema, columns, options, kPieces);
  if (!split) return std::unexpected(split.error());
  // A piece's failure is kept for the join; encode() throws nothing of its own.
  const std::exception_ptr thrown = helpers->for_each_index(split->pieces(), [&](std::size_t p) { (void)split->encode(p); });
  if (thrown) return std::unexpected(columnar::ColumnarError(columnar::ErrorKind::data,
                                                             fmt::format("Failed to write {}: a piece of its encoding threw", path.string()), path));
  return split->join();
}

Status make_folder(files::FileSystem& fs, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = fs.create_directories(path.parent_path()); !made) {
      return std::unexpected(RecordingError::io(
          fmt::format("Failed to create {}: {}", path.parent_path().string(), made.error().reason())));
    }
  }
  return {};
}

}  // namespace

Status Frame::write_part(files::FileSystem& fs, const std::filesystem::path& path, StreamSlot& slot,
                         compute::ComputeArena* helpers) const {
  if (!slot.streaming()) {
    auto written = write(fs, path, helpers);
    if (!written) slot.withdraw();
    return written;
  }
  if (auto made = make_folder(fs, path); !made) {
    slot.withdraw();
    return made;
  }
  // As the final file's row groups are written (MergedStream); the columns are encoded on
  // this thread, as write()'s are.
  columnar::WriterOptions options;
  options.max_row_group_rows = kFinalRowGroupRows;
  auto encoded = encode_part(path, schema_, columns_, rows_, options, helpers);
  if (!encoded) {
    slot.withdraw();
    return std::unexpected(recording_error(encoded.error()));
  }
  const bool appended = slot.append(*encoded);
  // The last part of a recording being ended: its file would be removed again as soon as the
  // stream is in place, so the stream holds its bytes instead.
  if (appended && slot.last()) {
    slot.hold(path, *encoded);
    return {};
  }
  // The part is neither synced on its own (see write()).
  options.file_system = &fs;
  options.sync = false;
  if (auto written = columnar::write_encoded(path, *encoded, options); !written) {
    slot.withdraw();
    return std::unexpected(recording_error(written.error()));
  }
  return {};
}

Status Frame::write(files::FileSystem& fs, const std::filesystem::path& path, compute::ComputeArena* helpers) const {
  if (auto made = make_folder(fs, path); !made) return made;
  columnar::WriterOptions options;
  options.file_system = &fs;
  // A part lives until the end of its run, when its rows are in the final file: compressing it
  // with ZSTD would cost as much again as compressing the final file, for no lasting gain, and
  // even Snappy costs more than the larger write of a file that is neither synced nor kept.
  options.codec = columnar::WriterOptions::Codec::none;
  // Nor is it synced on its own: most parts are removed before anything relies on them, and a
  // pause syncs those it leaves behind before its state names them (PartSeries::park).
  options.sync = false;
  // Nothing but our reader reads a part, and it bounds row groups by their integer and time
  // columns only.
  options.statistics = columnar::WriterOptions::Statistics::integer_columns;
  // Its columns are encoded on the thread that writes it (as every write's are): the part
  // writes of every recorder of every run already run side by side on the blocking pool. Only
  // a part that the run waits for (helpers) is shared out.
  if (helpers != nullptr && rows_ * columns_.size() >= kSplitValues) {
    auto encoded = encode_part(path, schema_, columns_, rows_, options, helpers);
    if (!encoded) return std::unexpected(recording_error(encoded.error()));
    if (auto written = columnar::write_encoded(path, *encoded, options); !written) {
      return std::unexpected(recording_error(written.error()));
    }
    return {};
  }
  auto written = columnar::write_file(path, schema_, columns_, options);
  if (!written) return std::unexpected(recording_error(written.error()));
  return {};
}

}  // namespace qv::engine::core::journal::detail
