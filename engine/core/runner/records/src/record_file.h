// engine/core/runner/records/src/record_file.h
#pragma once

#include <filesystem>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::runner {

// Writes one record file of a run into its run directory (created with its parents),
// atomically. Fails with "Failed to create run directory: {}" or "Failed to create {name}: {}".
Status<> write_run_record(const std::filesystem::path& run_directory, std::string_view file_name,
                          std::string_view bytes);

}  // namespace qv::runner
