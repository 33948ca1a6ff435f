#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/table.h"

namespace qv::engine::core::journal {

// Reads a journal as recording_files gives it: the merged file (which must be readable), or
// the parts in order, skipping with a warning a part that cannot be opened or read. None when
// no file was read. Every file must have the first one's columns. With `columns`, only those
// of them that each file holds are read (a reader that binds a few columns skips the rest). The
// columns are decoded side by side on `arena` when one is given.
Result<std::optional<Table>, RecordingError> read_journal(files::FileSystem& fs,
                                                                 std::span<const std::filesystem::path> files,
                                                                 bool merged,
                                                                 std::span<const std::string> columns = {},
                                                                 compute::ComputeArena* arena = nullptr);

// <storage>/runners/<runner_id>/<run_id>/<algorithm_instance_id>.account.parquet
std::filesystem::path account_journal_path(const std::filesystem::path& storage, const Uuid& runner_id,
                                           const Uuid& algorithm_id, const Uuid& run_id);

}  // namespace qv::engine::core::journal
