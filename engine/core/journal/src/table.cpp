/*
 * Reads Parquet recordings into tables held in memory, joins such tables and extracts their
 * timestamps. Opening yields a file, each wanted column is matched to a supported reading type,
 * and the rows are then read in one call; failures come back as recording errors. Throughout, the
 * column descriptions and the column data are parallel vectors, so one index serves both, and the
 * row count must match the length of each column. Appending relies on all three to check and
 * extend a table.
 */
#include "quarvelline/engine/core/journal/table.h"

#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qv::engine::core::journal {

// Gives a pointer into this table's own data, valid no longer than that data, or nullptr when no
// column has the name.
const columnar::ColumnData* Table::find(std::string_view name) const {
  auto i = index_of(name);
  if (!i) return nullptr;
  return &data[*i];
}

// Scans from the front, so the first column wins if a name occurs twice.
std::optional<std::size_t> Table::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

// Chooses by the physical type and the text of the logical type together. INT32 with an "Int("
// type that says isSigned=false is widened to uint64, while an INT64 marked as neither a timestamp
// nor an integer gives nullopt, which read_table turns into an error.
std::optional<columnar::ReadAs> read_as_for(const columnar::ColumnInfo& column) {
  const std::string_view physical = column.physical_type;
  const std::string_view logical = column.logical_type;
  if (physical == "INT64" && logical.starts_with("Timestamp")) return columnar::ReadAs::timestamp_ms;
  if (physical == "INT64" || physical == "INT32") {
    // Must come before the signed case, whose "Int(" prefix matches unsigned columns too.
    if (logical.starts_with("Int(") && logical.find("isSigned=false") != std::string_view::npos) {
      return columnar::ReadAs::uint64;
    }
    if (logical == "None" || logical.starts_with("Int(")) return columnar::ReadAs::int64;
    return std::nullopt;
  }
  if ((physical == "DOUBLE" || physical == "FLOAT") && logical == "None") return columnar::ReadAs::float64;
  if (physical == "BYTE_ARRAY" && (logical == "String" || logical == "UTF8")) return columnar::ReadAs::utf8;
  return std::nullopt;
}

Result<columnar::ParquetFile, RecordingError> open_recording(files::FileSystem& fs,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view open_prefix) {
  auto file = columnar::ParquetFile::open(fs, path);
  if (file) return std::move(*file);
  const auto& error = file.error();
  if (error.kind() == columnar::ErrorKind::io) {
    // The system's text is preferred because the message built here already names the path;
    // without an error code the columnar message is the only reason there is.
    const std::string reason = error.code() ? error.code().message() : error.message();
    return std::unexpected(
        RecordingError::io(fmt::format("{} {}: {}", open_prefix, path.string(), reason)));
  }
  return std::unexpected(RecordingError::serialization(error.message()));
}

