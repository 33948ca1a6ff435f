#pragma once

#include <filesystem>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"

namespace qv::engine::core::runner::records {

// The stored-runner operations for tasks of the runtime: the file work runs on the blocking
// pool while the calling task waits. A job the pool drops before it finishes counts as a
// failed write ("Failed to write runner {} to disk: background task failed") or a failed load
// ("background task failed").
// Through the file-system seam `fs`, which must outlive the work.
boost::asio::awaitable<Status<RunnerError>> save_runner_on(async::BlockingPool& pool, files::FileSystem& fs,
                                                           Runner runner, std::filesystem::path path);
boost::asio::awaitable<Result<RunnerMap>> load_runners_on(async::BlockingPool& pool, files::FileSystem& fs,
                                                         std::filesystem::path storage);

}  // namespace qv::engine::core::runner::records
