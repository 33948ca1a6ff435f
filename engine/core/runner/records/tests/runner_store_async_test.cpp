/*
 * Runs the awaitable save and load of runner records through a blocking pool. One test uses a
 * working runtime and reads back what it saved. The other occupies the pool's threads, queues a
 * save, stops the pool and then drives the coroutine to its end, so the save has to turn a job
 * that never ran into an ordinary write error.
 */
#include "quarvelline/engine/core/runner/records/runner_store_async.h"

#include <future>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";

TEST(RunnerStoreAsyncTest, SavesAndLoadsOnTheBlockingPool) {
  fixture::TempDir dir("async");
  auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime) << runtime.error().message();
  Runner r = fixture::simulation_runner(kA, "async");
  const fs::path file = runner_file_path(dir.path(), r.id);
  fs::create_directories(file.parent_path());
  auto saved = (*runtime)->block_on(save_runner_on((*runtime)->blocking(), qv::files::real_file_system(), r, file));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  auto loaded = (*runtime)->block_on(load_runners_on((*runtime)->blocking(), qv::files::real_file_system(), dir.path()));
  // Two layers are checked: the outer value says that block_on delivered something, the inner one
  // is the load's own result. Reading the inner one first would dereference an empty outer value.
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded) << loaded->error().message();
  EXPECT_EQ((*loaded)->at(r.id).name, "async");
}

// The pool shuts down before it ran the write: the save reports a failed background task.
TEST(RunnerStoreAsyncTest, ADroppedJobIsAFailedWrite) {
  fixture::TempDir dir("dropped");
  asio::io_context context;
  // Held in an optional so that the test can destroy the pool while the coroutine is still
  // suspended.
  std::optional<async::BlockingPool> pool(std::in_place, 1, 1);
  // The save runs on the pool's threads for jobs that wait for the disk: every thread is kept
  // busy.
  std::promise<void> started;
  std::promise<void> started_first;
  std::promise<void> started_waiting;
  std::promise<void> go;
  // Three jobs wait for the same release, which a plain future with its single get could not
  // serve.
  std::shared_future<void> gate = go.get_future().share();
  auto busy = pool->spawn([&] {
    started.set_value();
    gate.wait();
    return 0;
  });
  started.get_future().wait();
  auto busy_first = pool->spawn_first([&] {
    started_first.set_value();
    gate.wait();
    return 0;
  });
  started_first.get_future().wait();
  auto busy_waiting = pool->spawn_waiting([&] {
    started_waiting.set_value();
    gate.wait();
    return 0;
  });
  started_waiting.get_future().wait();

  std::optional<Status<RunnerError>> result;
  Runner r = fixture::simulation_runner(kA);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result = co_await save_runner_on(*pool, qv::files::real_file_system(), r, runner_file_path(dir.path(), r.id));
      },
      asio::detached);
  context.poll();  // the save queues its job behind the busy one and waits
  // Stopping comes before the gate opens. In the other order a freed thread could pick up the
  // queued save and write the file, and no job would be dropped.
  pool->stop();
  go.set_value();
  pool.reset();
  // An io_context that ran out of work in poll stays stopped, and run would then return at once
  // without resuming the coroutine.
  context.restart();
  context.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().fmt(),
            fmt::format("IO Error: Failed to write runner {} to disk: background task failed", kA));
}

}  // namespace
}  // namespace qv::engine::core::runner::records
