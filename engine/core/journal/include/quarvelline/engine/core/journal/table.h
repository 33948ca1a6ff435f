#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/journal/records.h"

namespace qv::engine::core::journal {

// Columns read from one or more recording files: each column as stored (name, physical and
// logical type) with its values, nulls allowed.
struct Table {
  std::vector<columnar::ColumnInfo> columns;
  std::vector<columnar::ColumnData> data;
  std::uint64_t rows = 0;

  // The column named `name`, or none.
  const columnar::ColumnData* find(std::string_view name) const;
  std::optional<std::size_t> index_of(std::string_view name) const;
  std::vector<std::string> names() const;
};

// How a stored column is taken: timestamps as milliseconds, unsigned integers as uint64, other
// integers as int64, floats as float64, text as text; none for any other type.
std::optional<columnar::ReadAs> read_as_for(const columnar::ColumnInfo& column);

// Opens `path` (failure: io, "{open_prefix} {path}: {reason}") and reads the named columns (all
// when none are named) over `rows` (all rows when none). A missing column, a type the reader
// cannot take or a damaged file is a serialization failure. The columns are decoded side by side
// on `arena` when one is given.
Result<Table, RecordingError> read_table(files::FileSystem& fs, const std::filesystem::path& path,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::string_view open_prefix,
                                                std::optional<columnar::RowRange> rows = std::nullopt,
                                                compute::ComputeArena* arena = nullptr);
// The same on a file already open.
Result<Table, RecordingError> read_table(const columnar::ParquetFile& file,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::optional<columnar::RowRange> rows = std::nullopt,
                                                compute::ComputeArena* arena = nullptr);

// Opens `path` for reading through `fs`; an io failure reads "{open_prefix} {path}: {reason}".
Result<columnar::ParquetFile, RecordingError> open_recording(files::FileSystem& fs,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view open_prefix);

// Appends `more` below `table`; both must have the same column names and types in the same
// order (`path` names the file of `more` in the failure).
Result<void, RecordingError> append_table(Table& table, Table&& more, const std::filesystem::path& path,
                                                 const std::filesystem::path& first_path);

// The column "timestamp" as milliseconds; a null fails with "null timestamp at row {}".
Result<std::vector<std::int64_t>, RecordingError> read_timestamp_column(const Table& table);

// The orders journal of `rows` in memory, as reading its file would give it: the columns and
// types the journal stores, one row per event in the order given (a live run's order events
// folded like a recorded run's).
Table orders_table(std::span<const OrderEvent> rows);

}  // namespace qv::engine::core::journal
