// engine/core/runner/controller/src/worker_pool.cpp
#include "quarvelline/engine/core/runner/controller/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace qv::engine::controller {

namespace {

class TbbWorkerPool;
thread_local const TbbWorkerPool* current_pool = nullptr;

// An arena of `workers` slots, none reserved for the submitting thread, so that exactly that
// many jobs run at once and the rest wait in the arena's queue. TBB keeps one thread of its
// limit for a thread that joins from outside, so the limit is raised to one above the slots
// while the pool lives: otherwise a pool as large as the machine ran one job fewer and TBB
// printed a warning on standard error.
class TbbWorkerPool final : public WorkerPool {
 public:
  explicit TbbWorkerPool(std::size_t workers)
      : workers_(std::max<std::size_t>(workers, 1)),
        limit_(tbb::global_control::max_allowed_parallelism,
               std::max(workers_ + 1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))),
        arena_(static_cast<int>(workers_), 0) {}

  // Jobs that have not started by now are dropped; those running are waited for, except the
  // one that drops the pool itself.
  ~TbbWorkerPool() override {
    const std::size_t own = current_pool == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait(lock, [this, own] { return queued_ <= own; });
  }

  void submit(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      ++queued_;
    }
    arena_.enqueue([this, job = std::move(job)] {
      bool run = false;
      {
        std::lock_guard lock(mutex_);
        run = !closing_;
      }
      if (run) {
        current_pool = this;
        job();
        current_pool = nullptr;
      }
      std::lock_guard lock(mutex_);
      --queued_;
      idle_.notify_all();
    });
  }

  std::size_t workers() const override { return workers_; }

 private:
  std::size_t workers_;
  tbb::global_control limit_;
  tbb::task_arena arena_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t queued_ = 0;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t workers) {
  return std::make_shared<TbbWorkerPool>(workers);
}

}  // namespace qv::engine::controller
