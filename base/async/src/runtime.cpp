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

BlockingPool::BlockingPool(std::size_t threads, std::size_t waiting_threads)
    : waiting_count_(std::max<std::size_t>(waiting_threads, 1)) {
  const std::size_t all = std::max<std::size_t>(threads, 1);
  const std::size_t kept_for_first = std::max<std::size_t>(threads / 4, 1);
  for (std::size_t i = 0; i < all + kept_for_first + waiting_count_; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->takes = i < all ? Kind::any : i < all + kept_for_first ? Kind::first : Kind::waiting;
  }
  try {
    threads_.reserve(workers_.size());
    for (auto& worker : workers_) threads_.emplace_back([this, w = worker.get()] { work(*w); });
  } catch (...) {
    shutdown();
    throw;
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(Kind kind, Job job) {
  std::lock_guard guard(mutex_);
  if (kind == Kind::waiting) {
    waiting_.push_back(std::move(job));
    if (stopping_ || idle_waiting_.empty()) return;
    Worker* w = idle_waiting_.back();
    idle_waiting_.pop_back();
    w->woken = true;
    w->wake.notify_one();
    return;
  }
  (kind == Kind::first ? first_ : rest_).push_back(std::move(job));
  if (stopping_) return;
  for (std::size_t i = idle_.size(); i-- > 0;) {
    Worker* w = idle_[i];
    if (w->takes == Kind::first && kind != Kind::first) continue;
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    w->woken = true;
    w->wake.notify_one();
    return;
  }
}

void BlockingPool::work(Worker& me) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    Job job;
    if (me.takes == Kind::waiting) {
      if (!waiting_.empty()) {
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
    } else if (!first_.empty()) {
      job = std::move(first_.front());
      first_.pop_front();
    } else if (me.takes == Kind::any && !rest_.empty()) {
      job = std::move(rest_.front());
      rest_.pop_front();
    }
    if (job) {
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own exceptions to its awaiter; nothing is left to escape.
      }
      job = nullptr;
      lock.lock();
      continue;
    }
    std::vector<Worker*>& idle = me.takes == Kind::waiting ? idle_waiting_ : idle_;
    me.woken = false;
    idle.push_back(&me);
    me.wake.wait(lock, [&] { return me.woken || stopping_; });
    if (!me.woken) std::erase(idle, &me);
  }
}

void BlockingPool::stop() {
  std::lock_guard guard(mutex_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  for (Worker* w : idle_waiting_) w->wake.notify_one();
  idle_.clear();
  idle_waiting_.clear();
}

void BlockingPool::shutdown() {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

std::size_t BlockingPool::idle_waiting_threads() const {
  std::lock_guard guard(mutex_);
  return idle_waiting_.size();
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
    blocking_ = std::make_unique<BlockingPool>(options.blocking_threads, options.waiting_threads);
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
