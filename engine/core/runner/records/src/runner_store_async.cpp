#include "quarvelline/engine/core/runner/records/runner_store_async.h"

#include <utility>

namespace qv::engine::core::runner::records {

boost::asio::awaitable<Status<RunnerError>> save_runner_on(async::BlockingPool& pool, files::FileSystem& fs,
                                                           Runner runner, std::filesystem::path path) {
  const std::string id = runner.id.to_string();
  // Whoever saves a runner waits for it (a start, a status at the end of a run): the save, a
  // write with its syncs, runs on the pool's threads for jobs that wait for the device, never
  // behind the part writes of the runs going on.
  auto job = pool.spawn_waiting(
      [&fs, runner = std::move(runner), path = std::move(path)] { return save_runner(fs, runner, path); });
  auto joined = co_await job.join();
  if (!joined) {
    co_return std::unexpected(
        RunnerError::io(fmt::format("Failed to write runner {} to disk: background task failed", id)));
  }
  co_return std::move(*joined);
}

boost::asio::awaitable<Result<RunnerMap>> load_runners_on(async::BlockingPool& pool, files::FileSystem& fs,
                                                         std::filesystem::path storage) {
  auto job = pool.spawn([&fs, storage = std::move(storage)] { return load_runners(fs, storage); });
  auto joined = co_await job.join();
  if (!joined) co_return fail("background task failed");
  co_return std::move(*joined);
}

}  // namespace qv::engine::core::runner::records
