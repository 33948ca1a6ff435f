#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/prepared_record.h"

namespace qv::engine::core::runner::records {

// Writes one record file of a run into its run directory (created with its parents),
// atomically, through `fs`. Fails with "Failed to create run directory: {}" or
// "Failed to create {name}: {}"; a failed write leaves the old file whole and no temporary.
Status<> write_run_record(files::FileSystem& fs, const std::filesystem::path& run_directory,
                          std::string_view file_name, std::string_view bytes);

// The first half of write_run_record: the record written and synced under a temporary name,
// with the same failures; committing it gives the rest.
Result<PreparedRecord> prepare_run_record(files::FileSystem& fs, const std::filesystem::path& run_directory,
                                          std::string_view file_name, std::string_view bytes);

// The largest record file read back (runner.json, info.json, results.json): far above what a
// runner with thousands of instruments writes, and a bound on what a damaged or foreign file
// can make the engine allocate.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

// Reads a whole record file of at most kMaxRecordBytes through `fs`.
Result<std::string> read_record_file(files::FileSystem& fs, const std::filesystem::path& path);

}  // namespace qv::engine::core::runner::records
