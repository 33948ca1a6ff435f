#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/journal/table.h"

// The columns and the reads of an instance's indicator timeline, apart from the recorder that
// writes it (indicator_timeline.h), for the readers that need no runtime.
namespace qv::engine::core::journal {

// The column names under which indicator series are stored: each series name unchanged,
// except a name that is empty, "timestamp" (the time column), not UTF-8 or already taken by an
// earlier series, which would break the file's layout. Such a series is stored as "<name>#<n>"
// ("series#<n>" for an empty or non-UTF-8 name), n its position counting from 1, with a further ".<k>"
// when even that is taken. Readers map the algorithm's names to columns the same way.
struct IndicatorColumns {
  std::vector<std::string> names;
  // Series whose column differs from their name: (position, why) in order.
  struct Renamed {
    std::size_t index = 0;
    std::string column;
    std::string reason;
  };
  std::vector<Renamed> renamed;
};
IndicatorColumns indicator_columns(std::span<const std::string> series_names);

// The final path of an instance's indicator timeline.
std::filesystem::path indicator_timeline_path(const std::filesystem::path& algorithm_file);

// Reads `names` (column names) of the rows whose time t holds from <= t < to, file by file in
// the order given (`files` and `merged` as recording_files gives them), and hands each row to
// `consumer`. A part that cannot be opened or read is skipped with a warning; the merged file
// must be readable. No names: nothing is read.
using IndicatorConsumer = std::function<void(std::int64_t time_ms, std::span<const double> values)>;
Result<void, RecordingError> read_indicator_timeline(files::FileSystem& fs,
                                                            std::span<const std::filesystem::path> files, bool merged,
                                                            std::span<const std::string> names, std::int64_t from_ms,
                                                            std::int64_t to_ms, const IndicatorConsumer& consumer);

// One file, restricted to the named columns when given; "Failed to open {}: {}" when it
// cannot be opened.
Result<Table, RecordingError> open_indicator_file(files::FileSystem& fs, const std::filesystem::path& path,
                                                         const std::optional<std::vector<std::string>>& columns);
// A 64-bit float column's values, NaN for nulls.
Result<std::vector<double>, RecordingError> indicator_column_values(const Table& table, std::string_view name);

}  // namespace qv::engine::core::journal
