#include "quarvelline/engine/core/runner/controller/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qv::engine::core::runner::controller {

namespace {

class ArenaWorkerPool;
thread_local const ArenaWorkerPool* current_pool = nullptr;

// As many jobs run at once as the arena has workers; the rest wait in the arena's queue.
class ArenaWorkerPool final : public WorkerPool {
 public:
  explicit ArenaWorkerPool(std::shared_ptr<compute::ComputeArena> arena) : arena_(std::move(arena)) {}

  // Jobs that have not started by now are dropped; those running are waited for, except the
  // one that drops the pool itself.
  ~ArenaWorkerPool() override {
    const std::size_t own = current_pool == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait(lock, [this, own] { return queued_ <= own; });
  }

  // The arena takes its queued tasks in no fixed order, so the jobs wait in a queue of the
  // pool's own and each task runs whichever job is first in it: backtests start in the order
  // they were submitted.
  void submit(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      jobs_.push_back(std::move(job));
      ++queued_;
    }
    arena_->enqueue([this] {
      std::function<void()> next;
      bool run = false;
      {
        std::lock_guard lock(mutex_);
        next = std::move(jobs_.front());
        jobs_.pop_front();
        run = !closing_;
      }
      if (run) {
        current_pool = this;
        next();
        next = nullptr;  // what the job holds goes while it still counts as this pool's own
        current_pool = nullptr;
      }
      next = nullptr;
      std::lock_guard lock(mutex_);
      --queued_;
      idle_.notify_all();
    });
  }

  std::size_t workers() const override { return arena_->threads(); }
  compute::ComputeArena& arena() const override { return *arena_; }

 private:
  std::shared_ptr<compute::ComputeArena> arena_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;  // submitted, not yet taken by a task
  std::size_t queued_ = 0;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::shared_ptr<compute::ComputeArena> arena) {
  return std::make_shared<ArenaWorkerPool>(std::move(arena));
}

}  // namespace qv::engine::core::runner::controller
