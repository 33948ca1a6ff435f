#include "quarvelline/base/async/runtime.h"

#include <algorithm>
#include <climits>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::async {
namespace {

// Workers report what escapes a handler under the application's own target.
constexpr log::Target kLog("APPLICATION");

}  // namespace

std::string JoinError::message() const {
  switch (kind_) {
    case Kind::failed:
      return fmt::format("task failed: {}", what_);
    case Kind::cancelled:
      return "task was cancelled";
    case Kind::wait_cancelled:
      return "wait for the task was cancelled";
  }
  return "task failed";
}

namespace detail {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::max<std::size_t>(threads, 1)), first_pool_(std::max<std::size_t>(threads / 4, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(bool first, Job job) {
  {
    std::lock_guard guard(mutex_);
    (first ? first_ : rest_).push_back(std::move(job));
  }
  if (first) boost::asio::post(first_pool_, [this] { take_turn(true); });
  boost::asio::post(pool_, [this] { take_turn(false); });
}

void BlockingPool::take_turn(bool first_only) {
  Job job;
  {
    std::lock_guard guard(mutex_);
    if (!first_.empty()) {
      job = std::move(first_.front());
      first_.pop_front();
    } else if (!first_only && !rest_.empty()) {
      job = std::move(rest_.front());
      rest_.pop_front();
    } else {
      return;
    }
  }
  job();
}

void BlockingPool::stop() {
  pool_.stop();
  first_pool_.stop();
}

void BlockingPool::shutdown() {
  stop();
  pool_.join();
  first_pool_.join();
}

Runtime::Runtime(std::size_t workers) : context_(static_cast<int>(workers)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  if (options.workers == 0) return fail("the runtime needs at least one worker thread");
  if (options.blocking_threads == 0) return fail("the blocking pool needs at least one thread");
#if defined(__GLIBC__)
  if (options.malloc_arenas != 0) {
    (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(options.malloc_arenas, INT_MAX)));
  }
#endif
  std::unique_ptr<Runtime> runtime(new Runtime(options.workers));
  if (auto started = runtime->start(options); !started) return fail(started.error());
  return runtime;
}

Status<> Runtime::start(RuntimeOptions options) {
  try {
    blocking_ = std::make_unique<BlockingPool>(options.blocking_threads);
    work_.emplace(context_.get_executor());
    threads_.reserve(options.workers);
    for (std::size_t i = 0; i < options.workers; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception& e) {
            // A handler must not throw; keep the worker alive if one does.
            kLog.error("runtime worker: a handler threw: {}", e.what());
          } catch (...) {
            kLog.error("runtime worker: a handler threw");
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    shutdown();
    return fail("failed to start the runtime threads: {}", e.what());
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  if (blocking_) blocking_->shutdown();
}

}  // namespace qv::async
