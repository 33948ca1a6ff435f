#pragma once

#include <filesystem>

#include "quarvelline/base/uuid.h"

namespace qv::engine::core::runner::records {

// Where runners and runs live under the storage directory; ids are written hyphenated in
// lower case. Pure path computations: none touches a file.
//   <storage>/runners/<runner_id>/runner.json
//   <storage>/runners/<runner_id>/<run_id>/{info.json,results.json,state.json,<instance>.parquet,...}

std::filesystem::path runners_directory(const std::filesystem::path& storage);
std::filesystem::path runner_directory(const std::filesystem::path& storage, const Uuid& runner);
std::filesystem::path runner_file_path(const std::filesystem::path& storage, const Uuid& runner);
std::filesystem::path run_directory(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run);
std::filesystem::path run_info_path(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run);
std::filesystem::path run_results_path(const std::filesystem::path& run_directory);
std::filesystem::path run_state_path(const std::filesystem::path& run_directory);
// <run>/<instance>.parquet: the broker timeline, also the stem of the instance's recordings.
std::filesystem::path algorithm_file_path(const std::filesystem::path& storage, const Uuid& runner,
                                          const Uuid& instance, const Uuid& run);
// <run>/<instance>.json: the saved own state of a paused instance.
std::filesystem::path algorithm_state_path(const std::filesystem::path& storage, const Uuid& runner,
                                           const Uuid& instance, const Uuid& run);
// <run>/feed/<data_source>.parquet.
std::filesystem::path feed_file_path(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run,
                                     const Uuid& data_source);

}  // namespace qv::engine::core::runner::records