Result<Table, RecordingError> read_table(const columnar::ParquetFile& file,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::optional<columnar::RowRange> rows, compute::ComputeArena* arena) {
  Table table;
  std::vector<columnar::ColumnRequest> requests;
  // Adds to the requests and to the table's columns in step, which is what makes data[i] belong to
  // columns[i] after the read.
  auto take = [&](const columnar::ColumnInfo& info) -> Result<void, RecordingError> {
    auto as = read_as_for(info);
    if (!as) {
      return std::unexpected(RecordingError::serialization(fmt::format(
          "column {} of {} has a type that cannot be read ({}, {})", info.name, file.path().string(),
          info.physical_type, info.logical_type)));
    }
    requests.push_back(columnar::ColumnRequest{info.name, *as, true});
    table.columns.push_back(info);
    return {};
  };
  // Named columns come out in the order asked for, not in the file's order, and one missing name
  // fails the whole read. Without a list all columns are read, so a single unsupported type is
  // enough to fail.
  if (columns) {
    for (const auto& name : *columns) {
      const columnar::ColumnInfo* found = nullptr;
      for (const auto& info : file.columns()) {
        if (info.name == name) {
          found = &info;
          break;
        }
      }
      if (found == nullptr) {
        return std::unexpected(
            RecordingError::serialization(fmt::format("column {} not found in {}", name, file.path().string())));
      }
      if (auto ok = take(*found); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else {
    for (const auto& info : file.columns()) {
      if (auto ok = take(info); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  const columnar::RowRange range = rows.value_or(columnar::RowRange{0, file.row_count()});
  // Compares by subtraction because first + count could overflow. Of 100 rows, first 90 with count
  // 20 is refused as 20 > 10; the test of first comes before it so that the subtraction cannot
  // wrap. An empty range at the very end passes.
  if (range.first > file.row_count() || range.count > file.row_count() - range.first) {
    return std::unexpected(RecordingError::serialization(fmt::format(
        "rows {}..{} lie outside {} of {} rows", range.first, range.end(), file.path().string(), file.row_count())));
  }
  auto data = file.read(range, requests, arena);
  if (!data) return std::unexpected(recording_error(data.error()));
  table.data = std::move(*data);
  table.rows = range.count;
  return table;
}

Result<Table, RecordingError> read_table(files::FileSystem& fs, const std::filesystem::path& path,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::string_view open_prefix, std::optional<columnar::RowRange> rows,
                                                compute::ComputeArena* arena) {
  auto file = open_recording(fs, path, open_prefix);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_table(*file, columns, rows, arena);
}

namespace {

template <class T>
void append_values(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void append_column(columnar::ColumnData& to, columnar::ColumnData&& from, std::uint64_t to_rows,
                   std::uint64_t from_rows) {
  // An empty mask means that no row is null. As soon as one side has a mask, the other gets ones
  // for its rows; otherwise the appended flags would line up with the wrong rows.
  if (!to.valid.empty() || !from.valid.empty()) {
    if (to.valid.empty()) to.valid.assign(to_rows, 1);
    if (from.valid.empty()) from.valid.assign(from_rows, 1);
    to.valid.insert(to.valid.end(), from.valid.begin(), from.valid.end());
  }
  std::visit(
      [&](auto& target) {
        using V = std::decay_t<decltype(target)>;
        // Throws if the two columns hold different types, so append_table compares the variant
        // indexes before it calls this.
        auto& source = std::get<V>(from.values);
        if constexpr (std::is_same_v<V, columnar::StringColumn>) {
          // Taken before the text is appended. With offsets 0,2,3 for "ab","c" and 0,2 for "de",
          // base is 3 and 5 is added; the source's leading 0 is skipped because the target's last
          // offset already marks that place.
          const std::uint64_t base = target.data.size();
          target.data.append(source.data);
          for (std::size_t i = 1; i < source.offsets.size(); ++i) target.offsets.push_back(base + source.offsets[i]);
        } else {
          append_values(target, std::move(source));
        }
      },
      to.values);
}

}  // namespace

Result<void, RecordingError> append_table(Table& table, Table&& more, const std::filesystem::path& path,
                                                 const std::filesystem::path& first_path) {
  bool same = table.columns.size() == more.columns.size();
  // Stops at the first difference, and does not start when the column counts differ, so no index
  // runs past the shorter table. All columns are compared before any is changed, so a mismatch
  // leaves the table as it was.
  for (std::size_t i = 0; same && i < table.columns.size(); ++i) {
    const auto& a = table.columns[i];
    const auto& b = more.columns[i];
    same = a.name == b.name && a.physical_type == b.physical_type && a.logical_type == b.logical_type &&
           table.data[i].values.index() == more.data[i].values.index();
  }
  if (!same) {
    return std::unexpected(RecordingError::serialization(fmt::format(
        "the columns of {} do not match those of {}; the two cannot be appended", path.string(), first_path.string())));
  }
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    append_column(table.data[i], std::move(more.data[i]), table.rows, more.rows);
    // Nullability may differ between the two; the joined column is nullable if either was.
    table.columns[i].nullable = table.columns[i].nullable || more.columns[i].nullable;
  }
  // Raised after the loop, because append_column needs the old count to fill in a missing mask.
  table.rows += more.rows;
  return {};
}

Result<std::vector<std::int64_t>, RecordingError> read_timestamp_column(const Table& table) {
  auto index = table.index_of("timestamp");
  if (!index) return std::unexpected(RecordingError::serialization("column timestamp not found"));
  const auto& column = table.data[*index];
  const auto* values = std::get_if<std::vector<std::int64_t>>(&column.values);
  if (values == nullptr || read_as_for(table.columns[*index]) == columnar::ReadAs::utf8) {
    return std::unexpected(
        RecordingError::serialization("column timestamp is no date-time that converts to milliseconds"));
  }
  // The row in the message counts from the start of this table, which may be a window of the file.
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (!column.is_valid(i)) return std::unexpected(RecordingError::serialization(fmt::format("null timestamp at row {}", i)));
  }
  return *values;
}

}  // namespace qv::engine::core::journal
